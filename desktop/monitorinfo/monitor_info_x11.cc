#include "desktop/monitorinfo/monitor_info_x11.h"

#include "base/log_format.h"
#include "base/string_conversion.h"
#include "base/text_format.h"
#include "system/strings/string_table.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

// Last: Xlib's macros would spoil the project headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace ksshared {

namespace {

using ksgfxprimitives::CRect;
using ksx11client::XRandR;

// Entries of the string table.
constexpr int32_t kSingleMonitorTextId = 146;   // the one monitor without RandR 1.2
constexpr int32_t kUnnamedMonitorTextId = 206;  // "%1%": the CRTC's index

// Sizes and scales below this are taken as absent.
constexpr double kTiny = DBL_EPSILON;
constexpr double kDefaultDpi = 96.0;
constexpr unsigned long kModeInterlace = 0x10;
constexpr unsigned long kModeDoubleScan = 0x20;
constexpr int32_t kMinimumModeWidth = 640;
constexpr int32_t kMinimumModeHeight = 480;

enum class Path { kNoRandR, kRandR10, kRandR12 };

Path PathOf(unsigned version) {
  switch (version) {
    case XRandR::kVersion10:
    case XRandR::kVersion11:
      return Path::kRandR10;
    case XRandR::kVersion12:
    case XRandR::kVersion13:
    case XRandR::kVersion14:
      return Path::kRandR12;
    default:
      return Path::kNoRandR;
  }
}

// Rotations by 90 or 270 degrees show the mode on its side.
bool SwapsSides(uint16_t rotation) { return rotation != RR_Rotate_0 && rotation != RR_Rotate_180; }

int32_t ClampToInt32(int64_t value) { return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX)); }

CRect RectOf(int64_t x, int64_t y, int64_t width, int64_t height) {
  return CRect(ClampToInt32(x), ClampToInt32(y), ClampToInt32(x + width), ClampToInt32(y + height));
}

DeviceMode ModeRecord(const ksx11client::XRRModeInfo& mode, uint16_t rotation, int depth) {
  DeviceMode record;
  record.bitsPerPixel = depth;
  record.frequency = RandRModeFrequency(mode);
  const int32_t width = ClampToInt32(mode.GetWidth());
  const int32_t height = ClampToInt32(mode.GetHeight());
  record.width = SwapsSides(rotation) ? height : width;
  record.height = SwapsSides(rotation) ? width : height;
  return record;
}

void AppendUnlessSameResolution(std::vector<DeviceMode>& modes, const DeviceMode& mode) {
  const bool known =
      std::any_of(modes.begin(), modes.end(), [&](const DeviceMode& m) { return m.SameResolution(mode); });
  if (!known) {
    modes.push_back(mode);
  }
}

void LogMonitor(const MonitorSettings& monitor) {
  kslogging::Log(kslogging::Info, L"%4%: %1%x%2% DPI=%5% (%3% Hz)", monitor.mode.width, monitor.mode.height,
                 monitor.mode.frequency, monitor.name, monitor.dpi);
}

// Repeats of the same property error are logged sparingly; shared by every
// instance, as the window manager that sets the property is.
struct PropertyErrorThrottle {
  std::mutex mutex;
  unsigned count = 0;
  unsigned lastBits = 0;
};

PropertyErrorThrottle& WorkAreaThrottle() {
  static PropertyErrorThrottle throttle;
  return throttle;
}

}  // namespace

int32_t RandRModeFrequency(const ksx11client::XRRModeInfo& mode) {
  uint32_t vTotal = mode.GetVTotal();
  if ((mode.GetModeFlags() & kModeDoubleScan) != 0) {
    vTotal *= 2;
  }
  if ((mode.GetModeFlags() & kModeInterlace) != 0) {
    vTotal >>= 1;
  }
  const uint32_t product = mode.GetHTotal() * vTotal;
  if (product == 0) {
    return 0;
  }
  const double frequency = static_cast<double>(mode.GetDotClock()) / product + 0.5;
  // The server's numbers are 32 bits wide; their quotient may not fit.
  return frequency >= static_cast<double>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(frequency);
}

