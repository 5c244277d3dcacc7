#include "ipc/control_center_ipc.h"

#include "base/exception.h"
#include "base/logging.h"
#include "base/result.h"
#include "base/testing/capturing_log.h"
#include "base/uuid_text.h"
#include "ipc/acknowledgement.h"
#include "ipc/devicemanagement_errors.h"
#include "ipc/testing/fake_inter_process_base.h"

#include <gtest/gtest.h>

#include <boost/uuid/uuid_generators.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using ksbcommand::BCommand;
using ksclientbase::BCommandCallback;
using ksclientbase::DeviceManagement::ControlCenterCallbackData;
using ksclientbase::DeviceManagement::DeviceManagerAccountInfo;
using ksclientbase::DeviceManagement::IControlCenterCrypto;
using ksinterprocessbase::DeviceManagement::ControlCenterIPCImplementation;
using ksinterprocessbase::testing::FakeInterProcessBase;
namespace md = ksproviderapi::ManagedDeviceV1;

constexpr uint32_t kIpcNotAvailable = md::IpcNotAvailable;

BCommand DaemonCommand(uint32_t function) {
  BCommand command(71, 1);
  command.SetParamUInt(1, function);
  return command;
}

uint32_t FunctionOf(const BCommand& command) { return std::get<1>(command.GetParamUInt(1)); }
boost::uuids::uuid UuidOf(const BCommand& command, uint8_t id) { return std::get<1>(command.GetParamUUID(id)); }

// A stand-in RSA key: the records only pass it on, never look inside.
int g_KeyToken;
std::shared_ptr<ksencrypt::CryptoKeyRSA> TokenKey() {
  return std::shared_ptr<ksencrypt::CryptoKeyRSA>(std::shared_ptr<void>(),
                                                  reinterpret_cast<ksencrypt::CryptoKeyRSA*>(&g_KeyToken));
}

// Key blobs are "rsa"; a packet opens when its AES key part is "aes-key",
// and its plaintext is the ciphertext itself.
class FakeCrypto : public IControlCenterCrypto {
 public:
  std::shared_ptr<ksencrypt::CryptoKeyRSA> ImportRSAKey(const ksstd::ByteArrayTuple& exported) override {
    if (!Equals(exported, "rsa")) {
      throw ksstd::CException("bad key blob");
    }
    return TokenKey();
  }
  std::shared_ptr<ksencrypt::CryptoKeyMAC> ImportMACKey(const ksstd::ByteArrayTuple&) override {
    throw ksstd::CException("no MAC keys here");
  }
  ksstd::ByteArrayTuple ExportMACKey(const ksencrypt::CryptoKeyMAC&) override {
    throw ksstd::CException("no MAC keys here");
  }
  ksstd::ByteArrayTuple DecryptPacket(const std::shared_ptr<ksencrypt::CryptoKeyRSA>& key,
                                      const ksstd::ByteArrayTuple& encryptedAesKey,
                                      const ksstd::ByteArrayTuple& encryptedPayload) override {
    if (key != TokenKey() || !Equals(encryptedAesKey, "aes-key")) {
      throw ksstd::CException("authentication failed");
    }
    return encryptedPayload;
  }

 private:
  static bool Equals(const ksstd::ByteArrayTuple& bytes, const std::string& text) {
    return ksstd::ByteArrayTupleEqual(bytes, ksstd::ByteArrayTupleFromBuffer(text.data(), text.size()));
  }
};

class ControlCenterIPCTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ksinterprocessbase::SetCurrentIpc(m_Ipc);
    ksclientbase::DeviceManagement::SetControlCenterCrypto(std::make_shared<FakeCrypto>());
  }
  void TearDown() override {
    ksinterprocessbase::SetCurrentIpc(nullptr);
    ksclientbase::DeviceManagement::SetControlCenterCrypto(nullptr);
  }

  BCommand LastSent() const { return m_Ipc->SentCommands().back().command; }

  ksstd::testing::CapturingLog m_Log;
  std::shared_ptr<FakeInterProcessBase> m_Ipc = std::make_shared<FakeInterProcessBase>();
  std::shared_ptr<ControlCenterIPCImplementation> m_Center = ControlCenterIPCImplementation::GetInstance();
};

