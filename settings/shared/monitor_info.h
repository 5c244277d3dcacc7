#pragma once

// The process-wide monitor layout of the shared desktop. A backend reads the
// monitors; CMonitorInfo keeps the list, the virtual-desktop rectangle and,
// per monitor, a selected sub-area that limits what is streamed. Changes of
// the layout or of a sub-area are announced through ConnectMonitorsChanged.
// The display modes seen when the backend was attached are kept, so that
// modes changed during a session can be put back (RestoreDisplayModes).
//
// Locking: one recursive mutex per instance guards the backend reference,
// both lists, the rectangle and the sub-area state. Backend calls run under
// it, so a backend may call back into the instance on its own thread but
// must not wait for another thread that needs it. Monitors-changed callbacks
// run after the mutex is released.

#include "base/signal.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ksgfxprimitives {

// The least of the graphics library's rectangle that the monitor layout needs.
struct CRect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;

  CRect() = default;
  CRect(int32_t l, int32_t t, int32_t r, int32_t b) : left(l), top(t), right(r), bottom(b) {}

  void Set(int32_t l, int32_t t, int32_t r, int32_t b) {
    left = l;
    top = t;
    right = r;
    bottom = b;
  }
  bool IsEmpty() const { return left >= right || top >= bottom; }
  bool IsNull() const { return left == 0 && top == 0 && right == 0 && bottom == 0; }
  friend bool operator==(const CRect&, const CRect&) = default;
};

}  // namespace ksgfxprimitives

namespace ksshared {

// One display mode as the backends report it. The layout is fixed (40
// bytes) because screen back-ends of other processes exchange it as is.
struct DeviceMode {
  uint16_t size = 40;
  uint16_t reserved0 = 0;
  int32_t bitsPerPixel = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t frequency = 0;  // hertz
  uint32_t reserved1 = 0;
  // The back-end's own handle of the mode (for RandR the mode ID or the
  // size index), so that a mode picked from its list can be set again.
  uint64_t modeId = 0;
  uint64_t rate = 0;  // RandR 1.0 refresh rate of the size; else 0

  // Two modes are the same resolution when their sizes are equal.
  bool SameResolution(const DeviceMode& other) const { return width == other.width && height == other.height; }
  // A requested mode matches a listed one when the frequency agrees as well.
  bool Matches(const DeviceMode& other) const { return SameResolution(other) && frequency == other.frequency; }

  friend bool operator==(const DeviceMode&, const DeviceMode&) = default;
};
static_assert(sizeof(DeviceMode) == 40);

// One monitor, shared between the lists of CMonitorInfo and its callers:
// the sub-area and its flag are changed in place, so every holder sees them.
struct MonitorSettings {
  ksgfxprimitives::CRect rect;     // in virtual-desktop coordinates
  ksgfxprimitives::CRect subArea;  // all zero when none is selected
  bool subAreaActive = false;
  std::wstring name;        // shown to the user
  std::wstring deviceName;  // the device path where the back-end has one
  DeviceMode mode;          // the current mode
  uint16_t rotation = 0;    // RandR rotation bits: 1 normal, 2 left, 4 inverted, 8 right
  uint64_t crtc = 0;        // RandR CRTC ID; 0 where there is none
  double dpi = 0;           // 0 when the backend does not know it
};

using MonitorSettingsPtr = std::shared_ptr<MonitorSettings>;
using MonitorList = std::vector<MonitorSettingsPtr>;

// What a screen back-end knows about its monitors. Calls are serialised by
// the caller (CMonitorInfo holds its lock around each), except
// GetWorkingArea, which may run on any thread at any time.
class IMonitorInfoBackend {
 public:
  virtual ~IMonitorInfoBackend() = default;
  // Fills the list and the virtual-desktop rectangle; true when the layout
  // (number of monitors or a monitor's rectangle) changed.
  virtual bool Initialise(MonitorList& monitors, ksgfxprimitives::CRect& virtualDesktop) = 0;
  // The modes the monitor (an index into the list) can take.
  virtual std::vector<DeviceMode> ReadScreenResolutions(int32_t monitor, const MonitorList& monitors) = 0;
  // With testOnly: whether the mode is supported; nothing changes.
  virtual bool ChangeScreenResolution(int32_t monitor, const DeviceMode& mode, bool testOnly,
                                      const MonitorList& monitors) = 0;
  virtual ksgfxprimitives::CRect GetWorkingArea() = 0;
  // Handles what arrived on the event descriptor; true when the layout may
  // have changed.
  virtual bool ProcessEvents() = 0;
  // A descriptor to watch for readability; -1 when there is none.
  virtual int GetEventDescriptor() = 0;
  // Turns every monitor of the list black, or back to a linear ramp.
  virtual bool ChangeMonitorBrightness(bool black, const MonitorList& monitors) = 0;
};

class IMonitorInfo {
 public:
  // Index meaning all monitors in the sub-area operations; never a valid single index.
  static constexpr int32_t kAllMonitors = -1;
  static constexpr int32_t kNoMonitor = -2;

