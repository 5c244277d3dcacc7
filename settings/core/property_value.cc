#include "settings/core/property_value.h"

#include <cmath>
#include <cstring>
#include <sstream>
#include <type_traits>

namespace kssettings {

namespace {

// Absolute, not relative: values near zero compare equal however far apart
// they are in relative terms.
constexpr double kDoubleTolerance = 2.220446049250313e-16;

bool BytesEqual(const TByteArrayPtrTuple& a, const TByteArrayPtrTuple& b) {
  const unsigned long length = ksstd::ByteArrayTupleSize(a);
  if (length != ksstd::ByteArrayTupleSize(b)) {
    return false;
  }
  if (length == 0) {
    return true;
  }
  const unsigned char* da = ksstd::ByteArrayTupleData(a);
  const unsigned char* db = ksstd::ByteArrayTupleData(b);
  if (da == db) {
    return true;
  }
  // A non-empty length with a missing buffer only equals the same oddity.
  if (da == nullptr || db == nullptr) {
    return false;
  }
  return std::memcmp(da, db, length) == 0;
}

struct EqualVisitor {
  const PropertyValue::Variant& other;

  template <typename T>
  bool operator()(const T& a) const {
    const T& b = std::get<T>(other);
    if constexpr (std::is_same_v<T, double>) {
      return a == b || std::fabs(a - b) < kDoubleTolerance;
    } else if constexpr (std::is_same_v<T, TByteArrayPtrTuple>) {
      return BytesEqual(a, b);
    } else if constexpr (std::is_same_v<T, TByteArrayVector>) {
      if (a.size() != b.size()) {
        return false;
      }
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!BytesEqual(a[i], b[i])) {
          return false;
        }
      }
      return true;
    } else {
      return a == b;
    }
  }
};

template <typename Vector>
void AppendElements(std::wostringstream& out, const Vector& elements) {
  for (const auto& element : elements) {
    out << L"\n\t\t\t\t " << element;
  }
}

}  // namespace

bool operator==(const PropertyValue& a, const PropertyValue& b) {
  if (a.Index() != b.Index()) {
    return false;
  }
  return std::visit(EqualVisitor{b.AsVariant()}, a.AsVariant());
}

std::wstring PropertyValueToDumpText(const PropertyValue& value) {
  std::wostringstream out;
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, EVariantUndefined>) {
          // nothing
        } else if constexpr (std::is_same_v<T, bool>) {
          out << (v ? L"1" : L"0");
        } else if constexpr (std::is_same_v<T, TByteArrayPtrTuple>) {
          out << L"Length=" << ksstd::ByteArrayTupleSize(v);
        } else if constexpr (std::is_same_v<T, TByteArrayVector>) {
          for (const auto& element : v) {
            out << L"\n\t\t\t\t Length=" << ksstd::ByteArrayTupleSize(element);
          }
        } else if constexpr (std::is_same_v<T, TBoolVector>) {
          for (bool element : v) {
            out << L"\n\t\t\t\t " << (element ? L"1" : L"0");
          }
        } else if constexpr (std::is_same_v<T, TIntVector> || std::is_same_v<T, TInt64Vector> ||
                             std::is_same_v<T, TStringVector>) {
          AppendElements(out, v);
        } else {
          out << v;
        }
      },
      value.AsVariant());
  return out.str();
}

const wchar_t* PropertyValueKindName(std::size_t index) {
  static const wchar_t* const kNames[] = {
      L"undefined",   L"int32",        L"string",       L"bool",
      L"byte array",  L"int32 vector", L"string vector", L"bool vector",
      L"int64",       L"byte array vector", L"int64 vector", L"double"};
  return index < std::size(kNames) ? kNames[index] : L"unknown";
}

