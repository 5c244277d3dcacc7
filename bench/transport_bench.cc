// The transport stack end to end (remote session, TCP carrier, TCP
// connection) between two endpoints in this process on loopback, against a
// plain TCP socket pair moving the same bytes in the same run:
//   small   many 64-byte CMD_DATA commands client -> server; the plain pair
//           writes each command's wire bytes with one send() and the reader
//           takes them in 64 KiB reads ("small"), and once more the same
//           bytes in 64 KiB writes ("bulk")
//   stream  CMD_DATA_STREAM commands of the largest frame (32 KiB payload;
//           a 64 KiB block is two of them), same plain baseline per command
//   outage  through the TCP relay with 50 ms delay each way: a 2 s cut
//           (relay refuses new connections meanwhile, the client reconnects
//           with its back-off) and a 2 s stall; printed: the time from the
//           end of the outage until a command sent at that moment arrives,
//           next to the undisturbed one-way time of such a command
// Each round times one run of each side, wall clock, the two alternating;
// the summary gives the medians and ours divided by the plain pair's.
//
//   transport_bench [--rounds N] [--commands N] [--stream-mib N] [--threads N]
//                   [--chunk-kib N] [--only small|stream|outage]

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/little_endian.h"
#include "net/transport/ccommand.h"
#include "net/transport/command_type.h"
#include "net/transport/testing/transport_endpoint_pair.h"
#include "testing/net/tcp_relay.h"

namespace {

using Clock = std::chrono::steady_clock;
using ksasiolib::CCommand;
using ksasiolib::IRemoteSession;
using ksasiolib::testing::TransportEndpointPair;
using ksasiolib::testing::TransportEndpointPairOptions;

struct Settings {
  int rounds = 3;
  uint64_t commands = 200000;
  uint64_t streamMiB = 256;
  uint64_t threads = 2;
  // The carrier's bytes per write ("RemoteSessionChunkSize"); 0: no limit.
  uint64_t chunkKiB = 0;
  // Empty: every section; else "small", "stream" or "outage".
  std::string only;
};

Settings ParseArguments(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    auto value = [&]() -> uint64_t {
      if (i + 1 >= argc) throw std::runtime_error("missing value for " + argument);
      return std::strtoull(argv[++i], nullptr, 10);
    };
    if (argument == "--rounds") {
      settings.rounds = static_cast<int>(value());
    } else if (argument == "--commands") {
      settings.commands = value();
    } else if (argument == "--stream-mib") {
      settings.streamMiB = value();
    } else if (argument == "--threads") {
      settings.threads = value();
    } else if (argument == "--chunk-kib") {
      settings.chunkKiB = value();
    } else if (argument == "--only" && i + 1 < argc) {
      settings.only = argv[++i];
    } else {
      throw std::runtime_error("unknown argument " + argument);
    }
  }
  if (settings.rounds < 1 || settings.commands == 0 || settings.streamMiB == 0 || settings.threads == 0) {
    throw std::runtime_error("every count must be positive");
  }
  return settings;
}

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Per-command allowance the TCP carrier counts for a header on the wire.
constexpr std::size_t kWireHeader = 24;
constexpr std::size_t kSmallPayload = 64;
constexpr std::size_t kStreamPayload = ksasiolib::kMaxPayloadLength;
// Payload bytes handed to the session and not yet written; the partner
// session's send queue must stay far below its 24 MB limit.
constexpr uint64_t kWindowBytes = 8ull * 1024 * 1024;
// A completion handler rides on every n-th command: commands are written
// in order, so it stands for those before it.
constexpr uint64_t kHandlerEvery = 64;

CCommand SmallCommand(uint32_t sequence) {
  unsigned char payload[kSmallPayload] = {};
  ksstd::StoreLittleEndian<uint32_t>(payload, sequence);
  return CCommand(ksasiolib::CMD_DATA, payload, sizeof(payload));
}