TransformDpi RandRTransformDpi(const ksx11client::CrtcTransform& transform, uint16_t rotation) {
  TransformDpi result;
  result.scaleX = transform.matrix[0][0] / 65536.0;
  result.scaleY = transform.matrix[1][1] / 65536.0;
  if (rotation == RR_Rotate_90 || rotation == RR_Rotate_270) {
    std::swap(result.scaleX, result.scaleY);
  }
  double scale = std::min(result.scaleX, result.scaleY);
  if (scale < kTiny) {
    scale = 1.0;
  }
  result.dpi = kDefaultDpi * scale;
  return result;
}

X11MonitorInfo::X11MonitorInfo(ksx11client::XClient client)
    : m_Client(std::move(client)), m_Version(m_Client.GetXRandR().GetVersion()) {
  if (m_Version < XRandR::kVersion10) {
    return;
  }
  const ksx11client::WindowId root = m_Client.GetDefaultRootWindow();
  m_Client.SelectInput(root, StructureNotifyMask);
  int mask = RRScreenChangeNotifyMask;
  if (m_Version >= XRandR::kVersion14) {
    mask |= RRCrtcChangeNotifyMask | RROutputChangeNotifyMask | RROutputPropertyNotifyMask |
            RRProviderChangeNotifyMask | RRProviderPropertyNotifyMask | RRResourceChangeNotifyMask;
  } else if (m_Version >= XRandR::kVersion12) {
    mask |= RRCrtcChangeNotifyMask | RROutputChangeNotifyMask | RROutputPropertyNotifyMask;
  }
  m_Client.GetXRandR().SelectInput(root, mask);
}

bool X11MonitorInfo::Initialise(MonitorList& monitors, CRect& virtualDesktop) {
  if (!m_Client.IsOpen()) {
    return false;
  }
  const MonitorList old = monitors;
  switch (PathOf(m_Version)) {
    case Path::kRandR10:
      monitors = InitialiseRandR10(virtualDesktop);
      break;
    case Path::kRandR12:
      monitors = InitialiseRandR12(virtualDesktop);
      break;
    case Path::kNoRandR:
      monitors = InitialiseNoRandR(virtualDesktop);
      break;
  }
  if (old.size() != monitors.size()) {
    return true;
  }
  for (size_t i = 0; i < old.size(); ++i) {
    if (!old[i] || !(old[i]->rect == monitors[i]->rect)) {
      return true;
    }
  }
  return false;
}

MonitorList X11MonitorInfo::InitialiseNoRandR(CRect& virtualDesktop) {
  const ksx11client::XScreen screen = m_Client.GetDefaultScreen();
  if (!screen.IsValid()) {
    kslogging::Log(kslogging::Error, L"MonitorInfo: [NoXRandR] Unable to access default screen");
    virtualDesktop = CRect(0, 0, 0, 0);
    return {};
  }
  virtualDesktop = CRect(0, 0, screen.GetWidth(), screen.GetHeight());
  auto monitor = std::make_shared<MonitorSettings>();
  monitor->rect = virtualDesktop;
  const std::vector<DeviceMode> modes = ReadResolutionsNoRandR(0);
  if (!modes.empty()) {
    monitor->mode = modes.front();
  }
  monitor->name = GetTextById(kSingleMonitorTextId);
  monitor->rotation = RR_Rotate_0;
  // A server without a physical size gives no DPI; the usual default serves.
  const int dpi = m_Client.GetScreenDPI(-1);
  monitor->dpi = dpi > 0 ? dpi : kDefaultDpi;
  LogMonitor(*monitor);
  return {monitor};
}