TEST_F(ControlCenterIPCTest, OneInstanceWhileHeld) {
  EXPECT_EQ(ControlCenterIPCImplementation::GetInstance(), m_Center);
}

// Each request with a pending result: the request carries a fresh UUID, the
// daemon's answer with that UUID completes the callback once, a repeated
// answer is dropped.
TEST_F(ControlCenterIPCTest, PendingResultRoundTrips) {
  struct Outcome {
    std::vector<std::string> calls;
  };
  struct Case {
    const char* name;
    std::function<void(ControlCenterIPCImplementation&, Outcome&)> request;
    uint32_t function;
    uint8_t uuidParam;
    std::function<void(BCommand&)> fillAnswer;
    std::string expected;
  };
  auto result = [](Outcome& o) {
    return [&o](bool success, uint32_t code) {
      o.calls.push_back(std::to_string(success) + "/" + std::to_string(code));
    };
  };
  const Case cases[] = {
      {"AddOwner success", [&](auto& c, Outcome& o) { c.AddOwner(7, 1, 2, {0, nullptr}, result(o)); }, 2, 6,
       [](BCommand& a) {
         a.SetParamBool(7, true);
         a.SetParamUInt(8, 0);
       },
       "1/0"},
      {"AddOwner failure code", [&](auto& c, Outcome& o) { c.AddOwner(7, 1, 2, {0, nullptr}, result(o)); }, 2, 6,
       [](BCommand& a) {
         a.SetParamBool(7, false);
         a.SetParamUInt(8, md::WrongPassword);
       },
       "0/10"},
      {"AddOwner short error code", [&](auto& c, Outcome& o) { c.AddOwner(7, 1, 2, {0, nullptr}, result(o)); }, 2, 6,
       [](BCommand& a) {
         a.SetParamBool(7, false);
         a.SetParamUInt16(8, 12);
       },
       "0/0"},
      {"DeleteAllManagers success", [&](auto& c, Outcome& o) { c.DeleteAllManagers(result(o)); }, 8, 2,
       [](BCommand& a) { a.SetParamBool(3, true); }, "1/0"},
      {"DeleteAllManagers failure", [&](auto& c, Outcome& o) { c.DeleteAllManagers(result(o)); }, 8, 2,
       [](BCommand& a) { a.SetParamBool(3, false); }, "0/8"},
      {"SetMobileWake success", [&](auto& c, Outcome& o) { c.SetMobileWake(true, result(o)); }, 17, 2,
       [](BCommand& a) { a.SetParamBool(4, true); }, "1/0"},
      {"SetMobileWake failure", [&](auto& c, Outcome& o) { c.SetMobileWake(false, result(o)); }, 17, 2,
       [](BCommand& a) { a.SetParamBool(4, false); }, "0/8"},
      {"GetManagerRights",
       [&](auto& c, Outcome& o) {
         c.GetManagerRights(boost::uuids::random_generator()(),
                            [&o](int32_t rights) { o.calls.push_back(std::to_string(rights)); });
       },
       13, 2, [](BCommand& a) { a.SetParamInt(4, 6); }, "6"},
      {"QueryFlag",
       [&](auto& c, Outcome& o) { c.QueryFlag([&o](bool flag) { o.calls.push_back(std::to_string(flag)); }); }, 16,
       2, [](BCommand& a) { a.SetParamBool(3, true); }, "1"},
      {"GetKey with key",
       [&](auto& c, Outcome& o) {
         c.GetKey(boost::uuids::random_generator()(),
                  [&o](const auto& key) { o.calls.push_back(key == TokenKey() ? "key" : "none"); });
       },
       12, 2, [](BCommand& a) { a.SetParamBuffer(4, std::string_view("rsa")); }, "key"},
      {"GetKey without key",
       [&](auto& c, Outcome& o) {
         c.GetKey(boost::uuids::random_generator()(),
                  [&o](const auto& key) { o.calls.push_back(key ? "key" : "none"); });
       },
       12, 2, [](BCommand&) {}, "none"},
      {"GetKey with unreadable key",
       [&](auto& c, Outcome& o) {
         c.GetKey(boost::uuids::random_generator()(),
                  [&o](const auto& key) { o.calls.push_back(key ? "key" : "none"); });
       },
       12, 2, [](BCommand& a) { a.SetParamBuffer(4, std::string_view("garbage")); }, "none"},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome outcome;
    c.request(*m_Center, outcome);
    const BCommand request = LastSent();
    EXPECT_EQ(request.GetCommandType(), 71);
    EXPECT_EQ(request.GetCommandClass(), 1);
    EXPECT_EQ(FunctionOf(request), c.function);
    EXPECT_EQ(m_Ipc->SentCommands().back().destination, ksinterprocessbase::kProcessTypeService);

    BCommand answer = DaemonCommand(c.function);
    answer.SetParamUUID(c.uuidParam, UuidOf(request, c.uuidParam));
    c.fillAnswer(answer);
    m_Center->HandleCommand(answer);
    m_Center->HandleCommand(answer);
    EXPECT_EQ(outcome.calls, std::vector<std::string>{c.expected});
  }
  EXPECT_TRUE(m_Log.Contains(L"ControlCenterIPCImplementation::HandleGetKeyCallback: Could not parse Key from Command",
                             kslogging::Error));
}

