#include "desktop/monitorinfo/monitor_info_x11.h"

#include "base/logging.h"
#include "base/testing/capturing_log.h"
#include "desktop/testing/xvfb_server.h"
#include "system/strings/string_table.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

// Last: Xlib's macros.
#include "desktop/testing/x11_test_control.h"

namespace ksshared {
namespace {

using ksdesktop::testing::XTestControl;
using ksdesktop::testing::XvfbServer;
using ksgfxprimitives::CRect;
using ksx11client::XClient;
using ksx11client::XRandR;

// The test server's screen; its own mode has no timings, hence 0 Hz.
constexpr int32_t kScreenWidth = 1920;
constexpr int32_t kScreenHeight = 1080;
// At 100 DPI Xvfb reports 488 mm for 1920 pixels.
constexpr double kScreenDpi = 1920.0 / 488.0 * 25.4;

// Width, height, frequency and mode handle: what a mode list is compared by.
using ModeKey = std::tuple<int32_t, int32_t, int32_t, uint64_t>;

std::vector<ModeKey> Keys(const std::vector<DeviceMode>& modes) {
  std::vector<ModeKey> keys;
  for (const DeviceMode& mode : modes) {
    EXPECT_EQ(mode.size, 40);
    keys.emplace_back(mode.width, mode.height, mode.frequency, mode.modeId);
  }
  return keys;
}

DeviceMode Mode(int32_t width, int32_t height, int32_t frequency) {
  DeviceMode mode;
  mode.width = width;
  mode.height = height;
  mode.frequency = frequency;
  return mode;
}

class X11Texts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StringTable::Replace({{146, "Whole screen"}, {206, "Display %1%"}}); }
  static void TearDownTestSuite() { StringTable::Clear(); }

  ksstd::testing::CapturingLog log;
  MonitorList monitors;
  CRect desktop;
};

class X11MonitorInfoTest : public X11Texts {
 protected:
  std::unique_ptr<X11MonitorInfo> Connect(unsigned maxVersion = XRandR::kVersion14) {
    return std::make_unique<X11MonitorInfo>(XClient(server.GetDisplayName(), maxVersion));
  }

  // Waits on the connection until the back-end reports a layout change.
  static bool WaitForChange(X11MonitorInfo& info) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!info.ProcessEvents()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      pollfd pfd{info.GetEventDescriptor(), POLLIN, 0};
      if (left <= 0 || ::poll(&pfd, 1, static_cast<int>(left)) < 0) {
        return false;
      }
    }
    return true;
  }

  XvfbServer server;
  XTestControl control{server.GetDisplayName()};
};

