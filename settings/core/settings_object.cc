#include "settings/core/settings_object.h"

#include "base/log_format.h"
#include "settings/core/storage_interface.h"

#include <algorithm>
#include <stdexcept>

namespace kssettings {

namespace {

constexpr char kBaseDefaultsName[] = "Default Domain";

void SortByPriority(std::vector<ISettingsDomainPtr>& domains) {
  std::stable_sort(domains.begin(), domains.end(),
                   [](const ISettingsDomainPtr& a, const ISettingsDomainPtr& b) {
                     return a->GetPriority() > b->GetPriority();
                   });
}

bool EndsWithTwinSuffix(const std::wstring& key) {
  return key.size() >= 3 && key.compare(key.size() - 3, 3, L"_64") == 0;
}

// Every key the domain holds, read under the domain's own lock; the values
// are resolved afterwards, when the domain lock is no longer held.
std::vector<std::wstring> KeysOf(ISettingsDomain& domain) {
  std::vector<std::wstring> keys;
  domain.EnumerateValues([&keys](const std::wstring& key, const PropertyValue&) {
    keys.push_back(key);
  }, true);
  return keys;
}

}  // namespace

// ---------------------------------------------------------------------------
// PropertyHandler

PropertyHandler::PropertyHandler(std::shared_ptr<IStorage> storage, PropertyFlags kind,
                                 bool privileged, SettingsEdition edition)
    : m_BaseDefaults(std::make_shared<SettingsDomainBase>(Defaults, kBaseDefaultsName, 0,
                                                          boost::uuids::uuid{})),
      m_Persistent(std::make_unique<SettingsDomainPersistent>(std::move(storage), kind,
                                                              privileged, edition)),
      m_DefaultDomains{m_BaseDefaults} {}

PropertyHandler::~PropertyHandler() = default;

void PropertyHandler::RegisterProperty(const std::wstring& key, const PropertyValue& defaultValue,
                                       PropertyFlags flags) {
  m_Properties[key] = std::make_shared<Property>(flags);
  m_BaseDefaults->SetValue(key, defaultValue);
}

std::shared_ptr<Property> PropertyHandler::GetProperty(const std::wstring& key) {
  auto it = m_Properties.find(key);
  if (it != m_Properties.end()) {
    return it->second;
  }
  // Transient: whatever is attached to it is dropped with it.
  return std::make_shared<Property>(0);
}

PropertyValue PropertyHandler::GetValue(const std::wstring& key) {
  {
    std::lock_guard lock(m_EnforcedMutex);
    for (const auto& domain : m_EnforcedDomains) {
      PropertyValue value = domain->GetValue(key);
      if (value.IsDefined()) {
        return value;
      }
    }
  }
  PropertyValue persisted = m_Persistent->GetValue(key);
  if (persisted.IsDefined()) {
    return persisted;
  }
  return GetDefaultValue(key);
}

PropertyValue PropertyHandler::GetDefaultValue(const std::wstring& key) {
  std::lock_guard lock(m_DefaultsMutex);
  for (const auto& domain : m_DefaultDomains) {
    PropertyValue value = domain->GetValue(key);
    if (value.IsDefined()) {
      return value;
    }
  }
  return PropertyValue();
}

bool PropertyHandler::IsPropertyEnforced(const std::wstring& key) {
  std::lock_guard lock(m_EnforcedMutex);
  for (const auto& domain : m_EnforcedDomains) {
    if (domain->GetValue(key).IsDefined()) {
      return true;
    }
  }
  return false;
}

bool PropertyHandler::HasOverriddenDefault(const std::wstring& key) {
  std::lock_guard lock(m_DefaultsMutex);
  if (m_DefaultDomains.size() < 2) {
    return false;
  }
  for (std::size_t i = 0; i + 1 < m_DefaultDomains.size(); ++i) {
    if (m_DefaultDomains[i]->GetValue(key).IsDefined()) {
      return true;
    }
  }
  return false;
}

bool PropertyHandler::HasEnforcedDomains() {
  std::lock_guard lock(m_EnforcedMutex);
  return !m_EnforcedDomains.empty();
}

std::string PropertyHandler::GetCustomDomainName() {
  auto firstCustom = [](const std::vector<ISettingsDomainPtr>& domains) {
    for (const auto& domain : domains) {
      std::string name = domain->GetName();
      if (!name.empty() && name != kBaseDefaultsName) {
        return name;
      }
    }
    return std::string();
  };
  {
    std::lock_guard lock(m_DefaultsMutex);
    std::string name = firstCustom(m_DefaultDomains);
    if (!name.empty()) {
      return name;
    }
  }
  std::lock_guard lock(m_EnforcedMutex);
  return firstCustom(m_EnforcedDomains);
}

PropertyFlags PropertyHandler::GetPropertyFlags(const std::wstring& key) {
  auto it = m_Properties.find(key);
  return it == m_Properties.end() ? 0 : it->second->flags;
}

bool PropertyHandler::IsPropertyRegistered(const std::wstring& key) {
  return m_Properties.count(key) != 0;
}

std::wstring PropertyHandler::GetSettingsTypeName() {
  return SettingsKindName(m_Persistent->GetSettingsKind());
}

void PropertyHandler::EnumerateProperties(const PropertyEnumerator& function) {
  for (const auto& [key, property] : m_Properties) {
    function(key, property->flags, GetValue(key));
  }
}

int32_t PropertyHandler::GetLegacyInt(const std::wstring& key) {
  const PropertyFlags f = GetPropertyFlags(key);
  if ((f & flags::kKindInt64) == 0 || (f & flags::kInt64WithTwin) == 0 ||
      !EndsWithTwinSuffix(key)) {
    return 0;
  }
  const std::wstring twin = key.substr(0, key.size() - 3);
  if (!m_Persistent->GetValue(twin).IsDefined()) {
    return 0;
  }
  return GetInt(twin);
}

std::wstring PropertyHandler::GetString(const std::wstring& key) {
  PropertyValue value = GetValue(key);
  if (const auto* v = value.GetIf<std::wstring>()) {
    return *v;
  }
  kslogging::Log(kslogging::Error, L"GetString failed for %1%", key);
  return std::wstring();
}

int32_t PropertyHandler::GetInt(const std::wstring& key) {
  PropertyValue value = GetValue(key);
  if (const auto* v = value.GetIf<int32_t>()) {
    return *v;
  }
  kslogging::Log(kslogging::Error, L"GetInt failed for %1%", key);
  return 0;
}

uint32_t PropertyHandler::GetUInt(const std::wstring& key) {
  return static_cast<uint32_t>(GetInt(key));
}

int64_t PropertyHandler::GetInt64(const std::wstring& key) {
  PropertyValue value = GetValue(key);
  if (const auto* v = value.GetIf<int64_t>()) {
    return *v;
  }
  kslogging::Log(kslogging::Error, L"GetInt64 failed for %1%", key);
  return 0;
}

uint64_t PropertyHandler::GetUInt64(const std::wstring& key) {
  return static_cast<uint64_t>(GetInt64(key));
}

double PropertyHandler::GetDouble(const std::wstring& key) {
  PropertyValue value = GetValue(key);
  if (const auto* v = value.GetIf<double>()) {
    return *v;
  }
  kslogging::Log(kslogging::Error, L"GetDouble failed for %1%", key);
  return 0.0;
}

bool PropertyHandler::GetBool(const std::wstring& key) {
  PropertyValue value = GetValue(key);
  if (const auto* v = value.GetIf<bool>()) {
    return *v;
  }
  kslogging::Log(kslogging::Error, L"GetBool failed for %1%", key);
  return false;
}

TByteArrayPtrTuple PropertyHandler::GetByteArrayPtrTuple(const std::wstring& key) {
  PropertyValue value = GetValue(key);
  if (const auto* v = value.GetIf<TByteArrayPtrTuple>()) {
    return *v;
  }
  kslogging::Log(kslogging::Error, L"GetByteArrayPtrTuple failed for %1%", key);
  return TByteArrayPtrTuple(0, nullptr);
}

namespace {
template <typename T>
T VectorOrEmpty(const PropertyValue& value) {
  if (const auto* v = value.GetIf<T>()) {
    return *v;
  }
  return T();
}
}  // namespace

TIntVector PropertyHandler::GetIntVector(const std::wstring& key) {
  return VectorOrEmpty<TIntVector>(GetValue(key));
}
TInt64Vector PropertyHandler::GetInt64Vector(const std::wstring& key) {
  return VectorOrEmpty<TInt64Vector>(GetValue(key));
}
TStringVector PropertyHandler::GetStringVector(const std::wstring& key) {
  return VectorOrEmpty<TStringVector>(GetValue(key));
}
TBoolVector PropertyHandler::GetBoolVector(const std::wstring& key) {
  return VectorOrEmpty<TBoolVector>(GetValue(key));
}
TByteArrayVector PropertyHandler::GetByteArrayVector(const std::wstring& key) {
  return VectorOrEmpty<TByteArrayVector>(GetValue(key));
}

ksstd::SignalConnection PropertyHandler::RegisterObserver(const std::wstring& key,
                                                          PropertyObserver observer,
                                                          PropertyTrigger trigger) {
  std::shared_ptr<Property> property = GetProperty(key);
  ksstd::SignalConnection connection = property->valueSignal.Connect(std::move(observer));
  if (trigger == PropertyTrigger::Immediately) {
    property->valueSignal.EmitTo(connection, key, GetValue(key));
  }
  return connection;
}

ksstd::SignalConnection PropertyHandler::RegisterIntObserver(const std::wstring& key,
                                                             IntPropertyObserver observer,
                                                             PropertyTrigger trigger) {
  std::shared_ptr<Property> property = GetProperty(key);
  ksstd::SignalConnection connection = property->intSignal.Connect(std::move(observer));
  if (trigger == PropertyTrigger::Immediately) {
    property->intSignal.EmitTo(connection, key, GetInt(key));
  }
  return connection;
}

ksstd::SignalConnection PropertyHandler::RegisterInt64Observer(const std::wstring& key,
                                                               Int64PropertyObserver observer,
                                                               PropertyTrigger trigger) {
  std::shared_ptr<Property> property = GetProperty(key);
  ksstd::SignalConnection connection = property->int64Signal.Connect(std::move(observer));
  if (trigger == PropertyTrigger::Immediately) {
    property->int64Signal.EmitTo(connection, key, GetInt64(key));
  }
  return connection;
}

ksstd::SignalConnection PropertyHandler::RegisterBoolObserver(const std::wstring& key,
                                                              BoolPropertyObserver observer,
                                                              PropertyTrigger trigger) {
  std::shared_ptr<Property> property = GetProperty(key);
  ksstd::SignalConnection connection = property->boolSignal.Connect(std::move(observer));
  if (trigger == PropertyTrigger::Immediately) {
    property->boolSignal.EmitTo(connection, key, GetBool(key));
  }
  return connection;
}

ksstd::SignalConnection PropertyHandler::RegisterStringObserver(const std::wstring& key,
                                                                StringPropertyObserver observer,
                                                                PropertyTrigger trigger) {
  std::shared_ptr<Property> property = GetProperty(key);
  ksstd::SignalConnection connection = property->stringSignal.Connect(std::move(observer));
  if (trigger == PropertyTrigger::Immediately) {
    property->stringSignal.EmitTo(connection, key, GetString(key));
  }
  return connection;
}

ksstd::SignalConnection PropertyHandler::RegisterEnforcedObserver(
    const std::wstring& key, EnforcedPropertyObserver observer, PropertyTrigger trigger) {
  std::shared_ptr<Property> property = GetProperty(key);
  ksstd::SignalConnection connection = property->enforcedSignal.Connect(std::move(observer));
  if (trigger == PropertyTrigger::Immediately) {
    property->enforcedSignal.EmitTo(connection, key, IsPropertyEnforced(key));
  }
  return connection;
}

void PropertyHandler::Notify(const std::wstring& key, const PropertyValue& previous) {
  std::shared_ptr<Property> property = GetProperty(key);
  // At most one typed signal: the first one that has observers.
  if (!property->intSignal.IsEmpty()) {
    if (const auto* v = previous.GetIf<int32_t>()) {
      property->intSignal(key, *v);
    }
  } else if (!property->boolSignal.IsEmpty()) {
    if (const auto* v = previous.GetIf<bool>()) {
      property->boolSignal(key, *v);
    }
  } else if (!property->stringSignal.IsEmpty()) {
    if (const auto* v = previous.GetIf<std::wstring>()) {
      property->stringSignal(key, *v);
    }
  } else if (!property->int64Signal.IsEmpty()) {
    if (const auto* v = previous.GetIf<int64_t>()) {
      property->int64Signal(key, *v);
    }
  }
  property->valueSignal(key, previous);
}

unsigned PropertyHandler::CountDefaultDomainsDefining(const std::wstring& key) {
  std::lock_guard lock(m_DefaultsMutex);
  unsigned count = 0;
  for (const auto& domain : m_DefaultDomains) {
    if (domain->GetValue(key).IsDefined()) {
      ++count;
    }
  }
  return count;
}

bool PropertyHandler::CheckKind(const std::wstring& key, PropertyFlags flags,
                                const PropertyValue& value) {
  std::optional<std::size_t> expected = ExpectedValueIndex(flags);
  if (!expected || *expected == value.Index()) {
    return true;
  }
  kslogging::Log(kslogging::Error,
                 L"PropertyHandler::SetPropertyValueInStorage: value of kind %1% refused for "
                 L"property '%2%' of kind %3%",
                 PropertyValueKindName(value.Index()), key, PropertyValueKindName(*expected));
  return false;
}

void PropertyHandler::SetPropertyValueInternal(const std::wstring& key,
                                               const PropertyValue& value, bool keepOutOfStorage,
                                               PropertyChangedBy changedBy) {
  SetPropertyValueInStorage(key, value, m_Persistent->GetStorage(),
                            m_Persistent->GetSettingsKind(), keepOutOfStorage, changedBy);
}

void PropertyHandler::SetPropertyValueInStorage(const std::wstring& key, PropertyValue value,
                                                const std::shared_ptr<IStorage>& storage,
                                                PropertyFlags kind, bool keepOutOfStorage,
                                                PropertyChangedBy changedBy) {
  if (IsPropertyEnforced(key)) {
    kslogging::Log(kslogging::Error, L"PropertyHandler tried to change enforced property '%1%'",
                   key);
    return;
  }
  std::shared_ptr<Property> property = GetProperty(key);
  // Values from other processes and policies may carry any kind; refuse
  // before a verify function or a typed save would choke on them.
  if (!CheckKind(key, property->flags, value)) {
    return;
  }
  PropertyValue previous;
  {
    std::lock_guard lock(property->valueMutex);
    previous = GetValue(key);
    if (std::shared_ptr<const VerifyFunction> verify = property->verify.load()) {
      std::optional<PropertyValue> verified = (*verify)(previous, value);
      if (!verified) {
        kslogging::Log(kslogging::Info,
                       L"PropertyHandler::SetPropertyValueInStorage: verify function on property "
                       L"'%1%' prevents setting new value",
                       key);
        return;
      }
      value = std::move(*verified);
      if (!CheckKind(key, property->flags, value)) {
        return;
      }
    }
    m_Persistent->SetPropInternal(key, property->flags, value, GetValue(key),
                                  GetDefaultValue(key), keepOutOfStorage,
                                  CountDefaultDomainsDefining(key), kind, storage, changedBy);
  }
  Notify(key, previous);
}

void PropertyHandler::SetVerifyFunctionForProperty(const std::wstring& key,
                                                   VerifyFunction function) {
  std::shared_ptr<const VerifyFunction> wrapped;
  if (function) {
    wrapped = std::make_shared<const VerifyFunction>(std::move(function));
  }
  const bool installing = wrapped != nullptr;
  std::shared_ptr<const VerifyFunction> replaced = GetProperty(key)->verify.exchange(wrapped);
  if (installing && replaced) {
    kslogging::Log(kslogging::Error,
                   L"PropertyHandler::SetVerifyFunctionForProperty: verify function already set "
                   L"for property %1%",
                   key);
    throw std::logic_error("VerifyFunction already set");
  }
}

void PropertyHandler::SetVerifyOnLoadFunctionForProperty(const std::wstring& key,
                                                         VerifyOnLoadFunction function) {
  std::shared_ptr<const VerifyOnLoadFunction> wrapped;
  if (function) {
    wrapped = std::make_shared<const VerifyOnLoadFunction>(std::move(function));
  }
  const bool installing = wrapped != nullptr;
  std::shared_ptr<const VerifyOnLoadFunction> replaced =
      GetProperty(key)->verifyOnLoad.exchange(wrapped);
  if (installing && replaced) {
    kslogging::Log(kslogging::Error,
                   L"PropertyHandler::SetVerifyOnLoadFunctionForProperty: verify function already "
                   L"set for property %1%",
                   key);
    throw std::logic_error("SetVerifyOnLoadFunctionForProperty already set");
  }
}

std::optional<PropertyValue> PropertyHandler::ApplyVerifyOnLoad(const std::wstring& key,
                                                                const PropertyValue& loaded) {
  std::shared_ptr<const VerifyOnLoadFunction> verify = GetProperty(key)->verifyOnLoad.load();
  if (!verify) {
    return loaded;
  }
  return (*verify)(loaded);
}

void PropertyHandler::MergeChangeMap(ChangeMap& map, ISettingsDomain& domain) {
  for (const std::wstring& key : KeysOf(domain)) {
    if (map.count(key) == 0) {
      map.emplace(key, ChangeRecord{GetValue(key), IsPropertyEnforced(key)});
    }
  }
}

void PropertyHandler::AddDomain(const ISettingsDomainPtr& domain) {
  if (!domain || domain->IsEmpty()) {
    return;
  }
  switch (domain->GetType()) {
    case Defaults: {
      std::lock_guard lock(m_DefaultsMutex);
      m_DefaultDomains.push_back(domain);
      SortByPriority(m_DefaultDomains);
      break;
    }
    case Enforced: {
      std::lock_guard lock(m_EnforcedMutex);
      m_EnforcedDomains.push_back(domain);
      SortByPriority(m_EnforcedDomains);
      break;
    }
    default: break;
  }
}

void PropertyHandler::RemoveDomain(const ISettingsDomainPtr& domain) {
  if (!domain) {
    return;
  }
  auto removeFrom = [&domain](std::vector<ISettingsDomainPtr>& list) {
    list.erase(std::remove(list.begin(), list.end(), domain), list.end());
  };
  switch (domain->GetType()) {
    case Defaults: {
      std::lock_guard lock(m_DefaultsMutex);
      removeFrom(m_DefaultDomains);
      break;
    }
    case Enforced: {
      std::lock_guard lock(m_EnforcedMutex);
      removeFrom(m_EnforcedDomains);
      break;
    }
    default: break;
  }
}

std::vector<ISettingsDomainPtr> PropertyHandler::FindDomains(const boost::uuids::uuid& uuid) {
  std::vector<ISettingsDomainPtr> found;
  auto findIn = [&](const std::vector<ISettingsDomainPtr>& list) {
    for (const auto& domain : list) {
      if (domain->GetUuid() == uuid) {
        found.push_back(domain);
        return;
      }
    }
  };
  {
    std::lock_guard lock(m_DefaultsMutex);
    findIn(m_DefaultDomains);
  }
  {
    std::lock_guard lock(m_EnforcedMutex);
    findIn(m_EnforcedDomains);
  }
  return found;
}

void PropertyHandler::ApplyChangeMap(const ChangeMap& map) {
  for (const auto& [key, record] : map) {
    const PropertyValue now = GetValue(key);
    const bool enforcedNow = IsPropertyEnforced(key);
    if (now != record.value) {
      Notify(key, record.value);
    }
    if (enforcedNow != record.enforced) {
      GetProperty(key)->enforcedSignal(key, record.enforced);
    }
  }
}

void PropertyHandler::AddDomains(const std::vector<ISettingsDomainPtr>& domains) {
  ChangeMap map;
  for (const auto& domain : domains) {
    if (domain) {
      MergeChangeMap(map, *domain);
    }
  }
  for (const auto& domain : domains) {
    AddDomain(domain);
  }
  kslogging::Log(kslogging::Info, L"PropertyHandler::AddDomains: %1%", GetSettingsTypeName());
  ApplyChangeMap(map);
}

void PropertyHandler::RemoveDomains(const std::vector<ISettingsDomainPtr>& domains) {
  ChangeMap map;
  for (const auto& domain : domains) {
    if (domain) {
      MergeChangeMap(map, *domain);
    }
  }
  for (const auto& domain : domains) {
    RemoveDomain(domain);
  }
  kslogging::Log(kslogging::Info, L"PropertyHandler::RemoveDomains: %1%", GetSettingsTypeName());
  ApplyChangeMap(map);
}

void PropertyHandler::RemoveDomains(const boost::uuids::uuid& uuid) {
  RemoveDomains(FindDomains(uuid));
}

void PropertyHandler::UpdateDomains(const std::vector<ISettingsDomainPtr>& domains) {
  ChangeMap map;
  std::vector<ISettingsDomainPtr> present;
  for (const auto& domain : domains) {
    if (!domain) {
      continue;
    }
    MergeChangeMap(map, *domain);
    for (const auto& old : FindDomains(domain->GetUuid())) {
      MergeChangeMap(map, *old);
      present.push_back(old);
    }
  }
  for (const auto& old : present) {
    RemoveDomain(old);
  }
  for (const auto& domain : domains) {
    AddDomain(domain);
  }
  kslogging::Log(kslogging::Info, L"PropertyHandler::UpdateDomains: %1%", GetSettingsTypeName());
  ApplyChangeMap(map);
}

bool PropertyHandler::LoadFromStorage(const std::shared_ptr<IStorage>& storage,
                                      PropertyFlags exclusion) {
  const bool loaded = m_Persistent->LoadFromStorage(storage, exclusion, *this);
  std::vector<std::pair<std::wstring, PropertyValue>> defaults;
  m_BaseDefaults->EnumerateValues(
      [&defaults](const std::wstring& key, const PropertyValue& value) {
        defaults.emplace_back(key, value);
      },
      true);
  for (const auto& [key, value] : defaults) {
    Notify(key, value);
  }
  return loaded;
}

void PropertyHandler::SetStorage(const std::shared_ptr<IStorage>& storage) {
  m_Persistent->SetStorage(storage);
}

// ---------------------------------------------------------------------------
// Settings

Settings::Settings(std::wstring name, PropertyFlags kind,
                   std::vector<ISettingsConverterPtr> converters, bool privileged,
                   SettingsEdition edition, std::unique_ptr<IStorage> storage)
    : m_Handler(std::make_unique<PropertyHandler>(std::shared_ptr<IStorage>(std::move(storage)),
                                                  kind, privileged, edition)),
      m_Name(std::move(name)),
      m_Converters(std::move(converters)) {}

Settings::~Settings() = default;

ksstd::SignalConnection Settings::RegisterObserverForProperty(const std::wstring& key,
                                                              PropertyObserver observer,
                                                              PropertyTrigger trigger) {
  return m_Handler->RegisterObserver(key, std::move(observer), trigger);
}

ksstd::SignalConnection Settings::RegisterSimpleObserverForProperty(
    const std::wstring& key, SimplePropertyObserver observer, PropertyTrigger trigger) {
  return m_Handler->RegisterObserver(
      key,
      [observer = std::move(observer)](const std::wstring&, const PropertyValue&) {
        if (observer) {
          observer();
        }
      },
      trigger);
}

ksstd::SignalConnection Settings::RegisterIntObserverForProperty(const std::wstring& key,
                                                                 IntPropertyObserver observer,
                                                                 PropertyTrigger trigger) {
  return m_Handler->RegisterIntObserver(key, std::move(observer), trigger);
}

ksstd::SignalConnection Settings::RegisterInt64ObserverForProperty(
    const std::wstring& key, Int64PropertyObserver observer, PropertyTrigger trigger) {
  return m_Handler->RegisterInt64Observer(key, std::move(observer), trigger);
}

ksstd::SignalConnection Settings::RegisterBoolObserverForProperty(const std::wstring& key,
                                                                  BoolPropertyObserver observer,
                                                                  PropertyTrigger trigger) {
  return m_Handler->RegisterBoolObserver(key, std::move(observer), trigger);
}

void Settings::ApplyPropertyChange(const std::wstring& key, const PropertyValue& /*previous*/,
                                   const PropertyValue& value) {
  if (!key.empty()) {
    SetPropertyValueInternal(key, value, false, PropertyChangedBy::Logic);
  }
}

ksstd::SignalConnection Settings::RegisterStringObserverForProperty(
    const std::wstring& key, StringPropertyObserver observer, PropertyTrigger trigger) {
  return m_Handler->RegisterStringObserver(key, std::move(observer), trigger);
}

ksstd::SignalConnection Settings::RegisterEnforcedObserverForProperty(
    const std::wstring& key, EnforcedPropertyObserver observer, PropertyTrigger trigger) {
  return m_Handler->RegisterEnforcedObserver(key, std::move(observer), trigger);
}

PropertyValue Settings::GetDefaultValue(const std::wstring& key) {
  return m_Handler->GetDefaultValue(key);
}
PropertyFlags Settings::GetPropertyFlags(const std::wstring& key) {
  return m_Handler->GetPropertyFlags(key);
}
PropertyValue Settings::GetValue(const std::wstring& key) { return m_Handler->GetValue(key); }
std::wstring Settings::GetString(const std::wstring& key) { return m_Handler->GetString(key); }
int32_t Settings::GetInt(const std::wstring& key) { return m_Handler->GetInt(key); }
uint32_t Settings::GetUInt(const std::wstring& key) { return m_Handler->GetUInt(key); }
int64_t Settings::GetInt64(const std::wstring& key) { return m_Handler->GetInt64(key); }
uint64_t Settings::GetUInt64(const std::wstring& key) { return m_Handler->GetUInt64(key); }
int32_t Settings::GetLegacyInt(const std::wstring& key) { return m_Handler->GetLegacyInt(key); }
double Settings::GetDouble(const std::wstring& key) { return m_Handler->GetDouble(key); }
bool Settings::GetBool(const std::wstring& key) { return m_Handler->GetBool(key); }
TByteArrayPtrTuple Settings::GetByteArrayPtrTuple(const std::wstring& key) {
  return m_Handler->GetByteArrayPtrTuple(key);
}
TIntVector Settings::GetIntVector(const std::wstring& key) {
  return m_Handler->GetIntVector(key);
}
TInt64Vector Settings::GetInt64Vector(const std::wstring& key) {
  return m_Handler->GetInt64Vector(key);
}
TStringVector Settings::GetStringVector(const std::wstring& key) {
  return m_Handler->GetStringVector(key);
}
TBoolVector Settings::GetBoolVector(const std::wstring& key) {
  return m_Handler->GetBoolVector(key);
}
TByteArrayVector Settings::GetByteArrayVector(const std::wstring& key) {
  return m_Handler->GetByteArrayVector(key);
}
bool Settings::IsPropertyRegistered(const std::wstring& key) {
  return m_Handler->IsPropertyRegistered(key);
}
bool Settings::IsPropertyEnforced(const std::wstring& key) {
  return m_Handler->IsPropertyEnforced(key);
}
bool Settings::HasOverriddenDefault(const std::wstring& key) {
  return m_Handler->HasOverriddenDefault(key);
}
void Settings::EnumerateProperties(const PropertyEnumerator& function, bool /*unused*/) {
  m_Handler->EnumerateProperties(function);
}
std::wstring Settings::GetSettingsTypeName() { return m_Handler->GetSettingsTypeName(); }
std::string Settings::GetCustomDomainName() { return m_Handler->GetCustomDomainName(); }
bool Settings::HasEnforcedDomains() { return m_Handler->HasEnforcedDomains(); }

void Settings::SetPropertyValueInternal(const std::wstring& key, const PropertyValue& value,
                                        bool keepOutOfStorage, PropertyChangedBy changedBy) {
  m_Handler->SetPropertyValueInternal(key, value, keepOutOfStorage, changedBy);
}

void Settings::SetVerifyFunctionForProperty(const std::wstring& key, VerifyFunction function) {
  m_Handler->SetVerifyFunctionForProperty(key, std::move(function));
}

void Settings::SetVerifyOnLoadFunctionForProperty(const std::wstring& key,
                                                  VerifyOnLoadFunction function) {
  m_Handler->SetVerifyOnLoadFunctionForProperty(key, std::move(function));
}

ConversionResult Settings::Convert(const std::wstring& remoteName, const PropertyValue& value,
                                   bool enforced) {
  for (const auto& converter : m_Converters) {
    if (!converter) {
      continue;
    }
    ConversionResult result = converter->Convert(remoteName, value, enforced);
    if (!result.empty()) {
      return result;
    }
  }
  return ConversionResult();
}

ConversionResult Settings::Convert(const std::wstring& remoteName, const PropertyValue& value,
                                   bool enforced, int64_t context) {
  for (const auto& converter : m_Converters) {
    if (!converter) {
      continue;
    }
    ConversionResult result = converter->Convert(remoteName, value, enforced, context);
    if (!result.empty()) {
      return result;
    }
  }
  return ConversionResult();
}

void Settings::RegisterProperty(const std::wstring& key, const PropertyValue& defaultValue,
                                PropertyFlags flags) {
  m_Handler->RegisterProperty(key, defaultValue, flags);
}

bool Settings::LoadFromStorage(const std::shared_ptr<IStorage>& storage, PropertyFlags exclusion) {
  m_Loaded = true;
  return m_Handler->LoadFromStorage(storage, exclusion);
}

void Settings::SetStorage(const std::shared_ptr<IStorage>& storage) {
  m_Handler->SetStorage(storage);
}

void Settings::AddDomain(const ISettingsDomainPtr& domain) { AddDomains({domain}); }

void Settings::AddDomains(const std::vector<ISettingsDomainPtr>& domains) {
  m_Handler->AddDomains(domains);
}

void Settings::UpdateDomains(const std::vector<ISettingsDomainPtr>& domains) {
  m_Handler->UpdateDomains(domains);
}

void Settings::RemoveDomains(const boost::uuids::uuid& uuid) { m_Handler->RemoveDomains(uuid); }

void Settings::SetPropertyValueInStorage(const std::wstring& key, const PropertyValue& value,
                                         bool keepOutOfStorage, PropertyFlags kind,
                                         const std::shared_ptr<IStorage>& storage,
                                         PropertyChangedBy changedBy) {
  m_Handler->SetPropertyValueInStorage(key, value, storage, kind, keepOutOfStorage, changedBy);
}

}  // namespace kssettings
