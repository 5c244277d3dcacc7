#pragma once

// A body sink in memory, shared by the caller and the data callback of a
// request. It keeps at most `maxSize` bytes: a chunk that does not fit is
// cut at the limit and the buffer is marked overflowed, after which every
// chunk is dropped. The data callback holds the buffer weakly, so dropping
// the buffer simply discards what still arrives.

#include "net/http/http_request.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

namespace kshttp {

class HttpResponseBuffer : public std::enable_shared_from_this<HttpResponseBuffer> {
 public:
  static constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

  static std::shared_ptr<HttpResponseBuffer> Create(std::uint64_t maxSize = kNoLimit);

  // Throws std::bad_weak_ptr for a buffer that no shared pointer owns.
  static std::function<void(std::int32_t, const char*, std::size_t)> MakeWriteCallback(
      HttpResponseBuffer& buffer);
  static std::string GetContent(const HttpResponseBuffer& buffer);

  bool Overflowed() const;
  std::uint64_t MaxSize() const { return m_MaxSize; }

  explicit HttpResponseBuffer(std::uint64_t maxSize);

 private:
  void Append(const char* data, std::size_t size);

  mutable std::mutex m_Mutex;
  std::string m_Bytes;
  bool m_Overflowed = false;
  const std::uint64_t m_MaxSize;
};

}  // namespace kshttp