TEST_F(X11MonitorInfoTest, EachActiveCrtcIsAMonitor) {
  struct Case {
    unsigned version;
    const wchar_t* dpiLine;
  };
  const Case cases[] = {
      // An identity transform means no scaling, whatever the physical size.
      {XRandR::kVersion14, L"MonitorInfo: [XRandR 1.3] got DPI=96 from CRTC Transform scale [1, 1]"},
      // Before transforms, the output's size decides; it reports none.
      {XRandR::kVersion12,
       L"MonitorInfo: [XRandR 1.2] got DPI=96 from display dimensions. width_px = 1920, width_mm=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    log.Clear();
    monitors.clear();
    std::unique_ptr<X11MonitorInfo> info = Connect(c.version);
    EXPECT_EQ(info->GetRandRVersion(), c.version);
    EXPECT_TRUE(info->Initialise(monitors, desktop));
    EXPECT_EQ(desktop, CRect(0, 0, kScreenWidth, kScreenHeight));
    ASSERT_EQ(monitors.size(), 1u);
    const MonitorSettings& monitor = *monitors[0];
    EXPECT_EQ(monitor.rect, CRect(0, 0, kScreenWidth, kScreenHeight));
    EXPECT_TRUE(monitor.subArea.IsNull());
    EXPECT_EQ(monitor.name, L"screen");
    EXPECT_TRUE(monitor.deviceName.empty());
    EXPECT_EQ(monitor.mode.bitsPerPixel, 24);
    EXPECT_EQ(monitor.mode.width, kScreenWidth);
    EXPECT_EQ(monitor.mode.height, kScreenHeight);
    EXPECT_EQ(monitor.rotation, 1);
    EXPECT_EQ(monitor.crtc, control.GetCrtc());
    EXPECT_EQ(monitor.dpi, 96.0);
    EXPECT_TRUE(log.Contains(c.dpiLine, kslogging::Info));
    EXPECT_TRUE(log.Contains(L"MonitorInfo: [XRandR 1.2] CRTC screen 1920x1080@0Hz DPI=96 [0, 0, 1920, 1080] - 1"));
    EXPECT_TRUE(log.Contains(L"Virtual Desktop [0, 0, 1920, 1080]"));

    // The same layout again: the objects are new, but nothing changed.
    const MonitorList before = monitors;
    EXPECT_FALSE(info->Initialise(monitors, desktop));
    EXPECT_NE(monitors[0], before[0]);
  }
}

TEST_F(X11MonitorInfoTest, ResolutionsSkipSmallAndRepeatedSizes) {
  const RRMode narrow = control.AddMode("639x480", 639, 480, 25175000, 800, 525);
  const RRMode low = control.AddMode("640x479", 640, 479, 25175000, 800, 525);
  const RRMode vga = control.AddMode("640x480", 640, 480, 25175000, 800, 525);
  const RRMode xga = control.AddMode("1024x768", 1024, 768, 65000000, 1344, 806);
  const RRMode xga75 = control.AddMode("1024x768@75", 1024, 768, 78750000, 1312, 800);
  const RRMode svga = control.AddMode("800x600", 800, 600, 40000000, 1056, 628);
  ASSERT_NE(narrow * low * xga75, 0u);

  std::unique_ptr<X11MonitorInfo> info = Connect();
  ASSERT_TRUE(info->Initialise(monitors, desktop));
  const std::vector<DeviceMode> modes = info->ReadScreenResolutions(0, monitors);
  const std::vector<ModeKey> expected = {
      {kScreenWidth, kScreenHeight, 0, modes.empty() ? 0 : modes[0].modeId},  // the server's own mode
      {640, 480, 60, vga},
      {1024, 768, 60, xga},  // the 75 Hz mode of this size comes later and is left out
      {800, 600, 60, svga},
  };
  EXPECT_EQ(Keys(modes), expected);
  for (const DeviceMode& mode : modes) {
    EXPECT_EQ(mode.bitsPerPixel, 24);
    EXPECT_EQ(mode.rate, 0u);
  }

  for (int32_t monitor : {1, -1}) {
    EXPECT_TRUE(info->ReadScreenResolutions(monitor, monitors).empty()) << monitor;
  }
}

TEST_F(X11MonitorInfoTest, ResolutionChangesTakeOnlyListedModesThatFit) {
  control.AddMode("1024x768", 1024, 768, 65000000, 1344, 806);
  control.AddMode("1024x768@75", 1024, 768, 78750000, 1312, 800);
  std::unique_ptr<X11MonitorInfo> info = Connect();
  ASSERT_TRUE(info->Initialise(monitors, desktop));

  MonitorList stale = {std::make_shared<MonitorSettings>(*monitors[0])};
  stale[0]->crtc = monitors[0]->crtc + 1000;

  struct Case {
    const char* what;
    int32_t monitor;
    DeviceMode mode;
    bool testOnly;
    const MonitorList* list;
    bool expected;
    const wchar_t* logged;
  };
  const Case cases[] = {
      {"listed, test only", 0, Mode(1024, 768, 60), true, &monitors, true,
       L"MonitorInfo: Change screen resolution 1024x768@60Hz, 1 1"},
      {"listed size, other rate", 0, Mode(1024, 768, 75), false, &monitors, false,
       L"MonitorInfo: Change screen resolution 1024x768@75Hz, 0 0"},
      {"monitor outside the list", 1, Mode(1024, 768, 60), false, &monitors, false,
       L"Change screen resolution 1024x768@60Hz, 0 0"},
      {"CRTC no longer known", 0, Mode(1024, 768, 60), false, &stale, false,
       L"MonitorInfo: [XRandR 1.2] Unable to get CRTC information for monitor 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log.Clear();
    EXPECT_EQ(info->ChangeScreenResolution(c.monitor, c.mode, c.testOnly, *c.list), c.expected);
    EXPECT_TRUE(log.Contains(c.logged));
    MonitorList reread = monitors;
    EXPECT_FALSE(info->Initialise(reread, desktop));  // nothing was changed
  }

  EXPECT_TRUE(info->ChangeScreenResolution(0, Mode(1024, 768, 60), false, monitors));
  EXPECT_TRUE(info->Initialise(monitors, desktop));
  EXPECT_EQ(monitors[0]->rect, CRect(0, 0, 1024, 768));
  EXPECT_EQ(desktop, CRect(0, 0, kScreenWidth, kScreenHeight));  // the screen keeps its size

  EXPECT_TRUE(info->ChangeScreenResolution(0, Mode(kScreenWidth, kScreenHeight, 0), false, monitors));
  EXPECT_TRUE(info->Initialise(monitors, desktop));
  EXPECT_EQ(monitors[0]->rect, CRect(0, 0, kScreenWidth, kScreenHeight));
}

TEST_F(X11MonitorInfoTest, WithoutActiveCrtcsTheCoreProtocolServesForGood) {
  std::unique_ptr<X11MonitorInfo> info = Connect();
  ASSERT_TRUE(info->Initialise(monitors, desktop));
  const auto mode = static_cast<RRMode>(info->ReadScreenResolutions(0, monitors).at(0).modeId);
  ASSERT_TRUE(control.SetCrtcMode(None));

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    monitors.clear();
    EXPECT_TRUE(info->Initialise(monitors, desktop));
    EXPECT_EQ(info->GetRandRVersion(), 0u);
    EXPECT_EQ(desktop, CRect(0, 0, kScreenWidth, kScreenHeight));
    ASSERT_EQ(monitors.size(), 1u);
    EXPECT_EQ(monitors[0]->name, L"Whole screen");
    EXPECT_EQ(monitors[0]->crtc, 0u);
    EXPECT_EQ(monitors[0]->dpi, static_cast<int>(kScreenDpi));
    EXPECT_EQ(monitors[0]->mode.frequency, 60);
    // Switching the CRTC back on does not bring RandR back.
    ASSERT_TRUE(control.SetCrtcMode(mode));
  }
  EXPECT_TRUE(log.Contains(L"MonitorInfo: [XRandR 1.2] CRTC 0 has no outputs", kslogging::Info));
  EXPECT_EQ(log.Count(L"No monitor attached, falling back to NoXRandR"), 1u);
  EXPECT_FALSE(info->ChangeMonitorBrightness(true, monitors));
}

TEST_F(X11MonitorInfoTest, RandR10UsesTheScreenSizes) {
  control.AddMode("640x480", 640, 480, 25175000, 800, 525);
  control.AddMode("800x600", 800, 600, 40000000, 1056, 628);
  // RandR 1.0 cannot choose a rate, 1.1 can: only 1.1 changes anything.
  struct Case {
    unsigned version;
    bool changes;
  };
  for (const Case& c : {Case{XRandR::kVersion10, false}, Case{XRandR::kVersion11, true}}) {
    SCOPED_TRACE(c.version);
    log.Clear();
    monitors.clear();
    std::unique_ptr<X11MonitorInfo> info = Connect(c.version);
    EXPECT_TRUE(info->Initialise(monitors, desktop));
    ASSERT_EQ(monitors.size(), 1u);
    EXPECT_EQ(monitors[0]->name, L"Whole screen");
    EXPECT_EQ(monitors[0]->rect, CRect(0, 0, kScreenWidth, kScreenHeight));
    EXPECT_EQ(monitors[0]->rotation, 1);
    EXPECT_EQ(monitors[0]->crtc, 0u);
    EXPECT_DOUBLE_EQ(monitors[0]->dpi, kScreenDpi);
    EXPECT_TRUE(log.Contains(L"MonitorInfo: [XRandR 1.0] got DPI=", kslogging::Info));
    EXPECT_EQ(desktop, CRect(0, 0, kScreenWidth, kScreenHeight));

    const std::vector<DeviceMode> modes = info->ReadScreenResolutions(0, monitors);
    const std::vector<ModeKey> expected = {{kScreenWidth, kScreenHeight, 0, 0}, {640, 480, 60, 1}, {800, 600, 60, 2}};
    EXPECT_EQ(Keys(modes), expected);
    EXPECT_EQ(modes.at(1).rate, 60u);
    EXPECT_EQ(monitors[0]->mode, modes.at(0));

    EXPECT_TRUE(info->ReadScreenResolutions(1, monitors).empty());
    EXPECT_TRUE(
        log.Contains(L"MonitorInfo: [XRandR 1.0] Asked for resolution of monitor 1, but only one monitor "
                     L"is possible with this XRandR version",
                     kslogging::Error));

    EXPECT_EQ(info->ChangeScreenResolution(0, Mode(640, 480, 60), false, monitors), c.changes);
    EXPECT_EQ(info->Initialise(monitors, desktop), c.changes);
    EXPECT_EQ(desktop.right, c.changes ? 640 : kScreenWidth);
  }
}

TEST_F(X11MonitorInfoTest, ModesBeyondTheScreenAreRefused) {
  control.AddMode("640x480", 640, 480, 25175000, 800, 525);
  control.AddMode("800x600", 800, 600, 40000000, 1056, 628);
  // RandR 1.1 shrinks the screen with the mode; 1.2 changes only the CRTC.
  std::unique_ptr<X11MonitorInfo> old = Connect(XRandR::kVersion11);
  ASSERT_TRUE(old->Initialise(monitors, desktop));
  ASSERT_TRUE(old->ChangeScreenResolution(0, Mode(640, 480, 60), false, monitors));

  std::unique_ptr<X11MonitorInfo> info = Connect();
  ASSERT_TRUE(info->Initialise(monitors, desktop));
  ASSERT_EQ(desktop, CRect(0, 0, 640, 480));
  EXPECT_TRUE(info->ChangeScreenResolution(0, Mode(800, 600, 60), true, monitors));  // listed
  EXPECT_FALSE(info->ChangeScreenResolution(0, Mode(800, 600, 60), false, monitors));
  EXPECT_TRUE(
      log.Contains(L"MonitorInfo: [XRandR 1.2] Changing resolution for monitor 0 failed: mode larger than the screen",
                   kslogging::Error));
  EXPECT_FALSE(info->Initialise(monitors, desktop));
}

TEST_F(X11MonitorInfoTest, WorkAreaComesFromTheRootProperty) {
  std::unique_ptr<X11MonitorInfo> info = Connect();
  const CRect full(0, 0, kScreenWidth, kScreenHeight);
  EXPECT_EQ(info->GetWorkingArea(), full);
  EXPECT_TRUE(log.Contains(L"No atom _NET_WORKAREA, assuming full rectangle", kslogging::Verbose));

  struct Case {
    const char* what;
    std::vector<long> values;
    CRect expected;
  };
  const Case cases[] = {
      {"x, y, width, height", {10, 20, 1900, 1040}, CRect(10, 20, 1910, 1060)},
      {"the first of several desktops", {0, 0, 100, 100, 5, 5, 50, 50}, CRect(0, 0, 100, 100)},
      {"too short", {1, 2, 3}, full},
  };
  // A work area is read on every call: each change shows at once.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    control.SetCardinals("_NET_WORKAREA", c.values);
    EXPECT_EQ(info->GetWorkingArea(), c.expected);
  }
}

