#include "settings/core/settings_domain.h"

#include "base/exception.h"
#include "base/log_format.h"
#include "base/string_conversion.h"
#include "base/uuid_text.h"
#include "settings/core/settings_object.h"
#include "settings/core/storage_interface.h"

#include <limits>
#include <sstream>
#include <vector>

namespace kssettings {

namespace {

constexpr wchar_t kTwinSuffix[] = L"_64";
constexpr std::size_t kTwinSuffixLength = 3;

bool HasTwinSuffix(const std::wstring& key) {
  return key.size() >= kTwinSuffixLength &&
         key.compare(key.size() - kTwinSuffixLength, kTwinSuffixLength, kTwinSuffix) == 0;
}

std::wstring TwinKey(const std::wstring& key) {
  return key.substr(0, key.size() - kTwinSuffixLength);
}

template <typename T>
std::optional<PropertyValue> Wrap(std::optional<T> loaded) {
  if (!loaded) {
    return std::nullopt;
  }
  return PropertyValue(std::move(*loaded));
}

// The typed save of the storage form. The caller has made sure the value
// holds the form's alternative.
void SaveValue(IStorage& storage, const std::wstring& key, PropertyFlags flags,
               const PropertyValue& value) {
  switch (GetStorageForm(flags)) {
    case StorageForm::None: return;
    case StorageForm::Double: storage.SaveDouble(key, value.Get<double>()); return;
    case StorageForm::Int: storage.SaveInt(key, value.Get<int32_t>()); return;
    case StorageForm::Int64: storage.SaveInt64(key, value.Get<int64_t>()); return;
    case StorageForm::String: storage.SaveString(key, value.Get<std::wstring>()); return;
    case StorageForm::Bool: storage.SaveInt(key, value.Get<bool>() ? 1 : 0); return;
    case StorageForm::ByteArray:
      storage.SaveByteArray(key, value.Get<TByteArrayPtrTuple>());
      return;
    case StorageForm::IntVector: storage.SaveIntVector(key, value.Get<TIntVector>()); return;
    case StorageForm::Int64Vector:
      storage.SaveInt64Vector(key, value.Get<TInt64Vector>());
      return;
    case StorageForm::StringVector:
      storage.SaveStringVector(key, value.Get<TStringVector>());
      return;
    case StorageForm::BoolVector: storage.SaveBoolVector(key, value.Get<TBoolVector>()); return;
    case StorageForm::ByteArrayVector:
      storage.SaveBinaryVector(key, value.Get<TByteArrayVector>());
      return;
    case StorageForm::CryptedString:
      storage.SaveCryptedString(key, value.Get<std::wstring>(), flags);
      return;
    case StorageForm::ProtectedString:
      storage.SaveProtectedString(key, value.Get<std::wstring>());
      return;
    case StorageForm::CryptedByteArray:
      storage.SaveCryptedByteArray(key, value.Get<TByteArrayPtrTuple>(), flags);
      return;
    case StorageForm::CryptedIntVector:
      storage.SaveCryptedIntVector(key, value.Get<TIntVector>(), flags);
      return;
    case StorageForm::CryptedInt64Vector:
      storage.SaveCryptedInt64Vector(key, value.Get<TInt64Vector>(), flags);
      return;
    case StorageForm::CryptedStringVector:
      storage.SaveCryptedStringVector(key, value.Get<TStringVector>(), flags);
      return;
    case StorageForm::CryptedByteArrayVector:
      storage.SaveCryptedBinaryVector(key, value.Get<TByteArrayVector>(), flags);
      return;
    case StorageForm::ProtectedByteArrayVector:
      storage.SaveProtectedBinaryVector(key, value.Get<TByteArrayVector>());
      return;
    case StorageForm::Int64WithTwin: {
      const int64_t v = value.Get<int64_t>();
      storage.SaveInt64(key, v);
      if (HasTwinSuffix(key)) {
        // The older 32-bit reader must never see a truncated number.
        if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max()) {
          storage.SaveInt(TwinKey(key), static_cast<int32_t>(v));
        } else {
          storage.DeleteValue(TwinKey(key));
        }
      }
      return;
    }
  }
}

}  // namespace

