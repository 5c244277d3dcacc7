#include "net/http/http_client_options.h"
#include "net/http/http_request.h"
#include "net/http/http_response_buffer.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

namespace kshttp {

std::int64_t ToCurlMilliseconds(const Duration& duration) {
  if (duration.is_special() || duration.is_negative()) {
    return 0;
  }
  return duration.total_milliseconds();
}

const std::wstring& DefaultUserAgent() {
  static const std::wstring text = L"Mozilla/4.0 (compatible; MSIE 6.0; Pallisk)";
  return text;
}

bool LocalAddress::IsUnspecified() const {
  const std::size_t length = isV6 ? 16 : 4;
  return std::all_of(bytes.begin(), bytes.begin() + length, [](std::uint8_t b) { return b == 0; });
}

std::optional<LocalAddress> LocalAddress::Parse(const std::string& text) {
  LocalAddress address;
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    std::memcpy(address.bytes.data(), &v4, 4);
    return address;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    address.isV6 = true;
    std::memcpy(address.bytes.data(), &v6, 16);
    return address;
  }
  return std::nullopt;
}

bool IsFinalState(HttpRequestState state) {
  switch (state) {
    case HttpRequestState::Inactive:
    case HttpRequestState::WaitForRetry:
    case HttpRequestState::Enqueued:
    case HttpRequestState::Running:
      return false;
    case HttpRequestState::Finished:
    case HttpRequestState::HardFailed:
    case HttpRequestState::Failed:
    case HttpRequestState::Cancelled:
      return true;
  }
  std::abort();
}

const wchar_t* HttpRequestStateName(HttpRequestState state) {
  switch (state) {
    case HttpRequestState::Inactive: return L"Inactive";
    case HttpRequestState::WaitForRetry: return L"WaitForRetry";
    case HttpRequestState::Enqueued: return L"Enqueued";
    case HttpRequestState::Running: return L"Running";
    case HttpRequestState::Finished: return L"Finished";
    case HttpRequestState::HardFailed: return L"HardFailed";
    case HttpRequestState::Failed: return L"Failed";
    case HttpRequestState::Cancelled: return L"Cancelled";
  }
  std::abort();
}

const char* TransferErrorName(TransferError error) {
  static const std::array<const char*, 17> names = {
      "TemporaryInternalError",     "PermanentInternalError",     "TemporaryProxyResolveError",
      "TemporaryHostResolveError",  "PermanentProxyResolveError", "PermanentHostResolveError",
      "NetworkUnreachable",         "HostUnreachable",            "ConnectionRefused",
      "ConnectionTimeout",          "ReadWriteTimeout",           "ConnectionResetByPeer",
      "SendNetworkDataError",       "ReceiveNetworkDataError",    "TemporaryTLSHandshakeError",
      "PermanentTLSHandshakeError", "Cancelled"};
  const auto index = static_cast<std::size_t>(static_cast<std::uint32_t>(error));
  return index < names.size() ? names[index] : "Unknown";
}

HttpResponseBuffer::HttpResponseBuffer(std::uint64_t maxSize) : m_MaxSize(maxSize) {
  m_Bytes.reserve(128);
}

std::shared_ptr<HttpResponseBuffer> HttpResponseBuffer::Create(std::uint64_t maxSize) {
  return std::make_shared<HttpResponseBuffer>(maxSize);
}

std::function<void(std::int32_t, const char*, std::size_t)> HttpResponseBuffer::MakeWriteCallback(
    HttpResponseBuffer& buffer) {
  std::weak_ptr<HttpResponseBuffer> weak = buffer.shared_from_this();
  return [weak](std::int32_t, const char* data, std::size_t size) {
    if (auto self = weak.lock()) {
      self->Append(data, size);
    }
  };
}

void HttpResponseBuffer::Append(const char* data, std::size_t size) {
  std::lock_guard lock(m_Mutex);
  if (m_Overflowed) {
    return;
  }
  const std::uint64_t room = m_MaxSize - std::min<std::uint64_t>(m_MaxSize, m_Bytes.size());
  std::size_t take = size;
  if (size > room) {
    take = static_cast<std::size_t>(room);
    m_Overflowed = true;
  }
  try {
    m_Bytes.append(data, take);
  } catch (const std::bad_alloc&) {
    m_Overflowed = true;
  }
}

std::string HttpResponseBuffer::GetContent(const HttpResponseBuffer& buffer) {
  std::lock_guard lock(buffer.m_Mutex);
  return buffer.m_Bytes;
}

bool HttpResponseBuffer::Overflowed() const {
  std::lock_guard lock(m_Mutex);
  return m_Overflowed;
}

}  // namespace kshttp