std::vector<DeviceMode> X11MonitorInfo::ReadResolutionsNoRandR(int32_t monitor) {
  if (monitor != 0) {
    kslogging::Log(kslogging::Error,
                   L"MonitorInfo: [NoXRandR] Asked for resolution of monitor %1%, but only one monitor is possible "
                   L"without XRandR",
                   monitor);
    return {};
  }
  DeviceMode mode;
  const ksx11client::XScreen screen = m_Client.GetDefaultScreen();
  if (!screen.IsValid()) {
    kslogging::Log(kslogging::Error, L"MonitorInfo: [NoXRandR] Unable to access default screen");
    return {mode};
  }
  mode.bitsPerPixel = screen.GetDepth();
  mode.width = screen.GetWidth();
  mode.height = screen.GetHeight();
  mode.frequency = 60;
  return {mode};
}

MonitorList X11MonitorInfo::InitialiseRandR10(CRect& virtualDesktop) {
  const ksx11client::XRRScreenConfiguration configuration =
      m_Client.GetXRandR().GetScreenConfiguration(m_Client.GetDefaultRootWindow());
  if (!configuration.IsValid()) {
    kslogging::Log(kslogging::Error, L"MonitorInfo: [XRandR 1.0] Unable to get screen information");
    return {};
  }
  uint16_t rotation = RR_Rotate_0;
  const int current = configuration.GetCurrentConfiguration(rotation);
  const ksx11client::XRRScreenSizes sizes = configuration.GetSizes();
  const double widthPixels = sizes.GetWidth(current);
  const double widthMm = sizes.GetMWidth(current);
  const double dpi = (widthPixels < kTiny || widthMm < kTiny) ? kDefaultDpi : widthPixels / widthMm * 25.4;
  kslogging::Log(kslogging::Info,
                 L"MonitorInfo: [XRandR 1.0] got DPI=%1% from display dimensions. width_px = %2%, width_mm=%3%", dpi,
                 sizes.GetWidth(current), sizes.GetMWidth(current));

  const std::vector<DeviceMode> modes = ReadResolutionsRandR10(0);
  if (modes.empty()) {
    kslogging::Log(kslogging::Warning, L"MonitorInfo: [XRandR 1.0] No monitor attached, falling back to NoXRandR");
    m_Version = 0;
    return InitialiseNoRandR(virtualDesktop);
  }
  // The list leaves out sizes without rates and repeated sizes, so the
  // current size is found by its index, not by its position.
  auto currentMode = std::find_if(modes.begin(), modes.end(), [&](const DeviceMode& mode) {
    return mode.modeId == static_cast<uint64_t>(current);
  });
  if (currentMode == modes.end()) {
    DeviceMode size;
    size.width = SwapsSides(rotation) ? sizes.GetHeight(current) : sizes.GetWidth(current);
    size.height = SwapsSides(rotation) ? sizes.GetWidth(current) : sizes.GetHeight(current);
    currentMode =
        std::find_if(modes.begin(), modes.end(), [&](const DeviceMode& mode) { return mode.SameResolution(size); });
  }
  const DeviceMode& mode = currentMode != modes.end() ? *currentMode : modes.front();

  virtualDesktop = CRect(0, 0, mode.width, mode.height);
  auto monitor = std::make_shared<MonitorSettings>();
  monitor->rect = virtualDesktop;
  monitor->mode = mode;
  monitor->name = GetTextById(kSingleMonitorTextId);
  monitor->rotation = rotation;
  monitor->dpi = dpi;
  LogMonitor(*monitor);
  return {monitor};
}

