#include "base/logging.h"

#include "base/log_format.h"
#include "base/logging_entry_points.h"
#include "base/string_conversion.h"
#include "base/testing/capturing_log.h"

#include <gtest/gtest.h>

#include <boost/format.hpp>
#include <boost/system/error_code.hpp>
#include <boost/uuid/uuid.hpp>

#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace kslogging {
namespace {

using ksstd::testing::CapturingLog;

TEST(LogLevelTest, Names) {
  struct Case {
    int level;
    const wchar_t* name;
  };
  const Case cases[] = {
      {-1, L"Logging deactivated"}, {0, L"LogAll"},      {49, L"LogAll"},    {50, L"Debug"},
      {69, L"Debug"},               {70, L"Verbose"},    {100, L"Info"},     {199, L"Info"},
      {250, L"Warning"},            {300, L"Error"},     {399, L"Error"},    {400, L"Critical"},
      {100000, L"Critical"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(c.name, LogLevelName(c.level)) << c.level;
  }
}

TEST(LogLevelTest, MarkersMatchExactValuesOnly) {
  struct Case {
    int level;
    const wchar_t* marker;
  };
  const Case cases[] = {
      {Debug, L"++ "},   {Verbose, L"+  "}, {Info, L"   "}, {Warning, L"!  "}, {Error, L"!! "},
      {Critical, L"!!!"}, {250, L"   "},    {51, L"   "},  {0, L"   "},       {-5, L"   "},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(c.marker, LogLevelMarker(c.level)) << c.level;
    EXPECT_EQ(3u, std::wstring(LogLevelMarker(c.level)).size());
  }
}

// A back end that records which entry was called with what, so each wrapper
// can be checked to reach its own entry.
struct Recorder {
  static inline std::vector<std::wstring> calls;
  static inline int level = 0;
  static LoggingEntryPoints Table() {
    LoggingEntryPoints t;
    t.writeLog = [](const std::wstring& m, int l) { calls.push_back(L"write " + std::to_wstring(l) + L" " + m); };
    t.writeLogThrottled = [](int l, const boost::uuids::uuid& key, const std::wstring& m) {
      calls.push_back(L"throttled " + std::to_wstring(l) + L" " + std::to_wstring(key.data[0]) + L" " + m);
    };
    t.setLoggingEnabled = [](bool on) { calls.push_back(L"enabled " + std::to_wstring(on)); };
    t.setLogLevel = [](int l) { level = l; };
    t.getLogLevel = [] { return level; };
    t.getLogDirectory = [] { return std::wstring(L"/var/log/agent"); };
    t.setLogDirectory = [](const std::wstring& d) { calls.push_back(L"directory " + d); };
    t.setLogLineMark = [](int mark) { calls.push_back(L"mark " + std::to_wstring(mark)); };
    t.setLoggingPaused = [](bool paused) { calls.push_back(L"paused " + std::to_wstring(paused)); };
    t.setStartupInfo = [](const std::shared_ptr<IStartupInfo>& p) {
      calls.push_back(L"startup " + std::to_wstring(p != nullptr));
    };
    t.stopLogRotation = [] { calls.push_back(L"stop rotation"); };
    return t;
  }
};

class EntryPointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Recorder::calls.clear();
    Recorder::level = 0;
  }
  void TearDown() override { InstallEntryPoints(LoggingEntryPoints{}); }
};

TEST_F(EntryPointsTest, NothingInstalledIsHarmless) {
  InstallEntryPoints(LoggingEntryPoints{});
  EXPECT_EQ(0, GetLogLevel());
  EXPECT_TRUE(ShouldLog(Debug));
  EXPECT_EQ(L"", GetLogDirectory());
  const boost::uuids::uuid key{};
  SetLogLevel(300);
  WriteLog(L"lost", Critical);
  WriteLogThrottled(Error, key, L"lost");
  WriteLogThrottled(Error, key, boost::wformat(L"%1%") % 1);
  SetLoggingEnabled(true);
  SetLogDirectory(L"/tmp");
  SetLoggingPaused(true);
  SetLogLineMark('f');
  SetStartupInfo(nullptr);
  StopLogRotation();
  WriteLogErrorCode(L"x", boost::system::error_code());
  WriteLogException(L"x", std::runtime_error("y"));
  WriteKeyValueTable({{L"k", L"v"}});
  Log(Error, L"%1%", 5);
  EXPECT_EQ(0, GetLogLevel());
}

