// The authority file and a real Xvfb, started as the unprivileged test user
// "kstest" (made by scripts/setup); the agent's tests run as root.

#include "agent/xserver/headless_process.h"
#include "agent/xserver/headless_session.h"
#include "agent/xserver/testing/fake_deadline_timer.h"
#include "agent/xserver/testing/fake_headless_process.h"
#include "base/testing/capturing_log.h"
#include "base/testing/child_process.h"
#include "base/testing/temp_dir.h"
#include "system/process/process_unix.h"
#include "system/process/signal_handler.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

namespace ksvornick::XServer {
namespace {

using namespace std::chrono_literals;
using testing::FakeProcess;

std::vector<unsigned char> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One authority record, read by hand from the file form.
struct Record {
  unsigned family = 0;
  std::string address;
  std::string number;
  std::string name;
  std::vector<unsigned char> data;
  bool wholeFile = false;
};

Record ParseSingleRecord(const std::vector<unsigned char>& bytes) {
  Record record;
  std::size_t at = 0;
  const auto u16 = [&]() -> unsigned {
    if (at + 2 > bytes.size()) {
      at = bytes.size() + 1;
      return 0;
    }
    const unsigned value = (bytes[at] << 8) | bytes[at + 1];
    at += 2;
    return value;
  };
  const auto field = [&]() {
    const unsigned length = u16();
    if (at + length > bytes.size()) {
      at = bytes.size() + 1;
      return std::vector<unsigned char>();
    }
    std::vector<unsigned char> value(bytes.begin() + static_cast<long>(at),
                                     bytes.begin() + static_cast<long>(at + length));
    at += length;
    return value;
  };
  const auto text = [](const std::vector<unsigned char>& v) { return std::string(v.begin(), v.end()); };
  record.family = u16();
  record.address = text(field());
  record.number = text(field());
  record.name = text(field());
  record.data = field();
  record.wholeFile = at == bytes.size();
  return record;
}

std::string HostName() {
  char name[65] = {};
  return ::gethostname(name, 64) == 0 ? name : "localhost";
}

// A private folder that belongs to the test user.
class UserDir {
 public:
  UserDir() : m_User("kstest") {
    if (!m_User.IsValid()) {
      throw std::runtime_error("the test user kstest is missing (run scripts/setup)");
    }
    if (::chown(m_Dir.Path().c_str(), static_cast<uid_t>(m_User.GetUid()), static_cast<gid_t>(m_User.GetGid())) !=
        0) {
      throw std::runtime_error("chown failed");
    }
  }
  const kssystem::SysUser& User() const { return m_User; }
  std::string Path() const { return m_Dir.Path(); }
  std::string PathOf(const std::string& name) const { return m_Dir.PathOf(name); }

 private:
  kssystem::SysUser m_User;
  ksstd::testing::TempDir m_Dir{"ks-xauth"};
};

// --- the authority file -----------------------------------------------------

class AuthorityFileTest : public ::testing::Test {
 protected:
  XvfbLocations Locations(const std::string& authorityDirectory) const {
    return {m_Sockets.Path() + "/", m_Locks.Path() + "/", authorityDirectory};
  }
  std::unique_ptr<HeadlessProcessXvfb> Make(const std::string& authorityDirectory) {
    auto xvfb = std::make_unique<HeadlessProcessXvfb>(m_Process, Locations(authorityDirectory));
    xvfb->Configure({{"resolution", "800x600x24"}}, m_Home.User());
    return xvfb;
  }

