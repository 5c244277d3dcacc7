#pragma once

// A stream carrier on a scripted connection: the session strand and the I/O
// service that runs completion handlers are queues the test drains, timers
// and the carrier's clock are fake, and the bytes the carrier writes are cut
// back into frames.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/testing/fake_timer_factory.h"
#include "base/testing/manual_dispatcher.h"
#include "net/transport/asio_statistics.h"
#include "net/transport/asiolib_error.h"
#include "net/transport/ccommand.h"
#include "net/transport/command_stream_parser.h"
#include "net/transport/command_type.h"
#include "net/transport/connection_container.h"
#include "net/transport/connection_manager.h"
#include "net/transport/send_queue.h"
#include "net/transport/tcp_carrier.h"
#include "net/transport/testing/fake_connection.h"
#include "net/transport/testing/fake_remote_session.h"
#include "net/transport/testing/queue_strand.h"

namespace ksasiolib::testing {

// One frame as the peer sees it.
struct Frame {
  uint16_t type = 0;
  bool hasNumber = false;
  uint32_t number = 0;
  uint32_t ack = 0;
  int version = 0;
  uint8_t flags = 0;
  std::vector<unsigned char> payload;
};

inline std::vector<Frame> ParseFrames(const unsigned char* data, std::size_t size) {
  CommandStreamParser parser;
  parser.Append(data, size);
  std::vector<Frame> frames;
  CCommand command;
  while (!parser.Parse(command)) {
    command.UpdateFlagsFromHeader();
    Frame frame;
    frame.type = command.GetType();
    const CCommandHeaderWrapper* header = command.GetHeader();
    frame.hasNumber = header->HasCommandNumber();
    frame.number = header->GetCommandNumber();
    frame.ack = header->GetAckNumber();
    frame.version = header->GetVersion();
    frame.flags = command.GetFlags();
    command.ReadBytes(frame.payload, 0, 0);
    frames.push_back(std::move(frame));
  }
  EXPECT_EQ(parser.BufferedSize(), 0u) << "a partial frame was written";
  return frames;
}

// The bytes of one frame as a peer would send it (version 2 unless asked).
inline std::vector<unsigned char> PeerFrame(uint16_t type, uint32_t number, uint32_t ack, bool numbered = true,
                                            const std::vector<unsigned char>& payload = {}, int version = 2) {
  CCommand command(type, payload.data(), payload.size());
  const auto header = CCommandHeaderWrapper::Build(type, static_cast<uint32_t>(payload.size()), number, ack,
                                                   kDefaultCommandFlags, numbered, version);
  ByteStreamBuffer out;
  EXPECT_TRUE(WriteCommandFrame(command, header, out));
  return std::vector<unsigned char>(out.Data(), out.Data() + out.Size());
}

// A reconnect logic whose steps the test performs.
class FakeReconnectLogic final : public ITcpReconnectLogic {
 public:
  struct State {
    bool reconnecting = false;
    bool refuse = false;
    uint64_t total = 0;
    int cancels = 0;
    std::vector<Target> targets;
    std::function<void()> ready;
    std::vector<uint32_t> serverAcks;
  };
  explicit FakeReconnectLogic(std::shared_ptr<State> state) : m_State(std::move(state)) {}
  bool StartReconnectAsClient(const std::shared_ptr<ICarrier>&, const Target& target,
                              std::function<void()> ready) override {
    if (m_State->refuse) return false;
    m_State->reconnecting = true;
    m_State->targets.push_back(target);
    m_State->ready = std::move(ready);
    return true;
  }
  void ReconnectSucceeded() override {
    m_State->reconnecting = false;
    ++m_State->total;
  }
  void FinishReconnectAsServer(uint32_t ackNumber, const std::shared_ptr<IRemoteSession>&) override {
    m_State->reconnecting = false;
    ++m_State->total;
    m_State->serverAcks.push_back(ackNumber);
  }
  void SetReconnecting() override { m_State->reconnecting = true; }
  bool IsReconnecting() const override { return m_State->reconnecting; }
  uint64_t GetTotalReconnectCount() const override { return m_State->total; }
  void CancelReconnect() override { ++m_State->cancels; }

