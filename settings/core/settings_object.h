#pragma once

// The settings object: registered properties resolved across domains
// (enforced > persistent > defaults; within a layer the highest priority
// wins), written through to a storage, verified and observed.
//
// Properties are registered, and verify functions installed, while the
// object is built and before it is shared with other threads. Afterwards any
// thread may read, set and observe; domains may be added, updated and
// removed at any time.
//
// Locks: each property's value lock serialises the sets of its key and is
// taken first; the defaults and enforced list locks are never held together;
// domains have their own locks. Observers and verify-on-load functions run
// with no lock of the handler held; verify functions run under the key's
// value lock and must not set the same key.

#include "base/signal.h"
#include "settings/core/property_value.h"
#include "settings/core/settings_domain.h"
#include "settings/core/settings_interfaces.h"
#include "settings/core/storage_interface.h"

#include <boost/uuid/uuid.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kssettings {

class IStorage;

// One registered key.
struct Property {
  explicit Property(PropertyFlags f) : flags(f) {}

  const PropertyFlags flags;
  std::mutex valueMutex;
  ksstd::DirectSignal<std::function<void(const std::wstring&, bool)>> enforcedSignal;
  ksstd::DirectSignal<std::function<void(const std::wstring&, const PropertyValue&)>> valueSignal;
  ksstd::DirectSignal<std::function<void(const std::wstring&, int32_t)>> intSignal;
  ksstd::DirectSignal<std::function<void(const std::wstring&, int64_t)>> int64Signal;
  ksstd::DirectSignal<std::function<void(const std::wstring&, bool)>> boolSignal;
  ksstd::DirectSignal<std::function<void(const std::wstring&, const std::wstring&)>> stringSignal;
  std::atomic<std::shared_ptr<const VerifyFunction>> verify;
  std::atomic<std::shared_ptr<const VerifyOnLoadFunction>> verifyOnLoad;
};

class PropertyHandler {
 public:
  PropertyHandler(std::shared_ptr<IStorage> storage, PropertyFlags kind, bool privileged,
                  SettingsEdition edition);
  ~PropertyHandler();
  PropertyHandler(const PropertyHandler&) = delete;
  PropertyHandler& operator=(const PropertyHandler&) = delete;

  void RegisterProperty(const std::wstring& key, const PropertyValue& defaultValue,
                        PropertyFlags flags);

  PropertyValue GetValue(const std::wstring& key);
  PropertyValue GetDefaultValue(const std::wstring& key);
  bool IsPropertyEnforced(const std::wstring& key);
  bool HasOverriddenDefault(const std::wstring& key);
  bool HasEnforcedDomains();
  std::string GetCustomDomainName();
  PropertyFlags GetPropertyFlags(const std::wstring& key);
  bool IsPropertyRegistered(const std::wstring& key);
  std::wstring GetSettingsTypeName();
  void EnumerateProperties(const PropertyEnumerator& function);
  int32_t GetLegacyInt(const std::wstring& key);

  std::wstring GetString(const std::wstring& key);
  int32_t GetInt(const std::wstring& key);
  uint32_t GetUInt(const std::wstring& key);
  int64_t GetInt64(const std::wstring& key);
  uint64_t GetUInt64(const std::wstring& key);
  double GetDouble(const std::wstring& key);
  bool GetBool(const std::wstring& key);
  TByteArrayPtrTuple GetByteArrayPtrTuple(const std::wstring& key);
  TIntVector GetIntVector(const std::wstring& key);
  TInt64Vector GetInt64Vector(const std::wstring& key);
  TStringVector GetStringVector(const std::wstring& key);
  TBoolVector GetBoolVector(const std::wstring& key);
  TByteArrayVector GetByteArrayVector(const std::wstring& key);

  ksstd::SignalConnection RegisterObserver(const std::wstring& key, PropertyObserver observer,
                                           PropertyTrigger trigger);
  ksstd::SignalConnection RegisterIntObserver(const std::wstring& key,
                                              IntPropertyObserver observer,
                                              PropertyTrigger trigger);
  ksstd::SignalConnection RegisterInt64Observer(const std::wstring& key,
                                                Int64PropertyObserver observer,
                                                PropertyTrigger trigger);
  ksstd::SignalConnection RegisterBoolObserver(const std::wstring& key,
                                               BoolPropertyObserver observer,
                                               PropertyTrigger trigger);
  ksstd::SignalConnection RegisterStringObserver(const std::wstring& key,
                                                 StringPropertyObserver observer,
                                                 PropertyTrigger trigger);
  ksstd::SignalConnection RegisterEnforcedObserver(const std::wstring& key,
                                                   EnforcedPropertyObserver observer,
                                                   PropertyTrigger trigger);

