#pragma once

// Records what a connector's event function hears, pulling the commands on
// every data event the way the IPC layer does, and lets a test wait for it;
// and a raw loopback peer for tests that play a misbehaving process.

#include "base/dispatcher.h"
#include "base/little_endian.h"
#include "ipc/process_connector.h"
#include "wire/ipc_frames.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

namespace ksprocessconnector::testing {

// Long enough never to matter on a loaded CI machine; only a hang hits it.
inline constexpr std::chrono::seconds kWaitLimit{20};

class EventRecorder {
 public:
  struct Event {
    std::weak_ptr<IProcessConnector> connector;
    int32_t code;
    bool onEventStrand;
  };

  // Pulls commands on EventFunc_Ok unless told not to.
  explicit EventRecorder(bool pullCommands = true) : m_State(std::make_shared<State>()) {
    m_State->pullCommands = pullCommands;
  }

  // Holds the recorded state itself: connectors may deliver after the
  // recorder is gone.
  EventFunction Function() const {
    return [state = m_State](const std::weak_ptr<IProcessConnector>& weak, int32_t code) {
      auto connector = weak.lock();
      bool onStrand = false;
      if (connector) {
        auto strand = connector->GetEventStrand();
        onStrand = strand && strand->RunningInThisThread();
      }
      std::vector<ksbcommand::BCommandPtr> pulled;
      if (connector && code == EventFunc_Ok && state->pullCommands) {
        while (auto command = connector->GetNextCommand()) {
          pulled.push_back(command);
        }
      }
      std::lock_guard lock(state->mutex);
      state->events.push_back({weak, code, onStrand});
      for (auto& command : pulled) {
        state->commands.push_back({connector.get(), command});
      }
      state->changed.notify_all();
    };
  }

  // The condition runs under the recorder's lock: use only the Wait*
  // helpers' own state in it, not the other accessors.
  bool WaitFor(const std::function<bool()>& condition) const {
    std::unique_lock lock(m_State->mutex);
    return m_State->changed.wait_for(lock, kWaitLimit, condition);
  }
  bool WaitForCommands(std::size_t count) const {
    return WaitFor([&] { return m_State->commands.size() >= count; });
  }
  bool WaitForEvents(std::size_t count) const {
    return WaitFor([&] { return m_State->events.size() >= count; });
  }
  bool WaitForCode(int32_t code, std::size_t count = 1) const {
    return WaitFor([&] { return CountLocked(code) >= count; });
  }

  std::size_t Count(int32_t code) const {
    std::lock_guard lock(m_State->mutex);
    return CountLocked(code);
  }
  std::vector<Event> Events() const {
    std::lock_guard lock(m_State->mutex);
    return m_State->events;
  }
  std::vector<ksbcommand::BCommandPtr> Commands() const {
    std::lock_guard lock(m_State->mutex);
    std::vector<ksbcommand::BCommandPtr> commands;
    for (const auto& entry : m_State->commands) {
      commands.push_back(entry.second);
    }
    return commands;
  }
  // Which connector each command was pulled from.
  std::vector<const IProcessConnector*> CommandSources() const {
    std::lock_guard lock(m_State->mutex);
    std::vector<const IProcessConnector*> sources;
    for (const auto& entry : m_State->commands) {
      sources.push_back(entry.first);
    }
    return sources;
  }

 private:
  struct State {
    bool pullCommands = true;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Event> events;
    std::vector<std::pair<const IProcessConnector*, ksbcommand::BCommandPtr>> commands;
  };

  std::size_t CountLocked(int32_t code) const {
    std::size_t count = 0;
    for (const auto& event : m_State->events) {
      count += event.code == code ? 1 : 0;
    }
    return count;
  }

  std::shared_ptr<State> m_State;
};

// Returns once everything posted to the dispatcher before the call has run:
// a way to show that an event was not delivered without sleeping.
inline bool Drain(ksstd::IDispatcher& dispatcher) {
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  dispatcher.Post(ksstd::MakeDispatcherFunction([done] { done->set_value(); }));
  return future.wait_for(kWaitLimit) == std::future_status::ready;
}

// A command with a few parameters of different kinds and `blobSize` bytes
// in parameter 3.
inline ksbcommand::BCommand MakeSampleCommand(uint8_t type, std::size_t blobSize = 16) {
  ksbcommand::BCommand command(type, 1);
  command.SetParamUInt(1, 0xA1B2C3D4u);
  command.SetParamInt64(2, -1234567890123LL);
  std::vector<uint8_t> blob(blobSize);
  for (std::size_t i = 0; i < blob.size(); ++i) {
    blob[i] = static_cast<uint8_t>(i * 31 + type);
  }
  if (!blob.empty()) {
    command.SetParam(3, blob.data(), blob.size());
  }
  return command;
}

// A blocking loopback peer whose bytes the test writes itself: what a
// hostile or broken local process sends. Reads give up after kWaitLimit, so
// a broken server fails the test instead of hanging it.
class LoopbackPeer {
 public:
  explicit LoopbackPeer(uint16_t port) : m_Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    m_Connected = m_Fd >= 0 && ::connect(m_Fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    timeval limit{static_cast<time_t>(kWaitLimit.count()), 0};
    ::setsockopt(m_Fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~LoopbackPeer() {
    if (m_Fd >= 0) {
      ::close(m_Fd);
    }
  }
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  bool Connected() const { return m_Connected; }
  // False when the server cut the connection before all of it went.
  bool Write(const std::vector<uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(m_Fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) {
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool Write(const ksbcommand::BCommand& command) {
    const ksstd::ByteArrayTuple frame = MakeIpcFrame(command);
    const uint8_t* data = ksstd::ByteArrayTupleData(frame);
    return Write(std::vector<uint8_t>(data, data + ksstd::ByteArrayTupleSize(frame)));
  }
  // The command of the next frame; null when the connection ended first.
  ksbcommand::BCommandPtr ReadCommand() {
    std::vector<uint8_t> header(kIpcFrameHeaderSize);
    if (!ReadExactly(header)) {
      return nullptr;
    }
    std::vector<uint8_t> payload(ksstd::LoadLittleEndian<uint32_t>(header.data() + 4));
    if (!ReadExactly(payload)) {
      return nullptr;
    }
    auto command = std::make_shared<ksbcommand::BCommand>();
    if (command->TryDeserialize(payload.data(), static_cast<uint32_t>(payload.size())) != payload.size()) {
      return nullptr;
    }
    return command;
  }
  // True when the server ended the connection, in order or with a reset
  // (it may close with our bytes still unread); false when data came or
  // the wait ran out.
  bool SeesTheEnd() {
    uint8_t byte = 0;
    const ssize_t n = ::recv(m_Fd, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  bool ReadExactly(std::vector<uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::recv(m_Fd, bytes.data() + done, bytes.size() - done, 0);
      if (n <= 0) {
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  int m_Fd;
  bool m_Connected = false;
};

}  // namespace ksprocessconnector::testing
