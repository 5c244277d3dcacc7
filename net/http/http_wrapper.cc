#include "net/http/http_wrapper.h"

#include "base/io_service.h"
#include "base/strand.h"
#include "base/string_conversion.h"
#include "net/http/http_client_impl.h"

#include <boost/algorithm/string/predicate.hpp>
#include <curl/curl.h>

#include <cstring>

namespace kshttp {

static_assert(kBodyReaderPause == CURL_READFUNC_PAUSE);

struct HttpWrapper::TransferState {
  DataCallback onData;
  FinishedCallback onFinished;
  HeaderCallback onHeader;
  std::string contentType;
  std::int32_t responseCode = 0;
  // Requests that send a body report what they sent; the others what they
  // received.
  bool reportUploaded = false;
};

HttpWrapper::HttpWrapper(ksasyncwrapper::IIOServiceImpl& ioService, const HttpClientOptions& options,
                         std::shared_ptr<IHttpClientFactory> factory)
    : m_IOService(ioService),
      m_Options(options),
      m_Factory(factory ? std::move(factory) : std::make_shared<HttpClientFactory>()) {}

HttpWrapper::~HttpWrapper() { ReleaseClient(); }

std::shared_ptr<IHttpClient> HttpWrapper::GetClient() {
  std::lock_guard lock(m_Lock);
  if (!m_Client) {
    std::shared_ptr<ksasyncwrapper::IStrand> strand = std::make_shared<ksasyncwrapper::AsioStrand>(m_IOService);
    m_Client = m_Factory->Create(ksstd::nn_checked(std::move(strand)), m_Options).as_nullable();
  }
  return m_Client;
}

void HttpWrapper::ReleaseClient() {
  std::shared_ptr<IHttpClient> client;
  {
    std::lock_guard lock(m_Lock);
    client = std::move(m_Client);
    m_Client.reset();
  }
  if (client) {
    client->CancelAllRequests();
  }
}

HttpRequestData HttpWrapper::BuildRequestData(HttpRequestType type, const std::string& url,
                                              const HttpRequestOptions& clientOptions, std::uint32_t timeoutSeconds,
                                              const HttpHeaders& headers, const std::string& contentType) {
  HttpRequestData data;
  data.type = type;
  data.url = url;
  HttpRequestOptions options = clientOptions;
  options.requestTimeout = boost::posix_time::seconds(timeoutSeconds);
  data.options = options;
  data.headers = headers;
  if (!contentType.empty()) {
    data.headers.emplace_back("Content-Type", contentType);
  }
  return data;
}

HttpRequestCallbacks HttpWrapper::BuildCallbacks(const std::shared_ptr<TransferState>& state, BodyReader reader) {
  HttpRequestCallbacks callbacks;
  callbacks.onHeaders = [state](const HttpRequestResult& result) {
    for (const auto& header : result.headers) {
      if (boost::algorithm::iequals(header.first, "content-type")) {
        state->contentType = header.second;
        break;
      }
    }
    state->responseCode = result.responseCode;
    if (state->onHeader) {
      for (const auto& header : result.headers) {
        state->onHeader(result.responseCode, header);
      }
    }
  };
  if (state->onData) {
    callbacks.onData = [state](std::int32_t, const char* data, std::size_t size) {
      ChunkData chunk;
      chunk.size = size;
      chunk.bytes = std::shared_ptr<char[]>(new char[size == 0 ? 1 : size]);
      if (size != 0) {
        std::memcpy(chunk.bytes.get(), data, size);
      }
      state->onData(state->responseCode, chunk, state->contentType);
    };
  }
  callbacks.onFinished = [state](bool, bool&, const HttpRequestResult& result) {
    if (!state->onFinished || result.state == HttpRequestState::Cancelled) {
      return;
    }
    const auto outcome = result.state == HttpRequestState::Finished ? HttpWrapperTransferResult::TransferFinished
                                                                    : HttpWrapperTransferResult::TransferFailed;
    const std::uint64_t bytes = state->reportUploaded ? result.uploadedBytes : result.downloadedBytes;
    const std::wstring message = result.error ? ksstd::Utf8ToWide(result.error->message) : std::wstring();
    state->onFinished(outcome, bytes, state->responseCode, message);
  };
  callbacks.onReadBody = [reader = std::move(reader)](char* buffer, std::size_t size) {
    ReadBodyResult out;
    if (!reader) {
      out.status = ReadBodyResult::End;
      return out;
    }
    const std::size_t count = reader(buffer, size);
    if (count == kBodyReaderPause) {
      out.status = ReadBodyResult::Pause;
    } else if (count == 0) {
      out.status = ReadBodyResult::End;
    } else if (count > size) {
      // A reader that claims more than the buffer holds would make curl read
      // past it.
      out.status = ReadBodyResult::Abort;
    } else {
      out.status = ReadBodyResult::Data;
      out.count = count;
    }
    return out;
  };
  return callbacks;
}

void HttpWrapper::Run(HttpRequestType type, const std::string& url, Body body, const std::string& contentType,
                      DataCallback onData, FinishedCallback onFinished, std::uint32_t timeoutSeconds,
                      const HttpHeaders& headers, HeaderCallback onHeader) {
  std::shared_ptr<IHttpClient> client = GetClient();
  const HttpClientOptions options = client->GetOptions();
  const HttpRequestData data = BuildRequestData(type, url, options.requestOptions, timeoutSeconds, headers,
                                                contentType);
  auto state = std::make_shared<TransferState>();
  state->onData = std::move(onData);
  state->onFinished = std::move(onFinished);
  state->onHeader = std::move(onHeader);
  state->reportUploaded = type == HttpRequestType::Post || type == HttpRequestType::Put;
  const HttpRequestCallbacks callbacks = BuildCallbacks(state, std::move(body.reader));
  switch (body.kind) {
    case BodyKind::None:
      client->Start(data, callbacks);
      break;
    case BodyKind::Bytes:
      client->Start(data, body.bytes, body.size, callbacks);
      break;
    case BodyKind::Buffer:
      client->Start(data, std::move(body.buffer), callbacks);
      break;
    case BodyKind::Reader:
      client->Start(data, body.readerSize, callbacks);
      break;
  }
}

void HttpWrapper::Get(const std::string& url, DataCallback onData, FinishedCallback onFinished,
                      std::uint32_t timeoutSeconds, const HttpHeaders& headers, HeaderCallback onHeader) {
  Run(HttpRequestType::Get, url, Body{}, std::string(), std::move(onData), std::move(onFinished), timeoutSeconds,
      headers, std::move(onHeader));
}

void HttpWrapper::Delete(const std::string& url, DataCallback onData, FinishedCallback onFinished,
                         std::uint32_t timeoutSeconds, const HttpHeaders& headers, HeaderCallback onHeader) {
  Run(HttpRequestType::Delete, url, Body{}, std::string(), std::move(onData), std::move(onFinished),
      timeoutSeconds, headers, std::move(onHeader));
}

void HttpWrapper::Post(const std::string& url, const void* bytes, std::size_t size, const std::string& contentType,
                       DataCallback onData, FinishedCallback onFinished, std::uint32_t timeoutSeconds,
                       const HttpHeaders& headers, HeaderCallback onHeader) {
  Run(HttpRequestType::Post, url, Body::FromBytes(bytes, size), contentType, std::move(onData),
      std::move(onFinished), timeoutSeconds, headers, std::move(onHeader));
}

void HttpWrapper::Post(const std::string& url, std::shared_ptr<ByteStreamBuffer> buffer,
                       const std::string& contentType, DataCallback onData, FinishedCallback onFinished,
                       std::uint32_t timeoutSeconds, const HttpHeaders& headers, HeaderCallback onHeader) {
  Run(HttpRequestType::Post, url, Body::FromBuffer(std::move(buffer)), contentType, std::move(onData),
      std::move(onFinished), timeoutSeconds, headers, std::move(onHeader));
}

void HttpWrapper::Post(const std::string& url, std::uint64_t bodySize, BodyReader reader,
                       const std::string& contentType, DataCallback onData, FinishedCallback onFinished,
                       std::uint32_t timeoutSeconds, const HttpHeaders& headers, HeaderCallback onHeader) {
  Run(HttpRequestType::Post, url, Body::FromReader(bodySize, std::move(reader)), contentType, std::move(onData),
      std::move(onFinished), timeoutSeconds, headers, std::move(onHeader));
}

void HttpWrapper::Put(const std::string& url, const void* bytes, std::size_t size, const std::string& contentType,
                      DataCallback onData, FinishedCallback onFinished, std::uint32_t timeoutSeconds,
                      const HttpHeaders& headers, HeaderCallback onHeader) {
  Run(HttpRequestType::Put, url, Body::FromBytes(bytes, size), contentType, std::move(onData),
      std::move(onFinished), timeoutSeconds, headers, std::move(onHeader));
}

void HttpWrapper::Put(const std::string& url, std::shared_ptr<ByteStreamBuffer> buffer,
                      const std::string& contentType, DataCallback onData, FinishedCallback onFinished,
                      std::uint32_t timeoutSeconds, const HttpHeaders& headers, HeaderCallback onHeader) {
  Run(HttpRequestType::Put, url, Body::FromBuffer(std::move(buffer)), contentType, std::move(onData),
      std::move(onFinished), timeoutSeconds, headers, std::move(onHeader));
}

void HttpWrapper::Put(const std::string& url, std::uint64_t bodySize, BodyReader reader,
                      const std::string& contentType, DataCallback onData, FinishedCallback onFinished,
                      std::uint32_t timeoutSeconds, const HttpHeaders& headers, HeaderCallback onHeader) {
  Run(HttpRequestType::Put, url, Body::FromReader(bodySize, std::move(reader)), contentType, std::move(onData),
      std::move(onFinished), timeoutSeconds, headers, std::move(onHeader));
}

}  // namespace kshttp
