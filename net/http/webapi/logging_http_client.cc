#include "net/http/webapi/logging_http_client.h"

#include "base/logging.h"
#include "base/string_conversion.h"
#include "base/text_format.h"

#include <stdexcept>
#include <utility>

namespace kswebapi {

namespace {

std::string DurationText(const kshttp::Duration& duration) {
  if (duration.is_special()) {
    return "not-a-date-time";
  }
  // total_milliseconds() truncates toward zero, as the text promises.
  return std::to_string(duration.total_milliseconds());
}

const char* FlagText(bool flag) { return flag ? "true" : "false"; }

// The message is built only when Info is admitted; the UTF-8 text becomes
// wide text for the log (invalid UTF-8 gives an empty text).
void LogWithText(const wchar_t* format, const std::string& text) {
  kslogging::WriteLog(ksstd::Format(format, ksstd::Utf8ToWideChecked(text, false)), kslogging::Info);
}

void LogPlain(const wchar_t* message) {
  if (kslogging::ShouldLog(kslogging::Info)) {
    kslogging::WriteLog(message, kslogging::Info);
  }
}

}  // namespace

std::string FormatProxyOptions(const ksnetworkutils::ProxyOptions& proxy) {
  std::string text = "Name=";
  text += ksstd::WideToUtf8Checked(proxy.host, false);
  text += ",Port=" + std::to_string(proxy.port);
  text += ",User=";
  text += proxy.user ? ksstd::WideToUtf8Checked(*proxy.user, false) : std::string("<none>");
  // The password itself never leaves the record.
  text += ",Password=";
  text += proxy.password ? "<set>" : "<none>";
  return text;
}

std::string FormatHttpClientOptions(const kshttp::HttpClientOptions& options) {
  const kshttp::HttpRequestOptions& request = options.requestOptions;
  std::string text = "requestOptions=(";
  text += "waitBetweenRetries=" + DurationText(request.waitBetweenRetries);
  text += ",waitBetweenTriesAfterManyFailures=" + DurationText(request.waitBetweenTriesAfterManyFailures);
  text += ",requestTimeout=" + DurationText(request.requestTimeout);
  text += ",maxAgeForRetry=" + DurationText(request.maxAgeForRetry);
  text += ",ageForLongerWaitsBetweenRetries=" + DurationText(request.ageForLongerWaitsBetweenRetries);
  text += ",followRedirects=" + std::to_string(request.followRedirects);
  text += ")";
  text += ",IsVerboseLoggingEnabled=";
  text += FlagText(options.IsVerboseLoggingEnabled());
  text += ",IsIPv6Disabled=";
  text += FlagText(options.IsIPv6Disabled());
  const auto authMethods = options.GetEnabledProxyAuthMethods();
  text += ",GetEnabledProxyAuthMethods=";
  text += authMethods ? std::to_string(*authMethods) : std::string("<none>");
  text += ",connectTimeout=" + DurationText(options.connectTimeout);
  text += ",maxConcurrentRequests=" + std::to_string(options.maxConcurrentRequests);
  text += ",pathToSSLCertChainFile=" + options.pathToSSLCertChainFile;
  text += ",pathToSSLPrivateKeyFile=" + options.pathToSSLPrivateKeyFile;
  text += ",passwordSSLKeyFile=";
  text += options.passwordSSLKeyFile.empty() ? "<none>" : "<set>";
  text += ",pathToCAsBundle=" + options.pathToCAsBundle;
  text += ",sslVerifyPeer=";
  text += FlagText(options.sslVerifyPeer);
  text += ",checkRevocationList=";
  text += FlagText(options.checkRevocationList);
  text += ",proxyOptions=(";
  text += options.proxyOptions ? FormatProxyOptions(*options.proxyOptions) : std::string("<none>");
  text += ")";
  return text;
}

LoggingHttpClientImpl::LoggingHttpClientImpl(std::shared_ptr<kshttp::IHttpClient> client)
    : m_Client(std::move(client)) {
  if (!m_Client) {
    throw std::invalid_argument("LoggingHttpClientImpl: no client to wrap");
  }
}

std::shared_ptr<kshttp::IHttpClient> LoggingHttpClientImpl::Create(std::shared_ptr<kshttp::IHttpClient> client) {
  return std::make_shared<LoggingHttpClientImpl>(std::move(client));
}

void LoggingHttpClientImpl::SetOptions(const kshttp::HttpClientOptions& options) {
  if (kslogging::ShouldLog(kslogging::Info)) {
    LogWithText(L"HttpClient::SetOptions options=%1%", FormatHttpClientOptions(options));
  }
  m_Client->SetOptions(options);
}

kshttp::HttpClientOptions LoggingHttpClientImpl::GetOptions() {
  kshttp::HttpClientOptions options = m_Client->GetOptions();
  if (kslogging::ShouldLog(kslogging::Info)) {
    LogWithText(L"HttpClient::GetOptions options=%1%", FormatHttpClientOptions(options));
  }
  return options;
}

void LoggingHttpClientImpl::SetProxyOptions(const std::optional<ksnetworkutils::ProxyOptions>& proxy) {
  if (kslogging::ShouldLog(kslogging::Info)) {
    LogWithText(L"HttpClient::SetProxyOptions options=%1%",
                proxy ? FormatProxyOptions(*proxy) : std::string("<none>"));
  }
  m_Client->SetProxyOptions(proxy);
}

void LoggingHttpClientImpl::SetLoadTimeout(const kshttp::Duration& timeout) {
  m_Client->SetLoadTimeout(timeout);
  // The extra option query is made only when its text will be written.
  if (kslogging::ShouldLog(kslogging::Info)) {
    LogWithText(L"HttpClient::SetLoadTimeout options=%1%", FormatHttpClientOptions(m_Client->GetOptions()));
  }
}

ksstd::SignalConnection LoggingHttpClientImpl::RegisterStatisticsSignal(std::function<void(Change)> handler) {
  LogPlain(L"HttpClient::RegisterStatisticsSignal");
  return m_Client->RegisterStatisticsSignal(std::move(handler));
}

// Requests are logged by name only: their headers and bodies may carry the
// bearer token or other secrets.
ksstd::nn_shared_ptr<kshttp::CancellationToken> LoggingHttpClientImpl::Start(
    const kshttp::HttpRequestData& data, const kshttp::HttpRequestCallbacks& callbacks) {
  LogPlain(L"HttpClient::Start");
  return m_Client->Start(data, callbacks);
}

ksstd::nn_shared_ptr<kshttp::CancellationToken> LoggingHttpClientImpl::Start(
    const kshttp::HttpRequestData& data, const void* body, std::size_t size,
    const kshttp::HttpRequestCallbacks& callbacks) {
  LogPlain(L"HttpClient::Start");
  return m_Client->Start(data, body, size, callbacks);
}

ksstd::nn_shared_ptr<kshttp::CancellationToken> LoggingHttpClientImpl::Start(
    const kshttp::HttpRequestData& data, std::shared_ptr<kshttp::ByteStreamBuffer> body,
    const kshttp::HttpRequestCallbacks& callbacks) {
  LogPlain(L"HttpClient::Start");
  return m_Client->Start(data, std::move(body), callbacks);
}

ksstd::nn_shared_ptr<kshttp::CancellationToken> LoggingHttpClientImpl::Start(
    const kshttp::HttpRequestData& data, std::uint64_t bodySize, const kshttp::HttpRequestCallbacks& callbacks) {
  LogPlain(L"HttpClient::Start");
  return m_Client->Start(data, bodySize, callbacks);
}

void LoggingHttpClientImpl::StartConnect(const std::string& host, std::uint16_t port,
                                         kshttp::OnConnected onConnected) {
  LogPlain(L"HttpClient::StartConnect");
  m_Client->StartConnect(host, port, std::move(onConnected));
}

void LoggingHttpClientImpl::ResumeAllRequestBody() {
  LogPlain(L"HttpClient::ResumeAllRequestBody");
  m_Client->ResumeAllRequestBody();
}

void LoggingHttpClientImpl::CancelAllRequests() {
  LogPlain(L"HttpClient::CancelAllRequests");
  m_Client->CancelAllRequests();
}

void LoggingHttpClientImpl::RegisterForProxyChange(const kshttp::ProxyChangeRegistration& registration) {
  LogPlain(L"HttpClient::RegisterForProxyChange");
  m_Client->RegisterForProxyChange(registration);
}

void LoggingHttpClientImpl::SetRequestProxyAuthenticationCallback(kshttp::ProxyAuthenticationCallback callback) {
  LogPlain(L"HttpClient::SetRequestProxyAuthenticationCallback");
  m_Client->SetRequestProxyAuthenticationCallback(std::move(callback));
}

}  // namespace kswebapi
