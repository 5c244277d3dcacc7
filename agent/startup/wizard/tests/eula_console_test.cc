// The eula command as a person uses it: on a terminal (a private tmux
// server), typing answers, reading the screen; then the recorded setting.

#include "base/testing/test_paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

// The command's output and exit status.
std::pair<int, std::string> Shell(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    return {-1, output};
  }
  std::array<char, 4096> buffer;
  while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) {
    output += buffer.data();
  }
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

class EulaConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ks_eula_console_XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(pattern));
    m_Dir = pattern;
    for (const char* sub : {"prefix/usr/share/doc/kestrune-iot-agent", "persistent/lib", "temp"}) {
      fs::create_directories(m_Dir / sub);
    }
    std::ofstream(m_Dir / "prefix/usr/share/doc/kestrune-iot-agent/copyright")
        << "KESTRUNE TEST LICENSE\nYou may run this test agent on loopback only.\n";
  }

  void TearDown() override {
    for (const std::string& socket : m_Sockets) {
      Shell("tmux -S " + Quote(socket) + " kill-server");
    }
    fs::remove_all(m_Dir);
  }

  // Starts the command in a new detached session of a server of its own (a
  // server that is still going away must not take the new session with it);
  // the pane stays after the command, showing its exit status.
  void Start(const std::string& options) {
    m_Socket = (m_Dir / ("tmux" + std::to_string(m_Sockets.size()) + ".sock")).string();
    m_Sockets.push_back(m_Socket);
    const std::string command = ksstd::testing::BuildPath(KS_EULA_DRIVER) + " eula " + options + " --storage-prefix " +
                                (m_Dir / "prefix").string() + " --storage-persistent " +
                                (m_Dir / "persistent").string() + " --storage-temp " + (m_Dir / "temp").string() +
                                "; echo \"EXIT=$?\"; sleep 600";
    const auto [status, output] = Shell("tmux -S " + Quote(m_Socket) +
                                        " new-session -d -x 120 -y 40 -s eula " + Quote("LANG=C.UTF-8 " + command));
    ASSERT_EQ(0, status) << output;
  }

  std::string Screen() {
    return Shell("tmux -S " + Quote(m_Socket) + " capture-pane -p -J -S -200 -t eula").second;
  }

  // Waits (generously) for the text to show on the screen.
  std::string WaitFor(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string screen;
    while (std::chrono::steady_clock::now() < deadline) {
      screen = Screen();
      if (screen.find(text) != std::string::npos) {
        return screen;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "\"" << text << "\" did not show; the screen:\n" << screen;
    return screen;
  }

  // Waits until the prompt has appeared `count` times, then answers.
  void Answer(const std::string& prompt, int count, const std::string& answer) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string screen;
    while (std::chrono::steady_clock::now() < deadline) {
      screen = Screen();
      int seen = 0;
      for (std::size_t at = screen.find(prompt); at != std::string::npos; at = screen.find(prompt, at + 1)) {
        ++seen;
      }
      if (seen >= count) {
        Shell("tmux -S " + Quote(m_Socket) + " send-keys -t eula -l " + Quote(answer));
        Shell("tmux -S " + Quote(m_Socket) + " send-keys -t eula Enter");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "prompt \"" << prompt << "\" #" << count << " did not show; the screen:\n" << screen;
  }

  // The acceptance as the machine settings file holds it.
  std::string SettingsFile() {
    std::ifstream file(m_Dir / "persistent/lib/global.conf");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  fs::path m_Dir;
  std::string m_Socket;
  std::vector<std::string> m_Sockets;
};

constexpr char kFirstQuestion[] = "Do you want to confirm each of the main points of the agreement separately? (yes/no)";
constexpr char kAcceptQuestion[] = "Do you accept the license agreement?";
constexpr char kConfirmQuestion[] = "Do you confirm? (yes/no)";

TEST_F(EulaConsoleTest, AcceptingEveryPointRecordsTheAcceptance) {
  Start("");
  Answer(kFirstQuestion, 1, "maybe");  // not an answer: asked again
  Answer(kFirstQuestion, 2, "Yes");
  const std::string agreement = WaitFor(kAcceptQuestion);
  EXPECT_THAT(agreement, HasSubstr("KESTRUNE TEST LICENSE"));
  EXPECT_THAT(agreement, HasSubstr("The license agreement can also be read in"));
  Answer(kAcceptQuestion, 1, "YES");
  Answer(kConfirmQuestion, 1, "yes");
  Answer(kConfirmQuestion, 2, "yes");
  Answer(kConfirmQuestion, 3, "yes");
  WaitFor("EXIT=0");
  EXPECT_THAT(SettingsFile(), HasSubstr("EulaAccepted = 1"));

  // Accepted now: a second run prints nothing.
  Start("");
  const std::string again = WaitFor("EXIT=0");
  EXPECT_THAT(again, Not(HasSubstr("Do you")));
}

TEST_F(EulaConsoleTest, DecliningAPointLeavesTheSettingAlone) {
  Start("");
  Answer(kFirstQuestion, 1, "yes");
  Answer(kAcceptQuestion, 1, "yes");
  Answer(kConfirmQuestion, 1, "yes");
  Answer(kConfirmQuestion, 2, "no");
  WaitFor("EXIT=0");
  EXPECT_THAT(SettingsFile(), Not(HasSubstr("EulaAccepted = 1")));
}

TEST_F(EulaConsoleTest, AssumeYesAcceptsWithoutDialogue) {
  Start("--assume-yes");
  const std::string screen = WaitFor("EXIT=0");
  EXPECT_THAT(screen, Not(HasSubstr("Do you")));
  EXPECT_THAT(SettingsFile(), HasSubstr("EulaAccepted = 1"));
}

}  // namespace
