#pragma once

// A small callback front of the asynchronous HTTP client: one call per
// request, body chunks with the response code and content type, optionally
// every response header, and one completion.
//
// The client is created on first use (on a strand of its own on the given
// pool) and kept; ReleaseClient and the destructor cancel everything it still
// has. Callbacks run on the client's strand. A request that ends Cancelled
// produces no completion.

#include "net/http/http_client.h"
#include "net/http/http_client_options.h"
#include "net/http/http_request.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace ksasyncwrapper {
class IIOServiceImpl;
}

namespace kshttp {

// One body chunk.
struct ChunkData {
  std::size_t size = 0;
  std::shared_ptr<char[]> bytes;

  std::string ToString() const { return bytes ? std::string(bytes.get(), size) : std::string(); }
};

enum class HttpWrapperTransferResult : std::int32_t {
  TransferFinished = 1,  // ended Finished, whatever the HTTP status
  TransferFailed = 2,    // ended Failed or HardFailed
};

// The value a BodyReader returns to pause the upload until the client's
// ResumeAllRequestBody (equal to curl's read-pause code).
inline constexpr std::size_t kBodyReaderPause = 0x10000001;

class IHttpWrapper {
 public:
  using DataCallback = std::function<void(std::int32_t responseCode, const ChunkData& chunk,
                                          const std::string& contentType)>;
  // The byte count is the response body's size for requests without a body
  // (Get, Delete) and the uploaded size for Post and Put.
  using FinishedCallback = std::function<void(HttpWrapperTransferResult result, std::uint64_t bytes,
                                              std::int32_t responseCode, const std::wstring& message)>;
  using HeaderCallback =
      std::function<void(std::int32_t responseCode, const std::pair<std::string, std::string>& header)>;
  // Fills at most `size` bytes; 0 ends the body, kBodyReaderPause pauses it.
  using BodyReader = std::function<std::size_t(char* buffer, std::size_t size)>;

  virtual ~IHttpWrapper() = default;

  virtual void Get(const std::string& url, DataCallback onData, FinishedCallback onFinished,
                   std::uint32_t timeoutSeconds, const HttpHeaders& headers, HeaderCallback onHeader) = 0;
  virtual void Delete(const std::string& url, DataCallback onData, FinishedCallback onFinished,
                      std::uint32_t timeoutSeconds, const HttpHeaders& headers, HeaderCallback onHeader) = 0;
  virtual void Post(const std::string& url, const void* body, std::size_t size, const std::string& contentType,
                    DataCallback onData, FinishedCallback onFinished, std::uint32_t timeoutSeconds,
                    const HttpHeaders& headers, HeaderCallback onHeader) = 0;
  virtual void Post(const std::string& url, std::shared_ptr<ByteStreamBuffer> body, const std::string& contentType,
                    DataCallback onData, FinishedCallback onFinished, std::uint32_t timeoutSeconds,
                    const HttpHeaders& headers, HeaderCallback onHeader) = 0;
  virtual void Post(const std::string& url, std::uint64_t bodySize, BodyReader reader,
                    const std::string& contentType, DataCallback onData, FinishedCallback onFinished,
                    std::uint32_t timeoutSeconds, const HttpHeaders& headers, HeaderCallback onHeader) = 0;
  virtual void Put(const std::string& url, const void* body, std::size_t size, const std::string& contentType,
                   DataCallback onData, FinishedCallback onFinished, std::uint32_t timeoutSeconds,
                   const HttpHeaders& headers, HeaderCallback onHeader) = 0;
  virtual void Put(const std::string& url, std::shared_ptr<ByteStreamBuffer> body, const std::string& contentType,
                   DataCallback onData, FinishedCallback onFinished, std::uint32_t timeoutSeconds,
                   const HttpHeaders& headers, HeaderCallback onHeader) = 0;
  virtual void Put(const std::string& url, std::uint64_t bodySize, BodyReader reader,
                   const std::string& contentType, DataCallback onData, FinishedCallback onFinished,
                   std::uint32_t timeoutSeconds, const HttpHeaders& headers, HeaderCallback onHeader) = 0;
};

class HttpWrapper final : public IHttpWrapper {
 public:
  // The pool must outlive the wrapper's client. Without a factory the real
  // client is made.
  HttpWrapper(ksasyncwrapper::IIOServiceImpl& ioService, const HttpClientOptions& options,
              std::shared_ptr<IHttpClientFactory> factory = nullptr);
  ~HttpWrapper() override;
  HttpWrapper(const HttpWrapper&) = delete;
  HttpWrapper& operator=(const HttpWrapper&) = delete;