TEST_F(X11MonitorInfoTest, PropertyErrorsAreLoggedSparingly) {
  std::unique_ptr<X11MonitorInfo> info = Connect();
  const CRect full(0, 0, kScreenWidth, kScreenHeight);
  control.SetCardinals("_NET_WORKAREA", {0, 0, 10, 10});
  ASSERT_EQ(info->GetWorkingArea(), CRect(0, 0, 10, 10));  // also clears what earlier tests left

  control.SetBytes("_NET_WORKAREA", XA_STRING, "not a rectangle");
  log.Clear();
  for (int call = 0; call <= 2000; ++call) {
    ASSERT_EQ(info->GetWorkingArea(), full);
  }
  std::vector<std::wstring> logged;
  for (const ksstd::testing::CapturedLine& line : log.Lines()) {
    if (line.level == kslogging::Error) {
      logged.push_back(line.message);
    }
  }
  // Wrong type, hence no data and no format.
  const std::wstring prefix = L"MonitorInfo: WorkingArea: Property error 14 (";
  std::vector<std::wstring> expected;
  for (int count : {0, 1, 2, 3, 100, 1000, 2000}) {
    expected.push_back(prefix + std::to_wstring(count) + L")");
  }
  EXPECT_EQ(logged, expected);

  // Other bits start the count again.
  control.SetBytes("_NET_WORKAREA", XA_CARDINAL, "abcd");
  log.Clear();
  EXPECT_EQ(info->GetWorkingArea(), full);
  EXPECT_TRUE(log.Contains(L"MonitorInfo: WorkingArea: Property error 4 (0)", kslogging::Error));

  control.SetCardinals("_NET_WORKAREA", {0, 30, 1920, 1050});
  for (int call = 0; call < 3; ++call) {
    EXPECT_EQ(info->GetWorkingArea(), CRect(0, 30, 1920, 1080));
  }
  EXPECT_EQ(log.Count(L"MonitorInfo: WorkingArea: Property OK"), 1u);
}

