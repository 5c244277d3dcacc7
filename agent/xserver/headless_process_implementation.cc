#include "agent/xserver/headless_process.h"

#include "system/process/process_unix.h"

namespace ksvornick::XServer {

HeadlessProcessImplementation::HeadlessProcessImplementation()
    : HeadlessProcessImplementation({std::make_shared<HeadlessProcessXvfb>(std::make_shared<kssystem::ProcessUnix>())}) {}

HeadlessProcessImplementation::HeadlessProcessImplementation(std::vector<std::shared_ptr<IHeadlessProcess>> candidates)
    : m_Candidates(std::move(candidates)) {}

bool HeadlessProcessImplementation::Start() {
  std::lock_guard lock(m_Mutex);
  if (!m_Selected) {
    for (const std::shared_ptr<IHeadlessProcess>& candidate : m_Candidates) {
      if (candidate->IsInstalled()) {
        m_Selected = candidate;
        break;
      }
    }
    if (!m_Selected) {
      return false;
    }
  }
  if (!m_Selected->IsRunning()) {
    m_Selected->Configure(m_Options, m_User);
    m_Selected->Start();
  }
  return m_Selected->IsRunning();
}

void HeadlessProcessImplementation::Stop() {
  std::lock_guard lock(m_Mutex);
  if (m_Selected) {
    m_Selected->Stop();
  }
  // The next start chooses afresh: a program may have been removed since.
  m_Selected.reset();
}

bool HeadlessProcessImplementation::IsRunning() {
  std::lock_guard lock(m_Mutex);
  return m_Selected && m_Selected->IsRunning();
}

bool HeadlessProcessImplementation::IsAvailable() {
  for (const std::shared_ptr<IHeadlessProcess>& candidate : m_Candidates) {
    if (candidate->IsInstalled()) {
      return true;
    }
  }
  return false;
}

void HeadlessProcessImplementation::Configure(const HeadlessOptions& options, const kssystem::SysUser& user) {
  std::lock_guard lock(m_Mutex);
  m_Options = options;
  m_User = user;
}

void HeadlessProcessImplementation::AddEnvironment(kssystem::ProcessEnvironment& environment) {
  std::lock_guard lock(m_Mutex);
  if (m_Selected) {
    m_Selected->AddEnvironment(environment);
  }
}

std::int32_t HeadlessProcessImplementation::GetDisplay() {
  std::lock_guard lock(m_Mutex);
  return m_Selected ? m_Selected->GetDisplay() : -1;
}

}  // namespace ksvornick::XServer