TEST_F(ControlCenterIPCTest, AnswerWithUnknownUuidIsDropped) {
  int calls = 0;
  m_Center->QueryFlag([&](bool) { ++calls; });
  BCommand answer = DaemonCommand(16);
  answer.SetParamUUID(2, boost::uuids::random_generator()());
  m_Center->HandleCommand(answer);
  EXPECT_EQ(calls, 0);
}

TEST_F(ControlCenterIPCTest, AdminRequestsFailWhenTheirSendFails) {
  struct Case {
    const char* name;
    bool addOwner;
    BCommandCallback::CallbackResult sendResult;
    uint32_t expectedCode;
    const wchar_t* log;
  };
  const Case cases[] = {
      {"DeleteAllManagers denied", false, BCommandCallback::AccessDenied, md::AdministratorVerificationRequired,
       L"ControlCenterIPCImplementation::DeleteAllManagers: admin verification failed"},
      {"AddOwner denied", true, BCommandCallback::AccessDenied, md::AdministratorVerificationRequired,
       L"ControlCenterIPCImplementation::AddOwner: admin verification failed"},
      {"DeleteAllManagers cancelled", false, BCommandCallback::Canceled, md::InternalServerError, nullptr},
      {"AddOwner timed out", true, BCommandCallback::TimeOut, md::InternalServerError, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_Log.Clear();
    std::vector<std::pair<bool, uint32_t>> calls;
    auto callback = [&](bool success, uint32_t code) { calls.emplace_back(success, code); };
    if (c.addOwner) {
      m_Center->AddOwner(1, 2, 3, ksstd::ByteArrayTupleFromBuffer("owner", 5), callback);
    } else {
      m_Center->DeleteAllManagers(callback);
    }
    const auto sent = m_Ipc->SentCommands().back();
    EXPECT_EQ(sent.adminVerification, ksinterprocessbase::IInterProcessBase::kRequireAdminVerification);
    ASSERT_TRUE(sent.callback);

    m_Ipc->Answer(m_Ipc->SentCount() - 1, BCommand(), c.sendResult);
    // The daemon's late result for the same request finds nothing.
    const uint8_t uuidParam = c.addOwner ? 6 : 2;
    BCommand late = DaemonCommand(c.addOwner ? 2 : 8);
    late.SetParamUUID(uuidParam, UuidOf(sent.command, uuidParam));
    late.SetParamBool(c.addOwner ? 7 : 3, true);
    m_Center->HandleCommand(late);

    EXPECT_EQ(calls, (std::vector<std::pair<bool, uint32_t>>{{false, c.expectedCode}}));
    if (c.log != nullptr) {
      EXPECT_TRUE(m_Log.Contains(c.log, kslogging::Error));
    }
  }
}

TEST_F(ControlCenterIPCTest, SuccessfulSendOfAdminRequestWaitsForTheResult) {
  int calls = 0;
  m_Center->DeleteAllManagers([&](bool, uint32_t) { ++calls; });
  m_Ipc->Answer(0, BCommand(), BCommandCallback::OK);
  EXPECT_EQ(calls, 0);
}

TEST_F(ControlCenterIPCTest, WithoutIpcEveryCallbackFailsAtOnce) {
  ksinterprocessbase::SetCurrentIpc(nullptr);
  std::vector<std::string> calls;
  auto result = [&](bool success, uint32_t code) {
    calls.push_back(std::to_string(success) + "/" + std::to_string(code));
  };
  auto send = [&](const boost::system::error_code& error, const BCommand& answer) {
    EXPECT_TRUE(answer.GetParams().empty());
    calls.push_back("send " + error.message());
  };

  m_Center->SendToProvider(4, BCommand(9, 3), send, nullptr);
  m_Center->SendToPalliskID(99, BCommand(9, 3), send, 1, nullptr);
  m_Center->SendEncryptedManagerCommand(99, 1, 2, {}, BCommand(9, 3), send);
  m_Center->SendManagerCommand(99, BCommand(9, 3), nullptr,
                               [&](const std::shared_ptr<DeviceManagerAccountInfo>& info, bool success) {
                                 calls.push_back(std::string("account ") + (info ? "set" : "null") + "/" +
                                                 std::to_string(success));
                               },
                               send);
  m_Center->AddOwner(1, 2, 3, {0, nullptr}, result);
  m_Center->DeleteAllManagers(result);
  m_Center->SetMobileWake(true, result);
  m_Center->GetManagerRights({}, [&](int32_t rights) { calls.push_back("rights " + std::to_string(rights)); });
  m_Center->GetKey({}, [&](const auto& key) { calls.push_back(key ? "key" : "no key"); });
  m_Center->QueryFlag([&](bool flag) { calls.push_back("flag " + std::to_string(flag)); });
  m_Center->ChangeRights(1, 2);

  const std::string notAvailable = "0/" + std::to_string(kIpcNotAvailable);
  EXPECT_EQ(calls, (std::vector<std::string>{"send IPC not available", "send IPC not available",
                                             "send IPC not available", "send IPC not available", "account null/0",
                                             notAvailable, notAvailable, notAvailable, "rights 0", "no key",
                                             "flag 0"}));
  EXPECT_EQ(m_Ipc->SentCount(), 0u);
}

TEST_F(ControlCenterIPCTest, SendCallbackRequestsAreAnsweredByFunctionFive) {
  struct Case {
    const char* name;
    std::function<void(ControlCenterIPCImplementation&, ControlCenterIPCImplementation::SendCallback)> request;
    uint32_t function;
    uint8_t idParam;
    uint8_t commandParam;
  };
  const BCommand payload(9, 3);
  const Case cases[] = {
      {"SendToProvider", [&](auto& c, auto cb) { c.SendToProvider(4, payload, cb, nullptr); }, 3, 4, 3},
      {"SendToPalliskID", [&](auto& c, auto cb) { c.SendToPalliskID(5000000000, payload, cb, -1, nullptr); }, 4, 4, 3},
      {"SendManagerCommand", [&](auto& c, auto cb) { c.SendManagerCommand(12, payload, nullptr, {}, cb); }, 9, 5, 3},
      {"SendEncryptedManagerCommand",
       [&](auto& c, auto cb) { c.SendEncryptedManagerCommand(12, 1, 2, {}, payload, cb); }, 11, 7, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<boost::system::error_code> errors;
    BCommand received;
    c.request(*m_Center, [&](const boost::system::error_code& error, const BCommand& answer) {
      errors.push_back(error);
      received = answer;
    });
    const BCommand request = LastSent();
    EXPECT_EQ(FunctionOf(request), c.function);
    EXPECT_EQ(BCommand::FromByteArray(request.GetParam(c.commandParam)), payload);
    const int32_t id = std::get<1>(request.GetParamInt(c.idParam));

    BCommand reply(8, 3);
    reply.SetParamInt(1, 1);
    m_Center->HandleCommand(ksconfiguration::MakeSendCallbackAnswer(id, md::make_error_code(md::NoManager),
                                                                    reply.Serialize()));
    m_Center->HandleCommand(ksconfiguration::MakeSendCallbackAnswer(id, {}, {0, nullptr}));
    EXPECT_EQ(errors, std::vector<boost::system::error_code>{md::make_error_code(md::NoManager)});
    EXPECT_EQ(received, reply);
  }
}

TEST_F(ControlCenterIPCTest, SendManagerCommandDeliversTheAccountInfo) {
  BCommand accountWire(1, 17);
  accountWire.SetParamInt(1, 501);
  auto info = std::make_shared<DeviceManagerAccountInfo>(accountWire.Serialize());

  std::shared_ptr<DeviceManagerAccountInfo> got;
  bool success = false;
  m_Center->SendManagerCommand(12, BCommand(9, 3), info,
                               [&](const std::shared_ptr<DeviceManagerAccountInfo>& i, bool s) {
                                 got = i;
                                 success = s;
                               },
                               {});
  const BCommand request = LastSent();
  EXPECT_FALSE(request.HasParam(5));
  EXPECT_EQ(DeviceManagerAccountInfo(request.GetParam(4)).GetAccountID(), 501);

  BCommand answer = DaemonCommand(10);
  answer.SetParamUUID(3, UuidOf(request, 6));
  answer.SetParamByteArray(2, accountWire.Serialize());
  answer.SetParamBool(4, true);
  m_Center->HandleCommand(answer);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->GetAccountID(), 501);
  EXPECT_TRUE(success);
}

// A forwarded command: what the handler sees and what the daemon is told.
TEST_F(ControlCenterIPCTest, ForwardedCommandsAreAcknowledged) {
  const boost::uuids::uuid registration = boost::uuids::random_generator()();
  ControlCenterCallbackData record;
  record.senderDeviceID = 5000000000;
  record.command = std::make_shared<BCommand>(20, 6);

  auto forward = [&](int32_t ackID) {
    BCommand command = DaemonCommand(6);
    command.SetParamByteArray(2, record.Serialize());
    command.SetParamInt(3, ackID);
    command.SetParamUUID(4, registration);
    m_Center->HandleCommand(command);
  };

  // No handler: the daemon hears "not handled".
  forward(9);
  ASSERT_EQ(m_Ipc->SentCount(), 1u);
  BCommand sent = LastSent();
  EXPECT_EQ(FunctionOf(sent), 5u);
  EXPECT_EQ(std::get<1>(sent.GetParamInt(2)), 9);
  EXPECT_EQ(std::get<1>(sent.GetParamUInt(3)), static_cast<uint32_t>(ksrcmd::NotHandled));
  EXPECT_EQ(std::get<1>(sent.GetParamRawString(4)), "RCommand");
  EXPECT_TRUE(m_Log.Contains(L"ControlCenterIPCImplementation::HandlePacketAck(): Not handled, CallbackID: " +
                                 ksstd::UuidToString(registration, ksstd::kUuidBraced),
                             kslogging::Warning));

  // A handler under the registration answers with a payload.
  int64_t seenSender = 0;
  BCommand reply(8, 6);
  auto connection = m_Center->RegisterHandler(6, 20, registration,
                                              [&](const ControlCenterCallbackData& data, const auto& ack) {
                                                seenSender = data.senderDeviceID;
                                                if (ack) {
                                                  ack->SetResult(reply.Serialize(), ksrcmd::Result::Success);
                                                }
                                              });
  forward(10);
  EXPECT_EQ(seenSender, 5000000000);
  sent = LastSent();
  EXPECT_EQ(std::get<1>(sent.GetParamInt(2)), 10);
  EXPECT_EQ(std::get<1>(sent.GetParamUInt(3)), 0u);
  EXPECT_FALSE(sent.HasParam(4));
  EXPECT_EQ(BCommand::FromByteArray(sent.GetParam(5)), reply);

  // Acknowledgement ID 0: the handler runs, nothing is sent back.
  const std::size_t before = m_Ipc->SentCount();
  seenSender = 0;
  forward(0);
  EXPECT_EQ(seenSender, 5000000000);
  EXPECT_EQ(m_Ipc->SentCount(), before);
}

TEST_F(ControlCenterIPCTest, MalformedForwardedRecordIsAnsweredNotHandled) {
  BCommand command = DaemonCommand(6);
  command.SetParamBuffer(2, std::string_view("\x01\x09"));
  command.SetParamInt(3, 4);
  m_Center->HandleCommand(command);
  ASSERT_EQ(m_Ipc->SentCount(), 1u);
  EXPECT_EQ(std::get<1>(LastSent().GetParamUInt(3)), static_cast<uint32_t>(ksrcmd::NotHandled));
}

TEST_F(ControlCenterIPCTest, EncryptedManagedDevicePackets) {
  BCommand secret(40, 14);
  secret.SetParamInt(1, 1234);

  struct Case {
    const char* name;
    bool provider;
    uint32_t accountID;
    uint32_t sessionID;
    std::string aesKey;
    bool validPlaintext;
    bool delivered;
    const wchar_t* log;
  };
  const Case cases[] = {
      {"opens and reaches the handler", true, 501, 7, "aes-key", true, true, nullptr},
      {"no account info", false, 501, 7, "aes-key", true, false, nullptr},
      {"other account", true, 502, 7, "aes-key", true, false, nullptr},
      {"other session", true, 501, 8, "aes-key", true, false, nullptr},
      {"does not decrypt", true, 501, 7, "wrong", true, false,
       L"ControlCenterIPCImplementation::HandleManagedDeviceCommand: Could not decrypt packet from palliskid: 77 for "
       L"account 501"},
      {"plaintext is no command", true, 501, 7, "aes-key", false, false,
       L"ControlCenterIPCImplementation::HandleManagedDeviceCommand: Could not parse packet from palliskid: 77 for "
       L"account 501"},
  };

  BCommand accountWire(1, 17);
  accountWire.SetParamInt(1, 501);
  accountWire.SetParamInt(2, 7);
  accountWire.SetParamBuffer(5, std::string_view("rsa"));
  const auto account = std::make_shared<DeviceManagerAccountInfo>(accountWire.Serialize());

  std::vector<BCommand> delivered;
  auto connection = m_Center->RegisterManagedDeviceHandler(
      14, 40, [&](const ControlCenterCallbackData& data, const auto&) { delivered.push_back(*data.command); });

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    delivered.clear();
    m_Log.Clear();
    if (c.provider) {
      m_Center->SetAccountInfoProvider([account] { return account; });
    } else {
      m_Center->SetAccountInfoProvider({});
    }

    ControlCenterCallbackData record;
    record.senderDeviceID = 77;
    record.accountID = c.accountID;
    record.sessionID = c.sessionID;
    record.command = std::make_shared<BCommand>(31, 14);
    const ksstd::ByteArrayTuple plaintext =
        c.validPlaintext ? secret.Serialize() : ksstd::ByteArrayTupleFromBuffer("\x28\x03", 2);
    record.command->SetParamByteArray(1, plaintext);
    record.command->SetParamBuffer(5, std::string_view(c.aesKey));

    BCommand command = DaemonCommand(6);
    command.SetParamByteArray(2, record.Serialize());
    m_Center->HandleCommand(command);

    EXPECT_EQ(delivered, c.delivered ? std::vector<BCommand>{secret} : std::vector<BCommand>{});
    if (c.log != nullptr) {
      EXPECT_TRUE(m_Log.Contains(c.log, kslogging::Error));
    }
  }
}

