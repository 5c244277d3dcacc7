#pragma once

// The router time in processes other than the network side. Only the network
// side talks to the router servers; this clock subscribes to the time it
// forwards, keeps the last received time with the tick at which it arrived
// and extrapolates from there.
//
// States:
//   no time     initially and after Invalidate(); GetTime() answers
//               not-a-date-time and asks the network side for the time,
//               at most once every two minutes
//   time known  after a valid router-time command; GetTime() answers the
//               received time plus the ticks elapsed since it arrived
//
// Always owned by a std::shared_ptr. Destroying it unsubscribes.
//
// IpcRouterClockRoute connects the clock to an IPC object: the router-time
// commands are routed to it, and the IPC object hands out the clock it
// keeps there.

#include "base/signal.h"
#include "base/time_utils.h"
#include "wire/bcommand.h"
#include "ipc/ipc_command_routes.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace ksinterprocessbase {

// Control commands (class 1) of the router time.
inline constexpr uint8_t kControlSubscribeToRouterTime = 106;
inline constexpr uint8_t kControlRouterTime = 107;

// Actions of kControlSubscribeToRouterTime (parameter 1).
inline constexpr int32_t kRouterTimeSubscribe = 0;
inline constexpr int32_t kRouterTimeUnsubscribe = 1;
inline constexpr int32_t kRouterTimeSendOnce = 2;

class IpcRouterClock : public kstimeutils::IBaseClock,
                       public std::enable_shared_from_this<IpcRouterClock> {
 public:
  // Sends a command to the network side.
  using SendFunction = std::function<void(const ksbcommand::BCommand&)>;
  // Whether sending makes sense now; empty counts as yes.
  using ConnectedPredicate = std::function<bool()>;

  // The tick source drives both the extrapolation and the request throttle;
  // the system tick when null.
  IpcRouterClock(SendFunction send, ConnectedPredicate connected,
                 std::shared_ptr<kstimeutils::ITickCount64> ticks = nullptr);
  ~IpcRouterClock() override;
  IpcRouterClock(const IpcRouterClock&) = delete;
  IpcRouterClock& operator=(const IpcRouterClock&) = delete;

  // kstimeutils::IBaseClock
  boost::posix_time::ptime GetTime() override;
  void Invalidate() override;

  // Subscribes to the network side's time updates; not throttled. Called
  // after creation and after every reconnection.
  void Subscribe();
  // Asks for the current time once, unless a request went out less than two
  // minutes ago.
  void RequestTime();
  // Handles a kControlRouterTime command.
  void ReceviedRouterTime(const ksbcommand::BCommand& command);

  // Smallest distance between two time requests, in milliseconds.
  static constexpr uint64_t kMinRequestIntervalMilliseconds = 2 * 60 * 1000;

 private:
  bool IsAllowed() const;
  // True when a request may go out now; records it.
  bool TakeRequestSlot();
  void SendAction(int32_t action);

  // The throttle runs on the same monotonic tick as the offset clock, not on
  // the wall clock: a wall clock set back (boards without a real-time clock
  // set it long after boot) would otherwise block every request until it
  // caught up again.
  const std::shared_ptr<kstimeutils::ITickCount64> m_Ticks;
  kstimeutils::OffsetClock m_OffsetClock;

  std::mutex m_ThrottleMutex;
  bool m_HasRequested = false;
  uint64_t m_LastRequestTick = 0;

  const SendFunction m_Send;
  const ConnectedPredicate m_Connected;
};

// The router clock of one IPC object. From construction on it routes the
// router-time commands (type 107) of `ipc`: to the clock while one lives,
// otherwise to a warning. The clock is made by the first Subscribe(),
// subscribed at once and again at every finalised connection, and lives as
// long as its callers hold it; the next Subscribe() after that makes a new
// one. Owned by the IPC object it routes for, which must outlive it.
class IpcRouterClockRoute {
 public:
  explicit IpcRouterClockRoute(IIpcCommandRoutes& ipc);
  IpcRouterClockRoute(const IpcRouterClockRoute&) = delete;
  IpcRouterClockRoute& operator=(const IpcRouterClockRoute&) = delete;

  // The living clock, or a new one made with `send` and `connected`.
  std::shared_ptr<IpcRouterClock> Subscribe(IpcRouterClock::SendFunction send,
                                            IpcRouterClock::ConnectedPredicate connected);

 private:
  // Shared with the route, which may run while this object goes away.
  struct Current {
    std::mutex mutex;
    std::weak_ptr<IpcRouterClock> clock;
  };

  IIpcCommandRoutes& m_Ipc;
  const std::shared_ptr<Current> m_Current = std::make_shared<Current>();
  IpcRegistration m_Route;
  std::mutex m_ResubscribeMutex;
  ksstd::SignalConnection m_Resubscribe;
};

}  // namespace ksinterprocessbase
