#include "agent/xserver/headless_session.h"

#include "base/log_format.h"
#include "base/timers.h"
#include "settings/clientbase/process_control.h"
#include "system/process/process_unix.h"

#include <boost/asio/error.hpp>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace ksvornick::XServer {

namespace {

constexpr const char* kDefaultResolution = "1024x768x24";
constexpr std::int64_t kMinimumGraceSeconds = 2;
constexpr int kStopGraceMilliseconds = 0;
constexpr int kStopTerminateMilliseconds = 5000;

}  // namespace

HeadlessSession::HeadlessSession(ksasyncwrapper::IDeadlineTimerFactory& timerFactory,
                                 std::shared_ptr<kssystem::IProcessUnix> commandProcess,
                                 std::unique_ptr<IHeadlessProcessImplementation> implementation,
                                 std::shared_ptr<void> ioServiceAnchor)
    : m_IOServiceAnchor(std::move(ioServiceAnchor)),
      m_GraceTimer(timerFactory.Create()),
      m_CommandProcess(std::move(commandProcess)),
      m_Implementation(std::move(implementation)) {}

HeadlessSession::~HeadlessSession() {
  {
    std::lock_guard lock(m_TimerMutex);
    boost::system::error_code ignored;
    m_GraceTimer->Cancel(ignored);
    m_GraceTimer.reset();
    m_GraceTimerArmed = false;
  }
  {
    std::lock_guard lock(m_Mutex);
    TerminateLocked();
  }
  m_CommandProcess.reset();
  kslogging::Log(kslogging::Verbose, L"[Headless] ~HeadlessSession");
  m_Implementation.reset();
}

std::string HeadlessSession::NormaliseResolution(const std::string& resolution, bool& valid) {
  valid = ksclientbase::IsValidScreenResolution(resolution);
  if (!valid) {
    return kDefaultResolution;
  }
  return std::count(resolution.begin(), resolution.end(), 'x') == 1 ? resolution + "x24" : resolution;
}

bool HeadlessSession::Initialize(const std::string& userName, const std::string& command,
                                 const std::string& resolution, std::int32_t graceSeconds) {
  std::lock_guard lock(m_Mutex);
  if (m_Initialized) {
    kslogging::Log(kslogging::Warning,
                   L"[Headless] HeadlessSession is already initialized: user [%1%], command [%2%], graceTime [%3%], "
                   L"resolution: [%4%]",
                   m_User.GetName(), m_Command, m_GraceSeconds, m_Resolution);
    return userName == m_User.GetName() && command == m_Command && graceSeconds == m_GraceSeconds &&
           resolution == m_Resolution;
  }
  if (!m_Implementation->IsAvailable()) {
    kslogging::Log(kslogging::Error,
                   L"[Headless] No headless tool is installed. Please install a headless tool via your distributions "
                   L"packet management system (e.g. Xvfb)");
    return false;
  }
  std::error_code statusError;
  const std::filesystem::file_type type = std::filesystem::status(command, statusError).type();
  if (type == std::filesystem::file_type::not_found || type == std::filesystem::file_type::none) {
    kslogging::Log(kslogging::Error, L"[Headless] Startup command '%1%' not found", command);
    return false;
  }
  if (userName.empty()) {
    kslogging::Log(kslogging::Error, L"[Headless] No user configured, access prohibited");
    return false;
  }
  kssystem::SysUser user(userName);
  // The superuser never gets a remote desktop of its own.
  if (!user.HasUid() || !user.HasGid() || user.GetUid() == 0) {
    kslogging::Log(kslogging::Error, L"[Headless] Invalid user configured '%1%'", userName);
    return false;
  }
  m_User = user;
  m_Command = command;
  bool valid = false;
  m_Resolution = NormaliseResolution(resolution, valid);
  if (!valid) {
    kslogging::Log(kslogging::Warning,
                   L"[Headless] Resolution string has wrong syntax! Using default value. Use: WxHxD (Max. D = 24!)");
  }
  m_GraceSeconds = graceSeconds;
  m_Implementation->Configure(HeadlessOptions{{"resolution", m_Resolution}}, m_User);
  kslogging::Log(kslogging::Info,
                 L"[Headless] HeadlessSession successfully initialized: user [%1%], command [%2%], graceTime [%3%], "
                 L"resolution: [%4%]",
                 m_User.GetName(), m_Command, m_GraceSeconds, m_Resolution);
  m_Initialized = true;
  return true;
}

