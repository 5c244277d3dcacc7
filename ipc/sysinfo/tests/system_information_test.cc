#include "ipc/sysinfo/system_information.h"

#include "base/testing/capturing_log.h"
#include "base/testing/wait_until.h"
#include "ipc/sysinfo/records.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace kssysinfocollector {
namespace {

constexpr auto kAnswerLimit = std::chrono::seconds(10);

// A collector whose behaviour the test gives.
class ScriptedCollector final : public IDataCollector {
 public:
  using Script = std::function<void(const ksstd::nn<Callback>&)>;
  ScriptedCollector(DataType type, AvailabilityStatus availability, Script script)
      : m_Type(type), m_Availability(availability), m_Script(std::move(script)) {}

  AvailabilityStatus GetAvailability() const override { return m_Availability; }
  DataType GetDataType() const override { return m_Type; }
  void CollectData(const ksstd::nn<Callback>& callback) override { m_Script(callback); }

 private:
  const DataType m_Type;
  const AvailabilityStatus m_Availability;
  const Script m_Script;
};

std::shared_ptr<IDataCollector> Returning(DataType type, const std::string& name, const Json::Value& member) {
  Json::Value object(Json::objectValue);
  object[name] = member;
  return std::make_shared<ScriptedCollector>(type, kAvailable, [object](const ksstd::nn<IDataCollector::Callback>& cb) {
    cb(IDataCollector::kSuccess, object);
  });
}

std::shared_ptr<IDataCollector> Scripted(DataType type, ScriptedCollector::Script script,
                                         AvailabilityStatus availability = kAvailable) {
  return std::make_shared<ScriptedCollector>(type, availability, std::move(script));
}

// Receives one answer; a second call is recorded as a fault.
class AnswerSink {
 public:
  ISystemInformation::TextCallback Callback() {
    return [this](const std::string& text) {
      if (m_Calls++ == 0) {
        m_Thread = std::this_thread::get_id();
        m_Promise.set_value(text);
      }
    };
  }
  std::string Get() {
    if (m_Future.wait_for(kAnswerLimit) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return "<no answer>";
    }
    const std::string text = m_Future.get();
    EXPECT_EQ(m_Calls.load(), 1);
    return text;
  }
  bool Answered() const { return m_Calls.load() > 0; }
  std::thread::id Thread() const { return m_Thread; }

 private:
  std::promise<std::string> m_Promise;
  std::future<std::string> m_Future = m_Promise.get_future();
  std::atomic<int> m_Calls{0};
  std::thread::id m_Thread;
};

// A collector for each outcome a collector can have.
class SystemInformationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_Info->RegisterCollector(Returning(kCpuStatic, "cpuName", "A"));
    // A second collector for a type already served is dropped.
    m_Info->RegisterCollector(Returning(kCpuStatic, "cpuName", "second"));
    m_Info->RegisterCollector(Scripted(kCpuDynamic, [](const ksstd::nn<IDataCollector::Callback>&) {
      throw std::runtime_error("broken collector");
    }));
    m_Info->RegisterCollector(Scripted(kOsStatic, [](const ksstd::nn<IDataCollector::Callback>& cb) {
      cb(IDataCollector::kFailure, std::nullopt);
    }));
    m_Info->RegisterCollector(Scripted(
        kBiosStatic,
        [](const ksstd::nn<IDataCollector::Callback>& cb) { cb(IDataCollector::kSuccess, Json::Value()); },
        kNotAvailable));
    m_Info->RegisterCollector(Scripted(kDeviceDynamic, [](const ksstd::nn<IDataCollector::Callback>& cb) {
      cb(IDataCollector::kSuccess, Json::Value(Json::objectValue));
    }));
    m_Info->RegisterCollector(Returning(kMemoryDynamic, "memoryTotalCapacity", Json::UInt64{17179869184ULL}));
  }

  ksstd::testing::CapturingLog m_Log{300};
  const std::shared_ptr<SystemInformation> m_Info = SystemInformation::Create(2);
};

DataTypeSet SetOf(std::initializer_list<DataType> types) {
  DataTypeSet set;
  for (const DataType type : types) {
    set.set(static_cast<std::size_t>(type));
  }
  return set;
}

