#include "net/http/curl_easy.h"

#include "base/exception.h"
#include "base/log_format.h"
#include "base/string_conversion.h"
#include "base/tcp.h"
#include "net/http/curl_multi_shared.h"
#include "net/http/curl_ssl_paths.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <stdio.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <locale>
#include <mutex>

namespace kshttp {

namespace {

const void* HandleId(CURL* handle) { return handle; }

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  const std::locale locale;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(a[i], locale) != std::tolower(b[i], locale)) {
      return false;
    }
  }
  return true;
}

std::string_view TrimRight(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

const wchar_t* DebugTypeLabel(curl_infotype type) {
  switch (type) {
    case CURLINFO_TEXT: return L"output";
    case CURLINFO_HEADER_IN: return L"header in";
    case CURLINFO_HEADER_OUT: return L"header out";
    case CURLINFO_DATA_IN: return L"data in";
    case CURLINFO_DATA_OUT: return L"data out";
    case CURLINFO_SSL_DATA_IN: return L"ssl data in";
    case CURLINFO_SSL_DATA_OUT: return L"ssl data out";
    default: return L"unknown";
  }
}

}  // namespace

std::string UrlScheme(const std::string& url) {
  const auto end = url.find("://");
  return end == std::string::npos ? url : url.substr(0, end);
}

std::string FormatHostPort(const std::wstring& host, std::uint16_t port) {
  const std::string text = ksstd::WideToUtf8(host);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    return "[" + text + "]:" + std::to_string(port);
  }
  return text + ":" + std::to_string(port);
}

std::string RedactCredentialHeaders(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view line = text.substr(start, end - start);
    const std::size_t colon = line.find(':');
    bool redacted = false;
    if (colon != std::string_view::npos) {
      std::string_view name = line.substr(0, colon);
      while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) {
        name.remove_prefix(1);
      }
      name = TrimRight(name);
      if (EqualsIgnoreCase(name, "authorization") || EqualsIgnoreCase(name, "proxy-authorization")) {
        out.append(line.substr(0, colon + 1));
        out.append(" <redacted>");
        if (line.size() >= 2 && line.substr(line.size() - 2) == "\r\n") {
          out.append("\r\n");
        } else if (line.back() == '\n') {
          out.append("\n");
        }
        redacted = true;
      }
    }
    if (!redacted) {
      out.append(line);
    }
    start = end;
  }
  return out;
}

// The static functions handed to libcurl; their user pointer is the CurlEasy.
struct CurlEasy::Callbacks {
  static size_t Write(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<CurlEasy*>(user);
    if (self->m_Handlers == nullptr) {
      return 0;
    }
    self->m_Handlers->CurlWriteCallback(data, size * count);
    return size * count;
  }

  static size_t Header(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<CurlEasy*>(user);
    if (self->m_Handlers == nullptr) {
      return 0;
    }
    return self->m_Handlers->CurlHeaderCallback(data, size * count);
  }

  static size_t Read(char* buffer, size_t size, size_t count, void* user) {
    auto* self = static_cast<CurlEasy*>(user);
    if (self->m_Handlers == nullptr) {
      return CURL_READFUNC_ABORT;
    }
    return self->m_Handlers->CurlReadCallback(buffer, size * count);
  }

  static int Progress(void* user, curl_off_t downloadTotal, curl_off_t downloadNow, curl_off_t uploadTotal,
                      curl_off_t uploadNow) {
    auto* self = static_cast<CurlEasy*>(user);
    if (self->m_Handlers != nullptr &&
        (downloadTotal != 0 || downloadNow != 0 || uploadTotal != 0 || uploadNow != 0)) {
      self->m_Handlers->CurlProgressCallback(downloadTotal, downloadNow, uploadTotal, uploadNow);
    }
    return 0;
  }

  static int Seek(void* user, curl_off_t offset, int origin) {
    auto* self = static_cast<CurlEasy*>(user);
    if (self->m_Handlers == nullptr) {
      return CURL_SEEKFUNC_FAIL;
    }
    if (offset == 0 && origin == SEEK_SET) {
      return self->m_Handlers->CurlRewindCallback() ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
    }
    kslogging::Log(kslogging::Error,
                   L"CurlEasy[%1%]::CurlSeekCallback(): called with unexpected values! origin=%2% offset=%3%",
                   HandleId(self->m_Handle), origin, static_cast<std::int64_t>(offset));
    return CURL_SEEKFUNC_FAIL;
  }

