#include "net/http/webapi/relayed_api_request_executor.h"

#include "base/string_conversion.h"
#include "base/testing/capturing_log.h"
#include "net/http/webapi/api_connector.h"
#include "net/http/webapi/json_models.h"
#include "net/http/webapi/testing/fake_secure_network.h"
#include "net/http/webapi/web_api_error.h"
#include "wire/bcommand.h"

#include <boost/asio/error.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kswebapi::relayedtest {
namespace {

using testing::FakeSecureNetwork;
using ApiRequest = IApiRequestExecutor::ApiRequest;
using ApiResponse = IApiRequestExecutor::ApiResponse;
using HttpMethod = IApiRequestExecutor::HttpMethod;
using Headers = IDataTransferViaProvider::Headers;

constexpr char kUrl[] = "https://api.example.invalid/api/v1/devices";
constexpr std::uint64_t kMaxSize = 16;

struct Recorder : IApiRequestExecutor::ResponseHandler {
  void Completed(const std::exception_ptr& e) override { failures.push_back(e); }
  void Completed(const ApiResponse& v) override { values.push_back(v); }
  std::size_t Calls() const { return failures.size() + values.size(); }
  std::vector<std::exception_ptr> failures;
  std::vector<ApiResponse> values;
};

enum class Kind { Response, Temporary, Permanent, Protocol };

Kind KindOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const WebApiProtocolError&) {
    return Kind::Protocol;
  } catch (const PermanentWebApiError&) {
    return Kind::Permanent;
  } catch (const TemporaryWebApiError&) {
    return Kind::Temporary;
  } catch (...) {
    return Kind::Response;
  }
}

std::string What(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
}

std::string Text(const TBytePtrTuple& tuple) {
  if (boost::get<0>(tuple) == 0) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(boost::get<1>(tuple).get()), boost::get<0>(tuple));
}

TBytePtrTuple Bytes(const std::string& text) { return ksstd::ByteArrayTupleFromBuffer(text.data(), text.size()); }

std::vector<TBytePtrTuple> HeaderList(const Headers& headers) {
  std::vector<TBytePtrTuple> list;
  for (const auto& [name, value] : headers) {
    ksbcommand::BCommand header(kProviderHttpHeaderType, kProviderCommandClass);
    header.SetParamBytesOrEmpty(1, name);
    header.SetParamBytesOrEmpty(2, value);
    list.push_back(header.Serialize());
  }
  return list;
}

Headers ReadHeaders(const ksbcommand::BCommand& command) {
  Headers headers;
  const auto list = command.GetParamVectorOfByteArray(3);
  for (const auto& entry : std::get<1>(list)) {
    ksbcommand::BCommand header;
    EXPECT_TRUE(header.TryDeserializeAll(entry));
    EXPECT_EQ(header.GetCommandClass(), kProviderCommandClass);
    EXPECT_EQ(header.GetCommandType(), kProviderHttpHeaderType);
    headers.emplace_back(std::get<1>(header.GetParamRawString(1)), std::get<1>(header.GetParamRawString(2)));
  }
  return headers;
}

struct Answer {
  std::int32_t providerError = 0;
  std::int32_t status = 200;
  Headers headers;
  std::optional<std::string> chunk;
  std::optional<std::string> continuation;

  ksbcommand::BCommand Build() const {
    ksbcommand::BCommand answer(kProviderHttpResponseType, kProviderCommandClass);
    answer.SetParamInt(1, providerError);
    answer.SetParamInt(2, 7);
    answer.SetParamInt(3, status);
    answer.SetParamVectorOfByteArray(4, HeaderList(headers));
    if (chunk) {
      answer.SetParamBytesOrEmpty(5, *chunk);
    }
    if (continuation) {
      answer.SetParamBytesOrEmpty(6, *continuation);
    }
    return answer;
  }
};

const Headers kJson = {{"Content-Type", "application/json"}};

