#pragma once

// One request of the client through its attempts.
//
// HttpRequestImpl holds what every request has (state, parameters, events,
// response headers, the expire and retry timers) and decides at the end of
// an attempt whether the request completes, waits for another attempt or
// waits for proxy credentials. HttpRequestImplCurl runs each attempt over a
// fresh curl easy handle and is the handle's handler interface.
//
// States (values in http_request.h):
//   Enqueued --Start--> Running --attempt ends--> Finished | Failed
//   Running --Setup fails--> HardFailed
//   any non-final --Cancel, expiry, deletion--> Cancelled
//   Running --retry asked--> WaitForRetry --timer--> (client) Running
//   Running --407 from a session proxy--> WaitForRetry --credential--> Running
// A request restarted with session credentials that gets 407 again ends
// Finished with that 407: it never waits for the same session twice.
//
// Everything but GetState runs on the client's strand; callbacks of the
// caller run there without a lock held. The deleter of the shared pointer
// handed out by the factory posts Delete onto the strand.

#include "base/timed_wait_event.h"
#include "net/http/curl_easy.h"
#include "net/http/http_request_interface.h"

#include <boost/date_time/posix_time/ptime.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace ksasyncwrapper {
class ISteadyTimer;
class ISteadyTimerFactory;
}  // namespace ksasyncwrapper

namespace kshttp {

class CurlMultiShared;

// Where requests get their timers and the time of day. Tests hand in fake
// ones so that waits of seconds pass at once.
struct HttpTimeSource {
  // Null: steady timers on the strand's io_context.
  std::shared_ptr<ksasyncwrapper::ISteadyTimerFactory> timers;
  // Empty: the UTC microsecond clock.
  std::function<boost::posix_time::ptime()> utcNow;

  boost::posix_time::ptime Now() const;
};

// The transfer error for a curl result code; codes without an entry give
// PermanentInternalError.
TransferError MakeCurlTransferError(int curlCode);

class HttpRequestImpl : public IHttpRequest, public std::enable_shared_from_this<HttpRequestImpl> {
 public:
  HttpRequestImpl(HttpRequestEvents events, std::shared_ptr<ksasyncwrapper::IStrand> strand,
                  std::unique_ptr<HttpRequestParameters> parameters, HttpTimeSource time);
  ~HttpRequestImpl() override;
  HttpRequestImpl(const HttpRequestImpl&) = delete;
  HttpRequestImpl& operator=(const HttpRequestImpl&) = delete;

  void Start() override;
  void Start(const std::optional<ksnetworkutils::ProxyOptions>& proxyOverride) override;
  HttpRequestState GetState() const override { return m_State.load(); }
  void Cancel() override;
  void ResumeRequestBody() override;
  void AbandonProxyAuthentication() override;

  // The end of an attempt (on the strand). Ignored once the state is final.
  void Finish(HttpRequestState newState, std::optional<TransferErrorInfo> error);
  // The request's last owner is gone (on the strand): cancels an unfinished
  // request. The deleter destroys the object right after.
  void Delete();

  // Set once the request has completed (reached a final state and let go of
  // its parameters and events).
  ksstd::TimedWaitEvent& Completion() { return m_Completion; }

 protected:
  // Starts one attempt; on a set-up failure it calls Finish itself.
  virtual void InternalStart(const std::optional<ksnetworkutils::ProxyOptions>& proxyOverride) = 0;
  virtual void ResumeOnStrand() = 0;
  // No callback of the running attempt reaches the request any more.
  virtual void DetachTransfer() = 0;
  // Byte counts of the attempt (0 when unknown); destroys the transfer.
  virtual void EndTransfer(std::uint64_t& uploaded, std::uint64_t& downloaded) = 0;
  // A 407 is answered with session credentials instead of ending the request.
  virtual bool WantsSessionProxyAuthentication() const = 0;
  virtual ConnectedSocket TakeConnectedSocket();
  // Frees what the transfer side holds (socket, options, handles).
  virtual void ReleaseTransfer() {}