  static int Debug(CURL* handle, curl_infotype type, char* data, size_t size, void* user) {
    auto* self = static_cast<CurlEasy*>(user);
    const int bit = static_cast<int>(type);
    if (bit < 0 || bit > 6 || (self->m_DebugCategories & (1u << bit)) == 0 ||
        !kslogging::ShouldLog(kslogging::Verbose)) {
      return 0;
    }
    // Credentials travel in these headers (bearer tokens, proxy passwords);
    // the trace goes to the log, so their values never do.
    const std::string text = RedactCredentialHeaders(TrimRight(std::string_view(data, size)));
    kslogging::Log(kslogging::Verbose, L"curl debug %1% (handle %2%): %3%", DebugTypeLabel(type),
                   HandleId(handle), ksstd::Utf8ToWide(text));
    return 0;
  }
};

CurlEasy::CurlEasy(CurlEasyHandlersInterface* handlers, std::shared_ptr<CurlMultiShared> multi)
    : m_Strand(multi ? multi->GetStrand() : nullptr),
      m_DedicatedMulti(false),
      m_Multi(std::move(multi)),
      m_Handlers(handlers) {
  m_ErrorBuffer[0] = 0;
}

CurlEasy::CurlEasy(CurlEasyHandlersInterface* handlers, std::shared_ptr<ksasyncwrapper::IStrand> strand)
    : m_Strand(std::move(strand)), m_DedicatedMulti(true), m_Handlers(handlers) {
  m_ErrorBuffer[0] = 0;
}

CurlEasy::~CurlEasy() {
  DetachHandlers();
  Reset();
  m_Multi.reset();
  m_Strand.reset();
}

void CurlEasy::Reset() {
  if (m_Handle != nullptr) {
    curl_easy_setopt(m_Handle, CURLOPT_ERRORBUFFER, nullptr);
  }
  if (m_Multi) {
    m_Multi->ReleaseEasyHandle(*this);
  }
  if (m_DedicatedMulti) {
    m_Multi.reset();
  }
  if (m_Handle != nullptr) {
    curl_easy_cleanup(m_Handle);
    m_Handle = nullptr;
  }
  if (m_HeaderList != nullptr) {
    curl_slist_free_all(m_HeaderList);
    m_HeaderList = nullptr;
  }
}

const char* CurlEasy::GetErrorBuffer() {
  m_ErrorBuffer[sizeof m_ErrorBuffer - 1] = 0;
  return m_ErrorBuffer;
}