CCommand StreamCommand(uint32_t sequence) {
  static const std::vector<unsigned char> prepared(kStreamPayload, 0x5A);
  CCommand command(ksasiolib::CMD_DATA_STREAM, prepared.data(), prepared.size());
  unsigned char* payload = command.GetData().second;
  ksstd::StoreLittleEndian<uint16_t>(payload, 12);
  ksstd::StoreLittleEndian<uint16_t>(payload + 2, 0);
  ksstd::StoreLittleEndian<uint32_t>(payload + 4, sequence);
  ksstd::StoreLittleEndian<uint32_t>(payload + 8, 1);
  return command;
}

// ---------------------------------------------------------------------------
// Ours: the client session sends, the server session's recorder counts.

class OurSide {
 public:
  OurSide(uint64_t threads, uint64_t maxBytesPerWrite) {
    TransportEndpointPairOptions options;
    options.maxBytesPerWrite = maxBytesPerWrite;
    options.fakeTime = false;
    options.throughRelay = false;
    options.storePayloads = false;
    options.threads = threads;
    m_Pair = std::make_unique<TransportEndpointPair>(options);
    if (!m_Pair->Connect()) throw std::runtime_error("the endpoints did not connect");
  }

  // Sends `count` commands made by `make` with at most kWindowBytes
  // unwritten; returns the time until the last one arrived.
  template <typename Make>
  double Run(uint64_t count, std::size_t payload, Make make) {
    IRemoteSession& client = *m_Pair->ClientSession();
    const auto& recorder = m_Pair->ServerRecorder();
    const std::size_t target = recorder->Count() + count;
    std::mutex mutex;
    std::condition_variable written;
    uint64_t writtenCount = 0;
    uint64_t handlersGiven = 0;
    uint64_t handlersCalled = 0;
    bool failed = false;
    const uint64_t window = std::max<uint64_t>(kWindowBytes / payload, kHandlerEvery);

    // Each command is made from a prepared payload inside the loop (one
    // copy, as the plain side's send copies its buffer into the kernel).
    const Clock::time_point start = Clock::now();
    for (uint64_t i = 0; i < count; ++i) {
      {
        std::unique_lock lock(mutex);
        written.wait(lock, [&] { return failed || i - writtenCount < window; });
        if (failed) throw std::runtime_error("a send failed");
      }
      ksasiolib::IRemoteSender::CompletionHandler handler;
      if ((i + 1) % kHandlerEvery == 0 || i + 1 == count) {
        ++handlersGiven;
        handler = [&, done = i + 1](const boost::system::error_code& error) {
          std::lock_guard lock(mutex);
          ++handlersCalled;
          writtenCount = std::max(writtenCount, done);
          failed = failed || static_cast<bool>(error);
          written.notify_all();
        };
      }
      client.SendCCommandAsync(make(static_cast<uint32_t>(i + 1)), std::move(handler), {});
    }
    while (recorder->Count() < target) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      if (Seconds(Clock::now() - start) > 120) throw std::runtime_error("the commands did not arrive");
    }
    const double elapsed = Seconds(Clock::now() - start);
    // Outstanding handlers refer to this frame.
    std::unique_lock lock(mutex);
    written.wait(lock, [&] { return handlersCalled == handlersGiven; });
    if (failed) throw std::runtime_error("a send failed");
    return elapsed;
  }

 private:
  std::unique_ptr<TransportEndpointPair> m_Pair;
};

// ---------------------------------------------------------------------------
// The plain socket pair: one send() per message of `size` bytes; the reader
// takes 64 KiB at a time. Returns the time until the reader has it all.

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : m_Fd(fd) {}
  ~FileDescriptor() {
    if (m_Fd >= 0) ::close(m_Fd);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return m_Fd; }

 private:
  int m_Fd;
};

