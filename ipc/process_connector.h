#pragma once

// One end of a local inter-process channel that carries commands: over TCP
// to another process on 127.0.0.1, or as one half of an in-process pair.
//
// The IPC layer owns one connector per channel. It sends through it, pulls
// received commands with GetNextCommand() and learns of everything else
// through the event function it gave the connector:
//
//   EventFunc_Ok                     commands can be pulled (and, on a TCP
//                                    client, the connection is established)
//   EventFuncError_ConnectFailed     a TCP connection attempt failed
//   EventFuncError_ReadFailed        I/O failed or the peer's bytes are malformed
//   EventFuncError_Closed            orderly close by the peer or by Stop()
//   EventFuncError_ConnectionBroken  reset/abort (see IsConnectionBrokenError)
//
// Close(code) reports at most one final event and then forgets the event
// function, so nothing is delivered after it. Events are delivered on the
// dispatcher GetEventStrand() returns, never under a lock of the connector.
//
// The per-channel facts (peer process, authentication state, rights, the
// custom secret) are set by the IPC layer during its handshake; the
// connector only keeps them.

#include "base/byte_array.h"
#include "base/dispatcher.h"
#include "wire/bcommand.h"

#include <boost/uuid/uuid.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace CryptoPP::Weak1 {
class MD5;
}

namespace ksbcommand {
using BCommandPtr = std::shared_ptr<BCommand>;
}

namespace ksprocessconnector {

enum EventCode : int32_t {
  EventFunc_Ok = 0,
  EventFuncError_ConnectFailed = 1,
  EventFuncError_ReadFailed = 2,
  EventFuncError_Closed = 3,
  EventFuncError_ConnectionBroken = 4,
};

// Values of the IPC authentication status.
enum IPCAuthStatus : int32_t {
  kIPCAuthNotStarted = 0,
  kIPCAuthChallengeSent = 1,
  kIPCAuthAuthorized = 2,
  kIPCAuthFailed = 3,
};

enum ConnectionType : int32_t {
  kConnectionTypeTcp = 1,
  kConnectionTypeIntraProcess = 2,
};

// A secret agreed for one channel instead of the default IPC keys. The
// connector stores and hands out copies; it never looks inside, and nothing
// here logs it.
struct CustomIpcSecret {
  boost::uuids::uuid id{};
  ksstd::ByteArrayTuple serviceKey;
  ksstd::ByteArrayTuple clientKey;
};

class IProcessConnector;
using IProcessConnectorPtr = std::shared_ptr<IProcessConnector>;
using EventFunction = std::function<void(const std::weak_ptr<IProcessConnector>& connector, int32_t code)>;

class IProcessConnector {
 public:
  virtual ~IProcessConnector() = default;

  // The next complete received command, null when none is complete yet.
  virtual ksbcommand::BCommandPtr GetNextCommand() = 0;
  // True when the command was handed to the channel. Ordinary commands are
  // refused until the IPC authentication has succeeded.
  virtual bool SendNonAuthCommand(const ksbcommand::BCommand& command) = 0;
  // For the authentication exchange itself.
  virtual bool SendAuthCommand(const ksbcommand::BCommand& command) = 0;
  // Ends the channel from this side; the final events follow asynchronously.
  virtual void Stop() = 0;

  virtual int32_t GetProcessId() const = 0;
  virtual void SetProcessId(int32_t processId) = 0;
  // One flag bit per kind of process.
  virtual uint32_t GetProcessType() const = 0;
  virtual void SetProcessType(uint32_t processType) = 0;
  virtual bool IsTerminateRequested() const = 0;
  virtual void SetTerminateRequested(bool requested) = 0;
  virtual bool IsStopped() const = 0;
  virtual void Close(int32_t code) = 0;
  // One of ConnectionType.
  virtual int32_t GetConnectionType() const = 0;
  // The running hash the IPC authentication feeds.
  virtual CryptoPP::Weak1::MD5& GetAuthHash() = 0;
  // One of IPCAuthStatus.
  virtual int32_t GetIPCAuthStatus() const = 0;
  virtual void SetIPCAuthStatus(int32_t status) = 0;
  virtual void SetReportBrokenConnection(bool report) = 0;
  // Where this connector's events run. Null for an in-process half whose
  // peer is gone.
  virtual std::shared_ptr<ksstd::IDispatcher> GetEventStrand() const = 0;
  virtual void SetInitResponsePending(bool pending) = 0;
  virtual bool IsInitResponsePending() const = 0;
  virtual void SetAdminRights(bool hasRights) = 0;
  virtual bool HasAdminRights() const = 0;
  virtual void SetCustomSecret(const CustomIpcSecret& secret) = 0;
  virtual std::optional<CustomIpcSecret> GetCustomSecret() const = 0;
  // Whether a system error value means the established connection broke
  // (as opposed to an attempt failing or an orderly end).
  virtual bool IsConnectionBrokenError(int32_t errorValue) const = 0;
};

// The per-channel state both connector kinds share.
class ProcessConnector : public IProcessConnector, public std::enable_shared_from_this<ProcessConnector> {
 public:
  explicit ProcessConnector(EventFunction eventFunction);
  ~ProcessConnector() override;
  ProcessConnector(const ProcessConnector&) = delete;
  ProcessConnector& operator=(const ProcessConnector&) = delete;