bool CurlEasy::Setup(const HttpClientOptions& clientOptions, const HttpRequestOptions& requestOptions,
                     const HttpRequestParameters& parameters) {
  Reset();
  m_ErrorBuffer[0] = 0;
  if (m_DedicatedMulti) {
    try {
      m_Multi = CurlMultiShared::Create(m_Strand, clientOptions.localEndpointV4, clientOptions.localEndpointV6);
    } catch (const ksstd::CException& exception) {
      kslogging::WriteLogException(L"CurlEasy::Setup CurlMultiShared::Create", exception);
      return false;
    }
  }
  if (!m_Multi || !m_Multi->GetEasyHandle(*this)) {
    Reset();
    return false;
  }

  bool ok = true;
  auto set = [&](CURLoption option, const char* name, auto value) {
    if (!ok) {
      return;
    }
    const CURLcode code = curl_easy_setopt(m_Handle, option, value);
    if (code != CURLE_OK) {
      kslogging::Log(kslogging::Error, L"CurlEasy[%1%]::Setup(): curl_easy_setopt(%2%) failed: %3%",
                     HandleId(m_Handle), name, curl_easy_strerror(code));
      ok = false;
    }
  };
  auto fail = [&] {
    Reset();
    return false;
  };

  set(CURLOPT_ERRORBUFFER, "CURLOPT_ERRORBUFFER", m_ErrorBuffer);
  // The text must outlive the call only until libcurl has copied it.
  const std::string defaultUserAgent = ksstd::WideToUtf8(DefaultUserAgent());
  set(CURLOPT_USERAGENT, "CURLOPT_USERAGENT",
      requestOptions.userAgent.empty() ? defaultUserAgent.c_str() : requestOptions.userAgent.c_str());
  if (clientOptions.IsVerboseLoggingEnabled()) {
    set(CURLOPT_VERBOSE, "CURLOPT_VERBOSE", 1L);
    set(CURLOPT_DEBUGDATA, "CURLOPT_DEBUGDATA", static_cast<void*>(this));
    set(CURLOPT_DEBUGFUNCTION, "CURLOPT_DEBUGFUNCTION", &Callbacks::Debug);
    // Process-wide and not safe against concurrent calls: switched on once.
    static std::once_flag traceOnce;
    std::call_once(traceOnce, [] { curl_global_trace("all"); });
    m_DebugCategories = clientOptions.verboseLogCategories
                            ? static_cast<std::uint8_t>(*clientOptions.verboseLogCategories & 0x7f)
                            : static_cast<std::uint8_t>(kLogText | kLogHeaderIn | kLogHeaderOut);
  } else {
    m_DebugCategories = 0;
  }

  // Only the web protocols, for the request and for every redirect: a URL
  // or a redirect from outside must not reach files, mail or other
  // protocols libcurl happens to be built with.
  const std::string scheme = UrlScheme(parameters.data.url);
  std::string protocols = "http,https";
  if (clientOptions.httpsOnly) {
    protocols = "https";
  } else if (scheme == "ws" || scheme == "wss") {
    protocols = scheme;
  }
  set(CURLOPT_PROTOCOLS_STR, "CURLOPT_PROTOCOLS_STR", protocols.c_str());
  set(CURLOPT_REDIR_PROTOCOLS_STR, "CURLOPT_REDIR_PROTOCOLS_STR", protocols.c_str());

  set(CURLOPT_PRIVATE, "CURLOPT_PRIVATE", static_cast<void*>(this));
  set(CURLOPT_URL, "CURLOPT_URL", parameters.data.url.c_str());
  set(CURLOPT_CONNECTTIMEOUT_MS, "CURLOPT_CONNECTTIMEOUT_MS",
      static_cast<long>(ToCurlMilliseconds(clientOptions.connectTimeout)));
  set(CURLOPT_WRITEDATA, "CURLOPT_WRITEDATA", static_cast<void*>(this));
  set(CURLOPT_WRITEFUNCTION, "CURLOPT_WRITEFUNCTION", &Callbacks::Write);
  set(CURLOPT_HEADERDATA, "CURLOPT_HEADERDATA", static_cast<void*>(this));
  set(CURLOPT_HEADERFUNCTION, "CURLOPT_HEADERFUNCTION", &Callbacks::Header);
  set(CURLOPT_XFERINFODATA, "CURLOPT_XFERINFODATA", static_cast<void*>(this));
  set(CURLOPT_XFERINFOFUNCTION, "CURLOPT_XFERINFOFUNCTION", &Callbacks::Progress);
  set(CURLOPT_NOPROGRESS, "CURLOPT_NOPROGRESS", 0L);
  set(CURLOPT_FOLLOWLOCATION, "CURLOPT_FOLLOWLOCATION", requestOptions.followRedirects != 0 ? 1L : 0L);
  if (requestOptions.followRedirects != 0) {
    set(CURLOPT_MAXREDIRS, "CURLOPT_MAXREDIRS", static_cast<long>(requestOptions.followRedirects));
  }
  if (requestOptions.forbidConnectionReuse) {
    set(CURLOPT_FORBID_REUSE, "CURLOPT_FORBID_REUSE", 1L);
  }
  switch (requestOptions.httpVersion) {
    case HttpVersion::Http10: set(CURLOPT_HTTP_VERSION, "CURLOPT_HTTP_VERSION", long{CURL_HTTP_VERSION_1_0}); break;
    case HttpVersion::Http11: set(CURLOPT_HTTP_VERSION, "CURLOPT_HTTP_VERSION", long{CURL_HTTP_VERSION_1_1}); break;
    case HttpVersion::Http2: set(CURLOPT_HTTP_VERSION, "CURLOPT_HTTP_VERSION", long{CURL_HTTP_VERSION_2_0}); break;
    case HttpVersion::Http2Tls: set(CURLOPT_HTTP_VERSION, "CURLOPT_HTTP_VERSION", long{CURL_HTTP_VERSION_2TLS}); break;
    case HttpVersion::Http2PriorKnowledge:
      set(CURLOPT_HTTP_VERSION, "CURLOPT_HTTP_VERSION", long{CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE});
      break;
    default: break;
  }
  if (requestOptions.maxSendSpeed != 0) {
    set(CURLOPT_MAX_SEND_SPEED_LARGE, "CURLOPT_MAX_SEND_SPEED_LARGE",
        static_cast<curl_off_t>(std::min<std::uint64_t>(requestOptions.maxSendSpeed, INT64_MAX)));
  }
  if (requestOptions.maxReceiveSpeed != 0) {
    set(CURLOPT_MAX_RECV_SPEED_LARGE, "CURLOPT_MAX_RECV_SPEED_LARGE",
        static_cast<curl_off_t>(std::min<std::uint64_t>(requestOptions.maxReceiveSpeed, INT64_MAX)));
  }
  set(CURLOPT_TIMEOUT_MS, "CURLOPT_TIMEOUT_MS", static_cast<long>(ToCurlMilliseconds(requestOptions.requestTimeout)));

  const HttpRequestType type = parameters.data.type;
  if (type != HttpRequestType::Get) {
    const bool hasExpect = std::any_of(parameters.data.headers.begin(), parameters.data.headers.end(),
                                       [](const auto& header) { return EqualsIgnoreCase(header.first, "Expect"); });
    if (!hasExpect) {
      if (curl_slist* list = curl_slist_append(m_HeaderList, "Expect:")) {
        m_HeaderList = list;
      }
    }
  }
  for (const auto& [name, value] : parameters.data.headers) {
    if (curl_slist* list = curl_slist_append(m_HeaderList, (name + ": " + value).c_str())) {
      m_HeaderList = list;
    }
  }
  set(CURLOPT_HTTPHEADER, "CURLOPT_HTTPHEADER", m_HeaderList);
  if (clientOptions.IsIPv6Disabled()) {
    set(CURLOPT_IPRESOLVE, "CURLOPT_IPRESOLVE", long{CURL_IPRESOLVE_V4});
  }

  switch (type) {
    case HttpRequestType::Get:
      break;
    case HttpRequestType::Post:
    case HttpRequestType::Put:
    case HttpRequestType::Patch: {
      const char* bytes = parameters.body ? parameters.body->data() : nullptr;
      set(CURLOPT_POSTFIELDS, "CURLOPT_POSTFIELDS", bytes);
      set(CURLOPT_POSTFIELDSIZE_LARGE, "CURLOPT_POSTFIELDSIZE_LARGE",
          static_cast<curl_off_t>(std::min<std::uint64_t>(parameters.bodySize, INT64_MAX)));
      if (type == HttpRequestType::Put) {
        set(CURLOPT_CUSTOMREQUEST, "CURLOPT_CUSTOMREQUEST", "PUT");
      } else if (type == HttpRequestType::Patch) {
        set(CURLOPT_CUSTOMREQUEST, "CURLOPT_CUSTOMREQUEST", "PATCH");
      }
      if (parameters.bodySize != 0 && !parameters.body) {
        set(CURLOPT_READDATA, "CURLOPT_READDATA", static_cast<void*>(this));
        set(CURLOPT_READFUNCTION, "CURLOPT_READFUNCTION", &Callbacks::Read);
        if (type == HttpRequestType::Post) {
          set(CURLOPT_POST, "CURLOPT_POST", 1L);
        } else {
          set(CURLOPT_UPLOAD, "CURLOPT_UPLOAD", 1L);
          set(CURLOPT_INFILESIZE_LARGE, "CURLOPT_INFILESIZE_LARGE",
              static_cast<curl_off_t>(std::min<std::uint64_t>(parameters.bodySize, INT64_MAX)));
        }
        set(CURLOPT_SEEKDATA, "CURLOPT_SEEKDATA", static_cast<void*>(this));
        set(CURLOPT_SEEKFUNCTION, "CURLOPT_SEEKFUNCTION", &Callbacks::Seek);
      }
      break;
    }
    case HttpRequestType::Delete:
      set(CURLOPT_CUSTOMREQUEST, "CURLOPT_CUSTOMREQUEST", "DELETE");
      break;
    case HttpRequestType::Head:
      set(CURLOPT_NOBODY, "CURLOPT_NOBODY", 1L);
      break;
    case HttpRequestType::Connect:
      set(CURLOPT_CONNECT_ONLY, "CURLOPT_CONNECT_ONLY", 1L);
      set(CURLOPT_HTTPPROXYTUNNEL, "CURLOPT_HTTPPROXYTUNNEL", 1L);
      break;
    case HttpRequestType::ConnectWebSocket:
      set(CURLOPT_CONNECT_ONLY, "CURLOPT_CONNECT_ONLY", 2L);
      set(CURLOPT_HTTPPROXYTUNNEL, "CURLOPT_HTTPPROXYTUNNEL", 1L);
      break;
  }

  if (!parameters.bearerToken.empty()) {
    set(CURLOPT_XOAUTH2_BEARER, "CURLOPT_XOAUTH2_BEARER", parameters.bearerToken.c_str());
    set(CURLOPT_HTTPAUTH, "CURLOPT_HTTPAUTH", static_cast<unsigned long>(CURLAUTH_BEARER));
  }
  set(CURLOPT_PROXYAUTH, "CURLOPT_PROXYAUTH",
      static_cast<unsigned long>(clientOptions.GetEnabledProxyAuthMethods().value_or(kDefaultProxyAuthMethods)));
  const auto& proxy = clientOptions.proxyOptions;
  if (proxy && !proxy->host.empty()) {
    const std::string address = FormatHostPort(proxy->host, proxy->port);
    set(CURLOPT_PROXY, "CURLOPT_PROXY", address.c_str());
    if (proxy->user) {
      const std::string user = ksstd::WideToUtf8(*proxy->user);
      set(CURLOPT_PROXYUSERNAME, "CURLOPT_PROXYUSERNAME", user.c_str());
    }
    if (proxy->password) {
      const std::string password = ksstd::WideToUtf8(*proxy->password);
      set(CURLOPT_PROXYPASSWORD, "CURLOPT_PROXYPASSWORD", password.c_str());
    }
  } else {
    // "No proxy" means direct: proxy variables of the environment do not apply.
    set(CURLOPT_PROXY, "CURLOPT_PROXY", "");
  }
  if (!ok) {
    return fail();
  }
  if (!CurlSSLPaths::SetCurlCAPaths(m_Handle)) {
    return fail();
  }
  if (!clientOptions.checkRevocationList) {
    set(CURLOPT_SSL_OPTIONS, "CURLOPT_SSL_OPTIONS", static_cast<long>(CURLSSLOPT_NO_REVOKE));
  }
  set(CURLOPT_SSL_VERIFYPEER, "CURLOPT_SSL_VERIFYPEER", clientOptions.sslVerifyPeer ? 1L : 0L);
  set(CURLOPT_SSL_VERIFYHOST, "CURLOPT_SSL_VERIFYHOST", 2L);
  if (!clientOptions.pathToSSLCertChainFile.empty()) {
    set(CURLOPT_SSLCERT, "CURLOPT_SSLCERT", clientOptions.pathToSSLCertChainFile.c_str());
  }
  if (!clientOptions.pathToSSLPrivateKeyFile.empty()) {
    set(CURLOPT_SSLKEY, "CURLOPT_SSLKEY", clientOptions.pathToSSLPrivateKeyFile.c_str());
  }
  if (!clientOptions.passwordSSLKeyFile.empty()) {
    set(CURLOPT_KEYPASSWD, "CURLOPT_KEYPASSWD", clientOptions.passwordSSLKeyFile.c_str());
  }
  if (!clientOptions.pathToCAsBundle.empty()) {
    set(CURLOPT_CAINFO, "CURLOPT_CAINFO", clientOptions.pathToCAsBundle.c_str());
  }
  if (!ok) {
    return fail();
  }
  return true;
}