std::vector<DeviceMode> X11MonitorInfo::ReadResolutionsRandR10(int32_t monitor) {
  if (monitor != 0) {
    kslogging::Log(kslogging::Error,
                   L"MonitorInfo: [XRandR 1.0] Asked for resolution of monitor %1%, but only one monitor is possible "
                   L"with this XRandR version",
                   monitor);
    return {};
  }
  const ksx11client::XRRScreenConfiguration configuration =
      m_Client.GetXRandR().GetScreenConfiguration(m_Client.GetDefaultRootWindow());
  if (!configuration.IsValid()) {
    return {};
  }
  uint16_t rotation = RR_Rotate_0;
  configuration.GetCurrentConfiguration(rotation);
  const ksx11client::XRRScreenSizes sizes = configuration.GetSizes();
  const int depth = m_Client.GetDefaultScreen().GetDepth();
  std::vector<DeviceMode> modes;
  for (int index = 0; index < sizes.GetCount(); ++index) {
    int rateCount = 0;
    const short* rates = configuration.GetRates(index, rateCount);
    if (rates == nullptr || rateCount <= 0) {
      continue;
    }
    DeviceMode mode;
    mode.bitsPerPixel = depth;
    mode.width = SwapsSides(rotation) ? sizes.GetHeight(index) : sizes.GetWidth(index);
    mode.height = SwapsSides(rotation) ? sizes.GetWidth(index) : sizes.GetHeight(index);
    mode.frequency = rates[0];
    mode.modeId = static_cast<uint64_t>(index);
    mode.rate = static_cast<uint16_t>(rates[0]);
    AppendUnlessSameResolution(modes, mode);
  }
  return modes;
}

MonitorList X11MonitorInfo::InitialiseRandR12(CRect& virtualDesktop) {
  const ksx11client::XRandR& randr = m_Client.GetXRandR();
  const ksx11client::XRRScreenResources resources = randr.GetScreenResources(m_Client.GetDefaultRootWindow());
  if (!resources.IsValid()) {
    kslogging::Log(kslogging::Error, L"MonitorInfo: [XRandR 1.2] Unable to get screen information");
    return {};
  }
  const int depth = m_Client.GetDefaultScreen().GetDepth();
  MonitorList monitors;
  const std::span<const ksx11client::CrtcId> crtcs = resources.GetCrtcs();
  for (size_t index = 0; index < crtcs.size(); ++index) {
    const ksx11client::XRRCrtcInfo crtc = resources.GetCrtcInfo(crtcs[index]);
    if (crtc.GetOutputCount() == 0) {
      kslogging::Log(kslogging::Info, L"MonitorInfo: [XRandR 1.2] CRTC %1% has no outputs", index);
      continue;
    }
    std::wstring name;
    unsigned long widthMm = 0;
    for (ksx11client::OutputId outputId : crtc.GetOutputs()) {
      const ksx11client::XRROutputInfo output = resources.GetOutputInfo(outputId);
      const std::string outputName = output.GetName();
      if (output.IsValid() && !outputName.empty()) {
        name = ksstd::Utf8ToWide(outputName);
        widthMm = output.GetMmWidth();
        break;
      }
    }
    if (name.empty()) {
      name = ksstd::Format(GetTextById(kUnnamedMonitorTextId), index);
    }
    if (crtc.GetMode() == None) {
      continue;  // switched off
    }
    std::optional<ksx11client::XRRModeInfo> modeInfo;
    for (int i = 0; i < resources.GetModeCount(); ++i) {
      ksx11client::XRRModeInfo candidate = resources.GetModeInfo(i);
      if (candidate.GetId() == crtc.GetMode()) {
        modeInfo = candidate;
        break;
      }
    }
    if (!modeInfo) {
      kslogging::Log(kslogging::Error, L"MonitorInfo: [XRandR 1.2] Unknown mode for monitor %1%", name);
      continue;
    }

    const uint16_t rotation = crtc.GetRotation();
    double dpi = kDefaultDpi;
    const ksx11client::CrtcTransform transform = randr.GetCrtcTransform(crtc.GetCrtc());
    if (transform.present) {
      const TransformDpi scaled = RandRTransformDpi(transform, rotation);
      dpi = scaled.dpi;
      kslogging::Log(kslogging::Info, L"MonitorInfo: [XRandR 1.3] got DPI=%1% from CRTC Transform scale [%2%, %3%]",
                     dpi, scaled.scaleX, scaled.scaleY);
    } else {
      const double widthPixels = crtc.GetWidth();
      const double millimetres = static_cast<double>(widthMm);
      if (crtc.GetWidth() != 0 && millimetres >= kTiny) {
        dpi = widthPixels / millimetres * 25.4;
      }
      kslogging::Log(kslogging::Info,
                     L"MonitorInfo: [XRandR 1.2] got DPI=%1% from display dimensions. width_px = %2%, width_mm=%3%",
                     dpi, crtc.GetWidth(), widthMm);
    }

    auto monitor = std::make_shared<MonitorSettings>();
    monitor->mode = ModeRecord(*modeInfo, rotation, depth);
    monitor->rect = RectOf(crtc.GetX(), crtc.GetY(), crtc.GetWidth(), crtc.GetHeight());
    monitor->name = name;
    monitor->rotation = rotation;
    monitor->crtc = crtc.GetCrtc();
    monitor->dpi = dpi;
    kslogging::Log(kslogging::Info,
                   L"MonitorInfo: [XRandR 1.2] CRTC %1% %2%x%3%@%4%Hz DPI=%10% [%5%, %6%, %7%, %8%] - %9%",
                   monitor->name, monitor->mode.width, monitor->mode.height, monitor->mode.frequency,
                   monitor->rect.left, monitor->rect.top, monitor->rect.right, monitor->rect.bottom, rotation, dpi);
    monitors.push_back(std::move(monitor));
  }

  if (monitors.empty()) {
    kslogging::Log(kslogging::Warning, L"No monitor attached, falling back to NoXRandR");
    m_Version = 0;
    return InitialiseNoRandR(virtualDesktop);
  }

  const std::vector<DeviceMode> screenModes = ReadResolutionsNoRandR(0);
  const DeviceMode& size =
      !screenModes.empty() && screenModes.front().width > 0 ? screenModes.front() : monitors.front()->mode;
  virtualDesktop = CRect(0, 0, size.width, size.height);
  kslogging::Log(kslogging::Info, L"Virtual Desktop [%1%, %2%, %3%, %4%]", virtualDesktop.left, virtualDesktop.top,
                 size.width, size.height);
  return monitors;
}

