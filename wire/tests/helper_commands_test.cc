#include "base/testing/tuple_bytes.h"
#include "wire/helper_commands.h"

#include "base/exception.h"
#include "base/testing/hex.h"
#include "wire/ipc_routing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kshelper {
namespace {

using Bytes = std::vector<uint8_t>;
using ksstd::testing::FromHex;

using ksstd::testing::ToBytes;

ksstd::ByteArrayTuple List(const std::vector<std::string>& elements) {
  Bytes bytes;
  for (const std::string& e : elements) {
    const uint32_t n = static_cast<uint32_t>(e.size());
    for (int i = 0; i < 4; ++i) {
      bytes.push_back(static_cast<uint8_t>(n >> (8 * i)));
    }
    bytes.insert(bytes.end(), e.begin(), e.end());
  }
  return ksstd::ByteArrayTupleFromBuffer(bytes.data(), bytes.size());
}

TEST(HelperCommandsTest, Class4Builders) {
  const auto onStream = CreateCommandClass4(0x31, 5);
  EXPECT_EQ(onStream->GetCommandType(), 0x31);
  EXPECT_EQ(onStream->GetCommandClass(), 4);
  EXPECT_EQ(GetKnownStream(*onStream), 5);
  EXPECT_EQ(GetTargetParticipant(*onStream), (std::pair<uint64_t, uint32_t>{0, 0}));

  const auto toPeer = CreateCommandClass4WithPair(0x32, {0x1122334455, 6});
  EXPECT_EQ(toPeer->GetCommandType(), 0x32);
  EXPECT_EQ(toPeer->GetCommandClass(), 4);
  EXPECT_EQ(GetKnownStream(*toPeer), kPrivateStream);
  EXPECT_EQ(GetTargetParticipant(*toPeer), (std::pair<uint64_t, uint32_t>{0x1122334455, 6}));
}

TEST(HelperCommandsTest, PathToListDropsDotsAndKeepsRoot) {
  EXPECT_EQ(ToBytes(PathToByteArrayTuple("/home/user/./docs")),
            FromHex("01000000 2F  04000000 686F6D65  04000000 75736572  04000000 646F6373"));
  EXPECT_EQ(ToBytes(PathToByteArrayTuple("a/./b")), ToBytes(List({"a", "b"})));
  EXPECT_EQ(ToBytes(PathToByteArrayTuple("")), Bytes());
}

TEST(HelperCommandsTest, PathsRoundTrip) {
  for (const char* text : {"/", "/home/user/docs", "relative/dir/file.txt", "/tmp/Gr\xC3\xBC\xC3\x9F" "e/\xE6\x97\xA5.txt",
                           "/a/../b", "/trailing/"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ByteArrayTupleToPath(PathToByteArrayTuple(text)), std::filesystem::path(text));
  }
}

TEST(HelperCommandsTest, ListToPathFromPeer) {
  struct Case {
    const char* name;
    std::vector<std::string> elements;
    const char* path;
  };
  const Case cases[] = {
      {"root only at the start", {"/", "a", "/", "b"}, "/a/b"},
      {"relative", {"a", "b"}, "a/b"},
      {"late root ignored", {"a", "/"}, "a"},
      // Appending these as they are would replace the path or cut it short.
      {"absolute element", {"a", "/etc", "passwd"}, "a/passwd"},
      {"absolute element first", {"/etc", "x"}, "x"},
      {"embedded NUL", {"a", std::string("b\0/etc", 6), "c"}, "a/c"},
      {"invalid UTF-8", {"a", "\xFF\xFE", "b"}, "a/b"},
      {"overlong UTF-8 slash", {"a", "\xC0\xAF", "b"}, "a/b"},
      {"empty list", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ByteArrayTupleToPath(List(c.elements)), std::filesystem::path(c.path));
  }
}

TEST(HelperCommandsTest, MalformedListThrows) {
  for (const char* hex : {"05000000 6162", "01000000 61 0100", "FFFFFFFF 61"}) {
    SCOPED_TRACE(hex);
    const Bytes bytes = FromHex(hex);
    EXPECT_THROW(ByteArrayTupleToPath(ksstd::ByteArrayTupleFromBuffer(bytes.data(), bytes.size())),
                 ksstd::CException);
  }
}

TEST(HelperCommandsTest, RemoteSupportAnswerTable) {
  const RemoteSupportAnswerTable table = MakeRemoteSupportAnswerTable();
  EXPECT_EQ(table.size(), 30u);
  const std::pair<uint8_t, uint8_t> lookups[] = {
      {58, 58}, {15, 13}, {12, 0}, {2, 1}, {50, 9}, {105, 104}, {108, 107}, {88, 87}, {0, 0}, {255, 0},
  };
  for (const auto& [answer, request] : lookups) {
    EXPECT_EQ(GetRequestOfAnswer(table, answer), request) << int{answer};
  }
}

TEST(HelperCommandsTest, SessionResultTexts) {
  EXPECT_EQ(SessionResultText::Success, L"Success");
  EXPECT_EQ(SessionResultText::ConnectFailed, L"ConnectFailed");
  EXPECT_EQ(SessionResultText::ConnectForbidden, L"ConnectForbidden");
  EXPECT_EQ(SessionResultText::ConnectAlreadyJoined, L"ConnectAlreadyJoined");
  EXPECT_EQ(SessionResultText::KeyError, L"KeyError");

  EXPECT_TRUE(IsSessionResultSuccess(SessionResultText::Success));
  for (const wchar_t* text : {L"success", L"SUCCESS", L"Success ", L" Success", L"Succes", L"", L"ConnectFailed",
                              L"KeyError"}) {
    EXPECT_FALSE(IsSessionResultSuccess(text)) << text;
  }
  EXPECT_FALSE(IsSessionResultSuccess(std::wstring_view(L"Success\0", 8)));
}

}  // namespace
}  // namespace kshelper
