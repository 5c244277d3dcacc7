#include "system/dbus/dbus_exceptions.h"

#include "system/dbus/dbus_vtable.h"

namespace ksdbus {

DBusError::RecordTexts DBusError::ConsumeRecord(::DBusError* record) {
  RecordTexts texts;
  if (record == nullptr) {
    return texts;
  }
  texts.name = record->name != nullptr ? record->name : "";
  texts.message = record->message != nullptr ? record->message : "";
  // Freeing (rather than re-initialising) releases the texts libdbus
  // allocated and leaves the record empty for its next use.
  DBusVTable::Instance().dbus_error_free(record);
  return texts;
}

DBusError::DBusError(::DBusError* record) : DBusError(ConsumeRecord(record), std::string()) {}

DBusError::DBusError(RecordTexts texts, const std::string& suffix)
    : DBusException("DBus: '" + texts.name + "' (" + texts.message + ")" + suffix),
      m_Name(std::move(texts.name)),
      m_ErrorMessage(std::move(texts.message)) {}

MethodCallError::MethodCallError(const std::string& method, const std::string& path, ::DBusError* record)
    : DBusError(ConsumeRecord(record), " when calling '" + method + "' on '" + path + "'"),
      m_Method(method),
      m_Path(path) {}

namespace {

std::string CastMessage(char fromCode, const char* toTypeName) {
  std::string typeName = toTypeName != nullptr ? toTypeName : "";
  if (!typeName.empty() && typeName.front() == '*') {
    typeName.erase(0, 1);
  }
  std::string text = "DBus: Error in casting variant from ";
  // An invalid value has no code; a NUL would cut what() short.
  if (fromCode != '\0') {
    text += fromCode;
  }
  return text + " to " + typeName;
}

}  // namespace

BadVariantCastException::BadVariantCastException(char fromCode, const char* toTypeName)
    : DBusException(CastMessage(fromCode, toTypeName)) {}

}  // namespace ksdbus