class RelayedExecutorTest : public ::testing::Test {
 protected:
  // The recorded answer callbacks hold the provider, which holds the network.
  ~RelayedExecutorTest() override { network->sent.clear(); }

  std::shared_ptr<Recorder> Perform(const ApiRequest& request) {
    auto handler = std::make_shared<Recorder>();
    executor->Perform(request, handler);
    return handler;
  }

  ksstd::testing::CapturingLog log{0};
  WebApiOptions options = [] {
    WebApiOptions o;
    o.token = "tok";
    return o;
  }();
  std::shared_ptr<FakeSecureNetwork> network = std::make_shared<FakeSecureNetwork>();
  std::shared_ptr<DataTransferViaProvider> transfer = DataTransferViaProvider::Create(network, kMaxSize);
  std::shared_ptr<IApiRequestExecutor> executor =
      std::make_shared<ApiRequestExecutorWithSecureNetwork>(options, transfer);
};

TEST_F(RelayedExecutorTest, RequestCommandPerMethod) {
  struct Case {
    ApiRequest request;
    std::int32_t method;
    std::string url;
    Headers headers;
  };
  const Headers bearer = {{"Authorization", "Bearer tok"}};
  const std::vector<Case> cases = {
      {ApiRequest(HttpMethod::Get, kUrl, {{"name", "a b"}, {"x", "&"}}), 1,
       std::string(kUrl) + "?name=a%20b&x=%26", bearer},
      {ApiRequest(HttpMethod::Delete, kUrl, {}), 2, kUrl, bearer},
      {ApiRequest(HttpMethod::Post, kUrl, {}, "application/json", "{\"a\":1}"), 3, kUrl,
       {{"Authorization", "Bearer tok"}, {"Content-Type", "application/json"}, {"Content-Length", "7"}}},
      {ApiRequest(HttpMethod::Put, kUrl, {{"q", "1"}}, "text/plain", "hello"), 4, std::string(kUrl) + "?q=1",
       {{"Authorization", "Bearer tok"}, {"Content-Type", "text/plain"}, {"Content-Length", "5"}}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& c = cases[i];
    auto handler = Perform(c.request);
    ASSERT_EQ(network->sent.size(), i + 1);
    const auto& sent = network->sent.back();
    EXPECT_EQ(sent.target, kspalliskid::PalliskID(kProviderDeviceId));
    const auto& command = sent.command;
    EXPECT_EQ(command.GetCommandClass(), kProviderCommandClass);
    EXPECT_EQ(command.GetCommandType(), kProviderHttpRequestType);
    EXPECT_EQ(std::get<1>(command.GetParamInt(1)), c.method);
    EXPECT_EQ(std::get<1>(command.GetParamString(2)), ksstd::Utf8ToWide(c.url));
    EXPECT_EQ(ReadHeaders(command), c.headers);
    EXPECT_EQ(Text(command.GetParamByteArray(4)), c.request.body);
    EXPECT_FALSE(command.HasParam(5));
    EXPECT_EQ(command.GetParamBool(6), std::make_tuple(std::uint64_t{1}, true));
    EXPECT_EQ(handler->Calls(), 0u);
  }
}

TEST_F(RelayedExecutorTest, ChunksAreJoinedInOrderWithFollowUpRequests) {
  auto handler = Perform(ApiRequest(HttpMethod::Get, kUrl, {}));
  network->Answer(0, Answer{0, 200, kJson, "[1,", "c1"}.Build());
  ASSERT_EQ(network->sent.size(), 2u);
  network->Answer(1, Answer{0, 200, kJson, "2,", "c2"}.Build());
  ASSERT_EQ(network->sent.size(), 3u);
  EXPECT_EQ(handler->Calls(), 0u);
  network->Answer(2, Answer{0, 200, kJson, "3]", std::nullopt}.Build());

  for (std::size_t i = 1; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto& command = network->sent[i].command;
    EXPECT_EQ(std::get<1>(command.GetParamInt(1)), 1);
    EXPECT_EQ(std::get<1>(command.GetParamString(2)), ksstd::Utf8ToWide(kUrl));
    EXPECT_EQ(ReadHeaders(command), (Headers{{"Authorization", "Bearer tok"}}));
    EXPECT_EQ(Text(command.GetParamByteArray(4)), "");
    EXPECT_EQ(Text(command.GetParamByteArray(5)), "c" + std::to_string(i));
  }
  ASSERT_EQ(handler->values.size(), 1u);
  EXPECT_EQ(handler->failures.size(), 0u);
  EXPECT_EQ(handler->values[0].statusCode, 200u);
  EXPECT_EQ(handler->values[0].contentType, "application/json");
  EXPECT_EQ(handler->values[0].body, "[1,2,3]");
}

TEST_F(RelayedExecutorTest, EndOfTransferBecomesOneCompletion) {
  struct Case {
    std::string name;
    std::vector<Answer> answers;  // all but the last carry a continuation
    Kind kind;
    std::string text;  // failure text, or the response's body
    std::uint64_t status = 0;
  };
  const std::string prefix = "internal error during HTTP request. ";
  const std::vector<Case> cases = {
      {"no body, no Content-Length: status only", {{0, 204, {}, std::nullopt}}, Kind::Response, "", 204},
      {"Content-Length disagrees: received bytes count",
       {{0, 200, {{"content-type", "text/plain"}, {"Content-Length", "99"}}, "abc"}}, Kind::Response, "abc", 200},
      {"last answer without chunk keeps earlier ones",
       {{0, 200, kJson, "ab", "k"}, {0, 200, kJson, std::nullopt}}, Kind::Response, "ab", 200},
      {"body without Content-Type", {{0, 200, {}, "x"}}, Kind::Protocol,
       std::string("malformed HTTP response, missing Content-Type header - ") + kUrl},
      {"not whitelisted", {{3, 0, {}, std::nullopt}}, Kind::Permanent,
       prefix +
           "Http request rejected by provider as domain name is not added in the provider Url whitelist. URL: " +
           kUrl},
      {"acknowledgement not handled", {{1, 0, {}, std::nullopt}}, Kind::Permanent,
       prefix + "Internal error in the provider. Acknowledgment not handled."},
      {"request failed carries the provider's text", {{4, 0, {}, "provider down"}}, Kind::Temporary,
       prefix + "provider down"},
      {"provider error after a chunk", {{0, 200, kJson, "ab", "k"}, {5, 0, {}, std::nullopt}}, Kind::Permanent,
       prefix + "Internal error in the provider. Possible reasons are: http request creation or http request did "
                "not finish."},
      {"unknown provider error", {{9, 0, {}, std::nullopt}}, Kind::Permanent, prefix},
      {"single chunk above the bound", {{0, 200, kJson, std::string(kMaxSize + 1, 'x')}}, Kind::Permanent,
       prefix + "Invalid http response received."},
      {"chunks adding up above the bound",
       {{0, 200, kJson, std::string(kMaxSize - 1, 'x'), "k"}, {0, 200, kJson, "yy"}}, Kind::Permanent,
       prefix + "Invalid http response received."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto handler = Perform(ApiRequest(HttpMethod::Get, kUrl, {{"q", "1"}}));
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      Answer answer = c.answers[i];
      if (i + 1 < c.answers.size()) {
        answer.continuation = "k";
      }
      network->Answer(network->sent.size() - 1, answer.Build());
    }
    ASSERT_EQ(handler->Calls(), 1u);
    if (c.kind == Kind::Response) {
      ASSERT_EQ(handler->values.size(), 1u);
      EXPECT_EQ(handler->values[0].body, c.text);
      EXPECT_EQ(handler->values[0].statusCode, c.status);
    } else {
      ASSERT_EQ(handler->failures.size(), 1u);
      EXPECT_EQ(KindOf(handler->failures[0]), c.kind);
      EXPECT_EQ(What(handler->failures[0]), c.text);
    }
  }
}

TEST_F(RelayedExecutorTest, TransportFailuresAndForeignAnswers) {
  struct Case {
    boost::system::error_code error;
    ksbcommand::BCommand answer;
    std::string text;
  };
  const std::vector<Case> cases = {
      {boost::asio::error::timed_out, ksbcommand::BCommand(), "Network error in connection with Router provider."},
      {boost::asio::error::connection_reset, Answer{}.Build(), "Network error in connection with Router provider."},
      {{}, ksbcommand::BCommand(kProviderHttpRequestType, kProviderCommandClass), "Invalid http response received."},
      {{}, ksbcommand::BCommand(kProviderHttpResponseType, 125), "Invalid http response received."},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    auto handler = Perform(ApiRequest(HttpMethod::Delete, kUrl, {}));
    network->Answer(network->sent.size() - 1, cases[i].error, cases[i].answer);
    ASSERT_EQ(handler->failures.size(), 1u);
    EXPECT_EQ(handler->values.size(), 0u);
    EXPECT_EQ(KindOf(handler->failures[0]), Kind::Permanent);
    EXPECT_EQ(What(handler->failures[0]), "internal error during HTTP request. " + cases[i].text);
  }
}

TEST_F(RelayedExecutorTest, RepeatedAndLateAnswersAreIgnored) {
  auto handler = Perform(ApiRequest(HttpMethod::Get, kUrl, {}));
  const auto first = Answer{0, 200, kJson, "ab", "k"}.Build();
  network->Answer(0, first);
  network->Answer(0, first);  // a duplicate must not send a second follow-up
  ASSERT_EQ(network->sent.size(), 2u);
  const auto last = Answer{0, 200, kJson, "cd"}.Build();
  network->Answer(1, last);
  network->Answer(1, last);
  network->Answer(1, boost::asio::error::timed_out, ksbcommand::BCommand());
  network->Answer(0, boost::asio::error::timed_out, ksbcommand::BCommand());
  ASSERT_EQ(handler->Calls(), 1u);
  ASSERT_EQ(handler->values.size(), 1u);
  EXPECT_EQ(handler->values[0].body, "abcd");
}

TEST_F(RelayedExecutorTest, DeleteCompletesWithoutBody) {
  auto handler = Perform(ApiRequest(HttpMethod::Delete, kUrl, {}));
  network->Answer(0, Answer{0, 204, {}, std::nullopt}.Build());
  ASSERT_EQ(handler->values.size(), 1u);
  EXPECT_EQ(handler->values[0].statusCode, 204u);
  EXPECT_EQ(handler->values[0].body, "");
}

TEST_F(RelayedExecutorTest, InsufficientRequestsAreRefusedBeforeSending) {
  const std::vector<ApiRequest> requests = {
      ApiRequest(HttpMethod::Post, kUrl, {}, "", "{}"),
      ApiRequest(HttpMethod::Put, kUrl, {}, "application/json", ""),
      ApiRequest(static_cast<HttpMethod>(0), kUrl, {}),
  };
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    auto handler = Perform(requests[i]);
    ASSERT_EQ(handler->failures.size(), 1u);
    EXPECT_EQ(What(handler->failures[0]), "internal error during HTTP request. Invalid http request.");
    EXPECT_EQ(KindOf(handler->failures[0]), Kind::Permanent);
  }
  EXPECT_TRUE(network->sent.empty());
}

