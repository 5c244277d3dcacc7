#include "crypto/lowleveltls/message_transport.h"

#include <gtest/gtest.h>

#include <boost/system/errc.hpp>

#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace kslowleveltls::Handshake {
namespace {

// Records what is sent; receives wait until the test delivers a record.
class RecordCallbacks final : public ICallbacks {
 public:
  void SetReadSecret(std::uint8_t, Crypto::CipherSuite, const Bytes&) override {}
  void SetWriteSecret(std::uint8_t, Crypto::CipherSuite, const Bytes&) override {}
  ksstd::SignalConnection SendAlertRecord(ErrorCode, std::function<void()>) override { return {}; }
  ksstd::SignalConnection SendHandshakeRecord(Bytes bytes,
                                              std::function<void(const ksresult::Error&)> completion) override {
    sent.push_back(std::move(bytes));
    return sendDone.Connect(std::move(completion));
  }
  ksstd::SignalConnection ReceiveHandshakeRecord(std::function<void(ksresult::Result<Bytes>)> completion) override {
    receives.push_back(std::move(completion));
    return {};
  }
  void HandshakeFinished(ksresult::Result<HandshakeResult>) override {}

  void Deliver(ksresult::Result<Bytes> record) {
    ASSERT_FALSE(receives.empty()) << "no receive pending";
    auto completion = std::move(receives.front());
    receives.pop_front();
    completion(std::move(record));
  }

  std::vector<Bytes> sent;
  ksstd::DirectSignal<std::function<void(const ksresult::Error&)>> sendDone;
  std::deque<std::function<void(ksresult::Result<Bytes>)>> receives;
};

Messages::Handshake FinishedMessage(unsigned char fill) {
  return Messages::Handshake::Create(Messages::Finished{Bytes(32, fill)}).Value();
}

struct Received {
  std::vector<ksresult::Result<Messages::Handshake>> results;
  IMessageTransport::ReceiveCompletion Collect() {
    return [this](const ksresult::Result<Messages::Handshake>& result) { results.push_back(result); };
  }
};

class MessageTransportTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordCallbacks> m_Callbacks = std::make_shared<RecordCallbacks>();
  std::shared_ptr<MessageTransport> m_Transport =
      std::make_shared<MessageTransport>(ksstd::nn_checked(m_Callbacks));
  Received m_Received;
};

TEST_F(MessageTransportTest, SendsEachMessageAsOneRecordOfItsWireBytes) {
  const Messages::Handshake first = FinishedMessage(1);
  const Messages::Handshake second = FinishedMessage(2);
  std::vector<ksresult::Error> done;
  auto connection = m_Transport->Send(first, [&done](const ksresult::Error& error) { done.push_back(error); });
  auto other = m_Transport->Send(second, [](const ksresult::Error&) {});
  EXPECT_EQ(m_Callbacks->sent, (std::vector<Bytes>{first.GetBytes(), second.GetBytes()}));
  // The callbacks' handle is handed back: dropping it silences the send.
  other.Disconnect();
  m_Callbacks->sendDone(MakeError(ErrorCode::InternalError, "x"));
  ASSERT_EQ(done.size(), 1u);
  EXPECT_TRUE(HasCode(done[0], ErrorCode::InternalError));
}

struct ReceiveCase {
  const char* name;
  ksresult::Result<Bytes> record;
  // Empty: the record decodes.
  std::optional<ksresult::Error> error;
};

class MessageTransportReceiveTest : public MessageTransportTest, public ::testing::WithParamInterface<ReceiveCase> {};

TEST_P(MessageTransportReceiveTest, DeliversExactlyOneDecodedMessageOrTheError) {
  const ReceiveCase& c = GetParam();
  m_Transport->Receive(m_Received.Collect());
  EXPECT_TRUE(m_Received.results.empty());
  m_Callbacks->Deliver(c.record);
  ASSERT_EQ(m_Received.results.size(), 1u);
  const auto& result = m_Received.results[0];
  if (c.error) {
    ASSERT_TRUE(result.HasError());
    EXPECT_EQ(result.GetError(), *c.error);
  } else {
    ASSERT_TRUE(result.HasValue()) << result.GetError();
    EXPECT_EQ(result.Value().GetKind(), Messages::Handshake::kFinished);
    EXPECT_EQ(result.Value().GetBytes(), c.record.Value());
  }
}

const ksresult::Error kClosed(boost::system::errc::make_error_code(boost::system::errc::connection_reset),
                              "record layer closed");

Bytes TwoMessages() {
  Bytes bytes = FinishedMessage(3).GetBytes();
  const Bytes second = FinishedMessage(4).GetBytes();
  bytes.insert(bytes.end(), second.begin(), second.end());
  return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Records, MessageTransportReceiveTest,
    ::testing::Values(ReceiveCase{"OneMessage", FinishedMessage(3).GetBytes(), std::nullopt},
                      ReceiveCase{"RecordError", kClosed, kClosed},
                      ReceiveCase{"TwoMessagesInOneRecord", TwoMessages(),
                                  MakeError(ErrorCode::DecodeError, "remaining data")},
                      ReceiveCase{"EmptyRecord", Bytes{}, MakeError(ErrorCode::DecodeError, "type")}),
    [](const ::testing::TestParamInfo<ReceiveCase>& info) { return info.param.name; });

// The client looks for an optional certificate request this way: what Peek
// saw, the next Receive delivers at once, without another record.
TEST_F(MessageTransportTest, PeekedMessageIsDeliveredAgainByTheNextReceive) {
  const Messages::Handshake message = FinishedMessage(5);
  m_Transport->Peek(m_Received.Collect());
  m_Callbacks->Deliver(message.GetBytes());
  m_Transport->Peek(m_Received.Collect());
  EXPECT_TRUE(m_Callbacks->receives.empty()) << "a second Peek must not read another record";
  auto connection = m_Transport->Receive(m_Received.Collect());
  EXPECT_FALSE(connection.IsConnected());
  ASSERT_EQ(m_Received.results.size(), 3u) << "the buffered message is delivered before Receive returns";
  for (const auto& result : m_Received.results) {
    ASSERT_TRUE(result.HasValue());
    EXPECT_EQ(result.Value().GetBytes(), message.GetBytes());
  }
  // The look-ahead is used up: the next Receive reads a record again.
  m_Transport->Receive(m_Received.Collect());
  EXPECT_EQ(m_Received.results.size(), 3u);
  EXPECT_EQ(m_Callbacks->receives.size(), 1u);
}

TEST_F(MessageTransportTest, PeekedErrorIsReturnedAgainByTheNextReceive) {
  m_Transport->Peek(m_Received.Collect());
  m_Callbacks->Deliver(Bytes{0x14, 0x00});
  m_Transport->Receive(m_Received.Collect());
  ASSERT_EQ(m_Received.results.size(), 2u);
  EXPECT_EQ(m_Received.results[0].GetError(), MakeError(ErrorCode::DecodeError, "data"));
  EXPECT_EQ(m_Received.results[1].GetError(), m_Received.results[0].GetError());
}

TEST_F(MessageTransportTest, PeekAnsweredAfterTheTransportIsGoneStillCompletes) {
  m_Transport->Peek(m_Received.Collect());
  m_Transport.reset();
  m_Callbacks->Deliver(FinishedMessage(6).GetBytes());
  ASSERT_EQ(m_Received.results.size(), 1u);
  EXPECT_TRUE(m_Received.results[0].HasValue());
}

}  // namespace
}  // namespace kslowleveltls::Handshake
