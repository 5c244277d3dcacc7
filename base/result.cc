#include "base/result.h"

#include <ostream>

namespace ksresult {

Error::Error(boost::system::error_code code, const Error& inner)
    : m_Code(code), m_Message(inner.ToString()) {}

Error Error::WithContext(const Error& error, const std::string& context) {
  if (error.m_Message.empty()) {
    return Error(error.m_Code, context);
  }
  return Error(error.m_Code, context + ": " + error.m_Message);
}

std::string Error::ToString() const {
  // A default code has no category of its own; it prints as the system
  // category's success.
  const boost::system::error_category& category = m_Code.category();
  std::string text = category.name();
  text += "::";
  text += category.message(m_Code.value());
  if (!m_Message.empty()) {
    text += ": ";
    text += m_Message;
  }
  return text;
}

std::ostream& operator<<(std::ostream& out, const Error& error) { return out << error.ToString(); }

const Error& EmptyError() {
  static const Error empty;
  return empty;
}

}  // namespace ksresult