double PlainRun(uint64_t count, std::size_t size) {
  FileDescriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener.get(), 1) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("plain listener failed");
  }
  FileDescriptor writer(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(writer.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) {
    throw std::runtime_error("plain connect failed");
  }
  FileDescriptor reader(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  const int one = 1;
  ::setsockopt(writer.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  ::setsockopt(reader.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));

  const std::vector<unsigned char> message(size, 0x5A);
  const uint64_t total = count * size;
  const Clock::time_point start = Clock::now();
  std::thread sender([&] {
    for (uint64_t i = 0; i < count; ++i) {
      std::size_t done = 0;
      while (done < size) {
        const ssize_t n = ::send(writer.get(), message.data() + done, size - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
      }
    }
  });
  std::vector<unsigned char> buffer(64 * 1024);
  uint64_t received = 0;
  while (received < total) {
    const ssize_t n = ::read(reader.get(), buffer.data(), buffer.size());
    if (n <= 0) break;
    received += static_cast<uint64_t>(n);
  }
  const double elapsed = Seconds(Clock::now() - start);
  sender.join();
  if (received < total) throw std::runtime_error("plain pair lost bytes");
  return elapsed;
}

// ---------------------------------------------------------------------------
// Outage: a session through the relay with 50 ms delay each way.

class OutageSide {
 public:
  explicit OutageSide(uint64_t threads) {
    TransportEndpointPairOptions options;
    options.fakeTime = false;
    options.storePayloads = false;
    options.threads = threads;
    m_Pair = std::make_unique<TransportEndpointPair>(options);
    if (!m_Pair->Connect()) throw std::runtime_error("the endpoints did not connect");
    m_Pair->Relay()->SetDelay(ksnettest::TcpRelay::Direction::kClientToTarget, std::chrono::milliseconds(50));
    m_Pair->Relay()->SetDelay(ksnettest::TcpRelay::Direction::kTargetToClient, std::chrono::milliseconds(50));
  }

  enum class Kind { kNone, kCut, kStall };

  // Seconds from the end of a 2 s outage of that kind until a command sent
  // at that moment has arrived.
  double Run(Kind kind) {
    ksnettest::TcpRelay& relay = *m_Pair->Relay();
    const auto& recorder = m_Pair->ServerRecorder();
    const std::size_t target = recorder->Count() + 1;
    if (kind == Kind::kCut) {
      relay.RefuseNewConnections(true);
      relay.Cut(ksnettest::TcpRelay::CutMode::kClose);
    } else if (kind == Kind::kStall) {
      relay.Stall();
    }
    if (kind != Kind::kNone) std::this_thread::sleep_for(std::chrono::seconds(2));
    if (kind == Kind::kCut) relay.RefuseNewConnections(false);
    if (kind == Kind::kStall) relay.Resume();
    const Clock::time_point end = Clock::now();
    m_Pair->ClientSession()->SendCCommandAsync(SmallCommand(++m_Sequence), {}, {});
    while (recorder->Count() < target) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      if (Seconds(Clock::now() - end) > 60) throw std::runtime_error("the command after the outage never arrived");
    }
    return Seconds(Clock::now() - end);
  }

 private:
  std::unique_ptr<TransportEndpointPair> m_Pair;
  uint32_t m_Sequence = 0;
};

void PrintComparison(const char* name, const std::vector<double>& ours, const std::vector<double>& plain,
                     double amount, const char* unit) {
  const double oursRate = amount / Median(ours);
  const double plainRate = amount / Median(plain);
  std::printf("%-7s ours %12.1f %s   plain %12.1f %s   ratio %.3f\n", name, oursRate, unit, plainRate, unit,
              oursRate / plainRate);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  try {
    const Settings settings = ParseArguments(argc, argv);
    const uint64_t streamCommands = settings.streamMiB * 1024 * 1024 / kStreamPayload;
    std::printf("%llu small commands of %zu bytes; %llu MiB in stream commands of %zu bytes; %d rounds; %llu "
                "worker threads\n",
                static_cast<unsigned long long>(settings.commands), kSmallPayload,
                static_cast<unsigned long long>(settings.streamMiB), kStreamPayload, settings.rounds,
                static_cast<unsigned long long>(settings.threads));

    auto wanted = [&](const char* section) { return settings.only.empty() || settings.only == section; };
    OurSide ours(settings.threads, settings.chunkKiB * 1024);
    // One unmeasured run of each warms the allocator and the sockets.
    ours.Run(settings.commands / 10, kSmallPayload, SmallCommand);
    PlainRun(settings.commands / 10, kSmallPayload + kWireHeader);
    ours.Run(streamCommands / 4, kStreamPayload, StreamCommand);
    PlainRun(streamCommands / 4, kStreamPayload + kWireHeader);

    std::vector<double> oursSmall, plainSmall, bulkSmall, oursStream, plainStream;
    // The same bytes once more in 64 KiB writes: what the link can move at
    // all, whatever the message size.
    const uint64_t smallBytes = settings.commands * (kSmallPayload + kWireHeader);
    const uint64_t bulkWrites = (smallBytes + 65535) / 65536;
    for (int round = 0; wanted("small") && round < settings.rounds; ++round) {
      plainSmall.push_back(PlainRun(settings.commands, kSmallPayload + kWireHeader));
      bulkSmall.push_back(PlainRun(bulkWrites, 65536));
      oursSmall.push_back(ours.Run(settings.commands, kSmallPayload, SmallCommand));
      std::printf("small  round %d: ours %.3f s (%.0f cmd/s), plain %.3f s (%.0f msg/s), plain in 64 KiB writes "
                  "%.3f s\n",
                  round, oursSmall.back(), settings.commands / oursSmall.back(), plainSmall.back(),
                  settings.commands / plainSmall.back(), bulkSmall.back());
    }
    for (int round = 0; wanted("stream") && round < settings.rounds; ++round) {
      plainStream.push_back(PlainRun(streamCommands, kStreamPayload + kWireHeader));
      oursStream.push_back(ours.Run(streamCommands, kStreamPayload, StreamCommand));
      const double megabytes = streamCommands * kStreamPayload / 1e6;
      std::printf("stream round %d: ours %.3f s (%.1f MB/s), plain %.3f s (%.1f MB/s)\n", round, oursStream.back(),
                  megabytes / oursStream.back(), plainStream.back(), megabytes / plainStream.back());
    }

    std::vector<double> quiet, cut, stall;
    std::unique_ptr<OutageSide> outageSide;
    if (wanted("outage")) outageSide = std::make_unique<OutageSide>(settings.threads);
    for (int round = 0; wanted("outage") && round < settings.rounds; ++round) {
      OutageSide& outage = *outageSide;
      quiet.push_back(outage.Run(OutageSide::Kind::kNone));
      cut.push_back(outage.Run(OutageSide::Kind::kCut));
      stall.push_back(outage.Run(OutageSide::Kind::kStall));
      std::printf("outage round %d: undisturbed %.0f ms, after 2 s cut %.0f ms, after 2 s stall %.0f ms\n", round,
                  quiet.back() * 1e3, cut.back() * 1e3, stall.back() * 1e3);
    }

    std::printf("\nmedians (ratio above 1: ours faster)\n");
    if (!oursSmall.empty()) {
      PrintComparison("small", oursSmall, plainSmall, static_cast<double>(settings.commands), "cmd/s");
      PrintComparison("  bulk", oursSmall, bulkSmall, static_cast<double>(settings.commands), "cmd/s");
    }
    if (!oursStream.empty()) {
      PrintComparison("stream", oursStream, plainStream, streamCommands * kStreamPayload / 1e6, "MB/s ");
    }
    if (!cut.empty()) {
      std::printf("outage  first command after the end: cut %.0f ms, stall %.0f ms (undisturbed one way %.0f ms)\n",
                  Median(cut) * 1e3, Median(stall) * 1e3, Median(quiet) * 1e3);
    }
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "transport_bench: %s\n", error.what());
    return 1;
  }
}
