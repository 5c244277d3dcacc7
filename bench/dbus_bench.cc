// D-Bus method call round trips through ksdbus::Connection against the same
// call made with sd-bus, measured in the same run on a private bus that the
// benchmark starts (dbus-daemon --session).
//
// The server is a connection of our own, dispatched by an IOHandler; the
// call is org.freedesktop.DBus.Peer.Ping, which libdbus answers on the
// server's dispatch without application code, so every variant measures
// client, bus daemon and server alike.
//
//   SdBusCall            sd_bus_call_method on a connection opened with
//                        sd_bus_set_address + sd_bus_start (the baseline).
//   ConnectionBlocking   Connection::Call with wait for reply, on a client
//                        that an IOHandler dispatches (as the system bus is).
//   ConnectionAsync      Connection::CallAsync; the answer travels from the
//                        observer through an IOServiceCallbackPolicy pool, as
//                        system-bus answers do, and the caller waits for it.
//
// Counter "time_vs_sd_bus": time per call divided by that of SdBusCall
// (1.0 = as fast as sd-bus).

#include "base/basic_io_service.h"
#include "system/dbus/connection.h"
#include "system/dbus/io_handler.h"

#include <benchmark/benchmark.h>
#include <systemd/sd-bus.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

extern char** environ;

namespace {

constexpr int kTimeoutMs = 5000;
constexpr const char* kPeerInterface = "org.freedesktop.DBus.Peer";

// A private dbus-daemon for the whole run.
class BenchBusDaemon {
 public:
  BenchBusDaemon() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr};
    const int rc = posix_spawnp(&m_Pid, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      throw std::runtime_error("cannot start dbus-daemon");
    }
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') {
      m_Address.push_back(c);
    }
    ::close(fds[0]);
    if (m_Address.empty()) {
      throw std::runtime_error("dbus-daemon printed no address");
    }
  }
  ~BenchBusDaemon() {
    ::kill(m_Pid, SIGTERM);
    ::waitpid(m_Pid, nullptr, 0);
  }
  const std::string& Address() const { return m_Address; }

 private:
  pid_t m_Pid = -1;
  std::string m_Address;
};

std::shared_ptr<ksdbus::Connection> ConnectTo(const std::string& address,
                                              std::unique_ptr<ksdbus::IAsyncCallbackPolicy> policy = nullptr) {
  auto connection = policy ? ksdbus::Connection::Create(std::move(policy)) : ksdbus::Connection::Create();
  if (!connection || !connection->Connect(address)) {
    throw std::runtime_error("cannot connect to " + address);
  }
  return connection;
}

ksdbus::ConnectionPtr NonNull(const std::shared_ptr<ksdbus::Connection>& connection) {
  return ksdbus::ConnectionPtr(ksstd::i_promise_i_checked_for_null, std::shared_ptr<ksdbus::IConnection>(connection));
}

// The bus, the answering server and the two clients, for the whole run.
struct BenchWorld {
  BenchBusDaemon daemon;
  std::shared_ptr<ksdbus::Connection> server = ConnectTo(daemon.Address());
  std::unique_ptr<ksdbus::IOHandler> serverIO = ksdbus::IOHandler::Create(NonNull(server));

  std::shared_ptr<ksdbus::Connection> client = ConnectTo(
      daemon.Address(), std::make_unique<ksdbus::IOServiceCallbackPolicy>(
                            std::shared_ptr<ksasyncwrapper::IIOServiceImpl>(
                                ksasyncwrapper::BasicIOService::Create(2, [](uint64_t) {}, ""))));
  std::unique_ptr<ksdbus::IOHandler> clientIO = ksdbus::IOHandler::Create(NonNull(client));

  sd_bus* sdClient = nullptr;

  BenchWorld() {
    if (sd_bus_new(&sdClient) < 0 || sd_bus_set_address(sdClient, daemon.Address().c_str()) < 0 ||
        sd_bus_set_bus_client(sdClient, 1) < 0 || sd_bus_start(sdClient) < 0) {
      throw std::runtime_error("sd-bus cannot connect");
    }
  }
  ~BenchWorld() {
    sd_bus_flush_close_unref(sdClient);
    clientIO.reset();
    serverIO.reset();
  }
  std::string ServerName() const { return server->GetUniqueName(); }
};

BenchWorld& World() {
  static BenchWorld world;
  return world;
}

double& SdBusSecondsPerCall() {
  static double seconds = 0;
  return seconds;
}

template <typename Body>
void RunTimed(benchmark::State& state, bool baseline, Body&& body) {
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    body();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (state.iterations() == 0) {
    return;
  }
  const double perCall = seconds / static_cast<double>(state.iterations());
  if (baseline) {
    SdBusSecondsPerCall() = perCall;
  } else if (SdBusSecondsPerCall() > 0) {
    state.counters["time_vs_sd_bus"] = perCall / SdBusSecondsPerCall();
  }
}

void BM_SdBusCall(benchmark::State& state) {
  BenchWorld& world = World();
  RunTimed(state, true, [&] {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    if (sd_bus_call_method(world.sdClient, world.ServerName().c_str(), "/", kPeerInterface, "Ping", &error, &reply,
                           "") < 0) {
      state.SkipWithError(error.message ? error.message : "sd_bus_call_method failed");
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
  });
}

void BM_ConnectionBlocking(benchmark::State& state) {
  BenchWorld& world = World();
  RunTimed(state, false, [&] {
    benchmark::DoNotOptimize(
        world.client->Call(world.ServerName(), "/", kPeerInterface, "Ping", {}, kTimeoutMs, true));
  });
}

void BM_ConnectionAsync(benchmark::State& state) {
  BenchWorld& world = World();
  std::mutex mutex;
  std::condition_variable answered;
  RunTimed(state, false, [&] {
    bool done = false;
    bool failed = false;
    world.client->CallAsync(
        world.ServerName(), "/", kPeerInterface, "Ping",
        [&](const ksdbus::Variant&, bool isError) {
          std::lock_guard lock(mutex);
          done = true;
          failed = isError;
          answered.notify_one();
        },
        {}, kTimeoutMs);
    std::unique_lock lock(mutex);
    answered.wait(lock, [&] { return done; });
    if (failed) {
      state.SkipWithError("error reply");
    }
  });
}

}  // namespace

BENCHMARK(BM_SdBusCall)->UseRealTime();
BENCHMARK(BM_ConnectionBlocking)->UseRealTime();
BENCHMARK(BM_ConnectionAsync)->UseRealTime();

BENCHMARK_MAIN();
