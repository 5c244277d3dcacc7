#pragma once

// A private X server for tests: Xvfb on a display number it picks itself
// (-displayfd), reachable only through its local socket, at 100 DPI. The
// constructor returns once the server accepts connections; the destructor
// stops it. A missing Xvfb is a broken test setup and throws.

#include "base/testing/child_process.h"

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace ksdesktop::testing {

class XvfbServer {
 public:
  struct Options {
    std::string screen = "1920x1080x24";
    bool randr = true;
  };

  XvfbServer() : XvfbServer(Options()) {}
  explicit XvfbServer(const Options& options) : m_Process("Xvfb", Arguments(options), SpawnOptions()) {
    // The server writes its display number once it listens; the end of its
    // output means it died.
    const bool reported = m_Process.WaitForStdout(
        [](const std::string& text) { return text.find('\n') != std::string::npos; }, std::chrono::seconds(30));
    const std::string text = m_Process.Stdout();
    if (!reported) {
      m_Process.Stop(kStopGrace);
      throw std::runtime_error("Xvfb did not report a display");
    }
    m_Display = ":" + text.substr(0, text.find('\n'));
  }

  // Asked to end, the server removes its socket and lock file, which live
  // outside any folder of the test.
  ~XvfbServer() { m_Process.Stop(kStopGrace); }
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  const std::string& GetDisplayName() const { return m_Display; }

 private:
  static constexpr std::chrono::seconds kStopGrace{10};

  // The display number comes on standard output, which carries nothing
  // else; the server's log goes to standard error, which is dropped.
  // -terminate: the server also ends with its last client, so a test
  // process that Xlib ends on a protocol error leaves no server behind.
  static std::vector<std::string> Arguments(const Options& options) {
    std::vector<std::string> args = {"-displayfd", "1", "-nolisten", "tcp", "-terminate"};
    args.insert(args.end(), {"-screen", "0", options.screen, "-dpi", "100"});
    args.insert(args.end(), {options.randr ? "+extension" : "-extension", "RANDR"});
    return args;
  }
  static ksstd::testing::ChildOptions SpawnOptions() {
    ksstd::testing::ChildOptions options;
    options.standardError = ksstd::testing::ChildOutput::Discard();
    return options;
  }

  ksstd::testing::ChildProcess m_Process;
  std::string m_Display;
};

}  // namespace ksdesktop::testing
