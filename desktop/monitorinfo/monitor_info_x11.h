#pragma once

// Monitors of an X server: through RandR 1.2 and later (one monitor per
// CRTC that shows something), RandR 1.0/1.1 (one monitor, the screen's
// sizes as modes), or the core protocol when the server has no RandR.
// A RandR server that reports no monitor at all is treated as one without
// RandR from then on.
//
// Threads: the caller serialises every operation but GetWorkingArea, which
// may run on any thread; it and ProcessEvents share the cached work area
// under the object's mutex.

#include "desktop/x11client/x_client.h"
#include "settings/shared/monitor_info.h"

#include <mutex>
#include <vector>

namespace ksshared {

class X11MonitorInfo : public IMonitorInfoBackend {
 public:
  explicit X11MonitorInfo(ksx11client::XClient client);

  bool Initialise(MonitorList& monitors, ksgfxprimitives::CRect& virtualDesktop) override;
  std::vector<DeviceMode> ReadScreenResolutions(int32_t monitor, const MonitorList& monitors) override;
  bool ChangeScreenResolution(int32_t monitor, const DeviceMode& mode, bool testOnly,
                              const MonitorList& monitors) override;
  ksgfxprimitives::CRect GetWorkingArea() override;
  bool ProcessEvents() override;
  int GetEventDescriptor() override;
  bool ChangeMonitorBrightness(bool black, const MonitorList& monitors) override;

  // major × 65536 + minor of the RandR protocol in use; 0 without RandR.
  unsigned GetRandRVersion() const { return m_Version; }

 private:
  MonitorList InitialiseNoRandR(ksgfxprimitives::CRect& virtualDesktop);
  MonitorList InitialiseRandR10(ksgfxprimitives::CRect& virtualDesktop);
  MonitorList InitialiseRandR12(ksgfxprimitives::CRect& virtualDesktop);
  std::vector<DeviceMode> ReadResolutionsNoRandR(int32_t monitor);
  std::vector<DeviceMode> ReadResolutionsRandR10(int32_t monitor);
  std::vector<DeviceMode> ReadResolutionsRandR12(int32_t monitor, const MonitorList& monitors);
  bool ChangeResolutionRandR12(int32_t monitor, const DeviceMode& match, const MonitorSettings& settings);
  ksgfxprimitives::CRect ComputeWorkingArea();
  bool UsesRandR() const { return m_Client.IsOpen() && m_Version != 0; }

  ksx11client::XClient m_Client;
  unsigned m_Version = 0;
  std::mutex m_Mutex;
  bool m_RefreshWorkArea = true;
  ksgfxprimitives::CRect m_WorkArea;
};

// The refresh rate of a RandR mode, rounded to whole hertz; 0 for a mode
// without timings.
int32_t RandRModeFrequency(const ksx11client::XRRModeInfo& mode);

// The DPI a CRTC's scaling transform stands for: 96 × the smaller scale
// factor, 96 for a factor of zero or below. The factors are given across
// for rotations by 90 and 270 degrees, as the monitor sees them.
struct TransformDpi {
  double dpi = 0;
  double scaleX = 0;
  double scaleY = 0;
};
TransformDpi RandRTransformDpi(const ksx11client::CrtcTransform& transform, uint16_t rotation);

}  // namespace ksshared
