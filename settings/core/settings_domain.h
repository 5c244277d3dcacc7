#pragma once

// Settings domains: named sets of values that a settings object stacks to
// resolve a key (enforced domains, then its persistent domain, then default
// domains).
//
// A domain's values must not change once it has been handed to a settings
// object, except the object's own base defaults domain while properties are
// registered.

#include "settings/core/property_value.h"
#include "settings/core/settings_interfaces.h"

#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace kssettings {

class IStorage;

using DomainKeyFilter = std::function<bool(const std::wstring& key)>;
using DomainValueEnumerator =
    std::function<void(const std::wstring& key, const PropertyValue& value)>;

class ISettingsDomain {
 public:
  virtual ~ISettingsDomain() = default;

  virtual void SetValue(const std::wstring& key, const PropertyValue& value) = 0;
  // Undefined when the key is absent.
  virtual PropertyValue GetValue(const std::wstring& key) = 0;
  // UTF-8.
  virtual std::string GetName() = 0;
  virtual int32_t GetType() = 0;
  virtual uint32_t GetPriority() = 0;
  virtual boost::uuids::uuid GetUuid() = 0;
  virtual bool IsEmpty() = 0;
  // A multi-line description; values only of keys the filter accepts (all
  // when the filter is empty).
  virtual std::wstring Dump(bool withValues, const DomainKeyFilter& filter) = 0;
  // Key order. Without takeLock the caller vouches that the values do not
  // change meanwhile. An empty function throws std::bad_function_call.
  virtual void EnumerateValues(const DomainValueEnumerator& function, bool takeLock) = 0;
};

using ISettingsDomainPtr = std::shared_ptr<ISettingsDomain>;

// The plain in-memory domain.
class SettingsDomainBase : public ISettingsDomain {
 public:
  SettingsDomainBase(int32_t type, std::string name, uint32_t priority, boost::uuids::uuid uuid);
  ~SettingsDomainBase() override;

  void SetValue(const std::wstring& key, const PropertyValue& value) override;
  PropertyValue GetValue(const std::wstring& key) override;
  std::string GetName() override;
  int32_t GetType() override;
  uint32_t GetPriority() override;
  boost::uuids::uuid GetUuid() override;
  bool IsEmpty() override;
  std::wstring Dump(bool withValues, const DomainKeyFilter& filter) override;
  void EnumerateValues(const DomainValueEnumerator& function, bool takeLock) override;

 protected:
  std::recursive_mutex m_Mutex;

 private:
  const std::string m_Name;
  const boost::uuids::uuid m_Uuid;
  const int32_t m_Type;
  const uint32_t m_Priority;
  std::map<std::wstring, PropertyValue> m_Values;
};

class PropertyHandler;

class ISettingsDomainPersistent : public ISettingsDomain {
 public:
  // Writes through to `target` (when the rules allow) and records the value
  // in memory with who changed it. Storage failures are logged, never passed
  // on; a value whose kind differs from the kind of its flags is refused.
  virtual void SetPropInternal(const std::wstring& key, PropertyFlags flags,
                               const PropertyValue& value, const PropertyValue& current,
                               const PropertyValue& defaultValue, bool keepOutOfStorage,
                               unsigned defaultsCount, PropertyFlags kind,
                               const std::shared_ptr<IStorage>& target,
                               PropertyChangedBy changedBy) = 0;
  // Makes `storage` the target and loads every registered property the
  // flags, the kind and the edition let through. False for a null storage.
  virtual bool LoadFromStorage(const std::shared_ptr<IStorage>& storage, PropertyFlags exclusion,
                               PropertyHandler& handler) = 0;
  virtual void SetStorage(const std::shared_ptr<IStorage>& storage) = 0;
  virtual std::shared_ptr<IStorage> GetStorage() = 0;
  virtual PropertyFlags GetSettingsKind() = 0;
  // User when there is no record.
  virtual PropertyChangedBy GetChangedBy(const std::wstring& key) = 0;
  virtual void SetChangedBy(const std::wstring& key, PropertyChangedBy who) = 0;
};

class SettingsDomainPersistent : public SettingsDomainBase, public ISettingsDomainPersistent {
 public:
  SettingsDomainPersistent(std::shared_ptr<IStorage> baseStorage, PropertyFlags kind,
                           bool privileged, SettingsEdition edition);
  ~SettingsDomainPersistent() override;

  void SetValue(const std::wstring& key, const PropertyValue& value) override {
    SettingsDomainBase::SetValue(key, value);
  }
  PropertyValue GetValue(const std::wstring& key) override {
    return SettingsDomainBase::GetValue(key);
  }
  std::string GetName() override { return SettingsDomainBase::GetName(); }
  int32_t GetType() override { return SettingsDomainBase::GetType(); }
  uint32_t GetPriority() override { return SettingsDomainBase::GetPriority(); }
  boost::uuids::uuid GetUuid() override { return SettingsDomainBase::GetUuid(); }
  bool IsEmpty() override { return SettingsDomainBase::IsEmpty(); }
  // The base text followed by one line per changed-by record.
  std::wstring Dump(bool withValues, const DomainKeyFilter& filter) override;
  void EnumerateValues(const DomainValueEnumerator& function, bool takeLock) override {
    SettingsDomainBase::EnumerateValues(function, takeLock);
  }

  void SetPropInternal(const std::wstring& key, PropertyFlags flags, const PropertyValue& value,
                       const PropertyValue& current, const PropertyValue& defaultValue,
                       bool keepOutOfStorage, unsigned defaultsCount, PropertyFlags kind,
                       const std::shared_ptr<IStorage>& target,
                       PropertyChangedBy changedBy) override;
  bool LoadFromStorage(const std::shared_ptr<IStorage>& storage, PropertyFlags exclusion,
                       PropertyHandler& handler) override;
  void SetStorage(const std::shared_ptr<IStorage>& storage) override;
  std::shared_ptr<IStorage> GetStorage() override;
  PropertyFlags GetSettingsKind() override;
  PropertyChangedBy GetChangedBy(const std::wstring& key) override;
  void SetChangedBy(const std::wstring& key, PropertyChangedBy who) override;

 private:
  std::map<std::wstring, PropertyChangedBy> m_ChangedBy;
  std::mutex m_RecordsMutex;
  const std::shared_ptr<IStorage> m_BaseStorage;
  const PropertyFlags m_Kind;
  const bool m_Privileged;
  const SettingsEdition m_Edition;
  // Guarded by m_StorageMutex: set from LoadFromStorage/SetStorage while
  // other threads may be writing through it.
  std::mutex m_StorageMutex;
  std::shared_ptr<IStorage> m_TargetStorage;
};

// Loads the value of `key` in the storage form of `flags`; nullopt when
// nothing usable is stored or the flags have no storage form.
std::optional<PropertyValue> LoadValueFromStorage(IStorage& storage, const std::wstring& key,
                                                  PropertyFlags flags);

}  // namespace kssettings
