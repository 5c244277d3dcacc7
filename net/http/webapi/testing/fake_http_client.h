#pragma once

// An IHttpClient for tests that records every call and lets the test play
// the server: each started request waits until the test answers it with a
// status, headers, body chunks or a transfer error. Answers are delivered on
// the test's thread, in the order a client delivers them (headers, body
// chunks, end). Cancelling through a request's token is remembered; an
// answer given afterwards ends the request as cancelled, the way the client
// ends a cancelled request.

#include "net/http/http_client.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kswebapi::testing {

inline ksnetworkutils::ProxyOptions MakeProxy(const std::wstring& host, std::uint16_t port,
                                              std::optional<std::wstring> user = std::nullopt,
                                              std::optional<std::wstring> password = std::nullopt) {
  ksnetworkutils::ProxyOptions proxy;
  proxy.host = host;
  proxy.port = port;
  proxy.user = std::move(user);
  proxy.password = std::move(password);
  return proxy;
}

struct FakeAnswer {
  std::int32_t status = 200;
  kshttp::HttpHeaders headers;
  std::vector<std::string> chunks;
  std::optional<kshttp::TransferErrorInfo> error;
};

struct FakeRequest {
  enum class StartForm { NoBody, Bytes, Buffer, Pulled };

  kshttp::HttpRequestData data;
  StartForm form = StartForm::NoBody;
  std::string body;
  kshttp::HttpRequestCallbacks callbacks;
  std::shared_ptr<kshttp::CancellationToken> token;
  std::shared_ptr<bool> cancelled = std::make_shared<bool>(false);
  bool answered = false;
};

class FakeHttpClient : public kshttp::IHttpClient {
 public:
  // Calls by operation name, in order ("Start", "GetOptions", ...).
  std::vector<std::string> calls;
  kshttp::HttpClientOptions options;
  std::optional<ksnetworkutils::ProxyOptions> proxy;
  std::optional<kshttp::Duration> loadTimeout;
  ksstd::DirectSignal<std::function<void(Change)>> statistics;
  std::vector<FakeRequest> requests;
  // Thrown by the next Start when set, once.
  std::optional<std::string> throwOnStart;

  void SetOptions(const kshttp::HttpClientOptions& o) override {
    calls.push_back("SetOptions");
    options = o;
  }
  kshttp::HttpClientOptions GetOptions() override {
    calls.push_back("GetOptions");
    return options;
  }
  void SetProxyOptions(const std::optional<ksnetworkutils::ProxyOptions>& p) override {
    calls.push_back("SetProxyOptions");
    proxy = p;
  }
  void SetLoadTimeout(const kshttp::Duration& timeout) override {
    calls.push_back("SetLoadTimeout");
    loadTimeout = timeout;
    options.requestOptions.requestTimeout = timeout;
  }
  ksstd::SignalConnection RegisterStatisticsSignal(std::function<void(Change)> handler) override {
    calls.push_back("RegisterStatisticsSignal");
    return statistics.Connect(std::move(handler));
  }

  ksstd::nn_shared_ptr<kshttp::CancellationToken> Start(const kshttp::HttpRequestData& data,
                                                        const kshttp::HttpRequestCallbacks& callbacks) override {
    return Record(data, FakeRequest::StartForm::NoBody, {}, callbacks);
  }
  ksstd::nn_shared_ptr<kshttp::CancellationToken> Start(const kshttp::HttpRequestData& data, const void* body,
                                                        std::size_t size,
                                                        const kshttp::HttpRequestCallbacks& callbacks) override {
    return Record(data, FakeRequest::StartForm::Bytes,
                  size == 0 ? std::string() : std::string(static_cast<const char*>(body), size), callbacks);
  }
  ksstd::nn_shared_ptr<kshttp::CancellationToken> Start(const kshttp::HttpRequestData& data,
                                                        std::shared_ptr<kshttp::ByteStreamBuffer> body,
                                                        const kshttp::HttpRequestCallbacks& callbacks) override {
    return Record(data, FakeRequest::StartForm::Buffer, body ? *body : std::string(), callbacks);
  }
  ksstd::nn_shared_ptr<kshttp::CancellationToken> Start(const kshttp::HttpRequestData& data, std::uint64_t,
                                                        const kshttp::HttpRequestCallbacks& callbacks) override {
    return Record(data, FakeRequest::StartForm::Pulled, {}, callbacks);
  }
  void StartConnect(const std::string&, std::uint16_t, kshttp::OnConnected) override {
    calls.push_back("StartConnect");
  }
  void ResumeAllRequestBody() override { calls.push_back("ResumeAllRequestBody"); }
  void CancelAllRequests() override { calls.push_back("CancelAllRequests"); }
  void RegisterForProxyChange(const kshttp::ProxyChangeRegistration&) override {
    calls.push_back("RegisterForProxyChange");
  }
  void SetRequestProxyAuthenticationCallback(kshttp::ProxyAuthenticationCallback) override {
    calls.push_back("SetRequestProxyAuthenticationCallback");
  }

  // Plays the server's answer to request `index`. After a cancel the body
  // stops and the request ends with the transfer error Cancelled.
  void Answer(std::size_t index, const FakeAnswer& answer) {
    FakeRequest& request = requests.at(index);
    request.answered = true;
    kshttp::HttpRequestResult result;
    result.responseCode = answer.status;
    result.headers = answer.headers;
    const kshttp::HttpRequestCallbacks callbacks = request.callbacks;
    if (!answer.error && callbacks.onHeaders) {
      callbacks.onHeaders(result);
    }
    if (!answer.error) {
      for (const std::string& chunk : answer.chunks) {
        if (*request.cancelled) {
          break;
        }
        result.downloadedBytes += chunk.size();
        if (callbacks.onData) {
          callbacks.onData(answer.status, chunk.data(), chunk.size());
        }
      }
    }
    if (*request.cancelled) {
      result.state = kshttp::HttpRequestState::Cancelled;
      result.error = kshttp::TransferErrorInfo{kshttp::TransferError::Cancelled, "request cancelled"};
    } else if (answer.error) {
      result.state = kshttp::HttpRequestState::Failed;
      result.error = answer.error;
    } else {
      result.state = kshttp::HttpRequestState::Finished;
    }
    bool retry = false;
    if (callbacks.onFinished) {
      callbacks.onFinished(false, retry, result);
    }
    // The client lets go of a finished request's callbacks.
    request.callbacks = {};
  }

 private:
  ksstd::nn_shared_ptr<kshttp::CancellationToken> Record(const kshttp::HttpRequestData& data,
                                                         FakeRequest::StartForm form, std::string body,
                                                         const kshttp::HttpRequestCallbacks& callbacks) {
    calls.push_back("Start");
    if (throwOnStart) {
      std::string what = *throwOnStart;
      throwOnStart.reset();
      throw std::runtime_error(what);
    }
    FakeRequest request;
    request.data = data;
    request.form = form;
    request.body = std::move(body);
    request.callbacks = callbacks;
    auto token = ksstd::nn_make_shared<kshttp::CancellationToken>();
    token->SetCancelHandler([cancelled = request.cancelled] { *cancelled = true; });
    request.token = token.as_nullable();
    requests.push_back(std::move(request));
    return token;
  }
};

}  // namespace kswebapi::testing
