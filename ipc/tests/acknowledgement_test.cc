#include "ipc/acknowledgement.h"

#include <boost/uuid/uuid.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/exception.h"
#include "base/testing/capturing_log.h"

namespace {

using ksbcommand::BCommand;

ksstd::ByteArrayTuple Bytes(const std::vector<unsigned char>& bytes) { return ksstd::ByteArrayTupleFromVector(bytes); }

// Count 2 announced, one parameter header cut short.
const std::vector<unsigned char> kMalformed = {0x05, 0x02, 0x01, 0x04};

BCommand SamplePayload() {
  BCommand payload(7, 33);
  payload.SetParamUInt(1, 4711);
  return payload;
}

// ---- RCmdAck ----

struct Recorder {
  std::vector<std::string> calls;
  std::vector<uint32_t> values;
  ksrcmd::RCmdAck::Callback Make(const std::string& name) {
    return [this, name](const ksrcmd::RCmdResult& result) {
      calls.push_back(name);
      values.push_back(result.resultValue);
    };
  }
};

TEST(RCmdAckTest, UnansweredAckReportsNotHandledOnceWhenDestroyed) {
  Recorder recorder;
  auto ack = ksrcmd::RCmdAck::Create(recorder.Make("ack"));
  EXPECT_TRUE(recorder.calls.empty());
  ack.reset();
  EXPECT_EQ(recorder.calls, std::vector<std::string>{"ack"});
  EXPECT_EQ(recorder.values, std::vector<uint32_t>{6});
  EXPECT_EQ(ksrcmd::ToRCommandError(recorder.values[0]), ksrcmd::NotHandled);
}

TEST(RCmdAckTest, SetResultCompletesOnceAndSharesTheAnswer) {
  const ksstd::ByteArrayTuple answer = Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  const unsigned char* seen = nullptr;
  int calls = 0;
  auto ack = ksrcmd::RCmdAck::Create([&](const ksrcmd::RCmdResult& result) {
    ++calls;
    EXPECT_EQ(result.resultValue, 2u);
    seen = ksstd::ByteArrayTupleData(result.answer);
  });
  ack->SetResult(answer, 2);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, ksstd::ByteArrayTupleData(answer));
  ack->SetResult(answer, 1);  // a late second answer changes the record, not the outcome
  ack.reset();
  EXPECT_EQ(calls, 1);
}

TEST(RCmdAckTest, AnsweredChildFillsParentAndCompletesChildFirst) {
  Recorder recorder;
  auto parent = ksrcmd::RCmdAck::Create(recorder.Make("parent"));
  auto child = ksrcmd::RCmdAck::CreateChild(parent, recorder.Make("child"));
  child->SetResult(Bytes({9}), 1);
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"child", "parent"}));
  EXPECT_EQ(recorder.values, (std::vector<uint32_t>{1, 1}));
  EXPECT_EQ(parent->GetResult().resultValue, 1u);
  EXPECT_EQ(ksstd::ByteArrayTupleSize(parent->GetResult().answer), 1u);
  child.reset();
  parent.reset();
  EXPECT_EQ(recorder.calls.size(), 2u);
}

TEST(RCmdAckTest, UnansweredChildLeavesParentToItsOwner) {
  Recorder recorder;
  auto parent = ksrcmd::RCmdAck::Create(recorder.Make("parent"));
  auto child = ksrcmd::RCmdAck::CreateChild(parent, recorder.Make("child"));
  child.reset();
  EXPECT_EQ(recorder.calls, std::vector<std::string>{"child"});
  parent->SetResult(Bytes({}), 3);
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"child", "parent"}));
  EXPECT_EQ(recorder.values, (std::vector<uint32_t>{6, 3}));
}

TEST(RCmdAckTest, LastChildGoingCompletesAParentNobodyElseHolds) {
  Recorder recorder;
  auto parent = ksrcmd::RCmdAck::Create(recorder.Make("parent"));
  auto child = ksrcmd::RCmdAck::CreateChild(parent, recorder.Make("child"));
  parent.reset();
  EXPECT_TRUE(recorder.calls.empty());
  child.reset();
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"child", "parent"}));
  EXPECT_EQ(recorder.values, (std::vector<uint32_t>{6, 6}));
}

