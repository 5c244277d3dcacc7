#include "ipc/connected_process_info.h"
#include "ipc/testing/fake_process_connector.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace ksinterprocessbase {
namespace {

class FakeConnector : public ksprocessconnector::testing::FakeProcessConnector {
 public:
  FakeConnector(int32_t pid, uint32_t type) : m_Pid(pid), m_Type(type) {}
  int32_t GetProcessId() const override { return m_Pid; }
  uint32_t GetProcessType() const override { return m_Type; }

 private:
  int32_t m_Pid;
  uint32_t m_Type;
};

ConnectedProcessDescription SampleDescription() {
  ConnectedProcessDescription d;
  d.firstText = L"desktop";
  d.number = -3;
  d.secondText = L"15.2.1";
  d.firstValue = 7;
  d.secondValue = 0x80000000u;
  d.flag = true;
  return d;
}

TEST(ConnectedProcessInfoTest, ConstructionReadsConnectionAndTakesDescription) {
  auto connection = std::make_shared<FakeConnector>(4242, 0x10);
  ConnectedProcessDescription description = SampleDescription();
  const ConnectedProcessInfo info(connection, 3, std::move(description));

  EXPECT_EQ(info.processId, 4242);
  EXPECT_EQ(info.processType, 0x10u);
  EXPECT_EQ(info.sessionId, 3u);
  EXPECT_EQ(info.attachedValue, 0u);
  EXPECT_EQ(info.connection.get(), connection.get());
  EXPECT_EQ(connection.use_count(), 2);
  EXPECT_EQ(info.description, SampleDescription());
  EXPECT_FALSE(info.terminationRequested);

  const ConnectedProcessInfo unknown(connection, kUnknownSessionId, {});
  EXPECT_EQ(unknown.sessionId, 0xFFFFFFFFu);
  EXPECT_EQ(unknown.description, ConnectedProcessDescription{});
}

TEST(ConnectedProcessInfoTest, NullConnectionGivesZeroProcessValues) {
  const ConnectedProcessInfo info(nullptr, 1, {});
  EXPECT_EQ(info.processId, 0);
  EXPECT_EQ(info.processType, 0u);
}

struct EqualityCase {
  const char* name;
  std::function<void(ConnectedProcessInfo&)> change;
  bool equal;
};

TEST(ConnectedProcessInfoTest, Equality) {
  auto connection = std::make_shared<FakeConnector>(100, 0x4);
  // Same process values, but another connection object.
  auto twin = std::make_shared<FakeConnector>(100, 0x4);

  const EqualityCase cases[] = {
      {"unchanged", [](ConnectedProcessInfo&) {}, true},
      // The network side must still find and remove a record it asked to end.
      {"termination requested", [](ConnectedProcessInfo& i) { i.terminationRequested = true; }, true},
      {"other connection object", [&](ConnectedProcessInfo& i) { i.connection = twin; }, false},
      {"process id", [](ConnectedProcessInfo& i) { i.processId = 101; }, false},
      {"process type", [](ConnectedProcessInfo& i) { i.processType = 0x8; }, false},
      {"session", [](ConnectedProcessInfo& i) { i.sessionId = 2; }, false},
      {"attached value", [](ConnectedProcessInfo& i) { i.attachedValue = 1; }, false},
      {"first text case", [](ConnectedProcessInfo& i) { i.description.firstText = L"Desktop"; }, false},
      {"number", [](ConnectedProcessInfo& i) { i.description.number = 3; }, false},
      {"second text", [](ConnectedProcessInfo& i) { i.description.secondText = L"15.2.1 "; }, false},
      {"first value", [](ConnectedProcessInfo& i) { i.description.firstValue = 8; }, false},
      {"second value", [](ConnectedProcessInfo& i) { i.description.secondValue = 0; }, false},
      {"flag", [](ConnectedProcessInfo& i) { i.description.flag = false; }, false},
  };
  const ConnectedProcessInfo reference(connection, 1, SampleDescription());
  for (const EqualityCase& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectedProcessInfo other(connection, 1, SampleDescription());
    c.change(other);
    EXPECT_EQ(reference == other, c.equal);
    EXPECT_EQ(other == reference, c.equal);
  }
}

}  // namespace
}  // namespace ksinterprocessbase
