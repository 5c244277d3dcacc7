#include "system/dbus/dbus_message_args.h"

#include "base/log_format.h"
#include "system/dbus/connection.h"
#include "system/dbus/dbus_exceptions.h"
#include "system/dbus/dbus_vtable.h"

#include <memory>
#include <typeinfo>

namespace ksdbus {

// Named so that these helpers cannot clash with other sources of the library
// in a unity batch.
namespace messageargs {
namespace {

constexpr const wchar_t* kEmptyArray = L"ksdbus::Connection::MessageAppendArgument: Got an empty array.";
constexpr const wchar_t* kMixedArray =
    L"ksdbus::Connection::MessageAppendArgument: All elements of an Array need to be of the same type.";
constexpr const wchar_t* kListAsVariant =
    L"ksdbus::Connection::MessageAppendArgument: A list cannot be written as a variant.";
constexpr const wchar_t* kEmptyStruct = L"ksdbus::Connection::MessageAppendArgument: Got an empty struct.";
constexpr const wchar_t* kDictionaryValues =
    L"ksdbus::Connection::MessageAppendArgument: The values of a dictionary need to be variants.";

// The storage that a tag requires, or a BadVariantCastException naming it.
template <typename T>
const T& Require(const Variant& value) {
  using Stored = typename detail::StorageOf<T>::Type;
  if (const Stored* held = std::get_if<Stored>(&value.GetStorage())) {
    return detail::Unbox(*held);
  }
  detail::ThrowBadCast(value, typeid(T).name());
}

// The content of a value written with tag 12: the same storage under its
// default tag.
Variant VariantContent(const Variant& value) { return Variant(value, static_cast<uint32_t>(value.GetStorageIndex())); }

void LogRefusal(const wchar_t* line) { kslogging::Log(kslogging::Error, line); }

// Appends the value's complete signature; false after logging why the value
// cannot be written. Throws BadVariantCastException on a storage that does
// not fit the tag, before anything reaches libdbus.
bool AppendSignature(const Variant& value, std::string& out, bool log) {
  const uint32_t tag = value.GetTypeTag();
  switch (tag) {
    case kTagBoolean: Require<bool>(value); break;
    case kTagByte: Require<uint8_t>(value); break;
    case kTagInt16: Require<int16_t>(value); break;
    case kTagUInt16: Require<uint16_t>(value); break;
    case kTagInt32:
    case kTagUnixFd: Require<int32_t>(value); break;
    case kTagUInt32: Require<uint32_t>(value); break;
    case kTagInt64: Require<int64_t>(value); break;
    case kTagUInt64: Require<uint64_t>(value); break;
    case kTagDouble: Require<double>(value); break;
    case kTagString: Require<std::string>(value); break;
    case kTagObjectPath: Require<ObjectPath>(value); break;
    case kTagSignature: Require<Signature>(value); break;
    case kTagVariant: {
      // A list under tag 12 would be wrapped into a variant of itself again
      // and again; whether it meant an array or a struct is unknown.
      if (value.GetStorageIndex() == kTagVariant) {
        if (log) {
          LogRefusal(kListAsVariant);
        }
        return false;
      }
      std::string content;
      if (!AppendSignature(VariantContent(value), content, log)) {
        return false;
      }
      out += 'v';
      return true;
    }
    case kTagStruct: {
      const VariantArray& elements = Require<VariantArray>(value);
      if (elements.empty()) {
        if (log) {
          LogRefusal(kEmptyStruct);
        }
        return false;
      }
      out += '(';
      for (const Variant& element : elements) {
        if (!AppendSignature(element, out, log)) {
          return false;
        }
      }
      out += ')';
      return true;
    }
    case kTagArray: {
      const VariantArray& elements = Require<VariantArray>(value);
      if (elements.empty()) {
        if (log) {
          LogRefusal(kEmptyArray);
        }
        return false;
      }
      std::string first;
      if (!AppendSignature(elements.front(), first, log)) {
        return false;
      }
      // libdbus aborts the process when an element does not match the
      // array's signature, so every element is compared as a whole type.
      for (std::size_t i = 1; i < elements.size(); ++i) {
        std::string other;
        if (!AppendSignature(elements[i], other, log)) {
          return false;
        }
        if (other != first) {
          if (log) {
            LogRefusal(kMixedArray);
          }
          return false;
        }
      }
      out += 'a';
      out += first;
      return true;
    }
    case kTagDictEntry: {
      const DictEntry& entry = Require<DictEntry>(value);
      out += "{s";
      if (!AppendSignature(entry.second, out, log)) {
        return false;
      }
      out += '}';
      return true;
    }
    case kTagDictionary: {
      const VariantMap& entries = Require<VariantMap>(value);
      for (const auto& [key, element] : entries) {
        if (element.GetTypeTag() != kTagVariant) {
          if (log) {
            LogRefusal(kDictionaryValues);
          }
          return false;
        }
        std::string ignored;
        if (!AppendSignature(element, ignored, log)) {
          return false;
        }
      }
      out += entries.empty() ? "a{ss}" : "a{sv}";
      return true;
    }
    default:
      if (log) {
        kslogging::Log(kslogging::Error, L"ksdbus::ConnectionError: Received a (%1%)", tag);
      }
      return false;
  }
  out += TypeTagToCode(tag);
  return true;
}

bool AppendBasic(DBusMessageIter* iterator, int code, const void* value) {
  return DBusVTable::Instance().dbus_message_iter_append_basic(iterator, code, value) != 0;
}

// libdbus aborts on text that is not UTF-8; a NUL inside would silently cut
// the text short.
bool AppendText(DBusMessageIter* iterator, uint32_t tag, const std::string& text) {
  const DBusVTable& table = DBusVTable::Instance();
  const char* chars = text.c_str();
  bool valid = text.find('\0') == std::string::npos;
  if (valid) {
    switch (tag) {
      case kTagObjectPath: valid = table.dbus_validate_path(chars, nullptr) != 0; break;
      case kTagSignature: valid = table.dbus_signature_validate(chars, nullptr) != 0; break;
      default: valid = table.dbus_validate_utf8(chars, nullptr) != 0; break;
    }
  }
  if (!valid) {
    kslogging::Log(kslogging::Error, L"ksdbus::Connection::MessageAppendArgument: Invalid text for type %1%.",
                   std::string(1, TypeTagToCode(tag)));
    return false;
  }
  return AppendBasic(iterator, TypeTagToCode(tag), &chars);
}

// Writes a value whose signature was checked as a whole.
bool WriteChecked(DBusMessageIter* iterator, const Variant& value) {
  const DBusVTable& table = DBusVTable::Instance();
  const uint32_t tag = value.GetTypeTag();
  const int code = TypeTagToCode(tag);
  switch (tag) {
    case kTagBoolean: {
      const dbus_bool_t flag = Require<bool>(value) ? 1 : 0;
      return AppendBasic(iterator, code, &flag);
    }
    case kTagByte: return AppendBasic(iterator, code, &Require<uint8_t>(value));
    case kTagInt16: return AppendBasic(iterator, code, &Require<int16_t>(value));
    case kTagUInt16: return AppendBasic(iterator, code, &Require<uint16_t>(value));
    case kTagInt32:
    case kTagUnixFd: return AppendBasic(iterator, code, &Require<int32_t>(value));
    case kTagUInt32: return AppendBasic(iterator, code, &Require<uint32_t>(value));
    case kTagInt64: return AppendBasic(iterator, code, &Require<int64_t>(value));
    case kTagUInt64: return AppendBasic(iterator, code, &Require<uint64_t>(value));
    case kTagDouble: return AppendBasic(iterator, code, &Require<double>(value));
    case kTagString: return AppendText(iterator, tag, Require<std::string>(value));
    case kTagObjectPath: return AppendText(iterator, tag, Require<ObjectPath>(value));
    case kTagSignature: return AppendText(iterator, tag, Require<Signature>(value));
    case kTagVariant: {
      const Variant content = VariantContent(value);
      std::string signature;
      AppendSignature(content, signature, false);
      DBusMessageIter sub;
      if (!table.dbus_message_iter_open_container(iterator, DBUS_TYPE_VARIANT, signature.c_str(), &sub)) {
        return false;
      }
      return WriteChecked(&sub, content) && table.dbus_message_iter_close_container(iterator, &sub);
    }
    case kTagStruct: {
      DBusMessageIter sub;
      if (!table.dbus_message_iter_open_container(iterator, DBUS_TYPE_STRUCT, nullptr, &sub)) {
        return false;
      }
      for (const Variant& element : Require<VariantArray>(value)) {
        if (!WriteChecked(&sub, element)) {
          return false;
        }
      }
      return table.dbus_message_iter_close_container(iterator, &sub);
    }
    case kTagArray: {
      const VariantArray& elements = Require<VariantArray>(value);
      std::string signature;
      AppendSignature(elements.front(), signature, false);
      DBusMessageIter sub;
      if (!table.dbus_message_iter_open_container(iterator, DBUS_TYPE_ARRAY, signature.c_str(), &sub)) {
        return false;
      }
      for (const Variant& element : elements) {
        if (!WriteChecked(&sub, element)) {
          return false;
        }
      }
      return table.dbus_message_iter_close_container(iterator, &sub);
    }
    case kTagDictEntry: {
      const DictEntry& entry = Require<DictEntry>(value);
      DBusMessageIter sub;
      if (!table.dbus_message_iter_open_container(iterator, DBUS_TYPE_DICT_ENTRY, nullptr, &sub)) {
        return false;
      }
      return AppendText(&sub, kTagString, entry.first) && WriteChecked(&sub, entry.second) &&
             table.dbus_message_iter_close_container(iterator, &sub);
    }
    case kTagDictionary: {
      const VariantMap& entries = Require<VariantMap>(value);
      DBusMessageIter sub;
      if (!table.dbus_message_iter_open_container(iterator, DBUS_TYPE_ARRAY, entries.empty() ? "{ss}" : "{sv}",
                                                  &sub)) {
        return false;
      }
      for (const auto& entry : entries) {
        if (!WriteChecked(&sub, Variant(Variant(DictEntry(entry)), kTagDictEntry))) {
          return false;
        }
      }
      return table.dbus_message_iter_close_container(iterator, &sub);
    }
    default: return false;
  }
}

}  // namespace
}  // namespace messageargs

std::string SignatureOf(const Variant& value) {
  std::string signature;
  if (!messageargs::AppendSignature(value, signature, false)) {
    return std::string();
  }
  return signature;
}

bool Connection::MessageAppendArgument(DBusMessageIter* iterator, const Variant& value) {
  std::string signature;
  if (!messageargs::AppendSignature(value, signature, true)) {
    return false;
  }
  // Catches what the parts cannot see alone: a dictionary entry outside an
  // array, nesting deeper than the bus allows, an overlong signature.
  if (!DBusVTable::Instance().dbus_signature_validate(signature.c_str(), nullptr)) {
    kslogging::Log(kslogging::Error, L"ksdbus::Connection::MessageAppendArgument: Invalid signature %1%.",
                   signature);
    return false;
  }
  return messageargs::WriteChecked(iterator, value);
}

Variant MakeBasicVariant(int typeCode, const DBusBasicValue& value) {
  const uint32_t tag = TypeCodeToTag(typeCode);
  switch (typeCode) {
    case DBUS_TYPE_BOOLEAN: return Variant(value.bool_val != 0);
    case DBUS_TYPE_BYTE: return Variant(static_cast<uint8_t>(value.byt));
    case DBUS_TYPE_INT16: return Variant(static_cast<int16_t>(value.i16));
    case DBUS_TYPE_UINT16: return Variant(static_cast<uint16_t>(value.u16));
    case DBUS_TYPE_INT32: return Variant(static_cast<int32_t>(value.i32));
    case DBUS_TYPE_UINT32: return Variant(static_cast<uint32_t>(value.u32));
    case DBUS_TYPE_INT64: return Variant(static_cast<int64_t>(value.i64));
    case DBUS_TYPE_UINT64: return Variant(static_cast<uint64_t>(value.u64));
    case DBUS_TYPE_DOUBLE: return Variant(value.dbl);
    case DBUS_TYPE_STRING: return Variant(std::string(value.str != nullptr ? value.str : ""));
    case DBUS_TYPE_OBJECT_PATH: return Variant(ObjectPath(std::string(value.str != nullptr ? value.str : "")));
    case DBUS_TYPE_SIGNATURE: return Variant(Signature(std::string(value.str != nullptr ? value.str : "")));
    case DBUS_TYPE_UNIX_FD: return Variant(Variant(static_cast<int32_t>(value.fd)), tag);
    default:
      kslogging::Log(kslogging::Error, L"DBus: unexpected complex value %1%",
                     std::string(1, static_cast<char>(typeCode)));
      return Variant();
  }
}

Variant ReadVariant(DBusMessageIter* iterator) {
  const DBusVTable& table = DBusVTable::Instance();
  if (!table.IsAvailable()) {
    kslogging::Log(kslogging::Error, L"DBus Library not found");
    return Variant();
  }
  const int type = table.dbus_message_iter_get_arg_type(iterator);
  switch (type) {
    case DBUS_TYPE_INVALID: return Variant();
    case DBUS_TYPE_ARRAY:
    case DBUS_TYPE_STRUCT: {
      std::string signature;
      if (char* raw = table.dbus_message_iter_get_signature(iterator)) {
        signature = raw;
        table.dbus_free(raw);
      }
      DBusMessageIter sub;
      table.dbus_message_iter_recurse(iterator, &sub);
      if (signature.rfind("a{", 0) == 0) {
        VariantMap entries;
        while (table.dbus_message_iter_get_arg_type(&sub) != DBUS_TYPE_INVALID) {
          Variant element = ReadVariant(&sub);
          DictEntry entry = VariantCast<DictEntry>(element);
          entries.emplace(std::move(entry.first), std::move(entry.second));
          table.dbus_message_iter_next(&sub);
        }
        return Variant(std::move(entries));
      }
      VariantArray elements;
      while (table.dbus_message_iter_get_arg_type(&sub) != DBUS_TYPE_INVALID) {
        elements.push_back(ReadVariant(&sub));
        table.dbus_message_iter_next(&sub);
      }
      return Variant(std::move(elements));
    }
    case DBUS_TYPE_DICT_ENTRY: {
      DBusMessageIter sub;
      table.dbus_message_iter_recurse(iterator, &sub);
      std::string key = VariantCast<std::string>(ReadVariant(&sub));
      table.dbus_message_iter_next(&sub);
      return Variant(DictEntry(std::move(key), ReadVariant(&sub)));
    }
    case DBUS_TYPE_VARIANT: {
      DBusMessageIter sub;
      table.dbus_message_iter_recurse(iterator, &sub);
      return ReadVariant(&sub);
    }
    default: {
      DBusBasicValue value{};
      // Every code that reaches here and has a tag is a basic type.
      if (TypeCodeToTag(type) != kTagInvalid) {
        table.dbus_message_iter_get_basic(iterator, &value);
      }
      return MakeBasicVariant(type, value);
    }
  }
}

}  // namespace ksdbus
