#pragma once

// A device of a chosen type for tests of the start-up commands: it answers
// the type name it was given and nothing else.

#include "agent/startup/device_detection.h"

#include <string>
#include <utility>

namespace ksstartup::testing {

class FakeStartupDevice final : public IStartupDevice {
 public:
  explicit FakeStartupDevice(std::string typeName) : m_TypeName(std::move(typeName)) {}
  std::string GetDeviceTypeName() const override { return m_TypeName; }

 private:
  std::string m_TypeName;
};

}  // namespace ksstartup::testing