std::vector<DeviceMode> X11MonitorInfo::ReadResolutionsRandR12(int32_t monitor, const MonitorList& monitors) {
  if (monitor < 0) {
    return {};
  }
  const ksx11client::XRRScreenResources resources =
      m_Client.GetXRandR().GetScreenResources(m_Client.GetDefaultRootWindow());
  if (!resources.IsValid()) {
    kslogging::Log(kslogging::Error, L"MonitorInfo: [XRandR 1.2] Unable to get screen information for monitor %1%",
                   monitor);
    return {};
  }
  std::map<ksx11client::ModeId, ksx11client::XRRModeInfo> modeInfos;
  for (int i = 0; i < resources.GetModeCount(); ++i) {
    ksx11client::XRRModeInfo info = resources.GetModeInfo(i);
    modeInfos.emplace(info.GetId(), info);
  }
  if (static_cast<size_t>(monitor) >= monitors.size() || !monitors[static_cast<size_t>(monitor)]) {
    return {};
  }
  const ksx11client::XRRCrtcInfo crtc = resources.GetCrtcInfo(monitors[static_cast<size_t>(monitor)]->crtc);
  if (!crtc.IsValid()) {
    kslogging::Log(kslogging::Error, L"MonitorInfo: [XRandR 1.2] Unable to get CRTC information for monitor %1%",
                   monitor);
    return {};
  }
  const std::span<const ksx11client::OutputId> outputs = crtc.GetOutputs();
  if (outputs.empty()) {
    kslogging::Log(kslogging::Error, L"MonitorInfo: [XRandR 1.2] No outputs on CRTC for monitor %1%", monitor);
    return {};
  }
  ksx11client::XRROutputInfo output = resources.GetOutputInfo(outputs[0]);
  if (!output.IsValid()) {
    kslogging::Log(kslogging::Error, L"MonitorInfo: [XRandR 1.2] Invalid output on CRTC for monitor %1%", monitor);
    return {};
  }
  if (output.GetConnection() != ksx11client::XRROutputInfo::kConnected) {
    for (size_t i = 1; i < outputs.size(); ++i) {
      ksx11client::XRROutputInfo other = resources.GetOutputInfo(outputs[i]);
      if (other.IsValid() && other.GetConnection() == ksx11client::XRROutputInfo::kConnected) {
        output = std::move(other);
        break;
      }
    }
  }

  const int depth = m_Client.GetDefaultScreen().GetDepth();
  std::vector<DeviceMode> modes;
  for (ksx11client::ModeId id : output.GetModes()) {
    const auto info = modeInfos.find(id);
    if (info == modeInfos.end()) {
      continue;
    }
    if (static_cast<int64_t>(info->second.GetWidth()) < kMinimumModeWidth ||
        static_cast<int64_t>(info->second.GetHeight()) < kMinimumModeHeight) {
      continue;
    }
    DeviceMode mode = ModeRecord(info->second, crtc.GetRotation(), depth);
    mode.modeId = id;
    AppendUnlessSameResolution(modes, mode);
  }
  return modes;
}