  void SetPropertyValueInternal(const std::wstring& key, const PropertyValue& value,
                                bool keepOutOfStorage, PropertyChangedBy changedBy);
  void SetPropertyValueInStorage(const std::wstring& key, PropertyValue value,
                                 const std::shared_ptr<IStorage>& storage, PropertyFlags kind,
                                 bool keepOutOfStorage, PropertyChangedBy changedBy);

  void SetVerifyFunctionForProperty(const std::wstring& key, VerifyFunction function);
  void SetVerifyOnLoadFunctionForProperty(const std::wstring& key, VerifyOnLoadFunction function);
  // The key's verify-on-load result, or the value unchanged without one.
  std::optional<PropertyValue> ApplyVerifyOnLoad(const std::wstring& key,
                                                 const PropertyValue& loaded);

  void AddDomains(const std::vector<ISettingsDomainPtr>& domains);
  void RemoveDomains(const std::vector<ISettingsDomainPtr>& domains);
  void RemoveDomains(const boost::uuids::uuid& uuid);
  void UpdateDomains(const std::vector<ISettingsDomainPtr>& domains);

  bool LoadFromStorage(const std::shared_ptr<IStorage>& storage, PropertyFlags exclusion);
  void SetStorage(const std::shared_ptr<IStorage>& storage);

  SettingsDomainPersistent& GetPersistentDomain() { return *m_Persistent; }
  const std::shared_ptr<SettingsDomainBase>& GetBaseDefaultsDomain() { return m_BaseDefaults; }

 private:
  struct ChangeRecord {
    PropertyValue value;
    bool enforced = false;
  };
  using ChangeMap = std::map<std::wstring, ChangeRecord>;

  std::shared_ptr<Property> GetProperty(const std::wstring& key);
  void Notify(const std::wstring& key, const PropertyValue& previous);
  unsigned CountDefaultDomainsDefining(const std::wstring& key);
  void MergeChangeMap(ChangeMap& map, ISettingsDomain& domain);
  void AddDomain(const ISettingsDomainPtr& domain);
  void RemoveDomain(const ISettingsDomainPtr& domain);
  std::vector<ISettingsDomainPtr> FindDomains(const boost::uuids::uuid& uuid);
  void ApplyChangeMap(const ChangeMap& map);
  bool CheckKind(const std::wstring& key, PropertyFlags flags, const PropertyValue& value);

  std::recursive_mutex m_DefaultsMutex;
  std::recursive_mutex m_EnforcedMutex;
  std::shared_ptr<SettingsDomainBase> m_BaseDefaults;
  std::unique_ptr<SettingsDomainPersistent> m_Persistent;
  std::map<std::wstring, std::shared_ptr<Property>> m_Properties;
  std::vector<ISettingsDomainPtr> m_DefaultDomains;
  std::vector<ISettingsDomainPtr> m_EnforcedDomains;
};