TEST_F(X11MonitorInfoTest, EmptyWorkAreaIsKeptUntilTheLayoutChanges) {
  std::unique_ptr<X11MonitorInfo> info = Connect();
  ASSERT_TRUE(info->Initialise(monitors, desktop));
  ASSERT_GE(info->GetEventDescriptor(), 0);
  EXPECT_FALSE(info->ProcessEvents());

  control.SetCardinals("_NET_WORKAREA", {0, 0, 0, 0});
  EXPECT_EQ(info->GetWorkingArea(), CRect());
  control.SetCardinals("_NET_WORKAREA", {10, 20, 100, 100});
  EXPECT_EQ(info->GetWorkingArea(), CRect());  // property changes are no layout events

  const RRMode mode = control.AddMode("800x600", 800, 600, 40000000, 1056, 628);
  ASSERT_TRUE(control.SetCrtcMode(mode));
  ASSERT_TRUE(WaitForChange(*info));
  EXPECT_EQ(info->GetWorkingArea(), CRect(10, 20, 110, 120));
  EXPECT_TRUE(info->Initialise(monitors, desktop));
  EXPECT_EQ(monitors.at(0)->rect, CRect(0, 0, 800, 600));
}

TEST_F(X11MonitorInfoTest, BlackScreenThroughTheGammaRampAndBack) {
  std::unique_ptr<X11MonitorInfo> info = Connect();
  ASSERT_TRUE(info->Initialise(monitors, desktop));

  ASSERT_TRUE(info->ChangeMonitorBrightness(true, monitors));
  const std::vector<unsigned short> black = control.GetGamma();
  ASSERT_EQ(black.size(), 3u * 256u);
  EXPECT_EQ(black, std::vector<unsigned short>(black.size(), 0));
  EXPECT_TRUE(
      log.Contains(L"ChangeMonitorBrightness: Brightness of connected 1 monitors has been set to 1", kslogging::Info));

  ASSERT_TRUE(info->ChangeMonitorBrightness(false, monitors));
  std::vector<unsigned short> linear;
  for (int colour = 0; colour < 3; ++colour) {
    for (unsigned short i = 0; i < 256; ++i) {
      linear.push_back(static_cast<unsigned short>(i * 257));  // 65535 / 255
    }
  }
  EXPECT_EQ(control.GetGamma(), linear);

  MonitorList stale = {std::make_shared<MonitorSettings>(*monitors[0])};
  stale[0]->crtc += 1000;
  struct Case {
    const char* what;
    unsigned version;
    MonitorList list;
    const wchar_t* logged;
  };
  const Case cases[] = {
      {"no monitors", XRandR::kVersion14, {}, L"ChangeMonitorBrightness: There is no connected monitor"},
      {"CRTC no longer known", XRandR::kVersion14, stale, L"ChangeMonitorBrightness: CrtcGammaSize is 0 "},
      {"no CRTCs before RandR 1.2", XRandR::kVersion11, monitors, L"ChangeMonitorBrightness: Can not get XRandr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log.Clear();
    std::unique_ptr<X11MonitorInfo> other = Connect(c.version);
    EXPECT_FALSE(other->ChangeMonitorBrightness(true, c.list));
    EXPECT_TRUE(log.Contains(c.logged, kslogging::Error));
  }
  EXPECT_EQ(control.GetGamma(), linear);
}

TEST_F(X11Texts, WithoutRandRTheScreenIsTheMonitor) {
  XvfbServer::Options options;
  options.randr = false;
  XvfbServer server(options);
  X11MonitorInfo info(XClient(server.GetDisplayName()));
  EXPECT_EQ(info.GetRandRVersion(), 0u);

  EXPECT_TRUE(info.Initialise(monitors, desktop));
  EXPECT_EQ(desktop, CRect(0, 0, kScreenWidth, kScreenHeight));
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0]->rect, desktop);
  EXPECT_EQ(monitors[0]->rotation, 1);
  EXPECT_EQ(monitors[0]->dpi, 99.0);
  const std::vector<ModeKey> expected = {{kScreenWidth, kScreenHeight, 60, 0}};
  EXPECT_EQ(Keys(info.ReadScreenResolutions(0, monitors)), expected);
  EXPECT_EQ(monitors[0]->mode, info.ReadScreenResolutions(0, monitors).at(0));
  EXPECT_TRUE(log.Contains(L"Whole screen: 1920x1080 DPI=99 (60 Hz)", kslogging::Info));

  EXPECT_TRUE(info.ReadScreenResolutions(1, monitors).empty());
  EXPECT_TRUE(
      log.Contains(L"MonitorInfo: [NoXRandR] Asked for resolution of monitor 1, but only one monitor is "
                   L"possible without XRandR",
                   kslogging::Error));
  EXPECT_TRUE(info.ChangeScreenResolution(0, Mode(kScreenWidth, kScreenHeight, 60), false, monitors));
  EXPECT_FALSE(info.ChangeScreenResolution(0, Mode(kScreenWidth, kScreenHeight, 75), false, monitors));
  EXPECT_FALSE(info.ChangeMonitorBrightness(true, monitors));
  EXPECT_EQ(info.GetWorkingArea(), desktop);
  EXPECT_FALSE(info.ProcessEvents());
}