std::optional<std::int32_t> CurlEasy::GetResponseCode() {
  if (m_Handle == nullptr) {
    return std::nullopt;
  }
  long code = 0;
  const CURLcode result = curl_easy_getinfo(m_Handle, CURLINFO_RESPONSE_CODE, &code);
  if (result != CURLE_OK) {
    kslogging::Log(kslogging::Error,
                   L"CurlEasy[%1%]::GetResponseCode() : curl_easy_getinfo(CURLINFO_RESPONSE_CODE) failed: %2%",
                   HandleId(m_Handle), curl_easy_strerror(result));
    return std::nullopt;
  }
  return static_cast<std::int32_t>(code);
}

std::optional<std::int32_t> CurlEasy::GetConnectCode() {
  if (m_Handle == nullptr) {
    return std::nullopt;
  }
  long code = 0;
  const CURLcode result = curl_easy_getinfo(m_Handle, CURLINFO_HTTP_CONNECTCODE, &code);
  if (result != CURLE_OK) {
    kslogging::Log(kslogging::Error,
                   L"CurlEasy[%1%]::GetConnectCode() : curl_easy_getinfo(CURLINFO_HTTP_CONNECTCODE) failed: %2%",
                   HandleId(m_Handle), curl_easy_strerror(result));
    return std::nullopt;
  }
  return static_cast<std::int32_t>(code);
}

