#include "settings/shared/monitor_info.h"

#include "base/logging.h"
#include "base/testing/capturing_log.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <tuple>
#include <vector>

namespace ksshared {
namespace {

using ksgfxprimitives::CRect;

DeviceMode Mode(int32_t width, int32_t height, int32_t depth = 32, int32_t refresh = 60) {
  DeviceMode mode;
  mode.width = width;
  mode.height = height;
  mode.bitsPerPixel = depth;
  mode.frequency = refresh;
  return mode;
}

// A backend that, like the real ones, updates the monitor objects it is
// given in place when their number has not changed.
class FakeBackend : public IMonitorInfoBackend {
 public:
  struct Monitor {
    CRect rect;
    DeviceMode mode;
    double dpi;
  };

  std::vector<Monitor> layout;
  CRect desktop;
  CRect workArea;
  std::vector<DeviceMode> modes;
  bool acceptChanges = true;
  int reads = 0;
  std::vector<std::tuple<int32_t, DeviceMode, bool>> changes;

  bool Initialise(MonitorList& monitors, CRect& virtualDesktop) override {
    ++reads;
    if (monitors.size() != layout.size()) {
      monitors.clear();
      for (size_t i = 0; i < layout.size(); ++i) {
        monitors.push_back(std::make_shared<MonitorSettings>());
      }
    }
    for (size_t i = 0; i < layout.size(); ++i) {
      monitors[i]->rect = layout[i].rect;
      monitors[i]->mode = layout[i].mode;
      monitors[i]->dpi = layout[i].dpi;
    }
    virtualDesktop = desktop;
    return true;
  }
  std::vector<DeviceMode> ReadScreenResolutions(int32_t, const MonitorList&) override { return modes; }
  bool ChangeScreenResolution(int32_t index, const DeviceMode& mode, bool testOnly, const MonitorList&) override {
    changes.emplace_back(index, mode, testOnly);
    if (!acceptChanges) {
      return false;
    }
    if (!testOnly) {
      layout.at(static_cast<size_t>(index)).mode = mode;
    }
    return true;
  }
  CRect GetWorkingArea() override { return workArea; }
  bool ProcessEvents() override { return false; }
  int GetEventDescriptor() override { return -1; }
  bool ChangeMonitorBrightness(bool, const MonitorList&) override { return false; }
};

class MonitorInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend->layout = {{CRect(0, 0, 1920, 1080), Mode(1920, 1080), 96},
                       {CRect(1920, 0, 3200, 1024), Mode(1280, 1024), 120}};
    backend->desktop = CRect(0, 0, 3200, 1080);
    backend->modes = {Mode(1280, 720), Mode(1280, 1328), Mode(1920, 1080)};
    info.SetBackend(backend);
    connection = info.ConnectMonitorsChanged([this] { ++changes; });
    log.Clear();
  }

  ksstd::testing::CapturingLog log;
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  CMonitorInfo info;
  int changes = 0;
  ksstd::SignalConnection connection;
};

TEST(MonitorInfoWithoutBackendTest, ReadsAreEmptyAndRefreshStillAnnounces) {
  CMonitorInfo info;
  int changes = 0;
  ksstd::SignalConnection c = info.ConnectMonitorsChanged([&] { ++changes; });
  EXPECT_FALSE(info.Refresh());
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(info.GetMonitorCount(), 0);
  EXPECT_TRUE(info.GetMonitors().empty());
  EXPECT_EQ(info.GetVirtualDesktop(), CRect());
  EXPECT_TRUE(info.GetDisplayModes(0).empty());
  DeviceMode out = Mode(1, 2);
  EXPECT_FALSE(info.FindNearestDisplayMode(0, 1920, 1080, out));
  EXPECT_EQ(out, Mode(1, 2));
  EXPECT_FALSE(info.ChangeDisplayMode(0, false, Mode(800, 600)));
  EXPECT_EQ(info.GetDPI(-1), 0.0);
  EXPECT_EQ(info.GetDefaultDPI(), 96.0);
}

