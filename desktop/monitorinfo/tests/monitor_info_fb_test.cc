#include "desktop/monitorinfo/monitor_info_fb.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace ksshared {
namespace {

using ksgfxprimitives::CRect;

// The device as the tests set it up; descriptors are counters, and every
// one handed out must come back through Close.
class FakeFramebuffer : public IFramebufferDevice {
 public:
  bool opens = true;
  std::optional<FramebufferScreenInfo> info = FramebufferScreenInfo{1024, 768, 32};
  int vt = 2;
  std::string openedPath;
  int open = 0;

  int Open(const std::string& path) override {
    openedPath = path;
    if (!opens) {
      return -1;
    }
    ++open;
    return 40 + open;
  }
  bool ReadScreenInfo(int, FramebufferScreenInfo& out) override {
    if (info) {
      out = *info;
    }
    return info.has_value();
  }
  void Close(int) override { --open; }
  int GetActiveVT() override { return vt; }
};

class FBMonitorInfoTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeFramebuffer> device = std::make_shared<FakeFramebuffer>();
  FBMonitorInfo info{"/dev/fb7", device};
  MonitorList monitors;
  CRect desktop;
};

TEST_F(FBMonitorInfoTest, DescribesTheOneScreen) {
  ASSERT_TRUE(info.Initialise(monitors, desktop));
  EXPECT_EQ(device->openedPath, "/dev/fb7");
  EXPECT_EQ(device->open, 0);
  EXPECT_EQ(desktop, CRect(0, 0, 1024, 768));
  ASSERT_EQ(monitors.size(), 1u);
  const MonitorSettings& monitor = *monitors[0];
  EXPECT_EQ(monitor.rect, desktop);
  EXPECT_EQ(monitor.subArea, desktop);
  EXPECT_FALSE(monitor.subAreaActive);
  EXPECT_EQ(monitor.name, L"Terminal");
  EXPECT_EQ(monitor.deviceName, L"/dev/fb7");
  DeviceMode expected;
  expected.bitsPerPixel = 32;
  expected.width = 1024;
  expected.height = 768;
  expected.frequency = 60;
  EXPECT_EQ(monitor.mode, expected);
  EXPECT_EQ(monitor.rotation, 0);
  EXPECT_EQ(monitor.crtc, 0u);
  EXPECT_EQ(monitor.dpi, 0.0);

  EXPECT_EQ(info.ReadScreenResolutions(5, monitors), std::vector<DeviceMode>{expected});
  EXPECT_EQ(info.GetWorkingArea(), desktop);
  EXPECT_FALSE(info.ChangeScreenResolution(0, expected, true, monitors));
  EXPECT_FALSE(info.ChangeMonitorBrightness(true, monitors));
  EXPECT_EQ(info.GetEventDescriptor(), -1);
}

TEST_F(FBMonitorInfoTest, FailedReadsLeaveTheOutputsAndCloseWhatWasOpened) {
  struct Case {
    const char* what;
    bool opens;
    bool readable;
  };
  const Case cases[] = {{"no device", false, true}, {"request fails", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto failing = std::make_shared<FakeFramebuffer>();
    failing->opens = c.opens;
    if (!c.readable) {
      failing->info.reset();
    }
    FBMonitorInfo fb("/dev/fb0", failing);
    MonitorList kept = {std::make_shared<MonitorSettings>()};
    CRect keptDesktop(1, 2, 3, 4);
    EXPECT_FALSE(fb.Initialise(kept, keptDesktop));
    EXPECT_EQ(kept.size(), 1u);
    EXPECT_EQ(keptDesktop, CRect(1, 2, 3, 4));
    EXPECT_EQ(failing->open, 0);
    EXPECT_TRUE(fb.ReadScreenResolutions(0, kept).empty());
    EXPECT_FALSE(fb.ProcessEvents());  // never had a mode: nothing changed
  }
}

TEST_F(FBMonitorInfoTest, EventsReportModeChangesOnce) {
  // Each step: what the device shows, then what ProcessEvents answers on
  // two calls after Initialise.
  struct Step {
    const char* what;
    std::optional<FramebufferScreenInfo> screen;
    bool initialised;
    bool first;
  };
  const Step steps[] = {
      {"first read", FramebufferScreenInfo{1024, 768, 32}, true, true},
      {"same mode", FramebufferScreenInfo{1024, 768, 32}, true, false},
      {"depth changed", FramebufferScreenInfo{1024, 768, 16}, true, true},
      {"device gone", std::nullopt, false, true},
      {"still gone", std::nullopt, false, false},
      {"back", FramebufferScreenInfo{800, 600, 16}, true, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    device->info = step.screen;
    EXPECT_EQ(info.Initialise(monitors, desktop), step.initialised);
    EXPECT_EQ(info.ProcessEvents(), step.first);
    EXPECT_FALSE(info.ProcessEvents());
  }
  EXPECT_EQ(desktop, CRect(0, 0, 800, 600));
}

TEST_F(FBMonitorInfoTest, ATerminalSwitchRereadsTheDevice) {
  ASSERT_TRUE(info.Initialise(monitors, desktop));
  info.ProcessEvents();

  device->info = FramebufferScreenInfo{1280, 1024, 32};
  EXPECT_EQ(info.GetWorkingArea(), CRect(0, 0, 1024, 768));  // same terminal: the old reading
  EXPECT_EQ(info.ReadScreenResolutions(0, monitors).at(0).width, 1024);

  device->vt = 3;
  EXPECT_EQ(info.GetWorkingArea(), CRect(0, 0, 1280, 1024));
  EXPECT_EQ(info.ReadScreenResolutions(0, monitors).at(0).width, 1280);
  EXPECT_TRUE(info.ProcessEvents());  // the new mode was read, not yet reported
  EXPECT_FALSE(info.ProcessEvents());

  // A switch is an event by itself, and the reading follows it.
  device->vt = 4;
  device->info = FramebufferScreenInfo{640, 480, 8};
  EXPECT_TRUE(info.ProcessEvents());
  EXPECT_EQ(info.ReadScreenResolutions(0, monitors).at(0).height, 480);
  EXPECT_EQ(device->open, 0);
}

}  // namespace
}  // namespace ksshared