std::optional<PropertyValue> LoadValueFromStorage(IStorage& storage, const std::wstring& key,
                                                  PropertyFlags flags) {
  switch (GetStorageForm(flags)) {
    case StorageForm::None: return std::nullopt;
    case StorageForm::Double: return Wrap(storage.LoadDouble(key));
    case StorageForm::Int: return Wrap(storage.LoadInt(key));
    case StorageForm::Int64: return Wrap(storage.LoadInt64(key));
    case StorageForm::String: return Wrap(storage.LoadString(key));
    case StorageForm::Bool: {
      std::optional<int32_t> loaded = storage.LoadInt(key);
      if (!loaded) {
        return std::nullopt;
      }
      return PropertyValue(*loaded != 0);
    }
    case StorageForm::ByteArray: return Wrap(storage.LoadByteArray(key));
    case StorageForm::IntVector: return Wrap(storage.LoadIntVector(key));
    case StorageForm::Int64Vector: return Wrap(storage.LoadInt64Vector(key));
    case StorageForm::StringVector: return Wrap(storage.LoadStringVector(key));
    case StorageForm::BoolVector: return Wrap(storage.LoadBoolVector(key));
    case StorageForm::ByteArrayVector: return Wrap(storage.LoadBinaryVector(key));
    case StorageForm::CryptedString: return Wrap(storage.LoadCryptedString(key, flags));
    case StorageForm::ProtectedString: return Wrap(storage.LoadProtectedString(key));
    case StorageForm::CryptedByteArray: return Wrap(storage.LoadCryptedByteArray(key, flags));
    case StorageForm::CryptedIntVector: return Wrap(storage.LoadCryptedIntVector(key, flags));
    case StorageForm::CryptedInt64Vector:
      return Wrap(storage.LoadCryptedInt64Vector(key, flags));
    case StorageForm::CryptedStringVector:
      return Wrap(storage.LoadCryptedStringVector(key, flags));
    case StorageForm::CryptedByteArrayVector:
      return Wrap(storage.LoadCryptedBinaryVector(key, flags));
    case StorageForm::ProtectedByteArrayVector:
      return Wrap(storage.LoadProtectedBinaryVector(key));
    case StorageForm::Int64WithTwin: {
      std::optional<int64_t> loaded = storage.LoadInt64(key);
      if (loaded) {
        return PropertyValue(*loaded);
      }
      if (!HasTwinSuffix(key)) {
        return std::nullopt;
      }
      std::optional<int32_t> twin = storage.LoadInt(TwinKey(key));
      if (!twin) {
        return std::nullopt;
      }
      return PropertyValue(static_cast<int64_t>(*twin));
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// SettingsDomainBase

SettingsDomainBase::SettingsDomainBase(int32_t type, std::string name, uint32_t priority,
                                       boost::uuids::uuid uuid)
    : m_Name(std::move(name)), m_Uuid(uuid), m_Type(type), m_Priority(priority) {}

SettingsDomainBase::~SettingsDomainBase() = default;

void SettingsDomainBase::SetValue(const std::wstring& key, const PropertyValue& value) {
  std::lock_guard lock(m_Mutex);
  m_Values[key] = value;
}

PropertyValue SettingsDomainBase::GetValue(const std::wstring& key) {
  std::lock_guard lock(m_Mutex);
  auto it = m_Values.find(key);
  return it == m_Values.end() ? PropertyValue() : it->second;
}

std::string SettingsDomainBase::GetName() { return m_Name; }
int32_t SettingsDomainBase::GetType() { return m_Type; }
uint32_t SettingsDomainBase::GetPriority() { return m_Priority; }
boost::uuids::uuid SettingsDomainBase::GetUuid() { return m_Uuid; }

bool SettingsDomainBase::IsEmpty() {
  std::lock_guard lock(m_Mutex);
  return m_Values.empty();
}

std::wstring SettingsDomainBase::Dump(bool withValues, const DomainKeyFilter& filter) {
  std::wostringstream out;
  out << L"UUID:\t\t" << ksstd::UuidToString(m_Uuid, ksstd::kUuidDashed) << L"\n";
  out << L"Name:\t\t" << ksstd::Utf8ToWideChecked(m_Name, false) << L"\n";
  out << L"Priority:\t" << m_Priority << L"\n";
  out << L"Type:\t\t";
  switch (m_Type) {
    case Defaults: out << L"Defaults\n"; break;
    case Persistent: out << L"Persistent\n"; break;
    case Enforced: out << L"Enforced\n"; break;
    default: break;
  }
  if (withValues) {
    std::lock_guard lock(m_Mutex);
    for (const auto& [key, value] : m_Values) {
      if (!filter || filter(key)) {
        out << L"\t\t\t" << key << L": " << PropertyValueToDumpText(value) << L"\n";
      }
    }
  }
  return out.str();
}

void SettingsDomainBase::EnumerateValues(const DomainValueEnumerator& function, bool takeLock) {
  std::unique_lock lock(m_Mutex, std::defer_lock);
  if (takeLock) {
    lock.lock();
  }
  for (const auto& [key, value] : m_Values) {
    function(key, value);
  }
}

// ---------------------------------------------------------------------------
// SettingsDomainPersistent

SettingsDomainPersistent::SettingsDomainPersistent(std::shared_ptr<IStorage> baseStorage,
                                                   PropertyFlags kind, bool privileged,
                                                   SettingsEdition edition)
    : SettingsDomainBase(Persistent, "Persistent Domain", 0, boost::uuids::uuid{}),
      m_BaseStorage(std::move(baseStorage)),
      m_Kind(kind),
      m_Privileged(privileged),
      m_Edition(edition) {}

SettingsDomainPersistent::~SettingsDomainPersistent() = default;

std::wstring SettingsDomainPersistent::Dump(bool withValues, const DomainKeyFilter& filter) {
  std::wstring text = SettingsDomainBase::Dump(withValues, filter);
  std::lock_guard lock(m_RecordsMutex);
  for (const auto& [key, who] : m_ChangedBy) {
    if (!filter || filter(key)) {
      text += L"\t\t\t" + key + L": " + PropertyChangedByName(who) + L"\n";
    }
  }
  return text;
}

void SettingsDomainPersistent::SetPropInternal(const std::wstring& key, PropertyFlags flags,
                                               const PropertyValue& value,
                                               const PropertyValue& current,
                                               const PropertyValue& defaultValue,
                                               bool keepOutOfStorage, unsigned defaultsCount,
                                               PropertyFlags kind,
                                               const std::shared_ptr<IStorage>& target,
                                               PropertyChangedBy changedBy) {
  const StorageForm form = GetStorageForm(flags);
  const std::optional<std::size_t> expected = StorageFormValueIndex(form);
  if (expected && *expected != value.Index()) {
    // Such values come from other processes and policies; a typed save
    // would throw halfway through the set.
    kslogging::Log(kslogging::Error,
                   L"SettingsDomainPersistent::SetPropInternal() refused value of kind %1% for "
                   L"property '%2%'",
                   PropertyValueKindName(value.Index()), key);
    return;
  }

  const bool write = target && !keepOutOfStorage && (flags & flags::kMemoryOnly) == 0 &&
                     (flags & kind) != 0 && m_Edition != SettingsEdition::Edition2 &&
                     (defaultsCount > 1 || current != value) &&
                     !(kind == kUserSettingsKind && m_Privileged);
  if (write) {
    bool remove = false;
    if (defaultsCount == 1) {
      if (value == defaultValue) {
        remove = true;
      } else if (!m_Privileged && m_Kind == kMachineSettingsKind && m_BaseStorage &&
                 target->GetStorageType() != 1) {
        // A value that the machine file already holds need not be repeated
        // in another storage.
        try {
          std::optional<PropertyValue> base = LoadValueFromStorage(*m_BaseStorage, key, flags);
          remove = base && *base == value;
        } catch (const ksstd::CException& e) {
          kslogging::WriteLogException(
              L"SettingsDomainPersistent::SetPropInternal() load from base storage", e);
        }
      }
    }
    if (remove) {
      try {
        target->DeleteValue(key);
        if (form == StorageForm::Int64WithTwin && HasTwinSuffix(key)) {
          target->DeleteValue(TwinKey(key));
        }
      } catch (const ksstd::CException& e) {
        kslogging::WriteLogException(L"SettingsDomainPersistent::SetPropInternal() DeleteValue",
                                     e);
      }
    } else {
      try {
        SaveValue(*target, key, flags, value);
      } catch (const ksstd::CException& e) {
        kslogging::WriteLogException(
            L"SettingsDomainPersistent::SetPropInternal() save to storage", e);
      }
    }
  }
  SetValue(key, value);
  SetChangedBy(key, changedBy);
}

bool SettingsDomainPersistent::LoadFromStorage(const std::shared_ptr<IStorage>& storage,
                                               PropertyFlags exclusion,
                                               PropertyHandler& handler) {
  SetStorage(storage);
  if (!storage) {
    return false;
  }
  try {
    storage->Load();
  } catch (const ksstd::CException& e) {
    kslogging::WriteLogException(
        L"SettingsDomainPersistent::LoadFromStorage() load from storage", e);
  }

  // Collect first: the verify-on-load functions run outside the handler's
  // enumeration.
  std::vector<std::pair<std::wstring, PropertyFlags>> wanted;
  handler.EnumerateProperties(
      [&](const std::wstring& key, PropertyFlags flags, const PropertyValue&) {
        if (exclusion != 0 && (flags & exclusion) == exclusion) return;
        if ((flags & m_Kind) != m_Kind) return;
        if ((flags & flags::kNeverLoad) != 0) return;
        if (m_Edition == SettingsEdition::Edition3 && (flags & flags::kEdition3) == 0) return;
        if (m_Edition == SettingsEdition::Edition2 && (flags & flags::kEdition2) == 0) return;
        wanted.emplace_back(key, flags);
      });

  for (const auto& [key, flags] : wanted) {
    std::optional<PropertyValue> loaded;
    try {
      loaded = LoadValueFromStorage(*storage, key, flags);
    } catch (const ksstd::CException& e) {
      kslogging::WriteLogException(
          L"SettingsDomainPersistent::LoadFromStorage() load from storage", e);
    }
    if (!loaded) {
      continue;
    }
    std::optional<PropertyValue> kept = handler.ApplyVerifyOnLoad(key, *loaded);
    if (!kept) {
      continue;
    }
    // A verify-on-load function must not change the kind: a later write of
    // this key would fail on it.
    if (kept->Index() != loaded->Index()) {
      kslogging::Log(kslogging::Error,
                     L"SettingsDomainPersistent::LoadFromStorage() refused value of kind %1% for "
                     L"property '%2%'",
                     PropertyValueKindName(kept->Index()), key);
      continue;
    }
    SetValue(key, *kept);
  }
  storage->EndLoad();
  return true;
}

void SettingsDomainPersistent::SetStorage(const std::shared_ptr<IStorage>& storage) {
  std::lock_guard lock(m_StorageMutex);
  m_TargetStorage = storage;
}

std::shared_ptr<IStorage> SettingsDomainPersistent::GetStorage() {
  std::lock_guard lock(m_StorageMutex);
  return m_TargetStorage;
}

PropertyFlags SettingsDomainPersistent::GetSettingsKind() { return m_Kind; }

PropertyChangedBy SettingsDomainPersistent::GetChangedBy(const std::wstring& key) {
  std::lock_guard lock(m_RecordsMutex);
  auto it = m_ChangedBy.find(key);
  return it == m_ChangedBy.end() ? PropertyChangedBy::User : it->second;
}

void SettingsDomainPersistent::SetChangedBy(const std::wstring& key, PropertyChangedBy who) {
  std::lock_guard lock(m_RecordsMutex);
  m_ChangedBy[key] = who;
}

}  // namespace kssettings
