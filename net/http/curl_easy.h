#pragma once

// One attempt of one HTTP request over a libcurl easy handle. Setup turns
// the client options, the request options and the request parameters into
// libcurl options in a fixed order; the handle is borrowed from a
// CurlMultiShared and given back there. libcurl's callbacks are relayed to
// the handlers (the request object).
//
// Everything runs on the strand of the multi that holds the handle; there is
// no lock. Lifecycle: empty -> Setup -> configured (the multi runs the
// transfer) -> CurlFinished on the handlers -> Reset or destruction.
//
// Protocols are limited to http and https (or to https alone, or to the
// WebSocket scheme of a WebSocket URL), for the first request and for every
// redirect. Authorization and Proxy-Authorization values never reach the
// verbose trace.

#include "net/http/http_client_options.h"
#include "net/http/http_request.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef void CURL;  // as libcurl declares it; keeps curl.h out of this header
struct curl_slist;

namespace ksasyncwrapper {
class IStrand;
}

namespace kshttp {

class CurlMultiShared;

// Implemented by the request object; called on the strand from inside libcurl.
class CurlEasyHandlersInterface {
 public:
  // `curlCode` is the transfer's CURLcode.
  virtual void CurlFinished(int curlCode) = 0;
  // The whole chunk always counts as consumed.
  virtual void CurlWriteCallback(const char* data, std::size_t size) = 0;
  // One header line; the byte count, or 0 to abort.
  virtual std::size_t CurlHeaderCallback(const char* data, std::size_t size) = 0;
  // A byte count, or libcurl's pause or abort code.
  virtual std::size_t CurlReadCallback(char* buffer, std::size_t size) = 0;
  virtual bool CurlRewindCallback() = 0;
  virtual void CurlProgressCallback(std::int64_t downloadTotal, std::int64_t downloadNow,
                                    std::int64_t uploadTotal, std::int64_t uploadNow) = 0;

 protected:
  virtual ~CurlEasyHandlersInterface() = default;
};

class CurlEasy {
 public:
  // Shares the client's multi (every request type but Connect).
  CurlEasy(CurlEasyHandlersInterface* handlers, std::shared_ptr<CurlMultiShared> multi);
  // A multi of its own, created by Setup on `strand` (Connect requests).
  CurlEasy(CurlEasyHandlersInterface* handlers, std::shared_ptr<ksasyncwrapper::IStrand> strand);
  ~CurlEasy();
  CurlEasy(const CurlEasy&) = delete;
  CurlEasy& operator=(const CurlEasy&) = delete;

  // True when every option was set; otherwise logs the cause, resets and
  // returns false. `parameters` (and its body) must outlive the attempt.
  bool Setup(const HttpClientOptions& clientOptions, const HttpRequestOptions& requestOptions,
             const HttpRequestParameters& parameters);

  std::optional<std::int32_t> GetResponseCode();
  std::optional<std::int32_t> GetConnectCode();
  std::optional<std::uint64_t> GetDownloadSize();
  std::optional<std::uint64_t> GetUploadSize();

  void ResumeRequestBody();

  CURL* GetHandle() const { return m_Handle; }
  // libcurl's text for the last failure.
  const char* GetErrorBuffer();

  void DetachHandlers() { m_Handlers = nullptr; }
  CurlEasyHandlersInterface* GetHandlers() const { return m_Handlers; }
  void Reset();

  // The socket of a finished Connect attempt; null in every other case.
  ConnectedSocket ExtractConnectSocket();

  // Used by CurlMultiShared when it lends or takes back the handle.
  void SetHandle(CURL* handle) { m_Handle = handle; }
  const std::shared_ptr<CurlMultiShared>& GetMulti() const { return m_Multi; }

  // Trace categories logged (VerboseLogCategory bits).
  std::uint8_t GetDebugCategories() const { return m_DebugCategories; }

 private:
  struct Callbacks;

  CURL* m_Handle = nullptr;
  std::shared_ptr<ksasyncwrapper::IStrand> m_Strand;
  bool m_DedicatedMulti;
  std::shared_ptr<CurlMultiShared> m_Multi;
  curl_slist* m_HeaderList = nullptr;
  CurlEasyHandlersInterface* m_Handlers;
  char m_ErrorBuffer[256];
  std::uint8_t m_DebugCategories = 0;
};

// The trace text with the values of Authorization and Proxy-Authorization
// header lines replaced, line by line; everything else is kept.
std::string RedactCredentialHeaders(std::string_view text);

// The text before the first "://", or the whole URL.
std::string UrlScheme(const std::string& url);

// "host:port", an IPv6 literal host in brackets.
std::string FormatHostPort(const std::wstring& host, std::uint16_t port);

}  // namespace kshttp
