#include "system/machineid/mid.h"

#include "base/log_format.h"

namespace ksmid {

MIDHistory::MIDHistory() { m_Mids.emplace(0, std::wstring()); }

void MIDHistory::SetMID(std::int32_t version, const std::wstring& mid) { m_Mids[version] = mid; }

std::wstring MIDHistory::GetMID(std::int32_t version) const {
  const auto found = m_Mids.find(version);
  if (found == m_Mids.end()) {
    throw MIDHistoryNotFoundException();
  }
  return found->second;
}

std::vector<std::wstring> MIDHistory::GetAllMIDs() const {
  std::vector<std::wstring> mids;
  mids.reserve(m_Mids.size());
  for (const auto& [version, mid] : m_Mids) {
    if (static_cast<std::uint32_t>(version) >= m_Mids.size()) {
      kslogging::Log(kslogging::Critical,
                     L"MIDHistory::GetAllMIDs(): midVersions incomplete. MIDVersion %1% MIDs Size %2%", version,
                     m_Mids.size());
    }
    mids.push_back(mid);
  }
  return mids;
}

std::wstring MIDHistoryToString(const MIDHistory& history) {
  std::wstring joined;
  bool first = true;
  for (const std::wstring& mid : history.GetAllMIDs()) {
    if (!first) {
      joined += L"|";
    }
    joined += mid;
    first = false;
  }
  return joined;
}

MID::MID(std::shared_ptr<IRebootHash> rebootHash, std::pair<std::int32_t, std::int32_t> supportedAndMaxBeta,
         std::int32_t midFlags)
    : m_RebootHash(std::move(rebootHash)),
      m_SupportedVersion(supportedAndMaxBeta.first),
      m_MaxBetaVersion(supportedAndMaxBeta.second),
      m_MIDFlags(midFlags) {}

MID::~MID() = default;

std::int32_t MID::GetMIDVersion() const { return m_MIDv.load(); }

void MID::SetMIDVersion(std::int32_t version) {
  {
    // The limit is this object's own: the process-wide object may not be
    // published yet (start-up loads the version before) or any more.
    std::lock_guard lock(m_Mutex);
    m_MIDv.store(version <= m_MaxBetaVersion ? version : 0);
  }
  StoreMIDVersion();
}

std::int32_t MID::GetMaxSupportedMIDVersion() {
  const std::int32_t beta = GetMIDBetaVersion();
  if (beta <= 0) {
    return m_SupportedVersion;
  }
  return std::max(m_SupportedVersion, std::min(beta, m_MaxBetaVersion));
}

std::wstring MID::GetCurrentMID() const {
  std::lock_guard lock(m_Mutex);
  return m_History.GetMID(m_MIDv.load());
}

std::vector<std::shared_ptr<IMIDHandling>> MID::CopyHandlings() const {
  std::lock_guard lock(m_Mutex);
  return m_Handlings;
}

void MID::UpdateMIDs() {
  // Computed without the lock: a handling may read settings whose observers
  // call back into this object.
  std::vector<std::pair<std::int32_t, std::wstring>> computed;
  for (const auto& handling : CopyHandlings()) {
    std::wstring mid = handling->GetMID();
    computed.emplace_back(handling->GetMIDVersion(), std::move(mid));
  }
  {
    std::lock_guard lock(m_Mutex);
    for (const auto& [version, mid] : computed) {
      m_History.SetMID(version, mid);
    }
  }
  LoadMIDVersion();
  WatchClientIC();
}

void MID::UpdateMIDv0() {
  std::vector<std::wstring> computed;
  for (const auto& handling : CopyHandlings()) {
    if (handling->GetMIDVersion() == 0) {
      computed.push_back(handling->GetMID());
    }
  }
  {
    std::lock_guard lock(m_Mutex);
    for (const std::wstring& mid : computed) {
      m_History.SetMID(0, mid);
    }
  }
  StoreMIDVersion();
}

MIDHistory MID::GetMIDHistory() const {
  std::lock_guard lock(m_Mutex);
  return m_History;
}

void MID::AddMIDHandling(std::shared_ptr<IMIDHandling> handling) {
  std::lock_guard lock(m_Mutex);
  m_Handlings.push_back(std::move(handling));
}

std::wstring MID::GetRebootHash() const { return m_RebootHash ? m_RebootHash->GetRebootHash() : std::wstring(); }

namespace {

struct MIDInstance {
  std::mutex mutex;
  std::shared_ptr<MID> instance;
};

MIDInstance& TheMIDInstance() {
  static MIDInstance holder;
  return holder;
}

}  // namespace

void SetMIDInstance(std::shared_ptr<MID> instance) {
  std::shared_ptr<MID> previous;
  {
    std::lock_guard lock(TheMIDInstance().mutex);
    previous = std::exchange(TheMIDInstance().instance, std::move(instance));
  }
  // A replaced object is destroyed outside the lock.
}

void ReleaseMIDInstance() { SetMIDInstance(nullptr); }

std::shared_ptr<MID> GetMIDInstance() {
  std::lock_guard lock(TheMIDInstance().mutex);
  return TheMIDInstance().instance;
}

std::int32_t GetSupportedMIDVersion() {
  const auto instance = GetMIDInstance();
  return instance ? instance->GetSupportedVersion() : 0;
}

std::int32_t GetMaxBetaMIDVersion() {
  const auto instance = GetMIDInstance();
  return instance ? instance->GetMaxBetaVersion() : 0;
}

std::int32_t GetMIDFlags() {
  const auto instance = GetMIDInstance();
  return instance ? instance->GetMIDFlags() : 0;
}

}  // namespace ksmid
