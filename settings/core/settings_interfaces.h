#pragma once

// The interfaces of a settings object.
//
// ISettings is what components read, write and observe properties through.
// Observers run synchronously on the thread that made the change, after the
// settings object's locks are released, and receive the value that was in
// effect BEFORE the change; they read the new value with the getters. An
// observer stays registered until its connection is disconnected or dropped.
//
// Typed getters never throw: a missing or mistyped value is logged and reads
// as 0, false or empty.

#include "base/signal.h"
#include "settings/core/property_value.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace kssettings {

using PropertyObserver = std::function<void(const std::wstring& key, const PropertyValue& value)>;
using SimplePropertyObserver = std::function<void()>;
using IntPropertyObserver = std::function<void(const std::wstring& key, int32_t value)>;
using Int64PropertyObserver = std::function<void(const std::wstring& key, int64_t value)>;
using BoolPropertyObserver = std::function<void(const std::wstring& key, bool value)>;
using StringPropertyObserver =
    std::function<void(const std::wstring& key, const std::wstring& value)>;
using EnforcedPropertyObserver = std::function<void(const std::wstring& key, bool enforced)>;

// Called for each registered property: key, registered flags, current value.
using PropertyEnumerator =
    std::function<void(const std::wstring& key, PropertyFlags flags, const PropertyValue& value)>;

// (current value, proposed value) -> the value to store, or nullopt to refuse.
using VerifyFunction =
    std::function<std::optional<PropertyValue>(const PropertyValue& current,
                                               const PropertyValue& proposed)>;
// (loaded value) -> the value to keep, or nullopt to drop it.
using VerifyOnLoadFunction =
    std::function<std::optional<PropertyValue>(const PropertyValue& loaded)>;

// One converted remote setting: local key, value, enforced.
using ConversionEntry = std::tuple<std::wstring, PropertyValue, bool>;
using ConversionResult = std::vector<ConversionEntry>;

class ISettings {
 public:
  virtual ~ISettings() = default;

  virtual ksstd::SignalConnection RegisterObserverForProperty(const std::wstring& key,
                                                              PropertyObserver observer,
                                                              PropertyTrigger trigger) = 0;
  virtual ksstd::SignalConnection RegisterSimpleObserverForProperty(
      const std::wstring& key, SimplePropertyObserver observer, PropertyTrigger trigger) = 0;
  virtual ksstd::SignalConnection RegisterIntObserverForProperty(const std::wstring& key,
                                                                 IntPropertyObserver observer,
                                                                 PropertyTrigger trigger) = 0;
  virtual ksstd::SignalConnection RegisterInt64ObserverForProperty(
      const std::wstring& key, Int64PropertyObserver observer, PropertyTrigger trigger) = 0;
  virtual ksstd::SignalConnection RegisterBoolObserverForProperty(const std::wstring& key,
                                                                  BoolPropertyObserver observer,
                                                                  PropertyTrigger trigger) = 0;
  // A change reported from elsewhere (another process).
  virtual void ApplyPropertyChange(const std::wstring& key, const PropertyValue& previous,
                                   const PropertyValue& value) = 0;
  // Supplied by the concrete settings classes.
  virtual void ConnectLoggingSettings() = 0;
  virtual ksstd::SignalConnection RegisterStringObserverForProperty(
      const std::wstring& key, StringPropertyObserver observer, PropertyTrigger trigger) = 0;
  virtual ksstd::SignalConnection RegisterEnforcedObserverForProperty(
      const std::wstring& key, EnforcedPropertyObserver observer, PropertyTrigger trigger) = 0;

  virtual PropertyValue GetDefaultValue(const std::wstring& key) = 0;
  // 0 for a key never registered.
  virtual PropertyFlags GetPropertyFlags(const std::wstring& key) = 0;
  // Undefined when no domain defines the key.
  virtual PropertyValue GetValue(const std::wstring& key) = 0;
  virtual std::wstring GetString(const std::wstring& key) = 0;
  virtual int32_t GetInt(const std::wstring& key) = 0;
  virtual uint32_t GetUInt(const std::wstring& key) = 0;
  virtual int64_t GetInt64(const std::wstring& key) = 0;
  virtual uint64_t GetUInt64(const std::wstring& key) = 0;
  // The 32-bit twin of a "_64" property, or 0.
  virtual int32_t GetLegacyInt(const std::wstring& key) = 0;
  virtual double GetDouble(const std::wstring& key) = 0;
  virtual bool GetBool(const std::wstring& key) = 0;
  virtual TByteArrayPtrTuple GetByteArrayPtrTuple(const std::wstring& key) = 0;
  virtual TIntVector GetIntVector(const std::wstring& key) = 0;
  virtual TInt64Vector GetInt64Vector(const std::wstring& key) = 0;
  virtual TStringVector GetStringVector(const std::wstring& key) = 0;
  virtual TBoolVector GetBoolVector(const std::wstring& key) = 0;
  virtual TByteArrayVector GetByteArrayVector(const std::wstring& key) = 0;
  virtual bool IsPropertyRegistered(const std::wstring& key) = 0;
  virtual bool IsPropertyEnforced(const std::wstring& key) = 0;
  virtual bool HasOverriddenDefault(const std::wstring& key) = 0;
  // The bool has no effect; kept for callers that pass it.
  virtual void EnumerateProperties(const PropertyEnumerator& function, bool unused) = 0;
  // "MachineSettings", "UserSettings" or "UnknownSettings".
  virtual std::wstring GetSettingsTypeName() = 0;
  // Supplied by the concrete settings classes.
  virtual int64_t GetClientId() = 0;
  virtual std::wstring GetVersionText() = 0;
  virtual std::string GetCustomDomainName() = 0;
  virtual bool HasEnforcedDomains() = 0;
  virtual void SetPropertyValueInternal(const std::wstring& key, const PropertyValue& value,
                                        bool keepOutOfStorage, PropertyChangedBy changedBy) = 0;
};

using ISettingsPtr = std::shared_ptr<ISettings>;
using ISettingsWeakPtr = std::weak_ptr<ISettings>;

class ISettingsVerification {
 public:
  virtual ~ISettingsVerification() = default;
  // A second function for the same key is a programming error: it is logged
  // and std::logic_error is thrown (the new function stays installed).
  virtual void SetVerifyFunctionForProperty(const std::wstring& key, VerifyFunction function) = 0;
  virtual void SetVerifyOnLoadFunctionForProperty(const std::wstring& key,
                                                  VerifyOnLoadFunction function) = 0;
};

// Translates a remote setting into local properties. An empty result means
// the converter does not know the remote name.
class ISettingsConverter {
 public:
  virtual ~ISettingsConverter() = default;
  virtual ConversionResult Convert(const std::wstring& remoteName, const PropertyValue& value,
                                   bool enforced) = 0;
  virtual ConversionResult Convert(const std::wstring& remoteName, const PropertyValue& value,
                                   bool enforced, int64_t context) = 0;
};

using ISettingsConverterPtr = std::shared_ptr<ISettingsConverter>;

class IPropertyInitialization {
 public:
  virtual ~IPropertyInitialization() = default;
  // Registering a key again replaces its flags and default and drops the
  // observers and verify functions of the earlier registration.
  virtual void RegisterProperty(const std::wstring& key, const PropertyValue& defaultValue,
                                PropertyFlags flags) = 0;
};

}  // namespace kssettings