TEST_F(ControlCenterIPCTest, UnexpectedFunctionsAreLogged) {
  for (uint32_t function : {0u, 3u, 99u}) {
    m_Center->HandleCommand(DaemonCommand(function));
    EXPECT_TRUE(m_Log.Contains(
        L"ControlCenterIPCImplementation: Received Unexpected packed with function " + std::to_wstring(function),
        kslogging::Error));
  }
}

TEST_F(ControlCenterIPCTest, ResetFailsEverythingStillWaiting) {
  std::vector<std::string> calls;
  m_Center->SendToProvider(4, BCommand(9, 3),
                           [&](const boost::system::error_code& error, const BCommand&) {
                             calls.push_back("send " + error.message());
                           },
                           nullptr);
  m_Center->GetManagerRights({}, [&](int32_t rights) { calls.push_back("rights " + std::to_string(rights)); });
  m_Center->DeleteAllManagers([&](bool success, uint32_t code) {
    calls.push_back("delete " + std::to_string(success) + "/" + std::to_string(code));
  });
  const BCommand deleteRequest = LastSent();
  int handled = 0;
  auto connection = m_Center->RegisterHandler(6, 20, {}, [&](const auto&, const auto&) { ++handled; });

  m_Center->Reset();
  // The endpoint's own cancellation of the DeleteAllManagers send comes later.
  m_Ipc->Answer(2, BCommand(), BCommandCallback::Canceled);

  ControlCenterCallbackData record;
  record.command = std::make_shared<BCommand>(20, 6);
  BCommand forwarded = DaemonCommand(6);
  forwarded.SetParamByteArray(2, record.Serialize());
  m_Center->HandleCommand(forwarded);

  EXPECT_EQ(calls, (std::vector<std::string>{"send IPC not available", "delete 0/" + std::to_string(kIpcNotAvailable),
                                             "rights 0"}));
  EXPECT_EQ(handled, 0);
}

