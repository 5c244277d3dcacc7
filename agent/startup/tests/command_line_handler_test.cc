#include "agent/startup/command_line_handler.h"

#include "base/testing/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace ksagentstartup_testing {

using ksvornick::CommandLineHandler;
using ksvornick::RunMode;
using ::testing::HasSubstr;

namespace {

// One parsed command line, with the argument bytes kept so that tests can
// see what Parse left in them.
struct ParsedLine {
  std::vector<std::string> arguments;
  std::vector<char*> argv;
  CommandLineHandler handler;
  CommandLineHandler::ParseResult result;
  std::istringstream input;

  std::string Argument(std::size_t index) const { return argv[index]; }
};

std::unique_ptr<ParsedLine> Parse(const std::vector<std::string>& arguments, const std::string& input = {}) {
  auto line = std::make_unique<ParsedLine>();
  line->arguments.push_back("/usr/bin/kestrune-iot-agent");
  line->arguments.insert(line->arguments.end(), arguments.begin(), arguments.end());
  for (std::string& argument : line->arguments) {
    line->argv.push_back(argument.data());
  }
  line->argv.push_back(nullptr);
  line->input.str(input);
  line->result = line->handler.Parse(static_cast<int>(line->arguments.size()), line->argv.data(), true, line->input);
  return line;
}

}  // namespace

