#pragma once

// The description of one HTTP request (what the caller asks for and the
// callbacks it wants), the request states, the transfer errors and the
// record handed back when an attempt ends or its headers are complete.
//
// Request states:
//   Enqueued (new) -> Running -> Finished | Failed | HardFailed | Cancelled
//   Running -> WaitForRetry -> Enqueued/Running again (retries, awaited
//   proxy credentials). The last four are final; finishing a request a
//   second time changes nothing.

#include "net/http/http_client_options.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ksasyncwrapper {
class ITcpSocket;
}

namespace kshttp {

enum class HttpRequestType : std::int32_t {
  Get = 0,
  Post = 1,
  Put = 2,
  Delete = 3,
  Head = 4,
  Patch = 5,
  // curl only connects through the proxy tunnel; the socket is handed over.
  Connect = 6,
  // The same connect-only transfer in curl's WebSocket mode; no hand-over.
  ConnectWebSocket = 7,
};

// Ordered (name, value) pairs; names may repeat.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// A whole request body held in memory; its size is the body size.
using ByteStreamBuffer = std::string;

struct HttpRequestData {
  HttpRequestType type = HttpRequestType::Get;
  std::string url;
  // Absent: the client's default request options when it takes the request in.
  std::optional<HttpRequestOptions> options;
  // Each sent as "name: value".
  HttpHeaders headers;

  static HttpRequestData Get(std::string url) { return {HttpRequestType::Get, std::move(url), {}, {}}; }
  static HttpRequestData Post(std::string url) { return {HttpRequestType::Post, std::move(url), {}, {}}; }
  static HttpRequestData Put(std::string url) { return {HttpRequestType::Put, std::move(url), {}, {}}; }

  HttpRequestData& operator=(const HttpRequestOptions& requestOptions) {
    options = requestOptions;
    return *this;
  }
};

enum class HttpRequestState : std::int32_t {
  Inactive = 0,
  WaitForRetry = 1,
  Enqueued = 2,
  Running = 3,
  Finished = 4,    // completed at the HTTP level, whatever the status code
  HardFailed = 5,  // could not be set up
  Failed = 6,      // curl reported an error
  Cancelled = 7,   // cancellation, token, timeout or deletion
};

// Values outside the enumeration are a programming error and end the process.
bool IsFinalState(HttpRequestState state);
const wchar_t* HttpRequestStateName(HttpRequestState state);

// The temporary or permanent nature is carried by the name only.
enum class TransferError : std::int32_t {
  TemporaryInternalError = 0,
  PermanentInternalError = 1,
  TemporaryProxyResolveError = 2,
  TemporaryHostResolveError = 3,
  PermanentProxyResolveError = 4,
  PermanentHostResolveError = 5,
  NetworkUnreachable = 6,
  HostUnreachable = 7,
  ConnectionRefused = 8,
  ConnectionTimeout = 9,
  ReadWriteTimeout = 10,
  ConnectionResetByPeer = 11,
  SendNetworkDataError = 12,
  ReceiveNetworkDataError = 13,
  TemporaryTLSHandshakeError = 14,
  PermanentTLSHandshakeError = 15,
  Cancelled = 16,
};

// "Unknown" for a value outside the set.
const char* TransferErrorName(TransferError error);

struct TransferErrorInfo {
  TransferError code = TransferError::TemporaryInternalError;
  std::string message;  // UTF-8
};

struct HttpRequestResult {
  HttpRequestState state = HttpRequestState::Inactive;
  // HTTP status, or the proxy's answer to CONNECT; 0 when none.
  std::int32_t responseCode = 0;
  HttpHeaders headers;
  std::uint64_t uploadedBytes = 0;
  std::uint64_t downloadedBytes = 0;
  std::optional<TransferErrorInfo> error;
};

struct ReadBodyResult {
  enum Status : std::int32_t { Data = 0, Pause = 1, End = 2, Abort = 3 };
  std::uint64_t count = 0;
  std::int32_t status = Data;
};

// Every callback may be empty. All run on the client's strand.
struct HttpRequestCallbacks {
  // A body chunk with the status known so far (0 before it is known).
  std::function<void(std::int32_t responseCode, const char* data, std::size_t size)> onData;
  // Once per attempt when the headers are complete, before the first chunk.
  std::function<void(const HttpRequestResult& result)> onHeaders;
  // The attempt has ended; set `retry` to ask for another one.
  std::function<void(bool canRetry, bool& retry, const HttpRequestResult& result)> onFinished;
  // Only when one of the counters is not zero; cannot stop the transfer.
  std::function<void(std::int64_t downloadTotal, std::int64_t downloadNow, std::int64_t uploadTotal,
                     std::int64_t uploadNow)>
      onProgress;
  // Fills at most `size` bytes of the body into `buffer`.
  std::function<ReadBodyResult(char* buffer, std::size_t size)> onReadBody;
  // Back to the start of the body source; true on success.
  std::function<bool()> onRewindBody;
};

// An onData that hands each chunk over as a byte string.
inline std::function<void(std::int32_t, const char*, std::size_t)> MakeStringDataCallback(
    std::function<void(std::int32_t, const std::string&)> callback) {
  return [callback = std::move(callback)](std::int32_t code, const char* data, std::size_t size) {
    callback(code, std::string(data, size));
  };
}

using ConnectedSocket = std::unique_ptr<ksasyncwrapper::ITcpSocket>;
using OnConnected = std::function<void(const HttpRequestResult& result, ConnectedSocket socket)>;

// Everything a running request owns.
struct HttpRequestParameters {
  HttpRequestData data;  // options always present by now
  // Sent as an OAuth 2.0 bearer token when not empty. A secret: never logged.
  std::string bearerToken;
  HttpRequestCallbacks callbacks;
  // One-shot completion of a Connect request.
  OnConnected onConnected;
  // The whole body, or null.
  std::shared_ptr<ByteStreamBuffer> body;
  // With `body` its size; without, a non-zero size pulls the body through onReadBody.
  std::uint64_t bodySize = 0;
};

}  // namespace kshttp