TEST_F(EntryPointsTest, EachWrapperReachesItsEntry) {
  InstallEntryPoints(Recorder::Table());
  boost::uuids::uuid key{};
  key.data[0] = 7;
  SetLogLevel(70);
  EXPECT_EQ(70, GetLogLevel());
  EXPECT_EQ(L"/var/log/agent", GetLogDirectory());
  WriteLog(L"hello", Warning);
  WriteLogThrottled(Error, key, L"again");
  WriteLogThrottled(Info, key, boost::wformat(L"n=%1%") % 3);
  SetLoggingEnabled(false);
  SetLogDirectory(L"/data/log");
  SetLoggingPaused(true);
  SetLogLineMark(102);
  struct Info : IStartupInfo {
    KeyValueTable GetStartupInfo() const override { return {}; }
  };
  SetStartupInfo(std::make_shared<Info>());
  StopLogRotation();
  const std::vector<std::wstring> expected = {
      L"write 200 hello", L"throttled 300 7 again", L"throttled 100 7 n=3", L"enabled 0",
      L"directory /data/log", L"paused 1", L"mark 102", L"startup 1", L"stop rotation",
  };
  EXPECT_EQ(expected, Recorder::calls);
}

TEST_F(EntryPointsTest, PartialTableUsesOnlyWhatIsThere) {
  LoggingEntryPoints t;
  t.writeLog = Recorder::Table().writeLog;
  InstallEntryPoints(t);
  EXPECT_EQ(0, GetLogLevel());
  EXPECT_EQ(L"", GetLogDirectory());
  SetLogLineMark(102);
  WriteLog(L"kept", Info);
  EXPECT_EQ(std::vector<std::wstring>{L"write 100 kept"}, Recorder::calls);
}

TEST(ComposedWritersTest, FormatsAndUtf8) {
  CapturingLog log;
  WriteLogWFormat(boost::wformat(L"A %1% %2%") % 1 % L"b", Verbose);
  WriteLogFormat(boost::format("caf\xC3\xA9 %1%") % 2, Info);
  WriteLogUtf8("na\xC3\xAFve", Warning);
  // Narrow texts that are not valid UTF-8 are written empty, not half kept.
  WriteLogFormat(boost::format("bad \xFF %1%") % 3, Info);
  WriteLogUtf8("bad \xC0\x80", Info);
  const auto lines = log.Lines();
  ASSERT_EQ(5u, lines.size());
  EXPECT_EQ(L"A 1 b", lines[0].message);
  EXPECT_EQ(Verbose, lines[0].level);
  EXPECT_EQ(L"caf\u00e9 2", lines[1].message);
  EXPECT_EQ(L"na\u00efve", lines[2].message);
  EXPECT_EQ(Warning, lines[2].level);
  EXPECT_EQ(L"", lines[3].message);
  EXPECT_EQ(L"", lines[4].message);
}

TEST(ComposedWritersTest, ErrorsAndExceptionsAlwaysAt300) {
  CapturingLog log(Error);  // a caller's Info lines would be filtered here
  WriteLogSystemError(L"Open failed:", std::error_code(2, std::generic_category()));
  WriteLogErrorCode(L"Read failed:", boost::system::error_code(2, boost::system::generic_category()));
  WriteLogSystemErrorAt(boost::wformat(L"Open %1% failed:") % L"/x", std::error_code(2, std::generic_category()));
  WriteLogErrorCodeAt(boost::wformat(L"Code %1%:") % 7, ksstd::MakeStringConversionError(1));
  WriteLogException(L"Task:", std::runtime_error("boom"));
  // what() texts are converted leniently: only the bad byte goes.
  WriteLogExceptionAt(boost::wformat(L"Task %1%:") % 2, std::runtime_error("b\xFFoom"));
  const auto lines = log.Lines();
  const std::vector<std::wstring> expected = {
      L"Open failed: errorcode: No such file or directory(2)",
      L"Read failed: errorcode: No such file or directory(2)",
      L"Open /x failed: errorcode: No such file or directory(2)",
      L"Code 7: errorcode: boost::locale::conv::conversion_error(1)",
      L"Task: exception: boom",
      L"Task 2: exception: boom",
  };
  ASSERT_EQ(expected.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(expected[i], lines[i].message);
    EXPECT_EQ(Error, lines[i].level);
  }
}

TEST(ComposedWritersTest, TooFewArgumentsRaisesInCaller) {
  CapturingLog log;
  EXPECT_THROW(WriteLogWFormat(boost::wformat(L"%1% %2%") % 1, Info), boost::io::too_few_args);
  EXPECT_TRUE(log.Lines().empty());
}

// Counts how often it is rendered, to show a filtered call builds nothing.
struct Counted {
  static inline int rendered = 0;
};
std::wostream& operator<<(std::wostream& out, const Counted&) {
  ++Counted::rendered;
  return out << L"counted";
}

