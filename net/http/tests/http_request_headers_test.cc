// Response header lines as libcurl hands them to a request, one by one: how
// names and values are cut, folded lines, a new status line, and the lines
// that abort the transfer.

#include "base/strand.h"
#include "base/testing/fake_timer_factory.h"
#include "net/http/http_request_impl.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kshttp {
namespace {

TEST(HttpRequestHeadersTest, HeaderLinesCollectedAsTheLastResponseSentThem) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    bool allowFolding;
    int rejectedLine;  // index of the line answered with 0, or -1
    HttpHeaders expected;
  };
  const std::vector<Case> cases = {
      {"blanks around the value", {"HTTP/1.1 200 OK\r\n", "X-A:  value  \r\n"}, false, -1, {{"X-A", "value"}}},
      {"repeated names in order",
       {"HTTP/1.1 200 OK\r\n", "Set-Cookie: a\r\n", "Set-Cookie: b\r\n"},
       false,
       -1,
       {{"Set-Cookie", "a"}, {"Set-Cookie", "b"}}},
      {"empty value", {"HTTP/1.1 200 OK\r\n", "X-Empty:\r\n"}, false, -1, {{"X-Empty", ""}}},
      {"folded line refused", {"HTTP/1.1 200 OK\r\n", "X-B: one\r\n", "  two\r\n"}, false, 2, {{"X-B", "one"}}},
      {"folded line appended", {"HTTP/1.1 200 OK\r\n", "X-B: one\r\n", " \ttwo\r\n"}, true, -1, {{"X-B", "onetwo\r\n"}}},
      {"folded line without a header", {"HTTP/1.1 200 OK\r\n", "  two\r\n"}, true, -1, {}},
      {"a later status line starts afresh",
       {"HTTP/1.1 301 Moved\r\n", "Location: /x\r\n", "HTTP/2 200 \r\n", "X-C: c\r\n"},
       false,
       -1,
       {{"X-C", "c"}}},
      {"neither colon nor blank", {"HTTP/1.1 200 OK\r\n", "garbage"}, false, 1, {}},
  };
  boost::asio::io_context io;
  auto strand = std::make_shared<ksasyncwrapper::AsioStrand>(io);
  auto timers = std::make_shared<ksstd::testing::FakeTimerQueue>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parameters = std::make_unique<HttpRequestParameters>();
    parameters->data = HttpRequestData::Get("http://127.0.0.1/");
    HttpRequestOptions options;
    options.allowHeaderFolding = c.allowFolding;
    parameters->data = options;
    std::optional<HttpRequestResult> finished;
    parameters->callbacks.onFinished = [&](bool, bool&, const HttpRequestResult& result) { finished = result; };
    HttpTimeSource time;
    time.timers = std::make_shared<ksstd::testing::FakeSteadyTimerFactory>(timers);
    auto request = std::make_shared<HttpRequestImplCurl>(HttpRequestEvents{}, strand, std::move(parameters), nullptr,
                                                         HttpClientOptions(), time);
    int rejected = -1;
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      const std::size_t accepted = request->CurlHeaderCallback(c.lines[i].data(), c.lines[i].size());
      if (accepted == 0) {
        rejected = static_cast<int>(i);
        break;
      }
      EXPECT_EQ(accepted, c.lines[i].size());
    }
    EXPECT_EQ(rejected, c.rejectedLine);
    request->Finish(HttpRequestState::Finished, std::nullopt);
    ASSERT_TRUE(finished.has_value());
    EXPECT_EQ(finished->headers, c.expected);
  }
}

}  // namespace
}  // namespace kshttp
