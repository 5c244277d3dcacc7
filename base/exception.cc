#include "base/exception.h"

#include "base/string_conversion.h"

namespace ksstd {

CException::CException(const std::wstring& message)
    : m_Message(WideToUtf8Checked(message, false)) {}

}  // namespace ksstd