TEST_F(MonitorInfoTest, AttachingReadsTheLayout) {
  EXPECT_EQ(info.GetMonitorCount(), 2);
  EXPECT_EQ(info.GetVirtualDesktop(), CRect(0, 0, 3200, 1080));
  MonitorSettingsPtr second = info.GetMonitorSettingsByIndex(1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->rect, CRect(1920, 0, 3200, 1024));
  EXPECT_EQ(info.GetMonitors()[1], second);  // shared, not copied

  int announced = 0;
  ksstd::SignalConnection c = info.ConnectMonitorsChanged([&] { ++announced; });
  info.SetBackend(backend);
  EXPECT_EQ(announced, 1);
}

TEST_F(MonitorInfoTest, InvalidIndexLogsAnErrorAndGivesNothing) {
  for (int32_t index : {2, -1, -2, 1000}) {
    SCOPED_TRACE(index);
    log.Clear();
    EXPECT_FALSE(info.GetMonitorSettingsByIndex(index));
    const std::wstring expected = L"MonitorInfo.GetMonitorSettingsByIndex() Invalid monitor: iIndex=" +
                                  std::to_wstring(index) + L" iMonitorCount=2";
    EXPECT_TRUE(log.Contains(expected, kslogging::Error));
  }
  log.Clear();
  EXPECT_EQ(info.GetDPI(7), 0.0);
  EXPECT_FALSE(info.IsSubAreaActive(7));
  EXPECT_FALSE(info.HasSubArea(7));
  info.SetSubAreaActive(7, true);
  info.SelectSubArea(7, CRect(1, 1, 2, 2));
  EXPECT_EQ(log.Count(L"Invalid monitor: iIndex=7"), 5u);
  EXPECT_EQ(changes, 0);
}

TEST_F(MonitorInfoTest, WhenTheBackendIsGoneTheLayoutStays) {
  backend.reset();
  EXPECT_FALSE(info.Refresh());
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(info.GetMonitorCount(), 2);
  EXPECT_TRUE(info.GetDisplayModes(0).empty());
  EXPECT_FALSE(info.ChangeDisplayMode(0, false, Mode(800, 600)));
}

TEST_F(MonitorInfoTest, SelectSubAreaKeepsOnlyAreasInsideTheMonitor) {
  struct Step {
    int32_t index;
    CRect requested;
    CRect expected;  // sub-area of monitor 1 afterwards
    bool announced;
  };
  const CRect inside(2000, 10, 3000, 1000);
  const Step steps[] = {
      {1, inside, inside, true},
      {1, inside, inside, false},  // unchanged
      {-1, CRect(1920, 0, 2000, 100), inside, false},  // never a single monitor
      {-2, CRect(1920, 0, 2000, 100), inside, false},
      {1, CRect(1920, 0, 3200, 1025), CRect(), true},  // one pixel below the monitor
      {1, CRect(1919, 0, 3200, 1024), CRect(), false},  // rejected, but already clear
      {1, CRect(1920, 0, 3200, 1024), CRect(1920, 0, 3200, 1024), true},  // whole monitor fits
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << step.index << " " << step.requested.left << "," << step.requested.bottom);
    changes = 0;
    log.Clear();
    info.SelectSubArea(step.index, step.requested);
    EXPECT_EQ(info.GetMonitorSettingsByIndex(1)->subArea, step.expected);
    EXPECT_EQ(changes, step.announced ? 1 : 0);
    EXPECT_EQ(log.Count(L"Sub area changed"), step.announced ? 1u : 0u);
  }
  EXPECT_TRUE(info.GetMonitorSettingsByIndex(0)->subArea.IsNull());

  // A rejected area that clears a selected one is logged as requested.
  info.SelectSubArea(0, CRect(1, 1, 2, 2));
  log.Clear();
  info.SelectSubArea(0, CRect(-1, 2, 3, 4));
  EXPECT_TRUE(info.GetMonitorSettingsByIndex(0)->subArea.IsNull());
  EXPECT_TRUE(log.Contains(L"CMonitorInfo::SelectSubArea: Sub area changed: 0 (-1, 2, 3, 4)", kslogging::Verbose));
}

