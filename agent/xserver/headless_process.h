#pragma once

// The private X server behind a headless session: the interface of one X
// server program (IHeadlessProcess), the program that runs it (Xvfb), and
// the chooser that picks an installed program and forwards to it.
//
// Lock order (outermost first): the session's mutex, the chooser's mutex,
// the Xvfb object's mutex. None of them is held while a callback runs; no
// class here emits signals.

#include "system/process_environment.h"
#include "system/sys_user.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kssystem {
class IProcessUnix;
}

namespace ksvornick::XServer {

// Options handed to an X server program; the one used is "resolution".
using HeadlessOptions = std::map<std::string, std::string>;

// One X server program that draws into memory.
class IHeadlessProcess {
 public:
  virtual ~IHeadlessProcess() = default;
  // Whether the program can be found on the agent's search path.
  virtual bool IsInstalled() = 0;
  // Whether the started server process still lives.
  virtual bool IsRunning() = 0;
  // Stops a previous instance, writes a fresh authority file and starts the
  // server. False when nothing was started.
  virtual bool Start() = 0;
  // Stops the server and removes its authority file.
  virtual void Stop() = 0;
  virtual void Configure(const HeadlessOptions& options, const kssystem::SysUser& user) = 0;
  // The display number of the last start; -1 before the first.
  virtual std::int32_t GetDisplay() = 0;
  // Sets "DISPLAY" and "XAUTHORITY" for a client of the server.
  virtual void AddEnvironment(kssystem::ProcessEnvironment& environment) = 0;
};

// Chooses among the X server programs (in order of preference) and forwards
// to the chosen one. Every operation serialises on one mutex.
class IHeadlessProcessImplementation {
 public:
  virtual ~IHeadlessProcessImplementation() = default;
  // Selects an installed program when none is selected and starts it when
  // it does not run. Its running state; false when none is installed.
  virtual bool Start() = 0;
  // Stops the selected program and forgets the selection.
  virtual void Stop() = 0;
  virtual bool IsRunning() = 0;
  // Whether any program is installed.
  virtual bool IsAvailable() = 0;
  // Stored and handed to the program at each start.
  virtual void Configure(const HeadlessOptions& options, const kssystem::SysUser& user) = 0;
  // Nothing when no program is selected.
  virtual void AddEnvironment(kssystem::ProcessEnvironment& environment) = 0;
  // The selected program's display; -1 when none is selected.
  virtual std::int32_t GetDisplay() = 0;
};

class HeadlessProcessImplementation final : public IHeadlessProcessImplementation {
 public:
  // One candidate: Xvfb over a process object of its own.
  HeadlessProcessImplementation();
  explicit HeadlessProcessImplementation(std::vector<std::shared_ptr<IHeadlessProcess>> candidates);
  ~HeadlessProcessImplementation() override = default;

  bool Start() override;
  void Stop() override;
  bool IsRunning() override;
  bool IsAvailable() override;
  void Configure(const HeadlessOptions& options, const kssystem::SysUser& user) override;
  void AddEnvironment(kssystem::ProcessEnvironment& environment) override;
  std::int32_t GetDisplay() override;

 private:
  const std::vector<std::shared_ptr<IHeadlessProcess>> m_Candidates;
  std::mutex m_Mutex;
  std::shared_ptr<IHeadlessProcess> m_Selected;
  HeadlessOptions m_Options;
  kssystem::SysUser m_User;
};

// Where Xvfb looks for displays in use and where it writes the authority
// file. The defaults are the system's; tests point them at their own
// folders.
struct XvfbLocations {
  // The X servers' local sockets, "X<n>" each.
  std::string socketDirectory = "/tmp/.X11-unix/";
  // The X servers' lock files, ".X<n>-lock" each.
  std::string lockDirectory = "/tmp/";
  // Empty: the configured user's home directory.
  std::string authorityDirectory;
};

// Runs Xvfb as the configured user on the first free display from 42 on,
// with an authority file "<home>/.Xauthority_<n>" holding a fresh cookie.
class HeadlessProcessXvfb final : public IHeadlessProcess {
 public:
  explicit HeadlessProcessXvfb(std::shared_ptr<kssystem::IProcessUnix> process,
                               XvfbLocations locations = XvfbLocations());
  // Removes a remaining authority file; does not stop the server.
  ~HeadlessProcessXvfb() override;
  HeadlessProcessXvfb(const HeadlessProcessXvfb&) = delete;
  HeadlessProcessXvfb& operator=(const HeadlessProcessXvfb&) = delete;

  bool IsInstalled() override;
  bool IsRunning() override;
  bool Start() override;
  void Stop() override;
  void Configure(const HeadlessOptions& options, const kssystem::SysUser& user) override;
  std::int32_t GetDisplay() override;
  void AddEnvironment(kssystem::ProcessEnvironment& environment) override;

 private:
  // Under m_Mutex.
  bool WriteAuthorityFile(const std::string& path);
  void RemoveAuthorityFile();

  std::mutex m_Mutex;
  const XvfbLocations m_Locations;
  std::shared_ptr<kssystem::IProcessUnix> m_Process;
  std::string m_Resolution;
  kssystem::SysUser m_User;
  std::int32_t m_Display = -1;
  std::string m_AuthorityPath;
};

namespace detail {

// The first display number from 42 on that no X server holds: neither its
// socket "<socketDirectory>X<n>" nor its lock file
// "<lockDirectory>.X<n>-lock" exists. A lock file naming a process that no
// longer exists (and whose socket is gone) counts as free, since the X
// server replaces such a stale lock itself; a lock file that cannot be read
// or parsed counts as taken.
int FindFreeDisplay(const std::string& socketDirectory, const std::string& lockDirectory);

// Whether `program` is an executable regular file in one of the ":"
// separated directories of `searchPath`, tried in order (an empty piece
// stands for the root directory, as "" + "/" + program).
bool IsProgramOnSearchPath(const std::string& searchPath, const std::string& program);

// How writing the authority file as its user ended.
enum class AuthorityWriteStep { kDone, kIdentity, kDirectory, kCreate, kWrite };
struct AuthorityWriteResult {
  AuthorityWriteStep step = AuthorityWriteStep::kDone;
  int error = 0;  // errno of the failed step
};

// Writes `bytes` to `path` with the file-system rights of `user` (in a
// child process that takes on the user's identity; the caller's identity
// never changes): missing ancestors of the parent directory are created
// (0700), the bytes go into a new 0600 temporary file beside `path` that is
// then renamed over it, so a link planted at `path` is replaced, never
// followed.
AuthorityWriteResult WriteFileAsUser(const kssystem::SysUser& user, const std::string& path,
                                     const std::vector<unsigned char>& bytes, const std::string& temporarySuffix);

}  // namespace detail

}  // namespace ksvornick::XServer