std::optional<std::uint64_t> CurlEasy::GetDownloadSize() {
  if (m_Handle == nullptr) {
    return std::nullopt;
  }
  curl_off_t size = 0;
  const CURLcode result = curl_easy_getinfo(m_Handle, CURLINFO_SIZE_DOWNLOAD_T, &size);
  if (result != CURLE_OK) {
    kslogging::Log(kslogging::Error,
                   L"CurlEasy[%1%]::GetDownloadSize() : curl_easy_getinfo(CURLINFO_SIZE_DOWNLOAD_T) failed: %2%",
                   HandleId(m_Handle), curl_easy_strerror(result));
    return std::nullopt;
  }
  if (size < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(size);
}

std::optional<std::uint64_t> CurlEasy::GetUploadSize() {
  if (m_Handle == nullptr) {
    return std::nullopt;
  }
  curl_off_t size = 0;
  const CURLcode result = curl_easy_getinfo(m_Handle, CURLINFO_SIZE_UPLOAD_T, &size);
  if (result != CURLE_OK) {
    kslogging::Log(kslogging::Error,
                   L"CurlEasy[%1%]::GetUploadSize() : curl_easy_getinfo(CURLINFO_SIZE_UPLOAD_T) failed: %2%",
                   HandleId(m_Handle), curl_easy_strerror(result));
    return std::nullopt;
  }
  if (size < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(size);
}

void CurlEasy::ResumeRequestBody() {
  if (m_Handle != nullptr) {
    const CURLcode result = curl_easy_pause(m_Handle, CURLPAUSE_CONT);
    if (result != CURLE_OK) {
      kslogging::Log(kslogging::Error,
                     L"CurlEasy[%1%]::ResumeRequestBody() : curl_easy_pause(CURLPAUSE_CONT) failed: %2%",
                     HandleId(m_Handle), curl_easy_strerror(result));
    }
  }
  if (m_Multi) {
    m_Multi->RunMultiSocketActionTimeout();
  }
}

ConnectedSocket CurlEasy::ExtractConnectSocket() {
  if (!m_DedicatedMulti || !m_Multi || m_Handle == nullptr) {
    return nullptr;
  }
  std::shared_ptr<CurlMultiShared> multi = m_Multi;
  ConnectedSocket socket = multi->ExtractConnectSocketFor(*this);
  m_Multi.reset();
  return socket;
}

}  // namespace kshttp