TEST_F(MonitorInfoTest, SubAreaFlagsAndPresence) {
  // No monitor has a sub-area: flags change silently.
  info.SetSubAreaActive(-1, true);
  EXPECT_EQ(changes, 0);
  EXPECT_TRUE(info.GetMonitorSettingsByIndex(0)->subAreaActive);
  EXPECT_TRUE(info.GetMonitorSettingsByIndex(1)->subAreaActive);
  EXPECT_FALSE(info.IsSubAreaActive(0));  // flag set, but no area selected
  EXPECT_FALSE(info.HasSubArea(-1));

  // An area covering the whole monitor is active but is no sub-area.
  info.SelectSubArea(0, CRect(0, 0, 1920, 1080));
  EXPECT_TRUE(info.IsSubAreaActive(0));
  EXPECT_FALSE(info.HasSubArea(0));

  info.SelectSubArea(1, CRect(2000, 0, 2100, 100));
  EXPECT_TRUE(info.HasSubArea(1));
  EXPECT_TRUE(info.HasSubArea(-1));
  EXPECT_FALSE(info.IsSubAreaActive(-1));
  EXPECT_FALSE(info.IsSubAreaActive(-2));

  struct Step {
    int32_t index;
    bool active;
    bool announced;
  };
  const Step steps[] = {
      {1, false, true},  // flag of a real sub-area
      {1, false, false},  // no change
      {0, false, false},  // whole-monitor area: nothing visible changes
      {-1, true, true},
      {-1, true, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << step.index << " " << step.active);
    changes = 0;
    info.SetSubAreaActive(step.index, step.active);
    EXPECT_EQ(changes, step.announced ? 1 : 0);
  }
  EXPECT_TRUE(info.IsSubAreaActive(1));
}

TEST_F(MonitorInfoTest, CallbacksMayUseTheInstanceFromAnotherThread) {
  // The announcement runs after the lock is released: a callback that waits
  // for another thread using the instance does not hang.
  int seen = -1;
  ksstd::SignalConnection c = info.ConnectMonitorsChanged([&] {
    std::thread reader([&] { seen = info.GetMonitorCount(); });
    reader.join();
  });
  info.Refresh();
  EXPECT_EQ(seen, 2);
  seen = -1;
  info.SelectSubArea(0, CRect(1, 1, 2, 2));
  EXPECT_EQ(seen, 2);
}

TEST_F(MonitorInfoTest, DpiOfAllMonitorsIsTheSmallestKnownOne) {
  struct Case {
    std::vector<double> dpis;
    double expected;
  };
  const Case cases[] = {
      {{96, 0, 120}, 96},
      {{144, 96}, 96},
      {{120, 0}, 120},  // an unknown DPI last does not hide the known ones
      {{0, 0}, 0},
      {{}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dpis.size());
    backend->layout.clear();
    for (double dpi : c.dpis) {
      backend->layout.push_back({CRect(0, 0, 100, 100), Mode(100, 100), dpi});
    }
    info.Refresh();
    EXPECT_EQ(info.GetDPI(-1), c.expected);
  }
  ASSERT_EQ(info.GetMonitorCount(), 0);
  backend->layout = {{CRect(0, 0, 100, 100), Mode(100, 100), 0}, {CRect(100, 0, 200, 100), Mode(100, 100), 144}};
  info.Refresh();
  EXPECT_EQ(info.GetDPI(0), 0.0);
  EXPECT_EQ(info.GetDPI(1), 144.0);
}

