#pragma once

// A desktop for a device without a screen: a private X server that draws
// into memory, with a configured user's start-up program on it, offered to
// the screen back-ends.
//
// States of a session:
//   not initialised --Initialize ok--> initialised (configuration fixed for
//   the session's life) --Start ok--> running (X server on display N, the
//   start-up command against it) --HandleSessionOver--> grace (both kept;
//   the grace timer counts max(grace time, 2) s) --Start--> running again,
//   nothing restarted; or --timer elapses--> initialised (both stopped).
//   A later Start picks a display afresh, writes a new authority file with
//   a new cookie and starts both again. A dead X server is noticed only
//   through IsRunning and the next Start.
//
// Threads: the owner calls from its own threads; the grace handler runs on
// a worker of the I/O service and holds the session only weakly. Lock
// order: the session's mutex, its timer mutex, then the X server chooser's
// and the X server's own. No callback runs under any of them.

#include "agent/xserver/headless_process.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace boost::system {
class error_code;
}

namespace ksasyncwrapper {
class IDeadlineTimer;
class IDeadlineTimerFactory;
class IIOServiceImpl;
}  // namespace ksasyncwrapper

namespace kssystem {
class IProcessUnix;
}

namespace ksvornick::XServer {

class IHeadlessSession {
 public:
  // User name, path of the start-up command, screen geometry
  // ("WxH" or "WxHxD"), grace time in seconds. True once configured; a
  // second call changes nothing and is true only for the same values.
  virtual bool Initialize(const std::string& userName, const std::string& command, const std::string& resolution,
                          std::int32_t graceSeconds) = 0;
  virtual ~IHeadlessSession() = default;
  virtual bool IsInitialized() const = 0;
  // True when the X server runs afterwards.
  virtual bool Start() = 0;
  // -1 when no X server was started.
  virtual std::int32_t GetDisplay() const = 0;
  virtual std::string GetResolution() const = 0;
  // The remote session is over: both processes end after the grace time
  // unless Start comes first.
  virtual void HandleSessionOver() = 0;
  virtual bool IsRunning() const = 0;
};

// Whatever owns the agent's I/O service for the caller (the X session
// handler's context).
class IIOServiceOwner {
 public:
  virtual ~IIOServiceOwner() = default;
  // Null when it has none.
  virtual std::shared_ptr<ksasyncwrapper::IIOServiceImpl> GetIOService() const = 0;
};

class HeadlessSession final : public IHeadlessSession, public std::enable_shared_from_this<HeadlessSession> {
 public:
  // The grace timer is made once, here. `ioServiceAnchor` keeps the service
  // behind the timer factory alive for the session's life (may be null).
  HeadlessSession(ksasyncwrapper::IDeadlineTimerFactory& timerFactory,
                  std::shared_ptr<kssystem::IProcessUnix> commandProcess,
                  std::unique_ptr<IHeadlessProcessImplementation> implementation,
                  std::shared_ptr<void> ioServiceAnchor = nullptr);
  // Cancels the grace wait and stops both processes.
  ~HeadlessSession() override;
  HeadlessSession(const HeadlessSession&) = delete;
  HeadlessSession& operator=(const HeadlessSession&) = delete;

  bool Initialize(const std::string& userName, const std::string& command, const std::string& resolution,
                  std::int32_t graceSeconds) override;
  bool IsInitialized() const override { return m_Initialized.load(); }
  bool Start() override;
  std::int32_t GetDisplay() const override;
  std::string GetResolution() const override;
  void HandleSessionOver() override;
  bool IsRunning() const override;

  // The screen geometry as stored: "WxH" gets depth 24; text that the
  // geometry check refuses gives "1024x768x24" and `valid` false.
  static std::string NormaliseResolution(const std::string& resolution, bool& valid);

 private:
  void OnGraceTimer(const boost::system::error_code& error, std::uint64_t generation);
  // Under m_Mutex.
  void TerminateLocked();
  void StopCommandLocked();

  // Declared first, destroyed last: the timer lives on its service.
  const std::shared_ptr<void> m_IOServiceAnchor;

  mutable std::mutex m_Mutex;
  std::string m_Resolution;
  std::string m_Command;
  std::atomic<bool> m_Initialized{false};
  std::int32_t m_GraceSeconds = 2147483647;
  kssystem::SysUser m_User;

  // Guards the timer object and the grace state (timer objects are not
  // safe for concurrent use).
  std::mutex m_TimerMutex;
  std::unique_ptr<ksasyncwrapper::IDeadlineTimer> m_GraceTimer;
  std::atomic<bool> m_GraceTimerArmed{false};
  // Tells an elapsed wait from one that was re-armed or taken back since.
  std::uint64_t m_GraceGeneration = 0;

  std::shared_ptr<kssystem::IProcessUnix> m_CommandProcess;
  std::unique_ptr<IHeadlessProcessImplementation> m_Implementation;
};

// A session over a new process object for the start-up command, Xvfb as the
// X server, and a grace timer on the owner's I/O service. Null when the
// owner is gone; std::logic_error ("nn_checked nullable is null") when it
// has no I/O service.
std::shared_ptr<IHeadlessSession> CreateHeadlessSession(const std::weak_ptr<IIOServiceOwner>& owner);

}  // namespace ksvornick::XServer