  bool OnStrand() const;
  void ArmExpireTimer();
  void AsioExpireTimeoutHandler(bool aborted);
  void ScheduleRetry(bool longWait);
  void DeliverHeaders();
  HttpRequestResult MakeResult(std::optional<TransferErrorInfo> error) const;
  // Releases the events and parameters; the request is done.
  void Complete();
  std::shared_ptr<IHttpRequest> Self();

  const HttpRequestOptions& Options() const { return *m_Options; }

  const HttpRequestOptions* m_Options;
  std::unique_ptr<HttpRequestParameters> m_Parameters;
  std::atomic<std::int32_t> m_ResponseCode{0};
  std::uint64_t m_DownloadedBytes = 0;
  std::uint64_t m_UploadedBytes = 0;
  std::atomic<HttpRequestState> m_State{HttpRequestState::Enqueued};
  mutable std::mutex m_HeadersLock;
  HttpHeaders m_ResponseHeaders;
  bool m_HeadersComplete = false;
  bool m_HeadersDelivered = false;
  std::shared_ptr<ksasyncwrapper::IStrand> m_Strand;
  std::optional<HttpRequestEvents> m_Events;
  ksstd::TimedWaitEvent m_Completion{0};
  HttpTimeSource m_Time;
  std::unique_ptr<ksasyncwrapper::ISteadyTimer> m_RetryTimer;
  std::unique_ptr<ksasyncwrapper::ISteadyTimer> m_ExpireTimer;
  boost::posix_time::ptime m_CreatedAt;
  // The current attempt runs with credentials of a proxy session.
  bool m_HasSessionCredentials = false;
  // The result of the attempt that ended with a 407 from the session proxy.
  std::optional<HttpRequestResult> m_AwaitingCredentialsResult;
};

class HttpRequestImplCurl final : public HttpRequestImpl, public CurlEasyHandlersInterface {
 public:
  HttpRequestImplCurl(HttpRequestEvents events, std::shared_ptr<ksasyncwrapper::IStrand> strand,
                      std::unique_ptr<HttpRequestParameters> parameters,
                      std::shared_ptr<CurlMultiShared> sharedMulti, HttpClientOptions clientOptions,
                      HttpTimeSource time);
  ~HttpRequestImplCurl() override;

  std::uint64_t GetHandleId() const override;

  void CurlFinished(int curlCode) override;
  void CurlWriteCallback(const char* data, std::size_t size) override;
  std::size_t CurlHeaderCallback(const char* data, std::size_t size) override;
  std::size_t CurlReadCallback(char* buffer, std::size_t size) override;
  bool CurlRewindCallback() override;
  void CurlProgressCallback(std::int64_t downloadTotal, std::int64_t downloadNow, std::int64_t uploadTotal,
                            std::int64_t uploadNow) override;

 private:
  void InternalStart(const std::optional<ksnetworkutils::ProxyOptions>& proxyOverride) override;
  void ResumeOnStrand() override;
  void DetachTransfer() override;
  void EndTransfer(std::uint64_t& uploaded, std::uint64_t& downloaded) override;
  bool WantsSessionProxyAuthentication() const override;
  ConnectedSocket TakeConnectedSocket() override;
  void ReleaseTransfer() override;

  std::unique_ptr<CurlEasy> m_Easy;
  std::shared_ptr<CurlMultiShared> m_SharedMulti;
  HttpClientOptions m_ClientOptions;
  ConnectedSocket m_ConnectedSocket;
  // Body bytes of this attempt, against maxResponseBodySize.
  std::uint64_t m_BodyBytes = 0;
  bool m_BodyLimitHit = false;
};

class HttpRequestFactoryCurl final : public IHttpRequestFactory {
 public:
  explicit HttpRequestFactoryCurl(HttpTimeSource time = {}) : m_Time(std::move(time)) {}
  std::shared_ptr<IHttpRequest> Create(HttpRequestEvents events, std::shared_ptr<ksasyncwrapper::IStrand> strand,
                                       std::unique_ptr<HttpRequestParameters> parameters,
                                       HttpClientImpl& client) override;

 private:
  HttpTimeSource m_Time;
};

}  // namespace kshttp
