#include "desktop/monitorinfo/monitor_info_fb.h"

#include "base/string_conversion.h"
#include "system/sys_user.h"

#include <fcntl.h>
#include <linux/fb.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <climits>
#include <utility>

namespace ksshared {

namespace {

using ksgfxprimitives::CRect;

constexpr int32_t kFramebufferFrequency = 60;

int32_t ToInt32(uint32_t value) { return value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value); }

class LinuxFramebufferDevice : public IFramebufferDevice {
 public:
  int Open(const std::string& path) override { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

  bool ReadScreenInfo(int fd, FramebufferScreenInfo& info) override {
    fb_var_screeninfo screen{};
    if (::ioctl(fd, FBIOGET_VSCREENINFO, &screen) != 0) {
      return false;
    }
    info.xres = screen.xres;
    info.yres = screen.yres;
    info.bitsPerPixel = screen.bits_per_pixel;
    return true;
  }

  void Close(int fd) override { ::close(fd); }

  int GetActiveVT() override { return kssystem::UnixVT::GetActiveVT(); }
};

}  // namespace

std::shared_ptr<IFramebufferDevice> CreateLinuxFramebufferDevice() {
  return std::make_shared<LinuxFramebufferDevice>();
}

FBMonitorInfo::FBMonitorInfo(std::string devicePath, std::shared_ptr<IFramebufferDevice> device)
    : m_DevicePath(std::move(devicePath)), m_Device(std::move(device)) {}

bool FBMonitorInfo::ReadLocked() {
  m_ActiveVT = m_Device->GetActiveVT();
  const DeviceMode previous = m_Modes.empty() ? DeviceMode() : m_Modes.front();

  FramebufferScreenInfo info;
  const int fd = m_Device->Open(m_DevicePath);
  const bool read = fd >= 0 && m_Device->ReadScreenInfo(fd, info);
  if (fd >= 0) {
    m_Device->Close(fd);
  }
  if (!read) {
    m_Changed = !m_Modes.empty();
    m_Modes.clear();
    m_Monitors.clear();
    return false;
  }

  DeviceMode mode;
  mode.bitsPerPixel = ToInt32(info.bitsPerPixel);
  mode.width = ToInt32(info.xres);
  mode.height = ToInt32(info.yres);
  mode.frequency = kFramebufferFrequency;
  m_Modes = {mode};
  m_Desktop = CRect(0, 0, mode.width, mode.height);

  auto monitor = std::make_shared<MonitorSettings>();
  monitor->rect = m_Desktop;
  monitor->subArea = m_Desktop;
  monitor->name = L"Terminal";
  monitor->deviceName = ksstd::Utf8ToWide(m_DevicePath);
  monitor->mode = mode;
  m_Monitors = {monitor};

  m_Changed = mode.bitsPerPixel != previous.bitsPerPixel || mode.width != previous.width ||
              mode.height != previous.height || mode.frequency != previous.frequency;
  return true;
}

void FBMonitorInfo::ReadIfTerminalChangedLocked() {
  if (m_Device->GetActiveVT() != m_ActiveVT) {
    ReadLocked();
  }
}

bool FBMonitorInfo::Initialise(MonitorList& monitors, CRect& virtualDesktop) {
  std::lock_guard lock(m_Mutex);
  if (!ReadLocked()) {
    return false;
  }
  monitors = m_Monitors;
  virtualDesktop = m_Desktop;
  return true;
}

std::vector<DeviceMode> FBMonitorInfo::ReadScreenResolutions(int32_t, const MonitorList&) {
  std::lock_guard lock(m_Mutex);
  ReadIfTerminalChangedLocked();
  return m_Modes;
}

bool FBMonitorInfo::ChangeScreenResolution(int32_t, const DeviceMode&, bool, const MonitorList&) { return false; }

CRect FBMonitorInfo::GetWorkingArea() {
  std::lock_guard lock(m_Mutex);
  ReadIfTerminalChangedLocked();
  return m_Desktop;
}

bool FBMonitorInfo::ProcessEvents() {
  std::lock_guard lock(m_Mutex);
  if (m_Device->GetActiveVT() != m_ActiveVT) {
    ReadLocked();
    return true;
  }
  return std::exchange(m_Changed, false);
}

int FBMonitorInfo::GetEventDescriptor() { return -1; }

bool FBMonitorInfo::ChangeMonitorBrightness(bool, const MonitorList&) { return false; }

}  // namespace ksshared