StorageForm GetStorageForm(PropertyFlags flags) {
  switch (flags & flags::kStorageMask) {
    case 0x100000000: return StorageForm::Double;
    case 0x200000000: return StorageForm::Int;
    case 0x400000000: return StorageForm::Int64;
    case 0x800000000: return StorageForm::String;
    case 0x1000000000: return StorageForm::Bool;
    case 0x2000000000: return StorageForm::ByteArray;
    case 0x4200000000: return StorageForm::IntVector;
    case 0x4400000000: return StorageForm::Int64Vector;
    case 0x4800000000: return StorageForm::StringVector;
    case 0x5000000000: return StorageForm::BoolVector;
    case 0x6000000000: return StorageForm::ByteArrayVector;
    case 0x8800000000:
    case 0x10800000000: return StorageForm::CryptedString;
    case 0x20800000000: return StorageForm::ProtectedString;
    case 0xa000000000:
    case 0x12000000000:
    case 0x22000000000: return StorageForm::CryptedByteArray;
    case 0xc200000000:
    case 0x14200000000: return StorageForm::CryptedIntVector;
    case 0x14400000000: return StorageForm::CryptedInt64Vector;
    case 0xc800000000:
    case 0x14800000000: return StorageForm::CryptedStringVector;
    case 0x16000000000: return StorageForm::CryptedByteArrayVector;
    case 0x26000000000: return StorageForm::ProtectedByteArrayVector;
    case 0x40400000000: return StorageForm::Int64WithTwin;
    default: return StorageForm::None;
  }
}

std::optional<std::size_t> StorageFormValueIndex(StorageForm form) {
  switch (form) {
    case StorageForm::None: return std::nullopt;
    case StorageForm::Double: return kValueDouble;
    case StorageForm::Int: return kValueInt;
    case StorageForm::Int64:
    case StorageForm::Int64WithTwin: return kValueInt64;
    case StorageForm::String:
    case StorageForm::CryptedString:
    case StorageForm::ProtectedString: return kValueString;
    case StorageForm::Bool: return kValueBool;
    case StorageForm::ByteArray:
    case StorageForm::CryptedByteArray: return kValueByteArray;
    case StorageForm::IntVector:
    case StorageForm::CryptedIntVector: return kValueIntVector;
    case StorageForm::Int64Vector:
    case StorageForm::CryptedInt64Vector: return kValueInt64Vector;
    case StorageForm::StringVector:
    case StorageForm::CryptedStringVector: return kValueStringVector;
    case StorageForm::BoolVector: return kValueBoolVector;
    case StorageForm::ByteArrayVector:
    case StorageForm::CryptedByteArrayVector:
    case StorageForm::ProtectedByteArrayVector: return kValueByteArrayVector;
  }
  return std::nullopt;
}

std::optional<std::size_t> ExpectedValueIndex(PropertyFlags f) {
  const bool vector = (f & flags::kVector) != 0;
  switch (f & flags::kKindMask) {
    case flags::kKindDouble:
      return vector ? std::nullopt : std::optional<std::size_t>(kValueDouble);
    case flags::kKindInt: return vector ? kValueIntVector : kValueInt;
    case flags::kKindInt64: return vector ? kValueInt64Vector : kValueInt64;
    case flags::kKindString: return vector ? kValueStringVector : kValueString;
    case flags::kKindBool: return vector ? kValueBoolVector : kValueBool;
    case flags::kKindByteArray: return vector ? kValueByteArrayVector : kValueByteArray;
    default: return std::nullopt;
  }
}

std::wstring PropertyChangedByName(PropertyChangedBy who) {
  switch (who) {
    case PropertyChangedBy::User: return L"PropertyChangedBy::User";
    case PropertyChangedBy::Logic: return L"PropertyChangedBy::Logic";
  }
  return std::wstring();
}

std::wstring SettingsKindName(PropertyFlags kind) {
  if (kind == kMachineSettingsKind) {
    return L"MachineSettings";
  }
  if (kind == kUserSettingsKind) {
    return L"UserSettings";
  }
  return L"UnknownSettings";
}

}  // namespace kssettings
