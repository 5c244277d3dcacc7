// Local IPC connectors against a plain loopback TCP exchange of the same
// bytes, measured in the same run.
//
//   RawTcp*         two blocking sockets; the far end is a thread that reads
//                   whole frames (8-byte header, then the payload) and, for
//                   the round trip, writes them back.
//   TcpConnector*   a client TcpProcessConnector and the one the accept
//                   server made for it, on the process-wide pool.
//   IntraProcess*   the two halves of an in-process pair.
//
// RoundTrip: one command out and the same command back per iteration.
// OneWay: a batch of 64 commands per iteration, timed until the far end has
// pulled the last one. Argument 0 is a small command (about 60 bytes on the
// wire), 1 a command of 64 KiB.
// Counter "time_vs_raw_tcp": time per iteration divided by that of the raw
// TCP benchmark of the same kind and size (1.0 = as fast as bare sockets).

#include "base/io_service.h"
#include "base/little_endian.h"
#include "ipc/accept_server.h"
#include "ipc/intra_process_connector.h"
#include "ipc/tcp_process_connector.h"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace ksprocessconnector;
using Bytes = std::vector<uint8_t>;
using boost::asio::ip::tcp;

constexpr int kBatch = 64;

ksbcommand::BCommand MakeCommand(int64_t sizeArgument) {
  ksbcommand::BCommand command(17, 1);
  command.SetParamUInt(1, 12345);
  command.SetParamInt64(2, -77);
  Bytes blob(sizeArgument == 0 ? 24 : 65536);
  for (std::size_t i = 0; i < blob.size(); ++i) {
    blob[i] = static_cast<uint8_t>(i * 13);
  }
  command.SetParam(3, blob.data(), blob.size());
  return command;
}

Bytes FrameOf(const ksbcommand::BCommand& command) {
  const auto frame = MakeIpcFrame(command);
  return Bytes(ksstd::ByteArrayTupleData(frame), ksstd::ByteArrayTupleData(frame) + ksstd::ByteArrayTupleSize(frame));
}

std::map<std::string, double>& RawTimes() {
  static std::map<std::string, double> times;
  return times;
}

std::string Key(const char* kind, int64_t size) { return std::string(kind) + "/" + std::to_string(size); }

struct Stopwatch {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  double Seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
};

void Report(benchmark::State& state, const char* kind, bool raw, double seconds, std::size_t bytesPerIteration) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytesPerIteration));
  const double perIteration = seconds / static_cast<double>(state.iterations());
  const std::string key = Key(kind, state.range(0));
  if (raw) {
    RawTimes()[key] = perIteration;
  } else if (auto it = RawTimes().find(key); it != RawTimes().end()) {
    state.counters["time_vs_raw_tcp"] = perIteration / it->second;
  }
}

// Counts commands pulled at one end and, when asked to, sends each back.
class Endpoint {
 public:
  explicit Endpoint(bool echo) : m_Echo(echo) {}

  EventFunction Function() {
    return [this](const std::weak_ptr<IProcessConnector>& weak, int32_t code) {
      auto connector = weak.lock();
      if (!connector || code != EventFunc_Ok) {
        return;
      }
      m_SawOk = true;
      m_SawOk.notify_all();
      uint64_t pulled = 0;
      while (auto command = connector->GetNextCommand()) {
        if (m_Echo) {
          connector->SendNonAuthCommand(*command);
        }
        ++pulled;
      }
      if (pulled != 0) {
        std::lock_guard lock(m_Mutex);
        m_Received += pulled;
        m_Changed.notify_all();
      }
    };
  }
  void WaitFor(uint64_t count) {
    std::unique_lock lock(m_Mutex);
    m_Changed.wait(lock, [&] { return m_Received >= count; });
  }
  // A client hears EventFunc_Ok once connected; sends before that are refused.
  void WaitForOk() { m_SawOk.wait(false); }
  uint64_t Received() {
    std::lock_guard lock(m_Mutex);
    return m_Received;
  }

 private:
  bool m_Echo;
  std::mutex m_Mutex;
  std::condition_variable m_Changed;
  uint64_t m_Received = 0;
  std::atomic<bool> m_SawOk{false};
};

// ---- bare sockets ----

struct RawPair {
  RawPair() : acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)), client(io), server(io) {
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
    client.set_option(tcp::no_delay(true));
    server.set_option(tcp::no_delay(true));
  }
  boost::asio::io_context io;
  tcp::acceptor acceptor;
  tcp::socket client;
  tcp::socket server;
};

// Reads whole frames until the peer closes; echoes them or counts them.
void RawFarEnd(tcp::socket& socket, bool echo, std::atomic<uint64_t>& frames) {
  Bytes payload;
  uint8_t header[8];
  boost::system::error_code error;
  while (boost::asio::read(socket, boost::asio::buffer(header), error), !error) {
    payload.resize(ksstd::LoadLittleEndian<uint32_t>(header + 4));
    boost::asio::read(socket, boost::asio::buffer(payload), error);
    if (error) {
      return;
    }
    if (echo) {
      boost::asio::write(socket, std::vector{boost::asio::buffer(header), boost::asio::buffer(payload)}, error);
    }
    frames.fetch_add(1, std::memory_order_release);
    frames.notify_all();
  }
}

