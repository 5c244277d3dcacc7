#include "agent/discovery/mdns_certifier.h"

#include "agent/discovery/testing/announcement_settings.h"
#include "agent/discovery/testing/fake_secure_network.h"
#include "base/testing/capturing_log.h"
#include "base/testing/manual_dispatcher.h"
#include "ipc/acknowledgement.h"
#include "ipc/secure_network_ipc.h"
#include "wire/bcommand.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ksdiscovery {
namespace {

using testing::AnnouncementSettings;
using testing::FakeSecureNetwork;

constexpr std::int64_t kDeviceId = 4711;
const UuidBytes kUuid = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0x4c, 0xfe, 0x81, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

MDNSTXTData Announced(bool published) {
  MDNSTXTData data;
  data.clientId = kDeviceId;
  data.serviceProvider = "Vornick";
  data.contentVendor = "Tervan \xc3\xa4";
  data.rasToken = "pass\xc3\xb6word";
  data.token = "AbCdEfGh12345678";
  data.uuid = kUuid;
  data.published = published;
  return data;
}

struct Outcome {
  bool answered = false;
  std::uint32_t ackResult = 0;
  ksbcommand::BCommand answer;
};

// A request repeating the announced values; `change` spoils one thing.
kssecurenetwork::SecureNetworkData MakeRequest(const std::shared_ptr<Outcome>& outcome,
                                               const std::function<void(kssecurenetwork::SecureNetworkData&)>& change) {
  const MDNSTXTData data = Announced(true);
  kssecurenetwork::SecureNetworkData request;
  request.receiver = kspalliskid::PalliskID(kDeviceId);
  request.command = ksbcommand::BCommand(kCertifyRequestType, kCertifierCommandClass);
  request.command.SetParamInt(1, 2);
  request.command.SetParamBuffer(2, std::string_view(data.token));
  request.command.SetParamBuffer(5, std::string_view(data.serviceProvider));
  request.command.SetParamBuffer(6, std::string_view(data.contentVendor));
  request.command.SetParamBuffer(7, std::string_view(data.rasToken));
  request.command.SetParamBuffer(8, data.uuid.data(), data.uuid.size());
  request.ack = ksrcmd::RCmdAck::Create([outcome](const ksrcmd::RCmdResult& result) {
    outcome->answered = true;
    outcome->ackResult = result.resultValue;
    outcome->answer = ksbcommand::BCommand::FromByteArray(result.answer);
  });
  if (change) {
    change(request);
  }
  return request;
}

class CertifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CertifierFacts facts;
    facts.hostName = [] { return std::wstring(L"nas-box"); };
    facts.supportFlags = [] { return std::make_pair(0x11u, 0x22u); };
    m_Certifier = std::make_shared<MDNSCertifier>(m_Strand, m_Network, facts);
  }

  // Delivers one request and runs the strand; the outcome once the request
  // is gone.
  std::shared_ptr<Outcome> Ask(const std::function<void(kssecurenetwork::SecureNetworkData&)>& change) {
    auto outcome = std::make_shared<Outcome>();
    EXPECT_TRUE(m_Network->Deliver(MakeRequest(outcome, change)));
    m_Strand->RunAll();
    return outcome;
  }

  ksstd::testing::CapturingLog m_Log;
  std::shared_ptr<AnnouncementSettings> m_Settings = std::make_shared<AnnouncementSettings>();
  std::shared_ptr<FakeSecureNetwork> m_Network = std::make_shared<FakeSecureNetwork>();
  std::shared_ptr<ksstd::testing::ManualDispatcher> m_Strand = std::make_shared<ksstd::testing::ManualDispatcher>();
  std::shared_ptr<MDNSCertifier> m_Certifier;
};

TEST_F(CertifierTest, CertifiesTheCurrentAnnouncementAndDescribesTheDevice) {
  m_Settings->SetClientId(kDeviceId);
  m_Certifier->Start(m_Settings);
  m_Certifier->UpdateTXTData(Announced(true));

  const auto outcome = Ask(nullptr);
  ASSERT_TRUE(outcome->answered);
  EXPECT_EQ(outcome->ackResult, 1u);
  const ksbcommand::BCommand& answer = outcome->answer;
  EXPECT_EQ(answer.GetCommandType(), kCertifyAnswerType);
  EXPECT_EQ(std::get<1>(answer.GetParamUInt(2)), kCertified);
  EXPECT_EQ(std::get<1>(answer.GetParamInt(1)), 2);
  EXPECT_EQ(std::get<1>(answer.GetParamUInt(7)), 0x11u);
  EXPECT_EQ(std::get<1>(answer.GetParamUInt(8)), 0x22u);
  EXPECT_EQ(std::get<1>(answer.GetParamUInt(9)), 1u);
  EXPECT_EQ(std::get<1>(answer.GetParamString(12)), L"nas-box [Tervan \u00e4]");
  EXPECT_EQ(std::get<1>(answer.GetParamRawString(13)), "Vornick");
  EXPECT_EQ(std::get<1>(answer.GetParamString(14)), L"pass\u00f6word");
}