// What a process sets up for its IPC endpoint: the endpoint's type-71
// commands reach the instance, the endpoint's shut-down fails what still
// waits, and nothing reaches it once it is gone.
TEST_F(ControlCenterIPCTest, AttachedObjectServesTheEndpointWhileItLives) {
  using ksinterprocessbase::DeviceManagement::ControlCenterIPC;
  auto attached = std::make_unique<ControlCenterIPC>(m_Center);
  attached->AttachTo(*m_Ipc);
  EXPECT_THROW(ControlCenterIPC(m_Center).AttachTo(*m_Ipc), std::logic_error) << "type 71 has one owner";

  std::vector<std::string> calls;
  m_Center->QueryFlag([&](bool flag) { calls.push_back("flag " + std::to_string(flag)); });
  BCommand answer = DaemonCommand(16);
  answer.SetParamUUID(2, UuidOf(LastSent(), 2));
  answer.SetParamBool(3, true);
  EXPECT_TRUE(m_Ipc->Deliver(answer));
  m_Center->QueryFlag([&](bool flag) { calls.push_back("flag " + std::to_string(flag)); });
  m_Ipc->ShutDown(ksinterprocessbase::kReasonUserEnd, true);
  EXPECT_EQ(calls, (std::vector<std::string>{"flag 1", "flag 0"}));

  attached.reset();
  EXPECT_FALSE(m_Ipc->Deliver(answer));
  m_Center->QueryFlag([&](bool flag) { calls.push_back("flag " + std::to_string(flag)); });
  m_Ipc->ShutDown(ksinterprocessbase::kReasonUserEnd, true);
  EXPECT_EQ(calls.size(), 2u) << "a detached instance is not reset by the endpoint";
  m_Center->Reset();
}

TEST_F(ControlCenterIPCTest, ConnectCallbackIsNotOffered) {
  ksstd::SignalConnection connection = m_Center->ConnectCallback(6, 20, [](const auto&, const auto&) {});
  EXPECT_TRUE(m_Log.Contains(L"This function should not be called from the GUI side", kslogging::Warning));
}

TEST(ManagedDeviceErrorTest, ResultsAsErrors) {
  using ksclientbase::DeviceManagement::ToManagedDeviceError;
  EXPECT_FALSE(ToManagedDeviceError(true, 0).Code().failed());
  EXPECT_EQ(ToManagedDeviceError(false, md::AdministratorVerificationRequired).Code(),
            md::make_error_code(md::AdministratorVerificationRequired));
  EXPECT_EQ(ToManagedDeviceError(false, 0).Code(), md::make_error_code(md::InvalidResponse));
}

}  // namespace