TEST_F(X11Texts, WithoutADisplayNothingIsTouched) {
  X11MonitorInfo info{XClient()};
  monitors = {std::make_shared<MonitorSettings>()};
  desktop = CRect(1, 2, 3, 4);
  EXPECT_FALSE(info.Initialise(monitors, desktop));
  EXPECT_EQ(monitors.size(), 1u);
  EXPECT_EQ(desktop, CRect(1, 2, 3, 4));

  EXPECT_TRUE(info.ReadScreenResolutions(0, monitors).empty());
  EXPECT_TRUE(log.Contains(L"MonitorInfo::ReadScreenResolutions: cannot open display for monitor 0", kslogging::Error));
  EXPECT_FALSE(info.ChangeScreenResolution(0, Mode(640, 480, 60), true, monitors));
  EXPECT_EQ(info.GetWorkingArea(), CRect());
  EXPECT_TRUE(log.Contains(L"MonitorInfo: WorkingArea: display not open", kslogging::Error));
  EXPECT_FALSE(info.ProcessEvents());
  EXPECT_EQ(info.GetEventDescriptor(), -1);
  EXPECT_FALSE(info.ChangeMonitorBrightness(false, monitors));
  EXPECT_TRUE(log.Contains(L"ChangeMonitorBrightness: Can not get XRandr", kslogging::Error));
}

}  // namespace
}  // namespace ksshared
