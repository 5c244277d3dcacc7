#pragma once

// The vocabulary of the settings layer: the value of a property (a tagged
// union of twelve kinds), the 64-bit property flags, and the small
// enumerations shared by the settings object, its domains and the storages.
//
// The alternative indices and the flag bits are seen by the storages and by
// IPC records of other components: never reorder or renumber them.

#include "base/byte_array.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kssettings {

// Alternative 0: no value. Held as a 32-bit integer whose only value is 0.
enum EVariantUndefined : int32_t { VariantUndefined = 0 };

}  // namespace kssettings

using TIntVector = std::vector<int32_t>;
using TInt64Vector = std::vector<int64_t>;

namespace kssettings {

using TStringVector = std::vector<std::wstring>;
using TBoolVector = std::vector<bool>;
using TByteArrayVector = std::vector<TByteArrayPtrTuple>;

// Index of each alternative of PropertyValue.
enum PropertyValueIndex : std::size_t {
  kValueUndefined = 0,
  kValueInt = 1,
  kValueString = 2,
  kValueBool = 3,
  kValueByteArray = 4,
  kValueIntVector = 5,
  kValueStringVector = 6,
  kValueBoolVector = 7,
  kValueInt64 = 8,
  kValueByteArrayVector = 9,
  kValueInt64Vector = 10,
  kValueDouble = 11,
};

// One alternative at a time; default-constructed to undefined. Copies of a
// byte array share its buffer. Equality compares contents (byte arrays by
// their first `length` bytes, doubles within an absolute 2^-52).
class PropertyValue {
 public:
  using Variant = std::variant<EVariantUndefined, int32_t, std::wstring, bool, TByteArrayPtrTuple,
                               TIntVector, TStringVector, TBoolVector, int64_t, TByteArrayVector,
                               TInt64Vector, double>;

  PropertyValue() = default;
  PropertyValue(EVariantUndefined) {}
  PropertyValue(int32_t v) : m_Value(std::in_place_index<kValueInt>, v) {}
  PropertyValue(int64_t v) : m_Value(std::in_place_index<kValueInt64>, v) {}
  PropertyValue(bool v) : m_Value(std::in_place_index<kValueBool>, v) {}
  PropertyValue(double v) : m_Value(std::in_place_index<kValueDouble>, v) {}
  PropertyValue(std::wstring v) : m_Value(std::in_place_index<kValueString>, std::move(v)) {}
  PropertyValue(const wchar_t* v) : m_Value(std::in_place_index<kValueString>, v) {}
  PropertyValue(TByteArrayPtrTuple v)
      : m_Value(std::in_place_index<kValueByteArray>, std::move(v)) {}
  PropertyValue(TIntVector v) : m_Value(std::in_place_index<kValueIntVector>, std::move(v)) {}
  PropertyValue(TStringVector v)
      : m_Value(std::in_place_index<kValueStringVector>, std::move(v)) {}
  PropertyValue(TBoolVector v) : m_Value(std::in_place_index<kValueBoolVector>, std::move(v)) {}
  PropertyValue(TByteArrayVector v)
      : m_Value(std::in_place_index<kValueByteArrayVector>, std::move(v)) {}
  PropertyValue(TInt64Vector v)
      : m_Value(std::in_place_index<kValueInt64Vector>, std::move(v)) {}
  // A narrow literal would otherwise silently become a bool.
  PropertyValue(const char*) = delete;

  std::size_t Index() const { return m_Value.index(); }
  bool IsDefined() const { return m_Value.index() != kValueUndefined; }

  template <typename T>
  bool Holds() const {
    return std::holds_alternative<T>(m_Value);
  }
  // Throws std::bad_variant_access when another alternative is held.
  template <typename T>
  const T& Get() const {
    return std::get<T>(m_Value);
  }
  template <typename T>
  T& Get() {
    return std::get<T>(m_Value);
  }
  // Null when another alternative is held.
  template <typename T>
  const T* GetIf() const {
    return std::get_if<T>(&m_Value);
  }

  const Variant& AsVariant() const { return m_Value; }
  Variant& AsVariant() { return m_Value; }

  friend bool operator==(const PropertyValue& a, const PropertyValue& b);
  friend bool operator!=(const PropertyValue& a, const PropertyValue& b) { return !(a == b); }