TEST_F(SystemInformationTest, SeveralTypesGiveOneMemberPerCollectorWithAValue) {
  struct Case {
    const char* name;
    DataTypeSet types;
    const char* expected;
  };
  const Case cases[] = {
      {"two types", SetOf({kCpuStatic, kMemoryDynamic}),
       R"({"cpuStatic":{"cpuName":"A"},"memoryDynamic":{"memoryTotalCapacity":17179869184}})"},
      {"failure, null value and exception", SetOf({kCpuDynamic, kOsStatic, kBiosStatic}), "{}"},
      {"types without collector", SetOf({kUserStatic, kPrinterStatic}), "{}"},
      {"everything", DataTypeSet().set(),
       R"({"cpuStatic":{"cpuName":"A"},"deviceDynamic":{},"memoryDynamic":{"memoryTotalCapacity":17179869184}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerSink sink;
    m_Info->CollectData(c.types, sink.Callback());
    EXPECT_EQ(sink.Get(), c.expected);
    EXPECT_NE(sink.Thread(), std::this_thread::get_id());
  }
}

TEST_F(SystemInformationTest, EmptySetAnswersAtOnceOnCallersThread) {
  AnswerSink sink;
  m_Info->CollectData(DataTypeSet(), sink.Callback());
  ASSERT_TRUE(sink.Answered());
  EXPECT_EQ(sink.Thread(), std::this_thread::get_id());
  EXPECT_EQ(sink.Get(), "");
}

TEST_F(SystemInformationTest, SingleTypeGivesTheCollectorsObjectOrNothing) {
  struct Case {
    const char* name;
    DataType type;
    const char* expected;
  };
  const Case cases[] = {
      {"value of the first collector", kCpuStatic, R"({"cpuName":"A"})"},
      {"empty object", kDeviceDynamic, "{}"},
      {"collector throws", kCpuDynamic, ""},
      {"collector fails", kOsStatic, ""},
      {"null value", kBiosStatic, ""},
      {"no collector", kNetworkStatic, ""},
      {"outside the vocabulary", static_cast<DataType>(99), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerSink sink;
    m_Info->CollectSingleData(c.type, sink.Callback());
    EXPECT_EQ(sink.Get(), c.expected);
    EXPECT_NE(sink.Thread(), std::this_thread::get_id());
  }
}

TEST_F(SystemInformationTest, AvailabilityOfEveryTypeInOrderOnCallersThread) {
  bool called = false;
  m_Info->GetDataAvailability([&](const ISystemInformation::Availability& availability) {
    called = true;
    ASSERT_EQ(availability.size(), kDataTypeCount);
    for (std::size_t i = 0; i < availability.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(availability[i].first, static_cast<DataType>(i));
      const bool available = i == kCpuStatic || i == kCpuDynamic || i == kOsStatic || i == kDeviceDynamic ||
                             i == kMemoryDynamic;
      EXPECT_EQ(availability[i].second, available ? kAvailable : kNotAvailable);
    }
  });
  EXPECT_TRUE(called);
}

TEST(SystemInformationPoolTest, WorkersAreNamed) {
  ksstd::testing::CapturingLog log;
  auto info = SystemInformation::Create();
  EXPECT_TRUE(ksstd::testing::WaitUntil([&] { return log.Contains(L"SysInfoCollector_2"); }));
}

// The owner lets go while a worker holds the collector for a collection:
// the worker ends up destroying it and cannot wait for its own pool.
TEST(SystemInformationLifetimeTest, LastReferenceReleasedOnWorkerStillAnswersEverything) {
  ksstd::testing::CapturingLog log(300);
  std::promise<void> started;
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  auto info = SystemInformation::Create(1);
  info->RegisterCollector(Scripted(kCpuStatic, [&, opened](const ksstd::nn<IDataCollector::Callback>& cb) {
    started.set_value();
    opened.wait();
    cb(IDataCollector::kSuccess, Json::Value(Json::objectValue));
  }));

  AnswerSink running;
  AnswerSink queued;
  info->CollectSingleData(kCpuStatic, running.Callback());
  started.get_future().wait();
  info->CollectData(SetOf({kCpuStatic}), queued.Callback());
  info.reset();
  gate.set_value();

  EXPECT_EQ(running.Get(), "{}");
  // Ran after the collector was gone.
  EXPECT_EQ(queued.Get(), "");
  EXPECT_TRUE(log.Lines().empty());
}

// Destroyed on the owner's thread while the only worker is busy: the
// destructor waits for it, and the work still queued answers empty.
TEST(SystemInformationLifetimeTest, DestructionWaitsAndAnswersQueuedWorkEmpty) {
  ksstd::testing::CapturingLog log;
  std::promise<void> started;
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  auto info = SystemInformation::Create(1);
  info->RegisterCollector(Returning(kCpuStatic, "cpuName", "A"));

  std::string runningText;
  info->CollectSingleData(kCpuStatic, [&, opened](const std::string& text) {
    runningText = text;
    started.set_value();
    opened.wait();
  });
  started.get_future().wait();
  AnswerSink queued;
  info->CollectSingleData(kCpuStatic, queued.Callback());

  std::thread opener([&] {
    EXPECT_TRUE(
        ksstd::testing::WaitUntil([&] { return log.Contains(L"SystemInformation::~SystemInformation: dtor"); }));
    gate.set_value();
  });
  info.reset();
  opener.join();

  EXPECT_EQ(runningText, R"({"cpuName":"A"})");
  ASSERT_TRUE(queued.Answered());
  EXPECT_EQ(queued.Get(), "");
}

}  // namespace
}  // namespace kssysinfocollector