  virtual ~IMonitorInfo() = default;
  virtual double GetDefaultDPI() = 0;
  virtual int32_t GetMonitorCount() = 0;
  virtual MonitorList GetMonitors() = 0;
  // Empty (and an error log) for an index outside the list.
  virtual MonitorSettingsPtr GetMonitorSettingsByIndex(int32_t index) = 0;
  virtual ksgfxprimitives::CRect GetVirtualDesktop() = 0;
  [[nodiscard]] virtual ksstd::SignalConnection ConnectMonitorsChanged(std::function<void()> callback) = 0;
  virtual void SelectSubArea(int32_t index, const ksgfxprimitives::CRect& rect) = 0;
  virtual bool IsSubAreaActive(int32_t index) = 0;
  virtual void SetSubAreaActive(int32_t index, bool active) = 0;
  virtual bool HasSubArea(int32_t index) = 0;
};

class CMonitorInfo : public IMonitorInfo {
 public:
  // Separate instances are for tests; the agent uses CreateMonitorInfo().
  CMonitorInfo();
  CMonitorInfo(const CMonitorInfo&) = delete;
  CMonitorInfo& operator=(const CMonitorInfo&) = delete;

  // The process-wide instance, made on first use and kept until the process ends.
  static std::shared_ptr<CMonitorInfo> CreateMonitorInfo();
  static void SetMonitorInfoBackend(const std::weak_ptr<IMonitorInfoBackend>& backend);
  // The backend's work area, or the all-zero rectangle without one.
  static ksgfxprimitives::CRect GetWorkArea();

  double GetDefaultDPI() override;
  int32_t GetMonitorCount() override;
  MonitorList GetMonitors() override;
  MonitorSettingsPtr GetMonitorSettingsByIndex(int32_t index) override;
  ksgfxprimitives::CRect GetVirtualDesktop() override;
  [[nodiscard]] ksstd::SignalConnection ConnectMonitorsChanged(std::function<void()> callback) override;
  void SelectSubArea(int32_t index, const ksgfxprimitives::CRect& rect) override;
  bool IsSubAreaActive(int32_t index) override;
  void SetSubAreaActive(int32_t index, bool active) override;
  bool HasSubArea(int32_t index) override;

  // Re-reads the layout and makes it the one RestoreDisplayModes returns to.
  void SetBackend(const std::weak_ptr<IMonitorInfoBackend>& backend);
  // Re-reads the layout (false without a backend) and announces it in any case.
  bool Refresh();
  // For a negative index: the smallest DPI that a monitor knows, 0 when none does.
  double GetDPI(int32_t index);
  std::vector<DeviceMode> GetDisplayModes(int32_t index);
  // The first mode nearest to width x height; false when there are no modes.
  bool FindNearestDisplayMode(int32_t index, int32_t width, int32_t height, DeviceMode& mode);
  bool ChangeDisplayMode(int32_t index, bool testOnly, const DeviceMode& mode);
  // Puts back the modes seen when the current backend was attached.
  void RestoreDisplayModes();

  // Pixels of a row padded to a multiple of 32 bytes; pixels unchanged for 0 bytes per pixel.
  static uint32_t AlignedPixelsPerRow(uint32_t pixels, uint32_t bytesPerPixel);
  // "<width>X<height>X<depth>X<refresh>;" per mode.
  static std::wstring DisplayModesToText(const std::vector<DeviceMode>& modes);

 private:
  bool RefreshLocked();
  void SaveModesLocked();
  void EmitMonitorsChanged();

  std::weak_ptr<IMonitorInfoBackend> m_Backend;
  std::recursive_mutex m_Mutex;
  MonitorList m_Monitors;
  // The modes by value: a backend may update the shared monitor objects in
  // place when it re-reads them, which would overwrite modes kept by reference.
  std::vector<DeviceMode> m_SavedModes;
  ksgfxprimitives::CRect m_VirtualDesktop;
  ksstd::DirectSignal<std::function<void()>> m_MonitorsChanged;
};

}  // namespace ksshared
