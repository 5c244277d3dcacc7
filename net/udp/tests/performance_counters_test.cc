#include "net/udp/performance_counters.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ksasiolib {
namespace {

// Records what reaches the installed implementation.
class RecordingCounters final : public PerformanceCountersBaseImpl {
 public:
  explicit RecordingCounters(std::vector<std::string>* calls) : calls_(calls) {}
  ~RecordingCounters() override { calls_->push_back("destroyed"); }

  void Start() override { calls_->push_back("Start"); }
  void Stop() override { calls_->push_back("Stop"); }
  uint32_t CreateInstance(const std::string& name) override {
    calls_->push_back("CreateInstance " + name);
    return 7;
  }
  void DeleteInstance(uint32_t instance) override { calls_->push_back("DeleteInstance " + std::to_string(instance)); }
  void RegisterCounter(uint32_t instance, const int64_t* value) override {
    calls_->push_back("RegisterCounter int64 " + std::to_string(instance) + " " + std::to_string(*value));
  }
  void RegisterCounter(uint32_t instance, const bool* value) override {
    calls_->push_back("RegisterCounter bool " + std::to_string(instance) + " " + std::to_string(*value));
  }

 private:
  std::vector<std::string>* calls_;
};

class PerformanceCountersTest : public ::testing::Test {
 protected:
  void TearDown() override { RemovePerformanceCounters(); }
};

TEST_F(PerformanceCountersTest, WithoutAnImplementationCallsDoNothing) {
  RemovePerformanceCounters();
  const int64_t value = 5;
  EXPECT_EQ(CreatePerformanceCounterInstance("flow"), 0u);
  RegisterPerformanceCounter(0, &value);
  DeletePerformanceCounterInstance(0);
  RemovePerformanceCounters();  // removing twice is harmless
}

TEST_F(PerformanceCountersTest, InstalledDefaultRecordsNothing) {
  InstallPerformanceCounters();
  const uint32_t value = 9;
  EXPECT_EQ(CreatePerformanceCounterInstance("flow"), 0u);
  RegisterPerformanceCounter(0, &value);
  DeletePerformanceCounterInstance(0);
}

TEST_F(PerformanceCountersTest, ForwardsToTheCurrentImplementationUntilRemoved) {
  std::vector<std::string> first;
  std::vector<std::string> second;
  InstallPerformanceCounters(std::make_unique<RecordingCounters>(&first));
  const int64_t rate = 1200;
  const bool frozen = true;
  const double unregistered = 1.5;
  EXPECT_EQ(CreatePerformanceCounterInstance("flow"), 7u);
  RegisterPerformanceCounter(7, &rate);
  RegisterPerformanceCounter(7, &frozen);
  RegisterPerformanceCounter(7, &unregistered);  // the base's no-op
  DeletePerformanceCounterInstance(7);

  InstallPerformanceCounters(std::make_unique<RecordingCounters>(&second));
  EXPECT_EQ(first, (std::vector<std::string>{"Start", "CreateInstance flow", "RegisterCounter int64 7 1200",
                                             "RegisterCounter bool 7 1", "DeleteInstance 7", "destroyed"}));
  InstallPerformanceCounters(nullptr);  // ignored: the second stays
  RemovePerformanceCounters();
  EXPECT_EQ(second, (std::vector<std::string>{"Start", "Stop", "destroyed"}));
  EXPECT_EQ(CreatePerformanceCounterInstance("flow"), 0u);
}

}  // namespace
}  // namespace ksasiolib
