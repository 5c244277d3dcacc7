#include "settings/shared/monitor_info.h"

#include "base/log_format.h"

#include <utility>

namespace ksshared {

namespace {

using ksgfxprimitives::CRect;

// A sub-area counts only when it is not empty and is not the whole monitor.
bool MonitorHasSubArea(const MonitorSettings& monitor) {
  return !monitor.subArea.IsEmpty() && !(monitor.subArea == monitor.rect);
}

bool IsInside(const CRect& rect, const CRect& outer) {
  return rect.top >= outer.top && rect.left >= outer.left && rect.bottom <= outer.bottom &&
         rect.right <= outer.right;
}

}  // namespace

CMonitorInfo::CMonitorInfo() {
  std::lock_guard lock(m_Mutex);
  RefreshLocked();
  SaveModesLocked();
}

std::shared_ptr<CMonitorInfo> CMonitorInfo::CreateMonitorInfo() {
  static const std::shared_ptr<CMonitorInfo> instance = std::make_shared<CMonitorInfo>();
  return instance;
}

void CMonitorInfo::SetMonitorInfoBackend(const std::weak_ptr<IMonitorInfoBackend>& backend) {
  CreateMonitorInfo()->SetBackend(backend);
}

CRect CMonitorInfo::GetWorkArea() {
  std::shared_ptr<CMonitorInfo> instance = CreateMonitorInfo();
  std::shared_ptr<IMonitorInfoBackend> backend;
  {
    // The weak reference itself is replaced by SetBackend on other threads.
    std::lock_guard lock(instance->m_Mutex);
    backend = instance->m_Backend.lock();
  }
  return backend ? backend->GetWorkingArea() : CRect();
}

double CMonitorInfo::GetDefaultDPI() { return 96.0; }

int32_t CMonitorInfo::GetMonitorCount() {
  std::lock_guard lock(m_Mutex);
  return static_cast<int32_t>(m_Monitors.size());
}

MonitorList CMonitorInfo::GetMonitors() {
  std::lock_guard lock(m_Mutex);
  return m_Monitors;
}

MonitorSettingsPtr CMonitorInfo::GetMonitorSettingsByIndex(int32_t index) {
  std::lock_guard lock(m_Mutex);
  const auto count = static_cast<int32_t>(m_Monitors.size());
  if (index < 0 || index >= count) {
    kslogging::Log(kslogging::Error,
                   L"MonitorInfo.GetMonitorSettingsByIndex() Invalid monitor: iIndex=%1% iMonitorCount=%2%",
                   index, count);
    return {};
  }
  return m_Monitors[static_cast<size_t>(index)];
}

CRect CMonitorInfo::GetVirtualDesktop() {
  // Locked: the backend rewrites the rectangle together with the list.
  std::lock_guard lock(m_Mutex);
  return m_VirtualDesktop;
}

ksstd::SignalConnection CMonitorInfo::ConnectMonitorsChanged(std::function<void()> callback) {
  return m_MonitorsChanged.Connect(std::move(callback));
}

void CMonitorInfo::SelectSubArea(int32_t index, const CRect& rect) {
  if (index == kAllMonitors || index == kNoMonitor) {
    return;
  }
  bool changed = false;
  {
    std::lock_guard lock(m_Mutex);
    MonitorSettingsPtr monitor = GetMonitorSettingsByIndex(index);
    if (!monitor) {
      return;
    }
    if (!IsInside(rect, monitor->rect)) {
      changed = !monitor->subArea.IsNull();
      monitor->subArea = CRect();
    } else {
      changed = !(monitor->subArea == rect);
      monitor->subArea = rect;
    }
  }
  if (changed) {
    kslogging::Log(kslogging::Verbose, L"CMonitorInfo::SelectSubArea: Sub area changed: %d (%d, %d, %d, %d)",
                   index, rect.left, rect.top, rect.right, rect.bottom);
    EmitMonitorsChanged();
  }
}

bool CMonitorInfo::IsSubAreaActive(int32_t index) {
  if (index == kAllMonitors || index == kNoMonitor) {
    return false;
  }
  std::lock_guard lock(m_Mutex);
  MonitorSettingsPtr monitor = GetMonitorSettingsByIndex(index);
  return monitor && !monitor->subArea.IsEmpty() && monitor->subAreaActive;
}

void CMonitorInfo::SetSubAreaActive(int32_t index, bool active) {
  bool changed = false;
  {
    std::lock_guard lock(m_Mutex);
    if (index == kAllMonitors) {
      for (const MonitorSettingsPtr& monitor : m_Monitors) {
        if (monitor->subAreaActive != active) {
          changed = changed || MonitorHasSubArea(*monitor);
        }
        monitor->subAreaActive = active;
      }
    } else {
      MonitorSettingsPtr monitor = GetMonitorSettingsByIndex(index);
      if (!monitor) {
        return;
      }
      if (monitor->subAreaActive != active) {
        changed = MonitorHasSubArea(*monitor);
      }
      monitor->subAreaActive = active;
    }
  }
  if (changed) {
    EmitMonitorsChanged();
  }
}

bool CMonitorInfo::HasSubArea(int32_t index) {
  std::lock_guard lock(m_Mutex);
  if (index == kAllMonitors) {
    for (const MonitorSettingsPtr& monitor : m_Monitors) {
      if (MonitorHasSubArea(*monitor)) {
        return true;
      }
    }
    return false;
  }
  MonitorSettingsPtr monitor = GetMonitorSettingsByIndex(index);
  return monitor && MonitorHasSubArea(*monitor);
}

void CMonitorInfo::SetBackend(const std::weak_ptr<IMonitorInfoBackend>& backend) {
  {
    std::lock_guard lock(m_Mutex);
    m_Backend = backend;
    RefreshLocked();
    SaveModesLocked();
  }
  EmitMonitorsChanged();
}

bool CMonitorInfo::Refresh() {
  bool result = false;
  {
    std::lock_guard lock(m_Mutex);
    result = RefreshLocked();
  }
  EmitMonitorsChanged();
  return result;
}

bool CMonitorInfo::RefreshLocked() {
  std::shared_ptr<IMonitorInfoBackend> backend = m_Backend.lock();
  return backend && backend->Initialise(m_Monitors, m_VirtualDesktop);
}

void CMonitorInfo::SaveModesLocked() {
  m_SavedModes.clear();
  m_SavedModes.reserve(m_Monitors.size());
  for (const MonitorSettingsPtr& monitor : m_Monitors) {
    m_SavedModes.push_back(monitor->mode);
  }
}

void CMonitorInfo::EmitMonitorsChanged() { m_MonitorsChanged(); }

double CMonitorInfo::GetDPI(int32_t index) {
  if (index >= 0) {
    MonitorSettingsPtr monitor = GetMonitorSettingsByIndex(index);
    return monitor ? monitor->dpi : 0.0;
  }
  // A monitor whose DPI is unknown (0) does not take part: the result is the
  // smallest known DPI wherever the unknown ones sit in the list.
  double smallest = 0.0;
  for (const MonitorSettingsPtr& monitor : GetMonitors()) {
    const double dpi = monitor->dpi;
    if (dpi > 0.0 && (smallest == 0.0 || dpi < smallest)) {
      smallest = dpi;
    }
  }
  return smallest;
}

std::vector<DeviceMode> CMonitorInfo::GetDisplayModes(int32_t index) {
  std::lock_guard lock(m_Mutex);
  std::shared_ptr<IMonitorInfoBackend> backend = m_Backend.lock();
  if (!backend) {
    return {};
  }
  return backend->ReadScreenResolutions(index, m_Monitors);
}

bool CMonitorInfo::FindNearestDisplayMode(int32_t index, int32_t width, int32_t height, DeviceMode& mode) {
  const std::vector<DeviceMode> modes = GetDisplayModes(index);
  const DeviceMode* nearest = nullptr;
  unsigned __int128 nearestDistance = 0;
  for (const DeviceMode& candidate : modes) {
    // Differences of arbitrary 32-bit sizes need 33 bits, their squares 65
    // bits once summed: squared as unsigned magnitudes into 128 bits.
    const int64_t dx = int64_t{candidate.width} - width;
    const int64_t dy = int64_t{candidate.height} - height;
    const unsigned __int128 ax = static_cast<uint64_t>(dx < 0 ? -dx : dx);
    const unsigned __int128 ay = static_cast<uint64_t>(dy < 0 ? -dy : dy);
    const unsigned __int128 distance = ax * ax + ay * ay;
    if (!nearest || distance < nearestDistance) {
      nearest = &candidate;
      nearestDistance = distance;
    }
  }
  if (!nearest) {
    return false;
  }
  mode = *nearest;
  return true;
}

bool CMonitorInfo::ChangeDisplayMode(int32_t index, bool testOnly, const DeviceMode& mode) {
  std::lock_guard lock(m_Mutex);
  std::shared_ptr<IMonitorInfoBackend> backend = m_Backend.lock();
  if (!backend || !backend->ChangeScreenResolution(index, mode, testOnly, m_Monitors)) {
    return false;
  }
  backend->Initialise(m_Monitors, m_VirtualDesktop);
  return true;
}

void CMonitorInfo::RestoreDisplayModes() {
  std::lock_guard lock(m_Mutex);
  const std::vector<DeviceMode> saved = m_SavedModes;
  for (size_t i = 0; i < saved.size(); ++i) {
    ChangeDisplayMode(static_cast<int32_t>(i), false, saved[i]);
  }
}

uint32_t CMonitorInfo::AlignedPixelsPerRow(uint32_t pixels, uint32_t bytesPerPixel) {
  if (bytesPerPixel == 0) {
    return pixels;
  }
  return ((pixels * bytesPerPixel + 31u) & ~31u) / bytesPerPixel;
}

std::wstring CMonitorInfo::DisplayModesToText(const std::vector<DeviceMode>& modes) {
  std::wstring text;
  for (const DeviceMode& mode : modes) {
    text += std::to_wstring(mode.width) + L"X" + std::to_wstring(mode.height) + L"X" +
            std::to_wstring(mode.bitsPerPixel) + L"X" + std::to_wstring(mode.frequency) + L";";
  }
  return text;
}

}  // namespace ksshared