void BM_RawTcpRoundTrip(benchmark::State& state) {
  RawPair pair;
  std::atomic<uint64_t> frames{0};
  std::thread far([&] { RawFarEnd(pair.server, true, frames); });
  const Bytes frame = FrameOf(MakeCommand(state.range(0)));
  Bytes answer(frame.size());
  Stopwatch watch;
  for (auto _ : state) {
    boost::asio::write(pair.client, boost::asio::buffer(frame));
    boost::asio::read(pair.client, boost::asio::buffer(answer));
  }
  Report(state, "round_trip", true, watch.Seconds(), 2 * frame.size());
  pair.client.shutdown(tcp::socket::shutdown_both);
  far.join();
}

void BM_RawTcpOneWay(benchmark::State& state) {
  RawPair pair;
  std::atomic<uint64_t> frames{0};
  std::thread far([&] { RawFarEnd(pair.server, false, frames); });
  const Bytes frame = FrameOf(MakeCommand(state.range(0)));
  uint64_t sent = 0;
  Stopwatch watch;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      boost::asio::write(pair.client, boost::asio::buffer(frame));
    }
    sent += kBatch;
    for (uint64_t seen = frames.load(std::memory_order_acquire); seen < sent;
         seen = frames.load(std::memory_order_acquire)) {
      frames.wait(seen);
    }
  }
  Report(state, "one_way", true, watch.Seconds(), kBatch * frame.size());
  pair.client.shutdown(tcp::socket::shutdown_both);
  far.join();
}

// ---- connectors ----

struct ConnectorPair {
  // TCP when `tcp`, else an in-process pair.
  ConnectorPair(bool tcp, bool echo) : near(false), far(echo), intraServer(far.Function()) {
    if (tcp) {
      server = AcceptServer::Create(0, far.Function());
      auto client = TcpProcessConnector::Create(near.Function(), ksasyncwrapper::GetBasicIOService());
      client->StartClient(server->GetPort(), true);
      near.WaitForOk();
      while (server->GetConnections().empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      nearSide = client;
      farSide = server->GetConnections()[0];
    } else {
      auto client = IntraProcessConnector::Create(near.Function());
      farSide = intraServer.Connect(client);
      nearSide = client;
    }
    nearSide->SetIPCAuthStatus(kIPCAuthAuthorized);
    farSide->SetIPCAuthStatus(kIPCAuthAuthorized);
  }
  ~ConnectorPair() {
    nearSide->Close(EventFunc_Ok);
    farSide->Close(EventFunc_Ok);
    if (server) {
      server->Stop();
    }
    // Let deliveries already queued on the pool finish before the endpoints go.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  Endpoint near;
  Endpoint far;
  IntraProcessConnectorServer intraServer;
  std::shared_ptr<AcceptServer> server;
  IProcessConnectorPtr nearSide;
  IProcessConnectorPtr farSide;
};

void ConnectorRoundTrip(benchmark::State& state, bool tcp) {
  ConnectorPair pair(tcp, true);
  const auto command = MakeCommand(state.range(0));
  uint64_t answers = 0;
  Stopwatch watch;
  for (auto _ : state) {
    pair.nearSide->SendNonAuthCommand(command);
    pair.near.WaitFor(++answers);
  }
  Report(state, "round_trip", false, watch.Seconds(), 2 * (8 + command.GetSerializedSize()));
}

void ConnectorOneWay(benchmark::State& state, bool tcp) {
  ConnectorPair pair(tcp, false);
  const auto command = MakeCommand(state.range(0));
  uint64_t sent = 0;
  Stopwatch watch;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      pair.nearSide->SendNonAuthCommand(command);
    }
    sent += kBatch;
    pair.far.WaitFor(sent);
  }
  Report(state, "one_way", false, watch.Seconds(), kBatch * (8 + command.GetSerializedSize()));
}

void BM_TcpConnectorRoundTrip(benchmark::State& state) { ConnectorRoundTrip(state, true); }
void BM_TcpConnectorOneWay(benchmark::State& state) { ConnectorOneWay(state, true); }
void BM_IntraProcessRoundTrip(benchmark::State& state) { ConnectorRoundTrip(state, false); }
void BM_IntraProcessOneWay(benchmark::State& state) { ConnectorOneWay(state, false); }

// The raw benchmarks run first so that the ratios have their baseline.
BENCHMARK(BM_RawTcpRoundTrip)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_RawTcpOneWay)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_TcpConnectorRoundTrip)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_TcpConnectorOneWay)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_IntraProcessRoundTrip)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_IntraProcessOneWay)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
