#pragma once

// A connection with a scripted socket: writes wait until the test says how
// many bytes the socket took, and shutdown and close only record that they
// were asked for. Follows the write step of the stream connections: the
// queue's gathered bytes are offered, accepted bytes are consumed, a marker
// at the front is completed by a zero-byte write.

#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/transport/connection_base.h"
#include "net/transport/send_queue.h"

namespace ksasiolib::testing {

class ManualTickCount final : public kstimeutils::ITickCount64 {
 public:
  explicit ManualTickCount(std::shared_ptr<std::atomic<uint64_t>> now) : m_Now(std::move(now)) {}
  uint64_t GetSeconds() const override { return m_Now->load() / 1000; }
  uint64_t GetMilliseconds() const override { return m_Now->load(); }

 private:
  std::shared_ptr<std::atomic<uint64_t>> m_Now;
};

class FakeConnection final : public ConnectionBase {
 public:
  using ConnectionBase::ConnectionBase;

  ConnectionType GetConnectionType() const override { return ConnectionType::Tcp; }
  void SetReadBufferSize(uint64_t size) override { readBufferSize = size; }
  uint32_t GetIpVersion() const override { return 0; }
  SocketEndpoints GetSocketEndpoints() const override { return {}; }

  // Bytes the write in progress offers to the socket (0 when idle).
  std::size_t Offered() const {
    std::size_t total = 0;
    for (const auto& [data, size] : Queue().GetBuffers()) total += size;
    return total;
  }
  // The socket took `count` bytes of the write in progress (runs on the
  // caller's thread, which the test treats as the strand).
  void CompleteWrite(std::size_t count, const boost::system::error_code& error = {}) {
    written += count;
    AddBytesSent(count);
    Queue().ConsumeSentBytes(count, error);
    SendCompleteQueueInternal();
  }
  // Exposes the protected steps for tests that drive the strand themselves.
  using ConnectionBase::GetSendQueue;
  using ConnectionBase::IsWriteInProgress;

  int shutdowns = 0;
  int socketCloses = 0;
  int readsStarted = 0;
  int cleanups = 0;
  bool shutdownSucceeds = true;
  bool acceptCarriers = true;
  uint64_t readBufferSize = 0;
  std::size_t written = 0;

 protected:
  void HandleReadError(const boost::system::error_code&) override {}
  void ClearSendQueueWithError(const boost::system::error_code& error) override { Queue().ClearWithError(error); }
  void SendCompleteQueueInternal() override {
    // A marker at the front is completed by a write of zero bytes.
    while (!Queue().IsEmpty() && Queue().GetBuffers().empty()) {
      Queue().ConsumeSentBytes(0, {});
    }
    if (Queue().IsEmpty()) {
      SetWriteInProgress(false);
    }
  }
  void CallSendCompletionHandler() override {}
  void StartReadInternal() override { ++readsStarted; }
  void HandleReadInternal() override {}
  bool ShutdownHelper() override {
    ++shutdowns;
    return shutdownSucceeds;
  }
  void CloseSocketHelper() override { ++socketCloses; }
  bool CheckCarrierType(const std::shared_ptr<ICarrier>&) override { return acceptCarriers; }
  void CleanupAfterClose() override { ++cleanups; }

 private:
  ReliableSocketSendQueue& Queue() { return static_cast<ReliableSocketSendQueue&>(GetSendQueue()); }
  const ReliableSocketSendQueue& Queue() const {
    return static_cast<const ReliableSocketSendQueue&>(const_cast<FakeConnection*>(this)->GetSendQueue());
  }
};

}  // namespace ksasiolib::testing
