#include "agent/startup/command_line_handler.h"

#include <boost/any.hpp>
#include <boost/program_options.hpp>

#include <cstring>
#include <iostream>
#include <istream>
#include <map>
#include <ostream>
#include <string_view>
#include <system_error>
#include <vector>

namespace po = boost::program_options;

namespace ksvornick {

// A port number that only decimal digits make: the options library's own
// conversion to an unsigned type takes "-1" and hands back 65535.
struct PortNumber {
  std::uint16_t value = 0;
};

void validate(boost::any& target, const std::vector<std::string>& values, PortNumber*, int) {
  po::validators::check_first_occurrence(target);
  const std::string& text = po::validators::get_single_string(values);
  std::uint32_t number = 0;
  bool valid = !text.empty() && text.size() <= 5;
  for (char c : text) {
    if (c < '0' || c > '9') {
      valid = false;
      break;
    }
    number = number * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (!valid || number > 0xFFFF) {
    throw po::invalid_option_value(text);
  }
  target = boost::any(PortNumber{static_cast<std::uint16_t>(number)});
}

namespace {

constexpr unsigned kLineLength = 80;
constexpr unsigned kMinDescriptionWidth = 40;

// Long options with two dashes, short ones with one, values adjacent or in
// the next argument, grouped short switches; never an abbreviated name.
constexpr int kParserStyle = po::command_line_style::unix_style ^ po::command_line_style::allow_guessing;

po::options_description Group(const std::string& caption) {
  return po::options_description(caption, kLineLength, kMinDescriptionWidth);
}

// Overwrites, in place, every argument that is the secret or ends in
// "=secret" after a long option name, so that the process list no longer
// shows it.
void WipeSecret(int argc, char* argv[], const std::string& secret) {
  if (secret.empty()) {
    return;
  }
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr) {
      continue;
    }
    const std::string_view argument(argv[i]);
    if (argument == secret) {
      std::memset(argv[i], 'x', argument.size());
      continue;
    }
    const std::size_t equals = argument.find('=');
    if (argument.starts_with("--") && equals != std::string_view::npos && argument.substr(equals + 1) == secret) {
      std::memset(argv[i] + equals + 1, 'x', secret.size());
    }
  }
}

// One line; false when it is longer than the limit.
bool ReadPasswordLine(std::istream& in, std::string& out) {
  out.clear();
  char c = 0;
  while (in.get(c) && c != '\n') {
    if (out.size() == CommandLineHandler::kMaxPasswordBytes) {
      return false;
    }
    out.push_back(c);
  }
  if (!out.empty() && out.back() == '\r') {
    out.pop_back();
  }
  return true;
}

std::string Absolute(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return error ? path.string() : absolute.string();
}

bool Exists(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

}  // namespace

struct CommandLineHandler::Impl {
  Impl();

  std::string programName;
  std::map<std::string, std::pair<RunMode, std::string>> commands;

  po::options_description general = Group("General parameters");
  po::options_description daemon = Group("Daemon parameters");
  po::options_description eula = Group("\"eula\" command parameters");
  po::options_description assign = Group("\"assign\" command parameters");
  po::options_description proxy = Group("\"proxy\" command configuration parameters");
  po::options_description monitoring = Group("\"monitoring\" command parameters");
  po::options_description passwd = Group("\"passwd\" command parameters");
  // The passwd value as a positional slot; not listed in the usage.
  po::options_description passwdValue = Group("");
  po::options_description allowed = Group("Allowed parameters");

  RunMode runMode = RunMode::None;
  bool helpRequested = false;
  bool staticConfiguration = false;
  std::string storagePrefix;
  std::optional<std::pair<std::filesystem::path, std::filesystem::path>> storageRoots;
  bool daemonize = true;
  bool performanceMeasurement = false;
  bool assumeYes = false;
  std::string apiToken;
  std::string group;
  std::string alias;
  bool legacyV1 = false;
  bool monitoringEnable = false;
  bool monitoringEnabled = false;
  std::int32_t proxyType = -1;
  std::string proxyIp;
  std::uint16_t proxyPort = 0;
  std::string proxyUsername;
  std::string proxyPassword;
  std::string passwdText;
  bool passwordFromCommandLine = false;

