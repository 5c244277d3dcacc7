// The branding values are process-wide and their log file names are fixed
// at the first read, so every test in this executable starts from the
// agent's own values, whatever test runs first.

#include "agent/startup/branding.h"

#include <gtest/gtest.h>

namespace ksagentstartup_testing {

namespace {

class AgentBrandingEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ksbranding::Initialize(L"kestrune-iot-agent", 15, true); }
};

[[maybe_unused]] const auto* const g_Environment = ::testing::AddGlobalTestEnvironment(new AgentBrandingEnvironment);

}  // namespace

}  // namespace ksagentstartup_testing
