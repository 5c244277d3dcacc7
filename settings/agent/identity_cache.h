#pragma once

// Fast copies of the client ID and the version text of a settings object,
// kept current by observers on it. The agent's settings objects hold one and
// answer GetClientId and GetVersionText from it without touching their
// locks. The settings object must outlive the cache (keep it as a member).

#include "settings/agent/settings_registrations.h"
#include "settings/core/settings_interfaces.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace ksvornick {

class IdentityCache {
 public:
  // Each registers its observer and takes the current value.
  void ObserveClientId(kssettings::ISettings& settings) {
    m_ClientIdConnection = settings.RegisterInt64ObserverForProperty(
        kClientIdKey, [this, &settings](const std::wstring&, int64_t) { UpdateClientId(settings); },
        kssettings::PropertyTrigger::OnChange);
    UpdateClientId(settings);
  }
  void ObserveVersion(kssettings::ISettings& settings) {
    m_VersionConnection = settings.RegisterStringObserverForProperty(
        kVersionKey, [this, &settings](const std::wstring&, const std::wstring&) { UpdateVersion(settings); },
        kssettings::PropertyTrigger::OnChange);
    UpdateVersion(settings);
  }

  // Never below 0.
  int64_t GetClientId() const { return m_ClientId.load(); }
  std::wstring GetVersionText() const {
    std::shared_lock lock(m_VersionMutex);
    return m_Version;
  }

 private:
  void UpdateClientId(kssettings::ISettings& settings) {
    const int64_t id = settings.GetInt64(kClientIdKey);
    m_ClientId.store(id < 0 ? 0 : id);
  }
  void UpdateVersion(kssettings::ISettings& settings) {
    std::wstring version = settings.GetString(kVersionKey);
    std::unique_lock lock(m_VersionMutex);
    m_Version = std::move(version);
  }

  std::atomic<int64_t> m_ClientId{0};
  mutable std::shared_mutex m_VersionMutex;
  std::wstring m_Version;
  ksstd::SignalConnection m_ClientIdConnection;
  ksstd::SignalConnection m_VersionConnection;
};

}  // namespace ksvornick