TEST_F(MonitorInfoTest, NearestDisplayModeIsTheFirstAtTheSmallestDistance) {
  struct Case {
    std::vector<DeviceMode> modes;
    int32_t width;
    int32_t height;
    size_t expected;
  };
  DeviceMode tagged = Mode(1280, 720);
  tagged.modeId = 7;
  tagged.rate = 99;
  const Case cases[] = {
      {{tagged, Mode(1280, 1328)}, 1280, 1024, 0},  // equal distances: the first listed
      {{Mode(1280, 1328), tagged}, 1280, 1024, 0},
      {{Mode(800, 600), Mode(1920, 1080), Mode(1920, 1080, 16)}, 1900, 1000, 1},
      // Squares that do not fit in 32 bits must not wrap around.
      {{Mode(1, 1), Mode(100000, 100000)}, 70000, 70000, 1},
      // Nor may squares that do not fit in 63 bits, nor their sum.
      {{Mode(INT32_MAX, INT32_MAX), Mode(INT32_MIN, INT32_MIN)}, INT32_MAX, INT32_MAX, 0},
      {{Mode(INT32_MIN, INT32_MIN), Mode(INT32_MAX, INT32_MAX)}, INT32_MAX, INT32_MAX, 1},
      {{Mode(INT32_MIN, INT32_MIN), Mode(INT32_MIN, INT32_MAX)}, INT32_MAX, INT32_MAX, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    backend->modes = c.modes;
    DeviceMode out;
    ASSERT_TRUE(info.FindNearestDisplayMode(0, c.width, c.height, out));
    EXPECT_EQ(out, c.modes[c.expected]);
  }
  backend->modes.clear();
  DeviceMode out = Mode(5, 5);
  EXPECT_FALSE(info.FindNearestDisplayMode(0, 1280, 1024, out));
  EXPECT_EQ(out, Mode(5, 5));
}

TEST_F(MonitorInfoTest, ChangedModesAreReReadAndRestoredToTheAttachedOnes) {
  backend->acceptChanges = false;
  const int readsBefore = backend->reads;
  EXPECT_FALSE(info.ChangeDisplayMode(0, false, Mode(800, 600)));
  EXPECT_EQ(backend->reads, readsBefore);

  backend->acceptChanges = true;
  backend->desktop = CRect(0, 0, 2080, 1024);
  EXPECT_TRUE(info.ChangeDisplayMode(0, false, Mode(800, 600)));
  EXPECT_EQ(backend->reads, readsBefore + 1);
  EXPECT_EQ(info.GetVirtualDesktop(), CRect(0, 0, 2080, 1024));
  EXPECT_EQ(info.GetMonitorSettingsByIndex(0)->mode, Mode(800, 600));
  EXPECT_EQ(changes, 0);

  EXPECT_TRUE(info.ChangeDisplayMode(1, true, Mode(640, 480)));
  EXPECT_EQ(std::get<2>(backend->changes.back()), true);
  EXPECT_EQ(info.GetMonitorSettingsByIndex(1)->mode, Mode(1280, 1024));

  backend->changes.clear();
  info.RestoreDisplayModes();
  ASSERT_EQ(backend->changes.size(), 2u);
  EXPECT_EQ(backend->changes[0], std::make_tuple(0, Mode(1920, 1080), false));
  EXPECT_EQ(backend->changes[1], std::make_tuple(1, Mode(1280, 1024), false));
  EXPECT_EQ(info.GetMonitorSettingsByIndex(0)->mode, Mode(1920, 1080));
}

TEST(MonitorInfoProcessTest, OneInstanceServesTheStaticAccess) {
  std::shared_ptr<CMonitorInfo> instance = CMonitorInfo::CreateMonitorInfo();
  ASSERT_TRUE(instance);
  EXPECT_EQ(CMonitorInfo::CreateMonitorInfo(), instance);

  auto backend = std::make_shared<FakeBackend>();
  backend->layout = {{CRect(0, 0, 800, 600), Mode(800, 600), 96}};
  backend->workArea = CRect(0, 0, 800, 570);
  CMonitorInfo::SetMonitorInfoBackend(backend);
  EXPECT_EQ(instance->GetMonitorCount(), 1);
  EXPECT_EQ(CMonitorInfo::GetWorkArea(), CRect(0, 0, 800, 570));

  backend.reset();
  EXPECT_EQ(CMonitorInfo::GetWorkArea(), CRect());
}

TEST(MonitorInfoTextTest, AlignedPixelsPerRow) {
  struct Case {
    uint32_t pixels;
    uint32_t bytesPerPixel;
    uint32_t expected;
  };
  const Case cases[] = {{1001, 4, 1008}, {1001, 3, 1002}, {7, 0, 7}, {1024, 4, 1024}, {0, 4, 0}, {1, 1, 32}};
  for (const Case& c : cases) {
    EXPECT_EQ(CMonitorInfo::AlignedPixelsPerRow(c.pixels, c.bytesPerPixel), c.expected)
        << c.pixels << " x " << c.bytesPerPixel;
  }
}

TEST(MonitorInfoTextTest, DisplayModesToText) {
  EXPECT_EQ(CMonitorInfo::DisplayModesToText({}), L"");
  EXPECT_EQ(CMonitorInfo::DisplayModesToText({Mode(1920, 1080, 24, 60)}), L"1920X1080X24X60;");
  EXPECT_EQ(CMonitorInfo::DisplayModesToText({Mode(800, 600, 16, 75), Mode(1280, 1024, 32, 0)}),
            L"800X600X16X75;1280X1024X32X0;");
}

}  // namespace
}  // namespace ksshared