TEST(CommandLineHandlerTest, CommandWordsAndOlderForms) {
  const struct {
    std::vector<std::string> arguments;
    RunMode mode;
    std::string apiToken;
  } cases[] = {
      {{}, RunMode::Daemon, ""},
      {{""}, RunMode::Daemon, ""},
      {{"-f"}, RunMode::Daemon, ""},
      {{"eula", "-y"}, RunMode::Eula, ""},
      {{"info"}, RunMode::Info, ""},
      {{"monitoring"}, RunMode::Monitoring, ""},
      {{"migrate"}, RunMode::Migrate, ""},
      {{"unmanage"}, RunMode::Unmanage, ""},
      {{"--unmanage"}, RunMode::Unmanage, ""},
      {{"--migrate"}, RunMode::Migrate, ""},
      {{"--passwd"}, RunMode::Passwd, ""},
      {{"-t", "tok"}, RunMode::Assign, "tok"},
      {{"--api-token", "tok"}, RunMode::Assign, "tok"},
      {{"--unmanage", "--api-token", "tok"}, RunMode::Assign, "tok"},
      {{"assign", "tok"}, RunMode::Assign, "tok"},
      {{"assign", "--api-token", "tok"}, RunMode::Assign, "tok"},
      {{"assign", "--api-token=tok"}, RunMode::Assign, "tok"},
      {{"assign", "-t", "tok"}, RunMode::Assign, "tok"},
      {{"assign", "-ttok"}, RunMode::Assign, "tok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const auto line = Parse(c.arguments);
    ASSERT_TRUE(line->result.success) << line->result.errorMessage;
    EXPECT_EQ(line->result.next, CommandLineHandler::NextStep::Run);
    EXPECT_EQ(line->result.ExitCode(), 0);
    EXPECT_EQ(line->handler.GetRunMode(), c.mode);
    EXPECT_EQ(line->handler.GetApiToken(), c.apiToken);
    EXPECT_FALSE(line->handler.IsHelpRequested());
  }
}

TEST(CommandLineHandlerTest, Failures) {
  ksstd::testing::TempDir dir("ks-cmdline");
  const std::string missing = dir.PathOf("missing");
  const struct {
    std::vector<std::string> arguments;
    std::string message;  // the whole message, or a part of the options library's text
    bool exact;
  } cases[] = {
      {{"Info"}, "unrecognized command \"Info\"", true},
      {{"--foreground", "info"}, "too many positional", false},
      {{"--api-token", "tok", "--unmanage"}, "too many positional", false},
      {{"assign", "a", "b"}, "too many positional", false},
      {{"info", "--foreground"}, "--foreground", false},
      {{"--api-token=tok"}, "--api-token", false},
      {{"--perf"}, "--perf", false},
      {{"--PerfMeasure"}, "--PerfMeasure", false},
      {{"--help", "--enable"}, "--enable", false},
      {{"proxy", "2", "proxy.example", "70000"}, "70000", false},
      {{"proxy", "--port", "-1"}, "-1", false},
      {{"proxy", "--port", "80x"}, "80x", false},
      {{"proxy", "--type", "manual"}, "manual", false},
      {{"assign", "--group"}, "--group", false},
      {{"-d", "-d"}, "--daemonize", false},
      {{"monitoring", "--enable", "--disable"}, "Cannot invoke monitoring with both --enable and --disable parameters.",
       true},
      {{"--storage-temp", dir.Path()}, "If provided, both parameters --storage-persistent and --storage-temp have to be set",
       true},
      {{"--storage-persistent", dir.Path()},
       "If provided, both parameters --storage-persistent and --storage-temp have to be set", true},
      {{"--storage-prefix", missing}, "Could not find " + missing + "!", true},
      {{"--storage-persistent", missing, "--storage-temp", dir.Path()}, "Could not find " + missing + "!", true},
      {{"--storage-persistent", dir.Path(), "--storage-temp", missing}, "Could not find " + missing + "!", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const auto line = Parse(c.arguments);
    EXPECT_FALSE(line->result.success);
    EXPECT_EQ(line->result.next, CommandLineHandler::NextStep::Fail);
    EXPECT_EQ(line->result.ExitCode(), 1);
    if (c.exact) {
      EXPECT_EQ(line->result.errorMessage, c.message);
    } else {
      EXPECT_THAT(line->result.errorMessage, HasSubstr(c.message));
    }
  }
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST(CommandLineHandlerTest, BrokenArgumentVector) {
  CommandLineHandler handler;
  char* noArguments[] = {nullptr};
  for (int argc : {0, -1}) {
    const auto result = handler.Parse(argc, noArguments, true);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.errorMessage, "internal error");
  }
  EXPECT_EQ(handler.Parse(1, nullptr, true).errorMessage, "internal error");
}

TEST(CommandLineHandlerTest, HelpEndsTheParseBeforeAnyCheck) {
  const std::vector<std::string> cases[] = {
      {"--help"},
      {"-h"},
      {"monitoring", "-h", "--enable", "--disable"},
      {"--help", "--storage-prefix", "/does/not/exist"},
      {"--help", "--storage-temp", "/does/not/exist"},
      {"proxy", "--help", "--password-stdin"},
  };
  for (const auto& arguments : cases) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    const auto line = Parse(arguments, "secret\n");
    EXPECT_TRUE(line->result.success);
    EXPECT_EQ(line->result.next, CommandLineHandler::NextStep::PrintUsage);
    EXPECT_EQ(line->result.ExitCode(), 0);
    EXPECT_TRUE(line->handler.IsHelpRequested());
    EXPECT_EQ(line->handler.GetStoragePrefix(), "");
    // Standard input stays unread.
    EXPECT_EQ(line->input.tellg(), 0);
  }
}

TEST(CommandLineHandlerTest, SwitchesAndAssignValues) {
  const auto defaults = Parse({});
  EXPECT_TRUE(defaults->handler.IsDaemonize());
  EXPECT_FALSE(defaults->handler.IsPerformanceMeasurement());
  EXPECT_FALSE(defaults->handler.IsStaticConfigurationEnabled());
  EXPECT_FALSE(defaults->handler.GetStorageRoots().has_value());
  EXPECT_EQ(defaults->handler.GetProxyType(), -1);

  EXPECT_FALSE(Parse({"--foreground"})->handler.IsDaemonize());
  EXPECT_FALSE(Parse({"-f"})->handler.IsDaemonize());
  EXPECT_TRUE(Parse({"--daemonize", "--foreground"})->handler.IsDaemonize());
  EXPECT_TRUE(Parse({"-fd"})->handler.IsDaemonize());

  const auto general = Parse({"--perfMeasure", "--enable-static-configuration"});
  EXPECT_TRUE(general->handler.IsPerformanceMeasurement());
  EXPECT_TRUE(general->handler.IsStaticConfigurationEnabled());

  const auto assign = Parse({"assign", "tok", "-g", "Lab", "--alias", "Gateway 7", "--legacy-v1", "-m"});
  ASSERT_TRUE(assign->result.success) << assign->result.errorMessage;
  EXPECT_EQ(assign->handler.GetApiToken(), "tok");
  EXPECT_EQ(assign->handler.GetGroup(), "Lab");
  EXPECT_EQ(assign->handler.GetAlias(), "Gateway 7");
  EXPECT_TRUE(assign->handler.IsLegacyV1());
  EXPECT_TRUE(assign->handler.IsMonitoringEnable());

  EXPECT_TRUE(Parse({"eula", "--assume-yes"})->handler.IsAssumeYes());
  EXPECT_TRUE(Parse({"monitoring", "--enable"})->handler.GetMonitoringEnabled());
  EXPECT_FALSE(Parse({"monitoring", "--disable"})->handler.GetMonitoringEnabled());
  EXPECT_FALSE(Parse({"monitoring"})->handler.GetMonitoringEnabled());
}

TEST(CommandLineHandlerTest, ProxyValuesPositionallyOrByName) {
  const struct {
    std::vector<std::string> arguments;
    std::int32_t type;
    std::string ip;
    std::uint16_t port;
    std::string user;
  } cases[] = {
      {{"proxy", "2", "proxy.example", "3128", "anna"}, 2, "proxy.example", 3128, "anna"},
      {{"proxy", "--type", "1"}, 1, "", 0, ""},
      {{"proxy", "--type=2", "--ip", "10.0.0.1", "--port=65535", "--username", "anna"}, 2, "10.0.0.1", 65535, "anna"},
      {{"proxy", "0", "--port", "0"}, 0, "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const auto line = Parse(c.arguments);
    ASSERT_TRUE(line->result.success) << line->result.errorMessage;
    EXPECT_EQ(line->handler.GetRunMode(), RunMode::Proxy);
    EXPECT_EQ(line->handler.GetProxyType(), c.type);
    EXPECT_EQ(line->handler.GetProxyIp(), c.ip);
    EXPECT_EQ(line->handler.GetProxyPort(), c.port);
    EXPECT_EQ(line->handler.GetProxyUsername(), c.user);
    EXPECT_FALSE(line->handler.IsPasswordFromCommandLine());
  }
}

TEST(CommandLineHandlerTest, StoragePathsAreKeptAbsolute) {
  ksstd::testing::TempDir dir("ks-storage");
  std::filesystem::create_directories(dir.PathOf("p"));
  std::filesystem::create_directories(dir.PathOf("t"));

  const auto absolute = Parse({"--storage-prefix", dir.Path(), "--storage-persistent", dir.PathOf("p"),
                               "--storage-temp=" + dir.PathOf("t")});
  ASSERT_TRUE(absolute->result.success) << absolute->result.errorMessage;
  EXPECT_EQ(absolute->handler.GetStoragePrefix(), dir.Path());
  ASSERT_TRUE(absolute->handler.GetStorageRoots().has_value());
  EXPECT_EQ(absolute->handler.GetStorageRoots()->first, dir.PathOf("p"));
  EXPECT_EQ(absolute->handler.GetStorageRoots()->second, dir.PathOf("t"));

  // The daemon leaves the working directory: a relative path would then
  // name another place than the one checked here.
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.Path());
  const auto relative = Parse({"--storage-prefix", "p", "--storage-persistent", "p", "--storage-temp", "./t"});
  std::filesystem::current_path(previous);
  ASSERT_TRUE(relative->result.success) << relative->result.errorMessage;
  const std::string here = std::filesystem::path(dir.Path()).string();
  EXPECT_EQ(relative->handler.GetStoragePrefix(), here + "/p");
  EXPECT_EQ(relative->handler.GetStorageRoots()->first, here + "/p");
  EXPECT_EQ(relative->handler.GetStorageRoots()->second, here + "/./t");
}

TEST(CommandLineHandlerTest, PasswordsOnTheCommandLineAreWipedFromTheArguments) {
  const struct {
    std::vector<std::string> arguments;
    std::size_t index;          // argument (1 = first after the program) that held the secret
    std::string left;           // what the process list shows of it afterwards
    bool success;
  } cases[] = {
      {{"proxy", "2", "h", "3128", "anna", "s3cret"}, 6, "xxxxxx", true},
      {{"proxy", "--password", "s3cret"}, 3, "xxxxxx", true},
      {{"proxy", "--password=s3cret"}, 2, "--password=xxxxxx", true},
      {{"passwd", "s3cret"}, 2, "xxxxxx", true},
      {{"--passwd", "s3cret"}, 2, "xxxxxx", true},
      // Wiped even when the parse fails afterwards or help ends it.
      {{"proxy", "--password", "s3cret", "--storage-prefix", "/does/not/exist"}, 3, "xxxxxx", false},
      {{"passwd", "s3cret", "--help"}, 2, "xxxxxx", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const auto line = Parse(c.arguments);
    EXPECT_EQ(line->result.success, c.success) << line->result.errorMessage;
    EXPECT_EQ(line->Argument(c.index), c.left);
    if (line->result.next == CommandLineHandler::NextStep::Run) {
      EXPECT_EQ(line->handler.GetProxyPassword() + line->handler.GetPasswd(), "s3cret");
      EXPECT_TRUE(line->handler.IsPasswordFromCommandLine());
    }
  }
  // Other arguments keep their bytes.
  const auto line = Parse({"proxy", "2", "h", "3128", "anna", "s3cret"});
  EXPECT_EQ(line->Argument(5), "anna");
  EXPECT_EQ(line->Argument(3), "h");
}

TEST(CommandLineHandlerTest, PasswordFromStandardInput) {
  const struct {
    std::vector<std::string> arguments;
    std::string input;
    bool success;
    std::string proxyPassword;
    std::string passwd;
  } cases[] = {
      {{"proxy", "2", "h", "3128", "anna", "--password-stdin"}, "s3cret\nrest", true, "s3cret", ""},
      {{"passwd", "--password-stdin"}, "pa ss\r\n", true, "", "pa ss"},
      {{"--passwd", "--password-stdin"}, "last line", true, "", "last line"},
      {{"passwd", "--password-stdin"}, "", true, "", ""},
      {{"passwd", "--password-stdin"}, std::string(CommandLineHandler::kMaxPasswordBytes, 'p') + "\n", true, "",
       std::string(CommandLineHandler::kMaxPasswordBytes, 'p')},
      {{"passwd", "--password-stdin"}, std::string(CommandLineHandler::kMaxPasswordBytes + 1, 'p'), false, "", ""},
      {{"passwd", "s3cret", "--password-stdin"}, "other\n", false, "", ""},
      {{"proxy", "--password", "s3cret", "--password-stdin"}, "other\n", false, "", ""},
      {{"--password-stdin"}, "other\n", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const auto line = Parse(c.arguments, c.input);
    ASSERT_EQ(line->result.success, c.success) << line->result.errorMessage;
    if (c.success) {
      EXPECT_EQ(line->handler.GetProxyPassword(), c.proxyPassword);
      EXPECT_EQ(line->handler.GetPasswd(), c.passwd);
      EXPECT_FALSE(line->handler.IsPasswordFromCommandLine());
    }
  }
}

TEST(CommandLineHandlerTest, UsageListsTheVisibleCommandsInOrder) {
  const auto line = Parse({"info"});
  std::ostringstream out;
  line->handler.PrintUsage(out);
  const std::string usage = out.str();

  EXPECT_EQ(usage.rfind("Usage: /usr/bin/kestrune-iot-agent [command] [options]\n\nPossible commands:\n", 0), 0u);
  std::size_t at = 0;
  for (const char* entry : {"[none]\n\tRun agent as daemon/service\n", "assign\n\t", "eula\n\t", "info\n\t",
                            "monitoring\n\t", "unmanage\n\tDelete all managers\n\n"}) {
    const std::size_t found = usage.find(entry, at);
    ASSERT_NE(found, std::string::npos) << entry;
    at = found;
  }
  for (const char* unlisted : {"\nmigrate\n", "\npasswd\n", "\nproxy\n"}) {
    EXPECT_EQ(usage.find(unlisted), std::string::npos) << unlisted;
  }
  at = usage.find("Allowed parameters");
  for (const char* caption :
       {"General parameters", "Daemon parameters", "\"eula\" command parameters", "\"assign\" command parameters",
        "\"proxy\" command configuration parameters", "\"monitoring\" command parameters", "--password-stdin"}) {
    const std::size_t found = usage.find(caption, at);
    ASSERT_NE(found, std::string::npos) << caption;
    at = found;
  }
  std::istringstream lines(usage);
  for (std::string text; std::getline(lines, text);) {
    EXPECT_LE(text.size(), 80u) << text;
  }
}

}  // namespace ksagentstartup_testing
