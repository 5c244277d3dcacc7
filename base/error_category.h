#pragma once

// An error category with a fixed name and a fixed message table. Most of the
// system's categories differ only in these two; each keeps one instance,
// compared by address.

#include <boost/system/error_category.hpp>

#include <string>

namespace ksstd {

class FixedErrorCategory final : public boost::system::error_category {
 public:
  using MessageFunction = std::string (*)(int value);

  FixedErrorCategory(const char* name, MessageFunction message) noexcept
      : m_Name(name), m_Message(message) {}

  const char* name() const noexcept override { return m_Name; }
  std::string message(int value) const override { return m_Message(value); }

 private:
  const char* m_Name;
  MessageFunction m_Message;
};

}  // namespace ksstd