std::vector<DeviceMode> X11MonitorInfo::ReadScreenResolutions(int32_t monitor, const MonitorList& monitors) {
  if (!m_Client.IsOpen()) {
    kslogging::Log(kslogging::Error, L"MonitorInfo::ReadScreenResolutions: cannot open display for monitor %1%",
                   monitor);
    return {};
  }
  switch (PathOf(m_Version)) {
    case Path::kRandR10:
      return ReadResolutionsRandR10(monitor);
    case Path::kRandR12:
      return ReadResolutionsRandR12(monitor, monitors);
    case Path::kNoRandR:
      break;
  }
  return ReadResolutionsNoRandR(monitor);
}

bool X11MonitorInfo::ChangeScreenResolution(int32_t monitor, const DeviceMode& mode, bool testOnly,
                                            const MonitorList& monitors) {
  std::optional<ksx11client::ServerGrab> grab;
  if (!testOnly) {
    grab.emplace(m_Client);
  }
  // The rotation and CRTC come from the caller's list: a monitor outside it
  // has nothing that could match.
  const bool known = monitor >= 0 && static_cast<size_t>(monitor) < monitors.size() &&
                     monitors[static_cast<size_t>(monitor)] != nullptr;
  std::optional<DeviceMode> match;
  if (known) {
    for (const DeviceMode& candidate : ReadScreenResolutions(monitor, monitors)) {
      if (candidate.Matches(mode)) {
        match = candidate;
        break;
      }
    }
  }
  kslogging::Log(kslogging::Info, L"MonitorInfo: Change screen resolution %1%x%2%@%3%Hz, %4% %5%", mode.width,
                 mode.height, mode.frequency, match.has_value(), testOnly);
  if (testOnly || !match) {
    return match.has_value();
  }
  const MonitorSettings& settings = *monitors[static_cast<size_t>(monitor)];
  switch (m_Version) {
    case XRandR::kVersion11: {
      const ksx11client::WindowId root = m_Client.GetDefaultRootWindow();
      const ksx11client::XRRScreenConfiguration configuration = m_Client.GetXRandR().GetScreenConfiguration(root);
      const int status = configuration.SetScreenConfigAndRate(root, static_cast<int>(match->modeId), settings.rotation,
                                                              static_cast<short>(match->rate), CurrentTime);
      return status == RRSetConfigSuccess;
    }
    case XRandR::kVersion12:
    case XRandR::kVersion13:
    case XRandR::kVersion14:
      return ChangeResolutionRandR12(monitor, *match, settings);
    case 0:
      return true;  // the only mode is the current one
    default:
      return false;  // RandR 1.0 cannot set a rate
  }
}

