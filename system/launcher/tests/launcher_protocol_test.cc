#include "system/launcher/launcher_protocol.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kssystem::launcher {
namespace {

using namespace std::string_literals;

std::vector<Request> TakeAll(RequestReader& reader) {
  std::vector<Request> requests;
  while (std::optional<Request> request = reader.Next()) {
    requests.push_back(std::move(*request));
  }
  return requests;
}

TEST(LauncherProtocolTest, EmptyFieldsKeepTheirPlaceInARequest) {
  EXPECT_EQ("start\0"s "5\0"s "prog\0"s "\0"s "x\0"s "\0"s "\0"s "\0"s,
            EncodeRequest({"start", "5", "prog", "", "x", "", ""}));
}

// Requests arrive in reads of any size; a read may end between the two NUL
// bytes of an empty argument, which looks like the end of a request.
TEST(LauncherProtocolTest, RequestsSplitAnywhereComeOutWhole) {
  const std::vector<std::vector<std::string>> sent = {
      {"start", "5", "/bin/sh", "", "-c", "", "x"},
      {"stop", "1", "4711"},
      {"start_detached", "2", "prog", ""},
      {"start", "1", std::string(300, 'a')},
  };
  std::string stream;
  for (const auto& fields : sent) {
    stream += EncodeRequest(fields);
  }
  for (std::size_t split = 0; split <= stream.size(); ++split) {
    SCOPED_TRACE(split);
    RequestReader reader;
    reader.Append(stream.data(), split);
    std::vector<Request> received = TakeAll(reader);
    reader.Append(stream.data() + split, stream.size() - split);
    for (Request& request : TakeAll(reader)) {
      received.push_back(std::move(request));
    }
    ASSERT_EQ(sent.size(), received.size());
    for (std::size_t index = 0; index < sent.size(); ++index) {
      EXPECT_EQ(sent[index][0], received[index].command);
      EXPECT_EQ(std::vector<std::string>(sent[index].begin() + 2, sent[index].end()), received[index].arguments);
    }
    EXPECT_EQ(0u, reader.BufferedSize());
  }
}

TEST(LauncherProtocolTest, ACountThatIsNoNumberDropsWhatIsBuffered) {
  const std::string stop = EncodeRequest({"stop", "1", "12"});
  for (const std::string count : {"x", " 1", "1x", "-1", "-2", "99999999999", "+-1"}) {
    SCOPED_TRACE(count);
    RequestReader reader;
    const std::string bytes = EncodeRequest({"start", count, "prog"}) + stop;
    reader.Append(bytes.data(), bytes.size());
    EXPECT_FALSE(reader.Next());
    EXPECT_EQ(0u, reader.BufferedSize());
  }
  RequestReader reader;
  const std::string bytes = EncodeRequest({"start", "+1", "prog"}) + EncodeRequest({"start", "0"});
  reader.Append(bytes.data(), bytes.size());
  const std::vector<Request> requests = TakeAll(reader);
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ(std::vector<std::string>{"prog"}, requests[0].arguments);
  EXPECT_TRUE(requests[1].arguments.empty());
}

TEST(LauncherProtocolTest, RequestNumbersAreSignedDigitsOnly) {
  const struct {
    const char* text;
    std::optional<int> value;
  } cases[] = {{"4711", 4711},   {"+12", 12},         {"-3", -3},          {"", std::nullopt},
               {"+", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt}, {"2147483648", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.value, ParseRequestNumber(c.text));
  }
}

TEST(LauncherProtocolTest, AnswersParseLeadingNumbersAndRejectTheRest) {
  const struct {
    std::string piece;
    bool valid;
    int processId;
    int value;
  } cases[] = {
      {"123:-1", true, 123, -1},  {" 45:\t7", true, 45, 7},   {"+5:+2", true, 5, 2},
      {"12ab:3xy:9", true, 12, 3}, {"0:-1", true, 0, -1},       {"2147483647:-2147483648", true, 2147483647, INT32_MIN},
      {"123", false, 0, 0},       {"abc:1", false, 0, 0},      {":1", false, 0, 0},
      {"1:", false, 0, 0},        {"2147483648:1", false, 0, 0}, {"1: x", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.piece);
    const std::optional<Answer> answer = ParseAnswer(c.piece);
    ASSERT_EQ(c.valid, answer.has_value());
    if (c.valid) {
      EXPECT_EQ(c.processId, answer->processId);
      EXPECT_EQ(c.value, answer->value);
    }
  }
  EXPECT_EQ("4711:-1\0"s, EncodeAnswer(4711, -1));
}

}  // namespace
}  // namespace kssystem::launcher
