#pragma once

// The base of the program's own exceptions: a UTF-8 message and a code.

#include <exception>
#include <string>

namespace ksstd {

class CException : public std::exception {
 public:
  explicit CException(int code) : m_Code(code) {}
  explicit CException(std::string message) : m_Message(std::move(message)) {}
  CException(int code, std::string message)
      : m_Message(std::move(message)), m_Code(code) {}
  // The wide message is converted strictly; one that is not valid becomes empty.
  explicit CException(const std::wstring& message);
  ~CException() override = default;

  const char* what() const noexcept override { return m_Message.c_str(); }
  int GetCode() const noexcept { return m_Code; }

 private:
  std::string m_Message;
  int m_Code = 0;
};

class SerializationException : public CException {
 public:
  SerializationException() : CException(9) {}
};

}  // namespace ksstd