bool HeadlessSession::Start() {
  kslogging::Log(kslogging::Info, L"[Headless] Start HeadlessSession");
  if (!m_Initialized) {
    kslogging::Log(kslogging::Error, L"[Headless] Headless session is not initialized. Aborting");
    return false;
  }
  // Held throughout, so that an elapsing grace wait cannot stop what this
  // start hands out (it claims the wait under the same lock).
  std::lock_guard lock(m_Mutex);
  bool graceTaken = false;
  {
    std::lock_guard timerLock(m_TimerMutex);
    if (m_GraceTimerArmed) {
      boost::system::error_code ignored;
      m_GraceTimer->Cancel(ignored);
      m_GraceTimerArmed = false;
      ++m_GraceGeneration;
      graceTaken = true;
    }
  }
  const bool serverRuns = m_Implementation->IsRunning();
  if (serverRuns && (graceTaken || m_CommandProcess->IsAlive())) {
    // The desktop kept for the grace time, or one still in use: used again.
    return true;
  }
  if (graceTaken || m_CommandProcess->IsAlive()) {
    // The X server died under a start-up command that is still there: both
    // start afresh.
    StopCommandLocked();
  }

  m_Implementation->Start();
  kssystem::ProcessEnvironment environment = kssystem::GetLoginEnvironment(m_User);
  const std::vector<std::string> arguments = {m_Command, m_User.GetName()};
  kslogging::Log(kslogging::Info, L"[Headless] Process display: %1%", m_Implementation->GetDisplay());
  m_Implementation->AddEnvironment(environment);
  m_CommandProcess->SetEnvironment(environment);
  if (m_CommandProcess->CreateProcess(m_Command, arguments) == -1) {
    std::string joined;
    for (const std::string& argument : arguments) {
      joined += argument + " ";
    }
    kslogging::Log(kslogging::Error, L"[Headless] Error creating Process: %1%", joined);
  }

  // Only the X server decides: the start-up command may fail on its own.
  if (m_Implementation->IsRunning()) {
    kslogging::Log(kslogging::Info, L"[Headless] Process successfully started");
    return true;
  }
  StopCommandLocked();
  m_Implementation->Stop();
  return false;
}

std::int32_t HeadlessSession::GetDisplay() const { return m_Implementation->GetDisplay(); }

std::string HeadlessSession::GetResolution() const {
  std::lock_guard lock(m_Mutex);
  return m_Resolution;
}

bool HeadlessSession::IsRunning() const { return m_Implementation->IsRunning(); }

void HeadlessSession::HandleSessionOver() {
  kslogging::Log(kslogging::Info, L"[Headless] Handle HeadlessSession over");
  if (!m_Initialized) {
    return;
  }
  std::int32_t graceSeconds = 0;
  {
    std::lock_guard lock(m_Mutex);
    graceSeconds = m_GraceSeconds;
  }
  std::lock_guard timerLock(m_TimerMutex);
  if (!m_GraceTimer) {
    return;
  }
  if (m_GraceTimerArmed) {
    // The countdown starts again.
    boost::system::error_code ignored;
    m_GraceTimer->Cancel(ignored);
  }
  kslogging::Log(kslogging::Info, L"[Headless] Observer thread started - %1% second(s) before termination",
                 graceSeconds);
  m_GraceTimerArmed = true;
  const std::uint64_t generation = ++m_GraceGeneration;
  // In 64-bit microseconds: the default of 2^31-1 s must not overflow.
  const std::int64_t microseconds = std::max<std::int64_t>(graceSeconds, kMinimumGraceSeconds) * 1000000;
  m_GraceTimer->ExpiresFromNow(boost::posix_time::microseconds(microseconds));
  std::weak_ptr<HeadlessSession> weakSelf = weak_from_this();
  m_GraceTimer->AsyncWait([weakSelf, generation](const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted) {
      kslogging::Log(kslogging::Info, L"[Headless] Gracetimer interrupted");
      return;
    }
    if (std::shared_ptr<HeadlessSession> self = weakSelf.lock()) {
      try {
        self->OnGraceTimer(error, generation);
      } catch (const std::exception& exception) {
        kslogging::WriteLogException(L"[Headless] Gracetimer", exception);
      }
    }
  });
}

void HeadlessSession::OnGraceTimer(const boost::system::error_code& error, std::uint64_t generation) {
  if (error) {
    return;
  }
  std::lock_guard lock(m_Mutex);
  {
    std::lock_guard timerLock(m_TimerMutex);
    // A start or a newer session end came first: this wait is no longer
    // the one that counts.
    if (!m_GraceTimerArmed || generation != m_GraceGeneration) {
      return;
    }
    m_GraceTimerArmed = false;
  }
  kslogging::Log(kslogging::Info, L"[Headless] Gracetimer stopped");
  TerminateLocked();
}

void HeadlessSession::StopCommandLocked() {
  if (m_CommandProcess && m_CommandProcess->GetPid() > 0 && m_CommandProcess->IsAlive()) {
    m_CommandProcess->Stop(kStopGraceMilliseconds, kStopTerminateMilliseconds);
  }
}

void HeadlessSession::TerminateLocked() {
  StopCommandLocked();
  if (m_Implementation->IsRunning()) {
    m_Implementation->Stop();
  }
  kslogging::Log(kslogging::Info, L"[Headless] HeadlessSession terminated!");
}

std::shared_ptr<IHeadlessSession> CreateHeadlessSession(const std::weak_ptr<IIOServiceOwner>& owner) {
  const std::shared_ptr<IIOServiceOwner> lockedOwner = owner.lock();
  if (!lockedOwner) {
    return nullptr;
  }
  std::shared_ptr<ksasyncwrapper::IIOServiceImpl> ioService = lockedOwner->GetIOService();
  if (!ioService) {
    throw std::logic_error("nn_checked nullable is null");
  }
  ksasyncwrapper::AsioDeadlineTimerFactory timerFactory(*ioService);
  return std::make_shared<HeadlessSession>(timerFactory, std::make_shared<kssystem::ProcessUnix>(),
                                           std::make_unique<HeadlessProcessImplementation>(), std::move(ioService));
}

}  // namespace ksvornick::XServer