  ParseResult Run(int argc, char* argv[], bool acceptLegacyOptions, std::istream& passwordInput);
  ParseResult Store(const po::variables_map& vm, std::istream& passwordInput);
};

CommandLineHandler::Impl::Impl() {
  // clang-format off
  general.add_options()
    ("help,h", "Print help")
    ("perfMeasure", "Enable Performance Measurement")
    ("enable-static-configuration", "Enable static configuration")
    ("storage-prefix", po::value<std::string>(), "(Optional) Defines where the daemon finds all its files")
    ("storage-persistent", po::value<std::string>(),
     "(Optional) Defines where the daemon can write persistent files (e.g Configuration Files)")
    ("storage-temp", po::value<std::string>(),
     "(Optional) Defines where the daemon can write temporary files (e.g Log File, Crash dump)");
  daemon.add_options()
    ("daemonize,d", "Send daemon to the background (default)")
    ("foreground,f", "Don't fork daemon to the background");
  eula.add_options()
    ("assume-yes,y", "Assume \"yes\" for each choice.");
  assign.add_options()
    ("api-token,t", po::value<std::string>(), "Assignment API token")
    ("group,g", po::value<std::string>(), "Assignment Group")
    ("alias,a", po::value<std::string>(),
     "Alias name of the device which will be shown in the Computers and Contacts List")
    ("legacy-v1", "Perform device assignment using legacy ManagedDevice version 1.")
    ("monitoring-enable,m", "Enable monitoring using the IoT Monitoring V2 system.");
  proxy.add_options()
    ("type", po::value<std::int32_t>(),
     "Type of proxy configuration 0 - disabled / 1 - automatic detection / 2 - manual")
    ("ip", po::value<std::string>(), "IP of the proxy server")
    ("port", po::value<PortNumber>(), "Port of the proxy server")
    ("username", po::value<std::string>(), "Username for the proxy")
    ("password", po::value<std::string>(), "The clear text proxy password")
    ("password-stdin", "Read the proxy password from the first line of standard input");
  monitoring.add_options()
    ("enable", "Enable IoT Monitoring on the device")
    ("disable", "Disable IoT Monitoring on the device");
  passwd.add_options()
    ("password-stdin", "Read the password from the first line of standard input");
  passwdValue.add_options()
    ("passwd", po::value<std::string>(), "The new password");
  // clang-format on
  allowed.add(general).add(daemon).add(eula).add(assign).add(proxy).add(monitoring).add(passwd);

  commands = {
      {"", {RunMode::Daemon, "Run agent as daemon/service"}},
      {"eula", {RunMode::Eula, "Accept EULA (End User License Agreement)"}},
      {"assign", {RunMode::Assign, "Assign current device to account"}},
      {"unmanage", {RunMode::Unmanage, "Delete all managers"}},
      {"migrate", {RunMode::Migrate, ""}},
      {"passwd", {RunMode::Passwd, ""}},
      {"proxy", {RunMode::Proxy, ""}},
      {"info", {RunMode::Info, "Print agent info"}},
      {"monitoring", {RunMode::Monitoring, "Configure IoT monitoring"}},
  };
}

namespace {

CommandLineHandler::ParseResult Failure(std::string message) {
  return {false, std::move(message), CommandLineHandler::NextStep::Fail};
}

}  // namespace

CommandLineHandler::ParseResult CommandLineHandler::Impl::Run(int argc, char* argv[], bool acceptLegacyOptions,
                                                              std::istream& passwordInput) {
  if (argc <= 0 || argv == nullptr) {
    return Failure("internal error");
  }
  auto text = [](const char* argument) { return std::string(argument != nullptr ? argument : ""); };
  programName = text(argv[0]);

  std::string commandWord;
  int first = 1;
  if (argc != 1 && argv[1] != nullptr && argv[1][0] != '-') {
    commandWord = argv[1];
    first = 2;
  }
  std::vector<std::string> arguments;
  for (int i = first; i < argc; ++i) {
    arguments.push_back(text(argv[i]));
  }

  const auto command = commands.find(commandWord);
  if (command == commands.end()) {
    return Failure("unrecognized command \"" + commandWord + "\"");
  }
  runMode = command->second.first;

  if (acceptLegacyOptions && runMode == RunMode::Daemon) {
    static const std::map<std::string_view, RunMode> kLegacy = {
        {"--unmanage", RunMode::Unmanage}, {"--migrate", RunMode::Migrate}, {"--passwd", RunMode::Passwd},
        {"--api-token", RunMode::Assign},  {"-t", RunMode::Assign},
    };
    std::erase_if(arguments, [&](const std::string& argument) {
      const auto legacy = kLegacy.find(argument);
      if (legacy == kLegacy.end()) {
        return false;
      }
      runMode = legacy->second;
      return true;
    });
  }

  po::options_description visible = Group("");
  visible.add(general);
  po::positional_options_description positional;
  switch (runMode) {
    case RunMode::Daemon:
      visible.add(daemon);
      break;
    case RunMode::Eula:
      visible.add(eula);
      break;
    case RunMode::Assign:
      visible.add(assign);
      positional.add("api-token", 1);
      break;
    case RunMode::Proxy:
      visible.add(proxy);
      positional.add("type", 1).add("ip", 1).add("port", 1).add("username", 1).add("password", 1);
      break;
    case RunMode::Monitoring:
      visible.add(monitoring);
      break;
    case RunMode::Passwd:
      visible.add(passwd).add(passwdValue);
      positional.add("passwd", 1);
      break;
    default:
      break;
  }

  po::variables_map vm;
  try {
    // The positional description is always given, even empty: without it
    // the library keeps stray values instead of rejecting them.
    po::store(po::command_line_parser(arguments).options(visible).positional(positional).style(kParserStyle).run(),
              vm);
  } catch (const std::exception& e) {
    return Failure(e.what());
  }

  // Before anything else can fail: a password must not stay readable in the
  // process list even when the caller exits with an error.
  for (const char* name : {"password", "passwd"}) {
    if (vm.count(name) != 0) {
      WipeSecret(argc, argv, vm[name].as<std::string>());
    }
  }

  if (vm.count("help") != 0) {
    helpRequested = true;
    return {true, {}, NextStep::PrintUsage};
  }
  return Store(vm, passwordInput);
}

CommandLineHandler::ParseResult CommandLineHandler::Impl::Store(const po::variables_map& vm,
                                                                std::istream& passwordInput) {
  if (vm.count("storage-prefix") != 0) {
    const std::filesystem::path prefix = vm["storage-prefix"].as<std::string>();
    if (!Exists(prefix)) {
      return Failure("Could not find " + prefix.string() + "!");
    }
    storagePrefix = Absolute(prefix);
  }
  if (vm.count("storage-persistent") != 0 || vm.count("storage-temp") != 0) {
    if (vm.count("storage-persistent") == 0 || vm.count("storage-temp") == 0) {
      return Failure("If provided, both parameters --storage-persistent and --storage-temp have to be set");
    }
    const std::filesystem::path persistent = vm["storage-persistent"].as<std::string>();
    const std::filesystem::path temporary = vm["storage-temp"].as<std::string>();
    for (const auto* path : {&persistent, &temporary}) {
      if (!Exists(*path)) {
        return Failure("Could not find " + path->string() + "!");
      }
    }
    storageRoots.emplace(Absolute(persistent), Absolute(temporary));
  }

  if (vm.count("daemonize") != 0) {
    daemonize = true;
  } else if (vm.count("foreground") != 0) {
    daemonize = false;
  }
  performanceMeasurement = vm.count("perfMeasure") != 0;
  staticConfiguration = vm.count("enable-static-configuration") != 0;

  if (vm.count("api-token") != 0) {
    apiToken = vm["api-token"].as<std::string>();
  }
  if (vm.count("alias") != 0) {
    alias = vm["alias"].as<std::string>();
  }
  if (vm.count("group") != 0) {
    group = vm["group"].as<std::string>();
  }
  legacyV1 = vm.count("legacy-v1") != 0;
  monitoringEnable = vm.count("monitoring-enable") != 0;

  if (vm.count("enable") != 0 && vm.count("disable") != 0) {
    return Failure("Cannot invoke monitoring with both --enable and --disable parameters.");
  }
  if (vm.count("enable") != 0) {
    monitoringEnabled = true;
  } else if (vm.count("disable") != 0) {
    monitoringEnabled = false;
  }

  assumeYes = vm.count("assume-yes") != 0;

  if (vm.count("type") != 0) {
    proxyType = vm["type"].as<std::int32_t>();
  }
  if (vm.count("ip") != 0) {
    proxyIp = vm["ip"].as<std::string>();
  }
  if (vm.count("port") != 0) {
    proxyPort = vm["port"].as<PortNumber>().value;
  }
  if (vm.count("username") != 0) {
    proxyUsername = vm["username"].as<std::string>();
  }
  if (vm.count("password") != 0) {
    proxyPassword = vm["password"].as<std::string>();
    passwordFromCommandLine = true;
  }
  if (vm.count("passwd") != 0) {
    passwdText = vm["passwd"].as<std::string>();
    passwordFromCommandLine = true;
  }

  if (vm.count("password-stdin") != 0) {
    if (passwordFromCommandLine) {
      return Failure("A password on the command line cannot be combined with --password-stdin.");
    }
    std::string password;
    if (!ReadPasswordLine(passwordInput, password)) {
      return Failure("The password on standard input is longer than " + std::to_string(kMaxPasswordBytes) +
                     " bytes.");
    }
    (runMode == RunMode::Proxy ? proxyPassword : passwdText) = std::move(password);
  }
  return {true, {}, NextStep::Run};
}

CommandLineHandler::CommandLineHandler() : m_Impl(std::make_unique<Impl>()) {}

CommandLineHandler::~CommandLineHandler() = default;

CommandLineHandler::ParseResult CommandLineHandler::Parse(int argc, char* argv[], bool acceptLegacyOptions) {
  return Parse(argc, argv, acceptLegacyOptions, std::cin);
}

CommandLineHandler::ParseResult CommandLineHandler::Parse(int argc, char* argv[], bool acceptLegacyOptions,
                                                          std::istream& passwordInput) {
  return m_Impl->Run(argc, argv, acceptLegacyOptions, passwordInput);
}

std::ostream& CommandLineHandler::PrintUsage(std::ostream& out) const {
  out << "Usage: " << m_Impl->programName << " [command]" << " [options]" << std::endl << std::endl;
  out << "Possible commands:" << std::endl;
  for (const auto& [word, entry] : m_Impl->commands) {
    if (entry.second.empty()) {
      continue;
    }
    out << (word.empty() ? "[none]" : word) << std::endl << '\t' << entry.second << std::endl;
  }
  out << std::endl;
  out << m_Impl->allowed;
  return out;
}

RunMode CommandLineHandler::GetRunMode() const { return m_Impl->runMode; }
bool CommandLineHandler::IsHelpRequested() const { return m_Impl->helpRequested; }
bool CommandLineHandler::IsStaticConfigurationEnabled() const { return m_Impl->staticConfiguration; }
std::string CommandLineHandler::GetStoragePrefix() const { return m_Impl->storagePrefix; }
std::optional<std::pair<std::filesystem::path, std::filesystem::path>> CommandLineHandler::GetStorageRoots() const {
  return m_Impl->storageRoots;
}
bool CommandLineHandler::IsDaemonize() const { return m_Impl->daemonize; }
bool CommandLineHandler::IsPerformanceMeasurement() const { return m_Impl->performanceMeasurement; }
bool CommandLineHandler::IsAssumeYes() const { return m_Impl->assumeYes; }
std::string CommandLineHandler::GetApiToken() const { return m_Impl->apiToken; }
std::string CommandLineHandler::GetGroup() const { return m_Impl->group; }
std::string CommandLineHandler::GetAlias() const { return m_Impl->alias; }
bool CommandLineHandler::IsLegacyV1() const { return m_Impl->legacyV1; }
bool CommandLineHandler::IsMonitoringEnable() const { return m_Impl->monitoringEnable; }
bool CommandLineHandler::GetMonitoringEnabled() const { return m_Impl->monitoringEnabled; }
std::int32_t CommandLineHandler::GetProxyType() const { return m_Impl->proxyType; }
std::string CommandLineHandler::GetProxyIp() const { return m_Impl->proxyIp; }
std::uint16_t CommandLineHandler::GetProxyPort() const { return m_Impl->proxyPort; }
std::string CommandLineHandler::GetProxyUsername() const { return m_Impl->proxyUsername; }
std::string CommandLineHandler::GetProxyPassword() const { return m_Impl->proxyPassword; }
std::string CommandLineHandler::GetPasswd() const { return m_Impl->passwdText; }
bool CommandLineHandler::IsPasswordFromCommandLine() const { return m_Impl->passwordFromCommandLine; }

}  // namespace ksvornick