TEST(LogTest, FormatsOnlyWhenThresholdAllows) {
  CapturingLog log(Info);
  Counted::rendered = 0;
  Log(Debug, L"X::Y(): %1%", Counted{});
  EXPECT_EQ(0, Counted::rendered);
  Log(Info, L"X::Y(): %1% %2%", Counted{}, 5);
  EXPECT_EQ(1, Counted::rendered);
  const auto lines = log.Lines();
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(L"X::Y(): counted 5", lines[0].message);
  EXPECT_EQ(Info, lines[0].level);
}

TEST(KeyValueTableTest, Format) {
  EXPECT_EQ(L"\n", FormatKeyValueTable({}));
  const std::wstring longKey(25, L'k');
  const KeyValueTable entries = {{L"Version", L"15.61"}, {longKey, L"v"}, {L"", L"empty key"}};
  const std::wstring expected = L"\nVersion             15.61\n" + longKey + L"v\n" + std::wstring(20, L' ') +
                                L"empty key\n";
  EXPECT_EQ(expected, FormatKeyValueTable(entries));
}

TEST(KeyValueTableTest, WrittenAboveThresholdAndThresholdRestored) {
  CapturingLog log(Error);
  const KeyValueTable entries = {{L"Key", L"Value"}};
  WriteKeyValueTable(entries);
  EXPECT_EQ(Error, GetLogLevel());
  const auto lines = log.Lines();
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(Info, lines[0].level);
  EXPECT_EQ(FormatKeyValueTable(entries), lines[0].message);
}

TEST(HexDumpTest, Layout) {
  EXPECT_EQ(L"", HexDump("", 0));

  const unsigned char three[] = {0x41, 0x42, 0x0A};
  EXPECT_EQ(L"0000  41 42 0a " + std::wstring(39, L' ') + std::wstring(10, L' ') + L"AB.\n", HexDump(three, 3));

  unsigned char bytes[17];
  for (int i = 0; i < 17; ++i) bytes[i] = static_cast<unsigned char>(0x30 + i);
  bytes[15] = 0x7F;  // shown as itself
  bytes[16] = 0x80;  // above 127: a dot
  const std::wstring full =
      L"0000  30 31 32 33 34 35 36 37 38 39 3a 3b 3c 3d 3e 7f " + std::wstring(10, L' ') + L"0123456789:;<=>\x7f\n";
  EXPECT_EQ(full, HexDump(bytes, 16));
  EXPECT_EQ(full + L"0010  80 " + std::wstring(45, L' ') + std::wstring(10, L' ') + L".\n", HexDump(bytes, 17));
}

TEST(HexDumpTest, WideOffsetsAreNotCut) {
  std::vector<unsigned char> bytes(0x10001, 'a');
  const std::wstring dump = HexDump(bytes.data(), bytes.size());
  EXPECT_NE(std::wstring::npos, dump.find(L"\nfff0  61 "));
  EXPECT_NE(std::wstring::npos, dump.find(L"\n10000  61 "));
}

TEST(PrettyFunctionNameTest, Table) {
  struct Case {
    const char* signature;
    const wchar_t* name;
  };
  const Case cases[] = {
      {"void ns::Engine::Run(int, const std::string&) const", L"ns::Engine::Run"},
      {"ns::Engine::Start()::<lambda(int)>", L"ns::Engine::Start::lambda"},
      {"void ns::Engine::Start()::<lambda(int)>", L"ns::Engine::Start::lambda"},
      {"::<lambda(int)>", L"::<lambda"},
      {"main", L"main"},
      {"ns::Free(int)", L"ns::Free"},
      {"std::vector<std::pair<int, int> > ns::A::Get(std::map<int, int>)", L"ns::A::Get"},
      {"void ns::f<T>(T) [with T = std::basic_string<char>]", L"ns::f<T>"},
      {"void ns::A::f(int) [with T = int; U = std::array<int, 2>]", L"ns::A::f"},
      {"bool ns::A::operator>(const ns::A&) const", L"ns::A::operator>"},
      {"bool ns::A::operator<(const ns::A&) const", L"ns::A::operator<"},
      {"void ns::A::operator()(int)", L"ns::A::operator()"},
      {"static void ns::A<B, C>::Make(int)", L"ns::A<B, C>::Make"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.name, PrettyFunctionName(c.signature)) << c.signature;
  }
}

struct Sample {
  std::wstring Method(int) const { return PrettyFunctionName(__PRETTY_FUNCTION__); }
  std::wstring InLambda() {
    return [](int) { return PrettyFunctionName(__PRETTY_FUNCTION__); }(1);
  }
};

TEST(PrettyFunctionNameTest, CompilerSignatures) {
  Sample sample;
  EXPECT_EQ(L"kslogging::{anonymous}::Sample::Method", sample.Method(1));
  EXPECT_EQ(L"kslogging::{anonymous}::Sample::InLambda::lambda", sample.InLambda());
}

}  // namespace
}  // namespace kslogging