bool X11MonitorInfo::ChangeResolutionRandR12(int32_t monitor, const DeviceMode& match,
                                             const MonitorSettings& settings) {
  const ksx11client::XRRScreenResources resources =
      m_Client.GetXRandR().GetScreenResources(m_Client.GetDefaultRootWindow());
  if (!resources.IsValid()) {
    kslogging::Log(kslogging::Error,
                   L"MonitorInfo: [XRandR 1.2] Changing resolution for monitor %1% failed: unable to get resources",
                   monitor);
    return false;
  }
  std::optional<ksx11client::XRRModeInfo> modeInfo;
  for (int i = 0; i < resources.GetModeCount(); ++i) {
    ksx11client::XRRModeInfo candidate = resources.GetModeInfo(i);
    if (candidate.GetId() == match.modeId) {
      modeInfo = candidate;
      break;
    }
  }
  if (!modeInfo) {
    kslogging::Log(kslogging::Error,
                   L"MonitorInfo: [XRandR 1.2] Changing resolution for monitor %1% failed: resources outdated",
                   monitor);
    return false;
  }
  const DeviceMode record = ModeRecord(*modeInfo, settings.rotation, match.bitsPerPixel);
  if (!record.Matches(match)) {
    kslogging::Log(kslogging::Error,
                   L"MonitorInfo: [XRandR 1.2] Changing resolution for monitor %1% failed: no fitting resolution",
                   monitor);
    return false;
  }
  const ksx11client::XRRCrtcInfo crtc = resources.GetCrtcInfo(settings.crtc);
  if (!crtc.IsValid()) {
    kslogging::Log(kslogging::Error,
                   L"MonitorInfo: [XRandR 1.2] Changing resolution for monitor %1% failed: CRTC info outdated",
                   monitor);
    return false;
  }
  // The server refuses a CRTC that reaches beyond the screen with a protocol
  // error, which would end the process; the screen is not resized here.
  const ksx11client::XScreen screen = m_Client.GetDefaultScreen();
  if (int64_t{crtc.GetX()} + record.width > screen.GetWidth() ||
      int64_t{crtc.GetY()} + record.height > screen.GetHeight()) {
    kslogging::Log(kslogging::Error,
                   L"MonitorInfo: [XRandR 1.2] Changing resolution for monitor %1% failed: mode larger than the screen",
                   monitor);
    return false;
  }
  const std::span<const ksx11client::OutputId> outputs = crtc.GetOutputs();
  const int status = resources.SetCrtcConfig(settings.crtc, CurrentTime, crtc.GetX(), crtc.GetY(), modeInfo->GetId(),
                                             settings.rotation, outputs.data(), static_cast<int>(outputs.size()));
  if (status != RRSetConfigSuccess) {
    kslogging::Log(kslogging::Error,
                   L"MonitorInfo: [XRandR 1.2] Changing resolution for monitor %1% failed with error %2%", monitor,
                   status);
    return false;
  }
  return true;
}

CRect X11MonitorInfo::GetWorkingArea() {
  std::lock_guard lock(m_Mutex);
  if (m_RefreshWorkArea) {
    m_WorkArea = ComputeWorkingArea();
    // A work area is read again on every call; an empty one only after an
    // event (a window manager may not have set it yet).
    m_RefreshWorkArea = !m_WorkArea.IsEmpty();
  }
  return m_WorkArea;
}