  void Get(const std::string& url, DataCallback onData, FinishedCallback onFinished, std::uint32_t timeoutSeconds,
           const HttpHeaders& headers, HeaderCallback onHeader) override;
  void Delete(const std::string& url, DataCallback onData, FinishedCallback onFinished,
              std::uint32_t timeoutSeconds, const HttpHeaders& headers, HeaderCallback onHeader) override;
  void Post(const std::string& url, const void* body, std::size_t size, const std::string& contentType,
            DataCallback onData, FinishedCallback onFinished, std::uint32_t timeoutSeconds,
            const HttpHeaders& headers, HeaderCallback onHeader) override;
  void Post(const std::string& url, std::shared_ptr<ByteStreamBuffer> body, const std::string& contentType,
            DataCallback onData, FinishedCallback onFinished, std::uint32_t timeoutSeconds,
            const HttpHeaders& headers, HeaderCallback onHeader) override;
  void Post(const std::string& url, std::uint64_t bodySize, BodyReader reader, const std::string& contentType,
            DataCallback onData, FinishedCallback onFinished, std::uint32_t timeoutSeconds,
            const HttpHeaders& headers, HeaderCallback onHeader) override;
  void Put(const std::string& url, const void* body, std::size_t size, const std::string& contentType,
           DataCallback onData, FinishedCallback onFinished, std::uint32_t timeoutSeconds,
           const HttpHeaders& headers, HeaderCallback onHeader) override;
  void Put(const std::string& url, std::shared_ptr<ByteStreamBuffer> body, const std::string& contentType,
           DataCallback onData, FinishedCallback onFinished, std::uint32_t timeoutSeconds,
           const HttpHeaders& headers, HeaderCallback onHeader) override;
  void Put(const std::string& url, std::uint64_t bodySize, BodyReader reader, const std::string& contentType,
           DataCallback onData, FinishedCallback onFinished, std::uint32_t timeoutSeconds,
           const HttpHeaders& headers, HeaderCallback onHeader) override;

  // Takes the client out and cancels all its requests; the next operation
  // makes a new client.
  void ReleaseClient();
  // The current client, made when there is none.
  std::shared_ptr<IHttpClient> GetClient();

  struct TransferState;

 private:
  static HttpRequestData BuildRequestData(HttpRequestType type, const std::string& url,
                                          const HttpRequestOptions& clientOptions, std::uint32_t timeoutSeconds,
                                          const HttpHeaders& headers, const std::string& contentType);
  static HttpRequestCallbacks BuildCallbacks(const std::shared_ptr<TransferState>& state, BodyReader reader);

  enum class BodyKind { None, Bytes, Buffer, Reader };
  struct Body {
    BodyKind kind = BodyKind::None;
    const void* bytes = nullptr;
    std::size_t size = 0;
    std::shared_ptr<ByteStreamBuffer> buffer;
    std::uint64_t readerSize = 0;
    BodyReader reader;

    static Body FromBytes(const void* bytes, std::size_t size) {
      Body body;
      body.kind = BodyKind::Bytes;
      body.bytes = bytes;
      body.size = size;
      return body;
    }
    static Body FromBuffer(std::shared_ptr<ByteStreamBuffer> buffer) {
      Body body;
      body.kind = BodyKind::Buffer;
      body.buffer = std::move(buffer);
      return body;
    }
    static Body FromReader(std::uint64_t size, BodyReader reader) {
      Body body;
      body.kind = BodyKind::Reader;
      body.readerSize = size;
      body.reader = std::move(reader);
      return body;
    }
  };
  void Run(HttpRequestType type, const std::string& url, Body body, const std::string& contentType,
           DataCallback onData, FinishedCallback onFinished, std::uint32_t timeoutSeconds,
           const HttpHeaders& headers, HeaderCallback onHeader);

  ksasyncwrapper::IIOServiceImpl& m_IOService;
  std::mutex m_Lock;
  std::shared_ptr<IHttpClient> m_Client;
  const HttpClientOptions m_Options;
  std::shared_ptr<IHttpClientFactory> m_Factory;
};

}  // namespace kshttp