TEST(RCmdAckTest, ChildOfVanishedParentThrows) {
  std::weak_ptr<ksrcmd::RCmdAck> gone = ksrcmd::RCmdAck::Create(nullptr);
  EXPECT_THROW(ksrcmd::RCmdAck::CreateChild(gone, nullptr), std::bad_weak_ptr);
}

TEST(RCmdAckTest, ThrowingCallbackDoesNotEscapeTheDestructor) {
  ksstd::testing::CapturingLog log;
  auto ack = ksrcmd::RCmdAck::Create([](const ksrcmd::RCmdResult&) { throw std::runtime_error("boom"); });
  EXPECT_NO_THROW(ack.reset());
  EXPECT_TRUE(log.Contains(L"boom", 300));
}

// ---- remote-command wrapper ----

TEST(RCommandAckWrapperTest, DecodesAnswerOnlyOnSuccess) {
  const ksstd::ByteArrayTuple payloadBytes = SamplePayload().Serialize();
  struct Case {
    const char* name;
    uint32_t result;
    ksstd::ByteArrayTuple answer;
    ksrcmd::Value expectedCode;
    bool expectPayload;
    bool expectWarning;
  };
  const Case cases[] = {
      {"success with answer", 1, payloadBytes, ksrcmd::Success, true, false},
      {"success without answer", 1, Bytes({}), ksrcmd::Success, false, false},
      {"timeout ignores answer", 2, payloadBytes, ksrcmd::Timeout, false, false},
      {"malformed answer", 1, Bytes(kMalformed), ksrcmd::Success, false, true},
  };
  ksstd::testing::CapturingLog log;
  for (const Case& c : cases) {
    log.Clear();
    int calls = 0;
    boost::system::error_code code;
    BCommand received;
    ksrcmd::AckWrapper wrapper([&](const boost::system::error_code& e, const BCommand& command) {
      ++calls;
      code = e;
      received = command;
    });
    wrapper(c.result, 1234567890123ULL, c.answer);
    EXPECT_EQ(calls, 1) << c.name;
    EXPECT_EQ(code, c.expectedCode) << c.name;
    EXPECT_EQ(received == SamplePayload(), c.expectPayload) << c.name;
    if (!c.expectPayload) {
      EXPECT_TRUE(received.GetParams().empty()) << c.name;
    }
    EXPECT_EQ(log.Contains(L"ksrcmd::AckWrapper(): deserialize of data failed from 1234567890123", 200),
              c.expectWarning)
        << c.name;
  }
}

// ---- managed-device wrapper ----

struct ManagedResult {
  int calls = 0;
  boost::system::error_code code;
  BCommand payload;
};

ManagedResult RunManaged(const boost::system::error_code& incoming, const BCommand& ack) {
  ManagedResult result;
  ksproviderapi::ManagedDeviceV1::AckWrapper wrapper(
      [&](const boost::system::error_code& e, const BCommand& payload) {
        ++result.calls;
        result.code = e;
        result.payload = payload;
      });
  wrapper(incoming, ack);
  return result;
}