  ksstd::testing::CapturingLog m_Log;
  UserDir m_Home;
  ksstd::testing::TempDir m_Sockets{"ks-x11-unix"};
  ksstd::testing::TempDir m_Locks{"ks-x11-locks"};
  std::shared_ptr<FakeProcess> m_Process = std::make_shared<FakeProcess>();
};

TEST_F(AuthorityFileTest, HoldsOneFreshCookieReadableOnlyByTheUser) {
  const uid_t ownUid = ::geteuid();
  auto xvfb = Make(m_Home.Path());
  ASSERT_TRUE(xvfb->Start());
  EXPECT_EQ(::geteuid(), ownUid);
  const std::string path = m_Home.PathOf(".Xauthority_42");

  ASSERT_EQ(m_Process->starts.size(), 1u);
  EXPECT_TRUE(m_Process->starts[0].asUser);
  EXPECT_EQ(m_Process->starts[0].userName, "kstest");
  EXPECT_EQ(m_Process->starts[0].program, "Xvfb");
  EXPECT_EQ(m_Process->starts[0].arguments, (std::vector<std::string>{"Xvfb", ":42", "-auth", path, "-nolisten",
                                                                       "tcp", "-screen", "0", "800x600x24"}));
  EXPECT_EQ(xvfb->GetDisplay(), 42);

  struct stat status {};
  ASSERT_EQ(::lstat(path.c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(static_cast<int>(status.st_uid), m_Home.User().GetUid());
  EXPECT_EQ(static_cast<int>(status.st_gid), m_Home.User().GetGid());

  const std::vector<unsigned char> firstBytes = ReadBytes(path);
  const Record record = ParseSingleRecord(firstBytes);
  EXPECT_TRUE(record.wholeFile);
  EXPECT_EQ(record.family, 256u);
  EXPECT_EQ(record.address, HostName());
  EXPECT_EQ(record.number, "42");
  EXPECT_EQ(record.name, "MIT-MAGIC-COOKIE-1");
  EXPECT_EQ(record.data.size(), 16u);

  // The standard tool reads it.
  const auto listed = ksstd::testing::RunProcess("xauth", {"-f", path, "list"});
  EXPECT_EQ(listed.exitCode, std::optional<int>(0)) << listed.standardError;
  EXPECT_NE(listed.standardOutput.find(":42  MIT-MAGIC-COOKIE-1  "), std::string::npos) << listed.standardOutput;
  EXPECT_EQ(std::count(listed.standardOutput.begin(), listed.standardOutput.end(), '\n'), 1);

  kssystem::ProcessEnvironment environment;
  environment.Set("DISPLAY") = ":1";
  xvfb->AddEnvironment(environment);
  EXPECT_EQ(environment.Get("DISPLAY"), ":42");
  EXPECT_EQ(environment.Get("XAUTHORITY"), path);

  // Each start draws a new cookie; the stop before it removed the old file.
  ASSERT_TRUE(xvfb->Start());
  EXPECT_EQ(m_Process->stops, 1);
  const Record second = ParseSingleRecord(ReadBytes(path));
  EXPECT_NE(second.data, record.data);

  xvfb->Stop();
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  EXPECT_TRUE(m_Log.Contains(L"[Headless] Removing XAuthority " + std::wstring(path.begin(), path.end()), 100));
  // No temporary file stays behind.
  EXPECT_TRUE(std::filesystem::is_empty(m_Home.Path()));
}

TEST_F(AuthorityFileTest, FollowsTheDisplayPastTakenSockets) {
  std::ofstream(m_Sockets.PathOf("X42")) << "";
  auto xvfb = Make(m_Home.Path());
  ASSERT_TRUE(xvfb->Start());
  EXPECT_EQ(xvfb->GetDisplay(), 43);
  EXPECT_EQ(m_Process->starts.at(0).arguments.at(1), ":43");
  kssystem::ProcessEnvironment environment;
  xvfb->AddEnvironment(environment);
  EXPECT_EQ(environment.Get("DISPLAY"), ":43");
  EXPECT_EQ(environment.Get("XAUTHORITY"), m_Home.PathOf(".Xauthority_43"));
  EXPECT_EQ(ParseSingleRecord(ReadBytes(m_Home.PathOf(".Xauthority_43"))).number, "43");
}

TEST_F(AuthorityFileTest, ReplacesAPlantedLinkInsteadOfWritingThroughIt) {
  ksstd::testing::TempDir elsewhere("ks-xauth-target");
  const std::string target = elsewhere.PathOf("precious");
  std::ofstream(target) << "keep me";
  ASSERT_EQ(::chmod(elsewhere.Path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
  const std::string path = m_Home.PathOf(".Xauthority_42");
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);

  auto xvfb = Make(m_Home.Path());
  ASSERT_TRUE(xvfb->Start());
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "keep me");
  struct stat status {};
  ASSERT_EQ(::lstat(path.c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(static_cast<int>(status.st_uid), m_Home.User().GetUid());
}

TEST_F(AuthorityFileTest, CreatesMissingFoldersAsTheUser) {
  const std::string directory = m_Home.PathOf("a/b");
  auto xvfb = Make(directory);
  ASSERT_TRUE(xvfb->Start());
  for (const std::string& folder : {m_Home.PathOf("a"), directory}) {
    struct stat status {};
    ASSERT_EQ(::stat(folder.c_str(), &status), 0) << folder;
    EXPECT_EQ(static_cast<int>(status.st_uid), m_Home.User().GetUid());
    EXPECT_EQ(status.st_mode & 0777, 0700u);
  }
  EXPECT_EQ(ParseSingleRecord(ReadBytes(directory + "/.Xauthority_42")).name, "MIT-MAGIC-COOKIE-1");
}

TEST_F(AuthorityFileTest, FolderTheUserMayNotWriteStartsNothing) {
  // Root's own private folder: the user may not even look inside.
  ksstd::testing::TempDir rootOnly("ks-xauth-root");
  struct Case {
    std::string directory;
    std::wstring failure;
  };
  const std::string sub = rootOnly.PathOf("sub");
  for (const Case& c : {Case{rootOnly.Path(), L"[Headless] Unable to create authority file " +
                                                   std::wstring(rootOnly.Path().begin(), rootOnly.Path().end()) +
                                                   L"/.Xauthority_42"},
                        Case{sub, L"[Headless] Unable to create authority directory " +
                                      std::wstring(sub.begin(), sub.end()) + L", error: Permission denied"}}) {
    SCOPED_TRACE(c.directory);
    m_Log.Clear();
    auto xvfb = Make(c.directory);
    EXPECT_FALSE(xvfb->Start());
    EXPECT_TRUE(m_Log.Contains(c.failure, 300));
    const std::string path = c.directory + "/.Xauthority_42";
    EXPECT_TRUE(m_Log.Contains(L"[Headless] Unable to write XAuthority to " + std::wstring(path.begin(), path.end()),
                               300));
    EXPECT_TRUE(m_Process->starts.empty());
    EXPECT_TRUE(std::filesystem::is_empty(rootOnly.Path()));

    kssystem::ProcessEnvironment environment;
    xvfb->AddEnvironment(environment);
    EXPECT_TRUE(m_Log.Contains(L"[Headless] No XAuthority set for display :42", 300));
    EXPECT_EQ(environment.Get("DISPLAY"), ":42");
    EXPECT_TRUE(environment.Contains("XAUTHORITY"));
    EXPECT_EQ(environment.Get("XAUTHORITY"), "");
  }
}

// --- a real X server --------------------------------------------------------

// Reaps what ProcessUnix started (the daemon's main loop does this).
void ReapChildren() { kssystem::SignalHandler::HandleSigChld(); }

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    ReapChildren();
    if (done()) {
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

ksstd::testing::ProcessResult QueryDisplay(int display, const std::string& authority) {
  return ksstd::testing::RunProcess("xdpyinfo", {"-display", ":" + std::to_string(display)},
                                    {{"XAUTHORITY", authority}}, 30s);
}

// Another test's X server may take the display between the choice and the
// start; the loser's Xvfb ends at once. Such a start is tried again.
bool StartServer(IHeadlessProcessImplementation& server, int& display) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (server.Start() && WaitFor(
                              [&] {
                                return !server.IsRunning() ||
                                       ::access(("/tmp/.X11-unix/X" + std::to_string(server.GetDisplay())).c_str(),
                                                F_OK) == 0;
                              },
                              30s) &&
        server.IsRunning()) {
      display = server.GetDisplay();
      return true;
    }
    server.Stop();
  }
  return false;
}

TEST(XvfbTest, ServesTheDisplayOnlyWithTheCookie) {
  UserDir home;
  auto process = std::make_shared<kssystem::ProcessUnix>();
  HeadlessProcessImplementation server(
      {std::make_shared<HeadlessProcessXvfb>(process, XvfbLocations{"/tmp/.X11-unix/", "/tmp/", home.Path()})});
  ASSERT_TRUE(server.IsAvailable());
  server.Configure({{"resolution", "800x600x24"}}, home.User());
  int display = -1;
  ASSERT_TRUE(StartServer(server, display));
  const std::string authority = home.PathOf(".Xauthority_" + std::to_string(display));
  EXPECT_EQ(process->GetUser().GetName(), "kstest");

  const auto query = QueryDisplay(display, authority);
  EXPECT_EQ(query.exitCode, std::optional<int>(0)) << query.standardError;
  EXPECT_NE(query.standardOutput.find("800x600 pixels"), std::string::npos) << query.standardOutput;

  std::ofstream(home.PathOf("empty")) << "";
  const auto refused = QueryDisplay(display, home.PathOf("empty"));
  EXPECT_NE(refused.exitCode, std::optional<int>(0)) << refused.standardOutput;

  server.Stop();
  ReapChildren();
  EXPECT_FALSE(server.IsRunning());
  EXPECT_FALSE(process->IsAlive());
  EXPECT_NE(::access(authority.c_str(), F_OK), 0);
}

TEST(HeadlessSessionXvfbTest, RunsTheCommandOnItsDisplayUntilTheGraceTimeEnds) {
  ksstd::testing::CapturingLog log;
  UserDir home;
  ksstd::testing::TempDir work("ks-headless-run");
  const std::string script = work.PathOf("headless_run");
  const std::string report = work.PathOf("report");
  std::ofstream(script) << "#!/bin/sh\necho \"$1 $DISPLAY $XAUTHORITY\" > " << report << ".tmp\nmv " << report
                        << ".tmp " << report << "\nexec sleep 600\n";
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);

  auto clock = std::make_shared<ksstd::testing::FakeTimerQueue>();
  testing::FakeDeadlineTimerFactory timers(clock);
  auto command = std::make_shared<kssystem::ProcessUnix>();
  auto server = std::make_unique<HeadlessProcessImplementation>(std::vector<std::shared_ptr<IHeadlessProcess>>{
      std::make_shared<HeadlessProcessXvfb>(std::make_shared<kssystem::ProcessUnix>(),
                                            XvfbLocations{"/tmp/.X11-unix/", "/tmp/", home.Path()})});
  auto session = std::make_shared<HeadlessSession>(timers, command, std::move(server));
  ASSERT_TRUE(session->Initialize("kstest", script, "640x480", 1));

  bool started = false;
  for (int attempt = 0; attempt < 3 && !started; ++attempt) {
    started = session->Start() &&
              WaitFor([&] { return ::access(report.c_str(), F_OK) == 0 || !session->IsRunning(); }, 30s) &&
              session->IsRunning();
    if (!started) {
      session->HandleSessionOver();
      clock->Advance(2s);
      std::filesystem::remove(report);
    }
  }
  ASSERT_TRUE(started);
  const int display = session->GetDisplay();
  const std::string authority = home.PathOf(".Xauthority_" + std::to_string(display));
  std::ifstream in(report);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "kstest :" + std::to_string(display) + " " + authority);
  const auto query = QueryDisplay(display, authority);
  EXPECT_EQ(query.exitCode, std::optional<int>(0)) << query.standardError;
  EXPECT_NE(query.standardOutput.find("640x480 pixels"), std::string::npos);

  session->HandleSessionOver();
  clock->Advance(1s);
  EXPECT_TRUE(session->IsRunning());
  clock->Advance(1s);
  ReapChildren();
  EXPECT_FALSE(session->IsRunning());
  EXPECT_FALSE(command->IsAlive());
  EXPECT_NE(::access(authority.c_str(), F_OK), 0);
  session.reset();
  ReapChildren();
}

}  // namespace
}  // namespace ksvornick::XServer