TEST_F(RelayedExecutorTest, TransferValidation) {
  struct Case {
    std::int32_t method;
    Headers headers;
    std::string body;
    bool sent;
  };
  const Headers full = {{"content-type", "a/b"}, {"CONTENT-LENGTH", "1"}};
  const std::vector<Case> cases = {
      {1, {}, "", true},
      {2, {}, "", true},
      {3, full, "x", true},
      {4, full, "x", true},
      {0, {}, "", false},
      {3, {}, "x", false},
      {3, {{"Content-Type", "a/b"}}, "x", false},
      {4, {{"Content-Length", "1"}}, "x", false},
      {4, full, "", false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const std::size_t before = network->sent.size();
    std::vector<IDataTransferViaProvider::ErrorCode> results;
    transfer->StartHttpDataTransfer(
        [&](IDataTransferViaProvider::ErrorCode e, const IDataTransferViaProvider::HttpDataTransferResponse& r) {
          results.push_back(e);
          EXPECT_EQ(r.providerError, 1);
          EXPECT_EQ(r.httpStatus, 0);
        },
        cases[i].method, L"https://h.invalid/", cases[i].headers,
        cases[i].body.empty() ? TBytePtrTuple(0, nullptr) : Bytes(cases[i].body));
    EXPECT_EQ(network->sent.size() - before, cases[i].sent ? 1u : 0u);
    if (cases[i].sent) {
      EXPECT_TRUE(results.empty());
    } else {
      EXPECT_EQ(results, std::vector{IDataTransferViaProvider::InvalidHttpRequest});
    }
  }
  transfer->StartHttpDataTransfer(nullptr, 1, L"https://h.invalid/", {}, TBytePtrTuple(0, nullptr));
  EXPECT_EQ(network->sent.size(), 4u);
}

TEST(ConcatenateTBytePtrTupleTest, JoinsOrRefuses) {
  const TBytePtrTuple empty(0, nullptr);
  const TBytePtrTuple ab = Bytes("ab");
  const TBytePtrTuple cd = Bytes("cd");
  const TBytePtrTuple broken(3, nullptr);

  auto joined = DataTransferViaProvider::ConcatenateTBytePtrTuple(ab, cd);
  ASSERT_TRUE(joined);
  EXPECT_EQ(Text(*joined), "abcd");
  joined = DataTransferViaProvider::ConcatenateTBytePtrTuple(empty, cd);
  ASSERT_TRUE(joined);
  EXPECT_EQ(boost::get<1>(*joined), boost::get<1>(cd));
  joined = DataTransferViaProvider::ConcatenateTBytePtrTuple(ab, empty);
  ASSERT_TRUE(joined);
  EXPECT_EQ(boost::get<1>(*joined), boost::get<1>(ab));
  EXPECT_FALSE(DataTransferViaProvider::ConcatenateTBytePtrTuple(broken, cd));
  EXPECT_FALSE(DataTransferViaProvider::ConcatenateTBytePtrTuple(ab, broken));
}

TEST_F(RelayedExecutorTest, ConnectorCallEndToEnd) {
  auto relayed = MakeApiRequestExecutorWithSecureNetwork(options, network);
  auto connector = ApiConnectorFactory().Create(FormatApiBaseUrl("api.example.invalid"), relayed);
  struct SessionRecorder : ksasynccompletionhandler::IAsyncCompletionHandler<SessionInfo> {
    void Completed(const std::exception_ptr& e) override { failures.push_back(e); }
    void Completed(const SessionInfo& v) override { values.push_back(v); }
    std::vector<std::exception_ptr> failures;
    std::vector<SessionInfo> values;
  };
  auto handler = std::make_shared<SessionRecorder>();
  connector->GetSession("s1", handler);
  ASSERT_EQ(network->sent.size(), 1u);
  EXPECT_EQ(std::get<1>(network->sent[0].command.GetParamString(2)),
            L"https://api.example.invalid/api/v1/sessions/s1");
  EXPECT_EQ(ReadHeaders(network->sent[0].command), (Headers{{"Authorization", "Bearer tok"}}));
  network->Answer(0, Answer{0, 200, kJson, R"({"code":"s1","state":"Open",)", "k"}.Build());
  network->Answer(1, Answer{0, 200, kJson, R"("valid_until":"2026-12-18T02:30:05Z"})"}.Build());
  ASSERT_EQ(handler->values.size(), 1u);
  EXPECT_EQ(handler->values[0].code, "s1");
  EXPECT_EQ(handler->values[0].state, "Open");
}

}  // namespace
}  // namespace kswebapi::relayedtest
