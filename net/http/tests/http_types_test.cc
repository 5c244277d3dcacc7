#include "net/http/http_client_options.h"
#include "net/http/http_request.h"
#include "net/http/http_response_buffer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kshttp {
namespace {

using boost::posix_time::microseconds;
using boost::posix_time::milliseconds;
using boost::posix_time::seconds;

TEST(HttpClientOptionsTest, DefaultsRepeatNothingAndLeaveTheClientUnbound) {
  const HttpClientOptions options;
  EXPECT_EQ(options.requestOptions.maxAgeForRetry, seconds(0));
  EXPECT_EQ(options.requestOptions.waitBetweenRetries.total_milliseconds(), 10000);
  EXPECT_TRUE(options.requestOptions.expireTimeout.is_not_a_date_time());
  EXPECT_EQ(options.requestOptions.httpVersion, HttpVersion::Default);
  EXPECT_EQ(options.connectTimeout, seconds(6));
  EXPECT_EQ(options.maxConcurrentRequests, 2u);
  EXPECT_TRUE(options.sslVerifyPeer);
  EXPECT_FALSE(options.httpsOnly);
  EXPECT_FALSE(options.proxyOptions.has_value());
  EXPECT_TRUE(options.localEndpointV4.IsUnspecified());
  EXPECT_TRUE(options.localEndpointV6.IsUnspecified());
  EXPECT_TRUE(options.localEndpointV6.isV6);
  EXPECT_FALSE(options.GetEnabledProxyAuthMethods().has_value());
}

TEST(HttpClientOptionsTest, ConstructorArgumentsReachTheAccessors) {
  HttpClientOptions options(true, true, 1u);
  EXPECT_TRUE(options.IsVerboseLoggingEnabled());
  EXPECT_TRUE(options.IsIPv6Disabled());
  EXPECT_EQ(options.GetEnabledProxyAuthMethods(), std::optional<std::uint64_t>(1));
  options.SetEnabledProxyAuthMethods(std::nullopt);
  const HttpClientOptions copy = options;
  EXPECT_FALSE(copy.GetEnabledProxyAuthMethods().has_value());
  EXPECT_TRUE(copy.IsVerboseLoggingEnabled());
}

TEST(HttpClientOptionsTest, DurationsBecomeWholeMillisecondsForCurl) {
  struct Case {
    Duration duration;
    std::int64_t expected;
  };
  const std::vector<Case> cases = {
      {Duration(boost::posix_time::not_a_date_time), 0},
      {microseconds(1999), 1},
      {microseconds(999), 0},
      {seconds(15), 15000},
      {milliseconds(-5), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToCurlMilliseconds(c.duration), c.expected) << c.expected;
  }
}

TEST(LocalAddressTest, ParsesNumericAddressesOfBothFamilies) {
  const auto v4 = LocalAddress::Parse("192.0.2.10");
  ASSERT_TRUE(v4);
  EXPECT_FALSE(v4->isV6);
  EXPECT_FALSE(v4->IsUnspecified());
  EXPECT_EQ(v4->bytes[0], 192);
  EXPECT_EQ(v4->bytes[3], 10);

  const auto v6 = LocalAddress::Parse("::1");
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->isV6);
  EXPECT_FALSE(v6->IsUnspecified());

  EXPECT_TRUE(LocalAddress::Parse("0.0.0.0")->IsUnspecified());
  EXPECT_TRUE(LocalAddress::Parse("::")->IsUnspecified());
  EXPECT_FALSE(LocalAddress::Parse("localhost"));
  EXPECT_FALSE(LocalAddress::Parse("192.0.2.300"));
}

TEST(HttpRequestStateTest, OnlyTheFourEndStatesAreFinal) {
  for (int value = 0; value <= 7; ++value) {
    const auto state = static_cast<HttpRequestState>(value);
    EXPECT_EQ(IsFinalState(state), value >= 4) << value;
  }
  EXPECT_STREQ(HttpRequestStateName(HttpRequestState::WaitForRetry), L"WaitForRetry");
  EXPECT_STREQ(TransferErrorName(TransferError::Cancelled), "Cancelled");
  EXPECT_STREQ(TransferErrorName(static_cast<TransferError>(17)), "Unknown");
}

TEST(HttpRequestDataTest, AssigningOptionsEngagesThem) {
  HttpRequestData data = HttpRequestData::Put("http://127.0.0.1/x");
  EXPECT_EQ(data.type, HttpRequestType::Put);
  EXPECT_FALSE(data.options);
  HttpRequestOptions options;
  options.followRedirects = 3;
  data = options;
  ASSERT_TRUE(data.options);
  EXPECT_EQ(data.options->followRedirects, 3u);
  EXPECT_EQ(data.url, "http://127.0.0.1/x");
}

TEST(HttpResponseBufferTest, KeepsAtMostItsLimit) {
  struct Case {
    const char* name;
    std::uint64_t limit;
    std::vector<std::string> chunks;
    std::string content;
    bool overflowed;
  };
  const std::vector<Case> cases = {
      {"fits", 10, {"abc", "def"}, "abcdef", false},
      {"exactly full", 6, {"abc", "def"}, "abcdef", false},
      {"cut at the limit", 10, {"aaaaaa", "bbbbbb"}, "aaaaaabbbb", true},
      {"nothing after overflow", 10, {"aaaaaa", "bbbbbb", "c"}, "aaaaaabbbb", true},
      {"full then one more byte", 3, {"abc", "d", ""}, "abc", true},
      {"zero limit", 0, {"a"}, "", true},
      {"no limit", HttpResponseBuffer::kNoLimit, {std::string(1000, 'x')}, std::string(1000, 'x'), false},
  };
  for (const Case& c : cases) {
    auto buffer = HttpResponseBuffer::Create(c.limit);
    auto write = HttpResponseBuffer::MakeWriteCallback(*buffer);
    for (const std::string& chunk : c.chunks) {
      write(200, chunk.data(), chunk.size());
    }
    EXPECT_EQ(HttpResponseBuffer::GetContent(*buffer), c.content) << c.name;
    EXPECT_EQ(buffer->Overflowed(), c.overflowed) << c.name;
  }
}

TEST(HttpResponseBufferTest, WriterOutlivingTheBufferDropsChunks) {
  auto buffer = HttpResponseBuffer::Create();
  auto write = HttpResponseBuffer::MakeWriteCallback(*buffer);
  buffer.reset();
  write(200, "abc", 3);  // must not touch freed memory
  HttpResponseBuffer unowned(5);
  EXPECT_THROW(HttpResponseBuffer::MakeWriteCallback(unowned), std::bad_weak_ptr);
}

TEST(HttpRequestCallbacksTest, StringAdapterCopiesEachChunk) {
  std::vector<std::pair<std::int32_t, std::string>> seen;
  auto onData = MakeStringDataCallback([&](std::int32_t code, const std::string& chunk) { seen.emplace_back(code, chunk); });
  onData(0, "ab", 2);
  onData(206, "c\0d", 3);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(0, std::string("ab")));
  EXPECT_EQ(seen[1], std::make_pair(206, std::string("c\0d", 3)));
}

}  // namespace
}  // namespace kshttp