  bool SendNonAuthCommand(const ksbcommand::BCommand& command) override;
  bool SendAuthCommand(const ksbcommand::BCommand& command) override;

  int32_t GetProcessId() const override { return m_ProcessId; }
  void SetProcessId(int32_t processId) override { m_ProcessId = processId; }
  uint32_t GetProcessType() const override { return m_ProcessType; }
  void SetProcessType(uint32_t processType) override { m_ProcessType = processType; }
  bool IsTerminateRequested() const override { return m_TerminateRequested; }
  void SetTerminateRequested(bool requested) override { m_TerminateRequested = requested; }
  bool IsStopped() const override { return m_Stopped; }
  CryptoPP::Weak1::MD5& GetAuthHash() override { return *m_AuthHash; }
  int32_t GetIPCAuthStatus() const override { return m_IPCAuthStatus; }
  void SetIPCAuthStatus(int32_t status) override { m_IPCAuthStatus = status; }
  void SetReportBrokenConnection(bool report) override { m_ReportBrokenConnection = report; }
  void SetInitResponsePending(bool pending) override { m_InitResponsePending = pending; }
  bool IsInitResponsePending() const override { return m_InitResponsePending; }
  void SetAdminRights(bool hasRights) override { m_AdminRights = hasRights; }
  bool HasAdminRights() const override { return m_AdminRights; }
  void SetCustomSecret(const CustomIpcSecret& secret) override;
  std::optional<CustomIpcSecret> GetCustomSecret() const override;

  uint64_t GetBytesSent() const { return m_BytesSent; }
  uint64_t GetBytesReceived() const { return m_BytesReceived; }

  // False (after an Error log) when an ordinary command may not be sent yet:
  // before the authentication succeeded the peer is not known to be ours.
  bool CheckIPCStatusForNonAuthCommand(const ksbcommand::BCommand& command) const;
  // Logs an authentication command on an already authorised channel; the
  // command may still go (the peer decides what to make of it).
  void CheckIPCStatusForAuthCommand(const ksbcommand::BCommand& command) const;

 protected:
  // Hands the command to the channel; both send operations end here.
  virtual bool SendCommandInternal(const ksbcommand::BCommand& command) = 0;

  // Copies of the event function, taken under its lock so that callers can
  // invoke them after releasing it.
  EventFunction GetEventFunction() const;
  // Empties the event function and returns what it held.
  EventFunction TakeEventFunction();
  bool HasEventFunction() const;
  bool IsReportBrokenConnection() const { return m_ReportBrokenConnection; }
  void SetStopped() { m_Stopped = true; }
  void AddBytesSent(uint64_t count) { m_BytesSent += count; }
  void AddBytesReceived(uint64_t count) { m_BytesReceived += count; }
  std::weak_ptr<IProcessConnector> WeakSelf() { return weak_from_this(); }

 private:
  mutable std::mutex m_EventMutex;
  EventFunction m_EventFunction;
  std::atomic<int32_t> m_ProcessId{0};
  std::atomic<uint32_t> m_ProcessType{0};
  std::atomic<bool> m_TerminateRequested{false};
  std::atomic<int32_t> m_IPCAuthStatus{kIPCAuthNotStarted};
  std::unique_ptr<CryptoPP::Weak1::MD5> m_AuthHash;
  std::atomic<uint64_t> m_BytesSent{0};
  std::atomic<uint64_t> m_BytesReceived{0};
  std::atomic<bool> m_Stopped{false};
  std::atomic<bool> m_InitResponsePending{true};
  std::atomic<bool> m_AdminRights{false};
  mutable std::mutex m_SecretMutex;
  std::optional<CustomIpcSecret> m_CustomSecret;
  std::atomic<bool> m_ReportBrokenConnection{true};
};

// Runs an event function, keeping its exceptions away from the worker that
// delivers it.
void DeliverEvent(const EventFunction& function, const std::weak_ptr<IProcessConnector>& connector,
                  int32_t code);

}  // namespace ksprocessconnector