 private:
  Variant m_Value;
};

// The value as the domain dumps print it: numbers in decimal, bools as 1/0,
// doubles in the default stream form, byte arrays as "Length=<n>", each
// vector element after "\n\t\t\t\t ", undefined as nothing.
std::wstring PropertyValueToDumpText(const PropertyValue& value);

// Short name of an alternative for log lines ("int32", "string", ...).
const wchar_t* PropertyValueKindName(std::size_t index);

// The fixed set of bits a property is registered with.
using PropertyFlags = uint64_t;

namespace flags {
inline constexpr PropertyFlags kMachineSettings = 0x1;
inline constexpr PropertyFlags kUserSettings = 0x2;
inline constexpr PropertyFlags kMemoryOnly = 0x20;
inline constexpr PropertyFlags kNeverLoad = 0x40;
inline constexpr PropertyFlags kLoadExcludable = 0x80;
inline constexpr PropertyFlags kEdition2 = 0x800;
inline constexpr PropertyFlags kEdition3 = 0x4000;

inline constexpr PropertyFlags kKindDouble = 0x100000000;
inline constexpr PropertyFlags kKindInt = 0x200000000;
inline constexpr PropertyFlags kKindInt64 = 0x400000000;
inline constexpr PropertyFlags kKindString = 0x800000000;
inline constexpr PropertyFlags kKindBool = 0x1000000000;
inline constexpr PropertyFlags kKindByteArray = 0x2000000000;
inline constexpr PropertyFlags kKindMask = 0x3f00000000;
inline constexpr PropertyFlags kVector = 0x4000000000;
inline constexpr PropertyFlags kEncryptedLegacy = 0x8000000000;
inline constexpr PropertyFlags kEncryptedPadded = 0x10000000000;
inline constexpr PropertyFlags kPlatformProtected = 0x20000000000;
inline constexpr PropertyFlags kInt64WithTwin = 0x40000000000;

// The bits that select the storage form.
inline constexpr PropertyFlags kStorageMask = 0xFFFFFFFF00000000;
}  // namespace flags

// How a property is persisted, chosen by the high 32 bits of its flags.
enum class StorageForm {
  None,  // lives in memory only
  Double,
  Int,
  Int64,
  String,
  Bool,  // as a 32-bit integer 1 or 0
  ByteArray,
  IntVector,
  Int64Vector,
  StringVector,
  BoolVector,
  ByteArrayVector,
  CryptedString,
  ProtectedString,
  CryptedByteArray,
  CryptedIntVector,
  CryptedInt64Vector,
  CryptedStringVector,
  CryptedByteArrayVector,
  ProtectedByteArrayVector,
  Int64WithTwin,
};

StorageForm GetStorageForm(PropertyFlags flags);

// The PropertyValue alternative a persisted form holds; nullopt for None.
std::optional<std::size_t> StorageFormValueIndex(StorageForm form);

// The alternative that the value-kind bits (32 to 38) of the flags call for:
// exactly one kind bit, optionally with the vector bit, naming one of the
// twelve alternatives. nullopt when the flags name no kind (or an impossible
// one such as a vector of doubles): such properties accept any kind.
std::optional<std::size_t> ExpectedValueIndex(PropertyFlags flags);

// Who changed a persisted value last.
enum class PropertyChangedBy : int32_t { User = 0, Logic = 1 };
// "PropertyChangedBy::User", "PropertyChangedBy::Logic", empty for others.
std::wstring PropertyChangedByName(PropertyChangedBy who);

// When an observer is first called.
enum class PropertyTrigger : int32_t { OnChange = 0, Immediately = 1 };

// Editions 2 and 3 restrict what is loaded and written; any other value
// behaves like Default.
enum class SettingsEdition : int32_t { Default = 0, Edition2 = 2, Edition3 = 3 };

enum SettingsDomainType : int32_t { Defaults = 0, Persistent = 1, Enforced = 2 };

// Settings kinds (a PropertyFlags value given to a settings object).
inline constexpr PropertyFlags kMachineSettingsKind = 1;
inline constexpr PropertyFlags kUserSettingsKind = 2;
// "MachineSettings", "UserSettings", "UnknownSettings".
std::wstring SettingsKindName(PropertyFlags kind);

}  // namespace kssettings
