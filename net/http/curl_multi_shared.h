#pragma once

// libcurl's multi-socket interface driven by the asynchronous I/O service:
// one multi handle, one share handle (DNS cache and TLS sessions, no
// cookies), a timer standing for libcurl's timeout, the sockets libcurl uses
// (created and closed here, so the reactor always knows them) and a pool of
// reset easy handles. Every HTTP client owns one for all its requests; a
// Connect request gets one of its own so that its socket can be taken out.
//
// Everything runs on one strand, so neither handle needs locks: timer
// completions are dispatched and socket completions posted onto it. Dropping
// the last owner posts the tear-down onto the strand; callbacks hold strong
// references while they run.
//
// libcurl's timeout: libcurl reports the absolute time it next wants a
// timeout action, only when that time changes. The timer is re-armed only
// when the reported time is earlier than the armed expiry; a timer that
// fires before the reported time is simply armed again for it. libcurl asks
// for "at once" on nearly every state change: when that happens inside one
// of this object's own strand handlers, the action runs as that handler
// returns (at most once per handler, so a transfer that keeps asking cannot
// hold the strand); otherwise one action is posted, however many requests
// come in before it runs.

#include "net/http/http_client_options.h"
#include "net/http/http_request.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

typedef void CURL;   // as libcurl declares them; keeps curl.h out of this header
typedef void CURLM;
typedef void CURLSH;

namespace ksasyncwrapper {
class IStrand;
class ISteadyTimer;
}  // namespace ksasyncwrapper

namespace kshttp {

class CurlEasy;

class CurlMultiShared {
 public:
  // Throws ksstd::CException when libcurl cannot make the handles.
  static std::shared_ptr<CurlMultiShared> Create(std::shared_ptr<ksasyncwrapper::IStrand> strand,
                                                 const LocalAddress& localEndpointV4,
                                                 const LocalAddress& localEndpointV6);
  ~CurlMultiShared();
  CurlMultiShared(const CurlMultiShared&) = delete;
  CurlMultiShared& operator=(const CurlMultiShared&) = delete;

  const std::shared_ptr<ksasyncwrapper::IStrand>& GetStrand() const { return m_Strand; }

  // A pooled or new handle, attached and added to the multi, becomes the
  // easy's handle.
  bool GetEasyHandle(CurlEasy& easy);
  bool Attach(CURL* handle);
  void Detach(CURL* handle);
  // Removes, resets and pools the easy's handle.
  void ReleaseEasyHandle(CurlEasy& easy);
  void RunMultiSocketActionTimeout();
  // The one socket still open after a connect-only transfer; tears the
  // handles down. Null when there is not exactly one.
  ConnectedSocket ExtractConnectSocketFor(CurlEasy& easy);

  // Objects not yet destroyed, process-wide; lets tests wait for the
  // posted tear-down.
  static std::size_t LiveInstances();
  // Sockets currently open for libcurl.
  std::size_t OpenSocketCount() const { return m_Sockets.size(); }
  std::size_t PooledHandleCount() const { return m_Pool.size(); }

 private:
  struct SocketEntry;
  struct Callbacks;

  CurlMultiShared(std::shared_ptr<ksasyncwrapper::IStrand> strand, const LocalAddress& localEndpointV4,
                  const LocalAddress& localEndpointV6);
  using TimePoint = std::chrono::steady_clock::time_point;

  void ShutdownOnStrand();
  void CheckMultiInfo();
  // libcurl's reported time handling, see the comment at the top.
  void SetDeadline(long timeoutMs);
  void ArmTimer(TimePoint expiry);
  void CancelTimer();
  void OnTimerFired(std::uint64_t generation, bool aborted);
  void PostRunNow();
  void OnRunNowPosted();
  // Runs `body` as one of this object's strand handlers: a timeout action
  // that libcurl asked for at once meanwhile runs when it returns.
  template <typename Body>
  void RunHandler(Body&& body);
  void UpdateSocketNotifiers(int socket, SocketEntry& entry);
  void AsioSocketCallback(int socket, std::uint64_t generation, int event, int errorValue, bool aborted);
  void CloseSocket(int socket, SocketEntry& entry);

  std::weak_ptr<CurlMultiShared> m_Self;
  std::shared_ptr<ksasyncwrapper::IStrand> m_Strand;
  std::unique_ptr<ksasyncwrapper::ISteadyTimer> m_Timer;
  // The time libcurl last reported; none after it reported "no timeout".
  std::optional<TimePoint> m_Deadline;
  // The expiry of the wait armed on m_Timer; none when no wait counts.
  std::optional<TimePoint> m_ArmedExpiry;
  // Tells the armed wait from waits that were re-armed or cancelled since.
  std::uint64_t m_TimerGeneration = 0;
  bool m_InHandler = false;
  bool m_RunNowRequested = false;
  bool m_RunNowPosted = false;
  CURLM* m_Multi = nullptr;
  CURLSH* m_Share = nullptr;
  std::map<int, std::unique_ptr<SocketEntry>> m_Sockets;
  std::uint64_t m_SocketGeneration = 0;
  std::vector<CURL*> m_Pool;
  LocalAddress m_LocalAddressV4;
  LocalAddress m_LocalAddressV6;
};

}  // namespace kshttp