class Settings : public ISettings,
                 public ISettingsVerification,
                 public ISettingsConverter,
                 public IPropertyInitialization {
 public:
  // kind: 1 machine settings, 2 user settings. privileged: the process runs
  // as the superuser. The storage (may be null) becomes the persistent
  // domain's base storage.
  Settings(std::wstring name, PropertyFlags kind, std::vector<ISettingsConverterPtr> converters,
           bool privileged, SettingsEdition edition, std::unique_ptr<IStorage> storage);
  ~Settings() override;

  // ISettings
  ksstd::SignalConnection RegisterObserverForProperty(const std::wstring& key,
                                                      PropertyObserver observer,
                                                      PropertyTrigger trigger) override;
  ksstd::SignalConnection RegisterSimpleObserverForProperty(const std::wstring& key,
                                                            SimplePropertyObserver observer,
                                                            PropertyTrigger trigger) override;
  ksstd::SignalConnection RegisterIntObserverForProperty(const std::wstring& key,
                                                         IntPropertyObserver observer,
                                                         PropertyTrigger trigger) override;
  ksstd::SignalConnection RegisterInt64ObserverForProperty(const std::wstring& key,
                                                           Int64PropertyObserver observer,
                                                           PropertyTrigger trigger) override;
  ksstd::SignalConnection RegisterBoolObserverForProperty(const std::wstring& key,
                                                          BoolPropertyObserver observer,
                                                          PropertyTrigger trigger) override;
  void ApplyPropertyChange(const std::wstring& key, const PropertyValue& previous,
                           const PropertyValue& value) override;
  // The concrete settings classes supply these three; here they do nothing.
  void ConnectLoggingSettings() override {}
  ksstd::SignalConnection RegisterStringObserverForProperty(const std::wstring& key,
                                                            StringPropertyObserver observer,
                                                            PropertyTrigger trigger) override;
  ksstd::SignalConnection RegisterEnforcedObserverForProperty(const std::wstring& key,
                                                              EnforcedPropertyObserver observer,
                                                              PropertyTrigger trigger) override;
  PropertyValue GetDefaultValue(const std::wstring& key) override;
  PropertyFlags GetPropertyFlags(const std::wstring& key) override;
  PropertyValue GetValue(const std::wstring& key) override;
  std::wstring GetString(const std::wstring& key) override;
  int32_t GetInt(const std::wstring& key) override;
  uint32_t GetUInt(const std::wstring& key) override;
  int64_t GetInt64(const std::wstring& key) override;
  uint64_t GetUInt64(const std::wstring& key) override;
  int32_t GetLegacyInt(const std::wstring& key) override;
  double GetDouble(const std::wstring& key) override;
  bool GetBool(const std::wstring& key) override;
  TByteArrayPtrTuple GetByteArrayPtrTuple(const std::wstring& key) override;
  TIntVector GetIntVector(const std::wstring& key) override;
  TInt64Vector GetInt64Vector(const std::wstring& key) override;
  TStringVector GetStringVector(const std::wstring& key) override;
  TBoolVector GetBoolVector(const std::wstring& key) override;
  TByteArrayVector GetByteArrayVector(const std::wstring& key) override;
  bool IsPropertyRegistered(const std::wstring& key) override;
  bool IsPropertyEnforced(const std::wstring& key) override;
  bool HasOverriddenDefault(const std::wstring& key) override;
  void EnumerateProperties(const PropertyEnumerator& function, bool unused) override;
  std::wstring GetSettingsTypeName() override;
  int64_t GetClientId() override { return 0; }
  std::wstring GetVersionText() override { return std::wstring(); }
  std::string GetCustomDomainName() override;
  bool HasEnforcedDomains() override;
  void SetPropertyValueInternal(const std::wstring& key, const PropertyValue& value,
                                bool keepOutOfStorage, PropertyChangedBy changedBy) override;

  // ISettingsVerification
  void SetVerifyFunctionForProperty(const std::wstring& key, VerifyFunction function) override;
  void SetVerifyOnLoadFunctionForProperty(const std::wstring& key,
                                          VerifyOnLoadFunction function) override;

  // ISettingsConverter: the first converter with a non-empty answer wins.
  ConversionResult Convert(const std::wstring& remoteName, const PropertyValue& value,
                           bool enforced) override;
  ConversionResult Convert(const std::wstring& remoteName, const PropertyValue& value,
                           bool enforced, int64_t context) override;

  // IPropertyInitialization
  void RegisterProperty(const std::wstring& key, const PropertyValue& defaultValue,
                        PropertyFlags flags) override;

  // Loads the persistent domain from `storage`, which also becomes the
  // target of later changes, then notifies every registered key.
  bool LoadFromStorage(const std::shared_ptr<IStorage>& storage, PropertyFlags exclusion);
  void SetStorage(const std::shared_ptr<IStorage>& storage);
  void AddDomain(const ISettingsDomainPtr& domain);
  void AddDomains(const std::vector<ISettingsDomainPtr>& domains);
  // Replaces present domains that share a UUID with one of the given ones.
  void UpdateDomains(const std::vector<ISettingsDomainPtr>& domains);
  void RemoveDomains(const boost::uuids::uuid& uuid);
  void SetPropertyValueInStorage(const std::wstring& key, const PropertyValue& value,
                                 bool keepOutOfStorage, PropertyFlags kind,
                                 const std::shared_ptr<IStorage>& storage,
                                 PropertyChangedBy changedBy);

  const std::wstring& GetName() const { return m_Name; }
  bool IsLoaded() const { return m_Loaded.load(); }
  PropertyHandler& GetHandler() { return *m_Handler; }

 private:
  std::unique_ptr<PropertyHandler> m_Handler;
  const std::wstring m_Name;
  std::vector<ISettingsConverterPtr> m_Converters;
  std::atomic<bool> m_Loaded{false};
};

}  // namespace kssettings