CRect X11MonitorInfo::ComputeWorkingArea() {
  if (!m_Client.IsOpen()) {
    kslogging::Log(kslogging::Error, L"MonitorInfo: WorkingArea: display not open");
    return CRect(0, 0, 0, 0);
  }
  const ksx11client::XScreen screen = m_Client.GetDefaultScreen();
  const CRect full(0, 0, screen.GetWidth(), screen.GetHeight());
  const ksx11client::AtomId atom = m_Client.InternAtom("_NET_WORKAREA", true);
  if (atom == None) {
    kslogging::Log(kslogging::Verbose, L"MonitorInfo: WorkingArea: No atom _NET_WORKAREA, assuming full rectangle");
    return full;
  }
  const ksx11client::XWindowProperty property =
      m_Client.GetWindowProperty(m_Client.GetDefaultRootWindow(), atom, 0, 0x7fffffff, false, XA_CARDINAL);
  unsigned bits = 0;
  if (property.GetStatus() != Success) {
    bits |= 1;
  }
  if (!property.HasData()) {
    bits |= 2;
  }
  if (property.GetFormat() != 32) {
    bits |= 4;
  }
  if (property.GetType() != XA_CARDINAL) {
    bits |= 8;
  }

  PropertyErrorThrottle& throttle = WorkAreaThrottle();
  if (bits != 0) {
    unsigned count = 0;
    {
      std::lock_guard throttleLock(throttle.mutex);
      throttle.count = bits == throttle.lastBits ? throttle.count + 1 : 0;
      throttle.lastBits = bits;
      count = throttle.count;
    }
    if (count <= 3 || count == 100 || count % 1000 == 0) {
      kslogging::Log(kslogging::Error, L"MonitorInfo: WorkingArea: Property error %1% (%2%)", bits, count);
    }
    return full;
  }
  bool recovered = false;
  {
    std::lock_guard throttleLock(throttle.mutex);
    if (throttle.lastBits != 0) {
      throttle.lastBits = 0;
      throttle.count = 0;
      recovered = true;
    }
  }
  if (recovered) {
    kslogging::Log(kslogging::Info, L"MonitorInfo: WorkingArea: Property OK");
  }
  const std::vector<long> values = property.GetData32();
  if (values.size() < 4) {
    return full;
  }
  return RectOf(values[0], values[1], values[2], values[3]);
}

bool X11MonitorInfo::ProcessEvents() {
  if (!m_Client.IsOpen()) {
    return false;
  }
  bool changed = false;
  while (m_Client.EventsQueued(ksx11client::XClient::kQueuedAfterReading) > 0) {
    ksx11client::XEventRecord event = m_Client.NextEvent();
    if (UsesRandR() && m_Client.GetXRandR().UpdateConfiguration(event) != 0) {
      changed = true;
    }
  }
  std::lock_guard lock(m_Mutex);
  if (!m_RefreshWorkArea && changed) {
    m_RefreshWorkArea = true;
  }
  return changed;
}

int X11MonitorInfo::GetEventDescriptor() { return m_Client.GetConnectionNumber(); }

bool X11MonitorInfo::ChangeMonitorBrightness(bool black, const MonitorList& monitors) {
  const wchar_t* const operation = L"ChangeMonitorBrightness";
  // Gamma ramps belong to CRTCs, which exist from RandR 1.2 on; the older
  // paths have no CRTC to ask for.
  if (!m_Client.IsOpen() || m_Version < XRandR::kVersion12 || m_Client.GetXRandR().GetBase() == 0) {
    kslogging::Log(kslogging::Error, L"%1%: Can not get XRandr", operation);
    return false;
  }
  const ksx11client::XRRScreenResources resources =
      m_Client.GetXRandR().GetScreenResources(m_Client.GetDefaultRootWindow());
  if (monitors.empty()) {
    kslogging::Log(kslogging::Error, L"%1%: There is no connected monitor", operation);
    return false;
  }
  for (const MonitorSettingsPtr& monitor : monitors) {
    const ksx11client::XRRCrtcInfo crtc = resources.GetCrtcInfo(monitor ? monitor->crtc : 0);
    ksx11client::XRRCrtcGamma gamma(resources, crtc);
    const int size = gamma.GetSize();
    if (size <= 1) {
      kslogging::Log(kslogging::Error, L"%1%: CrtcGammaSize is 0 ", operation);
      return false;
    }
    if (black) {
      gamma.Fill(0, 0, 0);
    } else {
      for (int i = 0; i < size; ++i) {
        const double level = static_cast<double>(i) / (size - 1) * 65535.0;
        const auto value = static_cast<uint16_t>(static_cast<float>(level));
        gamma.SetRGBPixel(i, value, value, value);
      }
    }
    gamma.Apply();
  }
  kslogging::Log(kslogging::Info, L"%1%: Brightness of connected %2% monitors has been set to %3%", operation,
                 monitors.size(), black);
  return true;
}

}  // namespace ksshared