TEST(ManagedDeviceAckWrapperTest, DecodesAcknowledgements) {
  namespace md = ksproviderapi::ManagedDeviceV1;
  ksstd::testing::CapturingLog log;

  BCommand bruteforce(3, 14);
  bruteforce.SetParamUInt(2, 12);

  BCommand passThrough(204, 26);
  passThrough.SetParamUInt(5, 1);

  BCommand wrongWidth(3, 14);
  wrongWidth.SetParamUInt16(2, 12);

  BCommand malformedPayload(3, 14);
  malformedPayload.SetParamUInt(2, 0);
  malformedPayload.SetParamBuffer(3, kMalformed.data(), kMalformed.size());

  struct Case {
    const char* name;
    boost::system::error_code incoming;
    BCommand ack;
    boost::system::error_code expected;
    BCommand expectedPayload;
    const wchar_t* expectedLog;
  };
  const Case cases[] = {
      {"bruteforce without payload", {}, bruteforce, md::BruteforceProtection, BCommand(), nullptr},
      {"success with payload", {}, md::MakeManagedDeviceAck(0, SamplePayload().Serialize()), md::Success,
       SamplePayload(), nullptr},
      {"pass-through command", {}, passThrough, {}, passThrough, nullptr},
      {"incoming failure wins", ksrcmd::Timeout, bruteforce, ksrcmd::Timeout, BCommand(), nullptr},
      {"error value of wrong width", {}, wrongWidth, md::Success, BCommand(), nullptr},
      {"payload does not parse", {}, malformedPayload, md::InvalidParameter, BCommand(),
       L"AckWrapper(): deserialize of payload failed"},
      {"other command", {}, BCommand(9, 4), md::InvalidResponse, BCommand(),
       L"ksproviderapi::ManagedDeviceV1::AckWrapper(): Invalid payload: [CC=4, CT=9]"},
      {"command without class", {}, BCommand(3), md::InvalidResponse, BCommand(),
       L"ksproviderapi::ManagedDeviceV1::AckWrapper(): No Payload"},
  };
  for (const Case& c : cases) {
    log.Clear();
    const ManagedResult result = RunManaged(c.incoming, c.ack);
    EXPECT_EQ(result.calls, 1) << c.name;
    EXPECT_EQ(result.code, c.expected) << c.name << ": " << result.code.message();
    EXPECT_TRUE(result.payload == c.expectedPayload) << c.name;
    if (c.expectedLog != nullptr) {
      EXPECT_TRUE(log.Contains(c.expectedLog, 300)) << c.name;
    } else {
      EXPECT_TRUE(log.Lines().empty()) << c.name;
    }
  }
}

TEST(ManagedDeviceAckTest, BuildsAcknowledgementCommands) {
  namespace md = ksproviderapi::ManagedDeviceV1;
  const BCommand withoutPayload = md::MakeManagedDeviceAck(17, Bytes({}));
  EXPECT_EQ(withoutPayload.GetCommandType(), 3);
  EXPECT_EQ(withoutPayload.GetCommandClass(), 14);
  EXPECT_EQ(withoutPayload.GetParamUInt(2), std::make_tuple(uint64_t{4}, uint32_t{17}));
  EXPECT_FALSE(withoutPayload.HasParam(3));

  // The serialised success form travels and decodes back to its payload.
  const ksstd::ByteArrayTuple wire = md::MakeManagedDeviceAck(SamplePayload().Serialize());
  const BCommand parsed(wire);
  const ManagedResult result = RunManaged({}, parsed);
  EXPECT_FALSE(result.code.failed());
  EXPECT_TRUE(result.payload == SamplePayload());
}

TEST(ManagerEntryTest, ReadsFieldsAndZeroesTheMissing) {
  namespace md = ksproviderapi::ManagedDeviceV1;
  boost::uuids::uuid id{};
  for (unsigned i = 0; i < id.size(); ++i) {
    id.data[i] = static_cast<uint8_t>(i + 1);
  }
  BCommand full(1, 2);
  full.SetParamUUID(1, id);
  full.SetParamUInt(2, 2);
  full.SetParamUInt(3, 3);
  full.SetParamCompactInteger(4, int64_t{1} << 40);
  for (uint8_t p = 5; p <= 10; ++p) {
    full.SetParamUInt(p, p * 100u);
  }
  const md::ManagerEntry entry = md::ReadManagerEntry(full.Serialize());
  EXPECT_EQ(entry.param1, id);
  EXPECT_EQ(entry.param2, 2u);
  EXPECT_EQ(entry.param3, 3u);
  EXPECT_EQ(entry.param4, uint64_t{1} << 40);
  const uint32_t tail[] = {entry.param5, entry.param6, entry.param7, entry.param8, entry.param9, entry.param10};
  for (unsigned i = 0; i < 6; ++i) {
    EXPECT_EQ(tail[i], (i + 5) * 100u);
  }

  BCommand sparse(1, 2);
  sparse.SetParamUInt(2, 5);
  sparse.SetParamByte(4, 1);  // not a compact integer
  sparse.SetParamUInt16(7, 9);  // wrong width
  const md::ManagerEntry partial = md::ReadManagerEntry(sparse.Serialize());
  EXPECT_TRUE(partial.param1.is_nil());
  EXPECT_EQ(partial.param2, 5u);
  EXPECT_EQ(partial.param4, 0u);
  EXPECT_EQ(partial.param7, 0u);

  EXPECT_THROW(md::ReadManagerEntry(Bytes(kMalformed)), ksstd::CException);
}

}  // namespace
