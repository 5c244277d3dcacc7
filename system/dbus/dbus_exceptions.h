#pragma once

// Exceptions of the D-Bus layer. Callers catch DBusException for all of
// them: failed calls (MethodCallError), values of an unexpected kind
// (BadVariantCastException) and an unusable system bus
// (SystemDBusBadConnection).

#include <exception>
#include <string>

// libdbus's error record.
struct DBusError;

namespace ksdbus {

class DBusException : public std::exception {
 public:
  explicit DBusException(std::string message) : m_Message(std::move(message)) {}
  const char* what() const noexcept override { return m_Message.c_str(); }

 private:
  std::string m_Message;
};

// "DBus: '<name>' (<message>)". Built from a libdbus error record, which it
// consumes: the record is freed and empty afterwards. A null record or null
// texts count as empty.
class DBusError : public DBusException {
 public:
  explicit DBusError(::DBusError* record);

  const std::string& GetName() const { return m_Name; }
  const std::string& GetErrorMessage() const { return m_ErrorMessage; }

 protected:
  struct RecordTexts {
    std::string name;
    std::string message;
  };
  static RecordTexts ConsumeRecord(::DBusError* record);
  DBusError(RecordTexts texts, const std::string& suffix);

 private:
  std::string m_Name;
  std::string m_ErrorMessage;
};

// The DBusError text + " when calling '<method>' on '<path>'"; the
// connection passes interface + "." + method as the method.
class MethodCallError : public DBusError {
 public:
  MethodCallError(const std::string& method, const std::string& path, ::DBusError* record);

  const std::string& GetMethod() const { return m_Method; }
  const std::string& GetPath() const { return m_Path; }

 private:
  std::string m_Method;
  std::string m_Path;
};

// "DBus: Error in casting variant from <code> to <type name>".
class BadVariantCastException : public DBusException {
 public:
  BadVariantCastException(char fromCode, const char* toTypeName);
};

class SystemDBusBadConnection : public DBusException {
 public:
  using DBusException::DBusException;
};

}  // namespace ksdbus
