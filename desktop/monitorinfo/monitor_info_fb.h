#pragma once

// The single screen of a Linux framebuffer device. The device is opened
// for each read and closed again; it is read again whenever another virtual
// terminal has come to the front, since a console switch may change the
// mode. No resolution change, no events and no brightness control.
//
// Threads: GetWorkingArea may run on any thread while the caller's other
// calls run, and every operation may re-read, so one mutex guards the state.

#include "settings/shared/monitor_info.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ksshared {

// The part of the variable screen information that the monitor needs.
struct FramebufferScreenInfo {
  uint32_t xres = 0;
  uint32_t yres = 0;
  uint32_t bitsPerPixel = 0;
};

// The system calls of a read, replaceable so that tests need no device.
class IFramebufferDevice {
 public:
  virtual ~IFramebufferDevice() = default;
  // A descriptor opened read-only; -1 on failure.
  virtual int Open(const std::string& path) = 0;
  // The variable screen information; false when the request fails.
  virtual bool ReadScreenInfo(int fd, FramebufferScreenInfo& info) = 0;
  virtual void Close(int fd) = 0;
  // The number of the virtual terminal in front.
  virtual int GetActiveVT() = 0;
};

// open(2), ioctl(FBIOGET_VSCREENINFO), close(2) and the system's VT query.
std::shared_ptr<IFramebufferDevice> CreateLinuxFramebufferDevice();

class FBMonitorInfo : public IMonitorInfoBackend {
 public:
  explicit FBMonitorInfo(std::string devicePath,
                         std::shared_ptr<IFramebufferDevice> device = CreateLinuxFramebufferDevice());

  bool Initialise(MonitorList& monitors, ksgfxprimitives::CRect& virtualDesktop) override;
  std::vector<DeviceMode> ReadScreenResolutions(int32_t monitor, const MonitorList& monitors) override;
  bool ChangeScreenResolution(int32_t monitor, const DeviceMode& mode, bool testOnly,
                              const MonitorList& monitors) override;
  ksgfxprimitives::CRect GetWorkingArea() override;
  bool ProcessEvents() override;
  int GetEventDescriptor() override;
  bool ChangeMonitorBrightness(bool black, const MonitorList& monitors) override;

 private:
  bool ReadLocked();
  void ReadIfTerminalChangedLocked();

  std::string m_DevicePath;
  std::shared_ptr<IFramebufferDevice> m_Device;
  std::mutex m_Mutex;
  int m_ActiveVT = -1;
  bool m_Changed = true;
  std::vector<DeviceMode> m_Modes;
  MonitorList m_Monitors;
  ksgfxprimitives::CRect m_Desktop;
};

}  // namespace ksshared