TEST_F(CertifierTest, AnswersEveryOtherRequestWithTheRightRefusal) {
  using Data = kssecurenetwork::SecureNetworkData;
  struct Case {
    const char* name;
    bool published;
    std::function<void(Data&)> change;
    std::optional<std::uint32_t> result;  // none: no answer at all
    const wchar_t* logged;
  };
  const std::string longText(kMaxRequestTextBytes + 1, 'x');
  const Case cases[] = {
      {"announcement blocked or expired", false, nullptr, kNotCertified, nullptr},
      {"protocol version 1", true, [](Data& d) { d.command.SetParamInt(1, 1); }, kProtocolNotSupported, nullptr},
      {"protocol version 3", true, [](Data& d) { d.command.SetParamInt(1, 3); }, kProtocolNotSupported,
       L"[Vornick] mDNS-Certifier: Could not handle this protocol version 3"},
      {"protocol version of two bytes", true, [](Data& d) { d.command.SetParamUInt16(1, 2); }, kProtocolNotSupported,
       nullptr},
      {"UUID of 15 bytes", true, [](Data& d) { d.command.SetParamBuffer(8, kUuid.data(), 15); }, kNotCertified,
       nullptr},
      {"other token", true, [](Data& d) { d.command.SetParamBuffer(2, std::string_view("AbCdEfGh1234567X")); },
       kNotCertified, nullptr},
      {"old session password", true, [](Data& d) { d.command.SetParamBuffer(7, std::string_view("old")); },
       kNotCertified, nullptr},
      {"addressed to another device", true, [](Data& d) { d.receiver = kspalliskid::PalliskID(kDeviceId + 1); },
       kNotCertified, nullptr},
      {"addressed beyond the signed range", true,
       [](Data& d) { d.receiver = kspalliskid::PalliskID(0x8000000000000000ull + kDeviceId); }, kNotCertified,
       nullptr},
      {"content vendor missing", true, [](Data& d) { d.command.RemoveParam(6); }, kNotCertified, nullptr},
      {"text longer than a TXT record", true,
       [longText](Data& d) { d.command.SetParamBuffer(5, std::string_view(longText)); }, kNotCertified, nullptr},
      {"no protocol version", true, [](Data& d) { d.command.RemoveParam(1); }, std::nullopt,
       L"[Vornick] mDNS-Certifier: Protocol version not set!"},
  };
  m_Settings->SetClientId(kDeviceId);
  m_Certifier->Start(m_Settings);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_Log.Clear();
    m_Certifier->UpdateTXTData(Announced(c.published));
    const auto outcome = Ask(c.change);
    ASSERT_TRUE(outcome->answered);  // a dropped request still completes its acknowledgement
    if (c.result) {
      EXPECT_EQ(outcome->ackResult, 1u);
      EXPECT_EQ(std::get<1>(outcome->answer.GetParamUInt(2)), *c.result);
      EXPECT_FALSE(outcome->answer.HasParam(12));
    } else {
      EXPECT_NE(outcome->ackResult, 1u);
    }
    if (c.logged) {
      EXPECT_TRUE(m_Log.Contains(c.logged));
    } else {
      EXPECT_FALSE(m_Log.Contains(L"protocol version"));
    }
  }
}

TEST_F(CertifierTest, MalformedDeliveriesAreLoggedAndDropped) {
  m_Settings->SetClientId(kDeviceId);
  m_Certifier->Start(m_Settings);
  m_Certifier->UpdateTXTData(Announced(true));

  auto outcome = std::make_shared<Outcome>();
  kssecurenetwork::SecureNetworkData noAck = MakeRequest(outcome, nullptr);
  noAck.ack.reset();
  m_Network->Deliver(noAck);
  m_Strand->RunAll();
  EXPECT_TRUE(m_Log.Contains(L"[Vornick] mDNS-Certifier: Invalid network data!"));

  const auto wrongType = Ask([](kssecurenetwork::SecureNetworkData& d) {
    d.command = ksbcommand::BCommand(kCertifyAnswerType, kCertifierCommandClass);
  });
  EXPECT_TRUE(m_Log.Contains(L"[Vornick] mDNS-Certifier could not handle this command"));
  EXPECT_NE(wrongType->ackResult, 1u);
}

TEST_F(CertifierTest, RequestsWaitingForTheStrandAreBounded) {
  m_Settings->SetClientId(kDeviceId);
  m_Certifier->Start(m_Settings);
  m_Certifier->UpdateTXTData(Announced(true));
  std::vector<std::shared_ptr<Outcome>> outcomes;
  for (std::size_t i = 0; i < kMaxPendingRequests + 4; ++i) {
    outcomes.push_back(std::make_shared<Outcome>());
    m_Network->Deliver(MakeRequest(outcomes.back(), nullptr));
  }
  EXPECT_EQ(m_Strand->Pending(), kMaxPendingRequests);
  m_Strand->RunAll();
  std::size_t certified = 0;
  for (const auto& outcome : outcomes) {
    EXPECT_TRUE(outcome->answered);
    certified += outcome->ackResult == 1u ? 1 : 0;
  }
  EXPECT_EQ(certified, kMaxPendingRequests);
  // Room again once the strand has worked the queue off.
  EXPECT_TRUE(Ask(nullptr)->ackResult == 1u);
}

TEST_F(CertifierTest, RegistersOnceTheDeviceHasAnIdAndUntilStopped) {
  m_Certifier->Start(m_Settings);
  EXPECT_FALSE(m_Network->IsRegistered(kCertifierCommandClass));

  m_Settings->SetClientId(kDeviceId);
  EXPECT_TRUE(m_Network->IsRegistered(kCertifierCommandClass));
  m_Settings->SetClientId(kDeviceId + 1);
  EXPECT_EQ(m_Network->Registrations(), 1);

  m_Certifier->Stop();
  EXPECT_FALSE(m_Network->IsRegistered(kCertifierCommandClass));
  m_Settings->SetClientId(kDeviceId + 2);
  EXPECT_FALSE(m_Network->IsRegistered(kCertifierCommandClass));

  m_Certifier->Start(m_Settings);
  EXPECT_TRUE(m_Network->IsRegistered(kCertifierCommandClass));
}

}  // namespace
}  // namespace ksdiscovery