 private:
  std::shared_ptr<State> m_State;
};

// Records every completion with its error; a test checks each ran once.
struct HandlerLog {
  CarrierCompletionHandler Make(std::string name) {
    return [this, name](const boost::system::error_code& error) { calls.emplace_back(name, error); };
  }
  int Count(const std::string& name) const {
    int count = 0;
    for (const auto& call : calls) count += call.first == name ? 1 : 0;
    return count;
  }
  boost::system::error_code Error(const std::string& name) const {
    for (const auto& call : calls) {
      if (call.first == name) return call.second;
    }
    return make_error_code(boost::system::errc::no_message);
  }
  std::vector<std::pair<std::string, boost::system::error_code>> calls;
};

// One stream carrier of a session on a fake connection.
struct CarrierRig {
  CarrierRig(std::shared_ptr<ksstd::testing::FakeTimerQueue> timerQueue,
             ksstd::testing::FakeSteadyTimerFactory& timerFactory, CAsioStatistics& statistics,
             ConnectionManager& connections, std::shared_ptr<ksstd::testing::ManualDispatcher> io,
             std::shared_ptr<std::atomic<int64_t>> clock, std::shared_ptr<FakeRemoteSession> session,
             IRemoteSessionManager* registry, uint32_t ackAfter = 10, uint64_t maxBytesPerWrite = 0,
             bool withConnection = true)
      : timers(std::move(timerQueue)), session(std::move(session)) {
    this->session->strand = strand;
    CarrierArgs args;
    args.session = this->session;
    args.registry = registry;
    args.strand = strand;
    args.timerFactory = &timerFactory;
    args.statistics = &statistics;
    args.ioService = io;
    carrier = std::make_shared<TcpCarrier>(std::move(args), std::make_unique<FakeReconnectLogic>(reconnect), ackAfter,
                                           maxBytesPerWrite, [clock] { return clock->load(); });
    carrier->SetConnectionContainer(std::make_shared<ConnectionContainer>(this->session->sessionId, timerFactory));
    if (withConnection) {
      connection = NewConnection(timerFactory, statistics, connections);
      carrier->AddConnection(connection, 1024);
      connection->SetCarrier(carrier);
    }
    Run();
  }
  // A connection and its carrier refer to each other until the connection
  // closes.
  ~CarrierRig() {
    std::vector<std::shared_ptr<IConnection>> open = carrier->GetConnections();
    if (connection) open.push_back(connection);
    for (const auto& c : open) c->CloseConnection(false);
    // Pending timer waits and strand steps hold the carrier: end it and let
    // them all run.
    carrier->EndCarrier(true, nullptr);
    for (int i = 0; i < 3; ++i) {
      Run();
      timers->RunReady();
    }
    Run();
  }
  static std::shared_ptr<FakeConnection> NewConnection(ksstd::testing::FakeSteadyTimerFactory& timerFactory,
                                                       CAsioStatistics& statistics, ConnectionManager& connections) {
    auto connection = std::make_shared<FakeConnection>(
        Port5938, ConnectionProtocol::Tcp,
        std::make_unique<ReliableSocketSendQueue>(ReliableSocketSendQueue::kUnlimited), timerFactory, statistics,
        connections, std::make_shared<ksstd::SynchronousDispatcher>());
    return connection;
  }
  void Run() { strand->RunAll(); }
  void Send(const CCommand& command, CarrierCompletionHandler written = nullptr,
            CarrierCompletionHandler acknowledged = nullptr) {
    carrier->SendCCommandAsync(command, std::move(written), std::move(acknowledged));
    Run();
  }
  void Receive(const std::vector<unsigned char>& bytes) {
    carrier->ReceiveCCommand(std::make_shared<CmdBufferImpl>(bytes.data(), bytes.size()));
    Run();
  }
  // The frames of the write in progress; the socket then takes them all.
  std::vector<Frame> Flush() {
    std::vector<Frame> frames;
    if (!connection) return frames;
    const auto buffers = static_cast<ReliableSocketSendQueue&>(connection->GetSendQueue()).GetBuffers();
    std::vector<unsigned char> bytes;
    for (const auto& [data, size] : buffers) bytes.insert(bytes.end(), data, data + size);
    frames = ParseFrames(bytes.data(), bytes.size());
    if (!bytes.empty()) connection->CompleteWrite(bytes.size());
    Run();
    return frames;
  }
  // Writes until nothing is left.
  std::vector<Frame> FlushAll() {
    std::vector<Frame> all;
    for (;;) {
      std::vector<Frame> frames = Flush();
      if (frames.empty()) break;
      all.insert(all.end(), frames.begin(), frames.end());
    }
    return all;
  }
  std::vector<uint16_t> ProcessedTypes() const {
    std::vector<uint16_t> types;
    for (const auto& p : session->processed) types.push_back(p.command.GetType());
    return types;
  }

  std::shared_ptr<ksstd::testing::FakeTimerQueue> timers;
  std::shared_ptr<QueueStrand> strand = std::make_shared<QueueStrand>();
  std::shared_ptr<FakeReconnectLogic::State> reconnect = std::make_shared<FakeReconnectLogic::State>();
  std::shared_ptr<FakeRemoteSession> session;
  std::shared_ptr<TcpCarrier> carrier;
  std::shared_ptr<FakeConnection> connection;
};

inline std::vector<uint16_t> Types(const std::vector<Frame>& frames) {
  std::vector<uint16_t> types;
  for (const auto& f : frames) types.push_back(f.type);
  return types;
}
inline std::vector<uint32_t> Numbers(const std::vector<Frame>& frames) {
  std::vector<uint32_t> numbers;
  for (const auto& f : frames) numbers.push_back(f.number);
  return numbers;
}

class StreamCarrierTest : public ::testing::Test {
 protected:
  std::unique_ptr<CarrierRig> MakeRig(std::shared_ptr<FakeRemoteSession> session = nullptr, uint32_t ackAfter = 10,
                                      uint64_t maxBytesPerWrite = 0, bool withConnection = true,
                                      IRemoteSessionManager* registry = nullptr) {
    if (!session) session = std::make_shared<FakeRemoteSession>();
    return std::make_unique<CarrierRig>(timers, timerFactory, statistics, connections, io, clock, std::move(session),
                                        registry, ackAfter, maxBytesPerWrite, withConnection);
  }
  void TearDown() override { io->RunAll(); }
  static boost::system::error_code Code(error::AsioLibError e) { return make_error_code(e); }

  std::shared_ptr<ksstd::testing::FakeTimerQueue> timers = std::make_shared<ksstd::testing::FakeTimerQueue>();
  ksstd::testing::FakeSteadyTimerFactory timerFactory{timers};
  CAsioStatistics statistics;
  ConnectionManager connections{statistics};
  std::shared_ptr<ksstd::testing::ManualDispatcher> io = std::make_shared<ksstd::testing::ManualDispatcher>();
  std::shared_ptr<std::atomic<int64_t>> clock = std::make_shared<std::atomic<int64_t>>(1'000'000'000);
};

}  // namespace ksasiolib::testing
