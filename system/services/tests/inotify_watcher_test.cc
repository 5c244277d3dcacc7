#include "system/services/inotify_watcher.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/testing/capturing_log.h"
#include "base/testing/temp_dir.h"

namespace kssystem {
namespace {

// Only bounds a broken test: the kernel queues an event within the system
// call that causes it, so a wait for an event that is due returns at once.
constexpr std::int64_t kINotifyEventDue = 10'000'000;

// Watches the kernel holds for every inotify instance of the process, read
// from /proc so that the table of the watcher is not asked about itself.
int INotifyKernelWatchCount() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error).string() != "anon_inode:inotify") {
      continue;
    }
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    for (std::string line; std::getline(info, line);) {
      count += line.rfind("inotify wd:", 0) == 0 ? 1 : 0;
    }
  }
  return count;
}

void INotifyTouch(const std::string& path) { std::ofstream(path, std::ios::app) << "x"; }

class INotifyTest : public ::testing::Test {
 protected:
  // Everything queued now, in order.
  std::vector<INotifyEvent> Drain() {
    std::vector<INotifyEvent> events;
    while (watcher.WaitForEvent(0)) {
      EXPECT_TRUE(watcher.ReadEvents(events));
    }
    return events;
  }

  ksstd::testing::TempDir dir{"ks-inotify"};
  const int watchesBefore = INotifyKernelWatchCount();
  INotify watcher;
};

TEST_F(INotifyTest, EventInWatchedDirectoryCarriesNameAndPath) {
  ASSERT_TRUE(watcher.IsOpen());
  ASSERT_TRUE(watcher.AddWatch(dir.Path(), IN_CREATE | IN_DELETE));
  EXPECT_TRUE(watcher.HasWatch(dir.Path()));

  INotifyTouch(dir.PathOf("X0"));
  std::filesystem::remove(dir.PathOf("X0"));
  ASSERT_TRUE(watcher.WaitForEvent(kINotifyEventDue));
  const std::vector<INotifyEvent> events = Drain();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].mask, static_cast<std::uint32_t>(IN_CREATE));
  EXPECT_EQ(events[0].name, "X0");
  EXPECT_EQ(events[0].path, dir.Path());
  EXPECT_EQ(events[1].mask, static_cast<std::uint32_t>(IN_DELETE));
  EXPECT_EQ(events[1].name, "X0");
}

TEST_F(INotifyTest, EventOnWatchedFileHasNoName) {
  const std::string file = dir.PathOf("Xauthority");
  INotifyTouch(file);
  ASSERT_TRUE(watcher.AddWatch(file, IN_MODIFY));
  INotifyTouch(file);
  ASSERT_TRUE(watcher.WaitForEvent(kINotifyEventDue));
  const std::vector<INotifyEvent> events = Drain();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].mask, static_cast<std::uint32_t>(IN_MODIFY));
  EXPECT_EQ(events[0].name, "");
  EXPECT_EQ(events[0].path, file);
}

TEST_F(INotifyTest, AddingAPathAgainReplacesItsWatch) {
  ASSERT_TRUE(watcher.AddWatch(dir.Path(), IN_CREATE));
  ASSERT_TRUE(watcher.AddWatch(dir.Path(), IN_CREATE));
  EXPECT_EQ(INotifyKernelWatchCount() - watchesBefore, 1);

  INotifyTouch(dir.PathOf("once"));
  ASSERT_TRUE(watcher.WaitForEvent(kINotifyEventDue));
  std::vector<INotifyEvent> created;
  for (const auto& event : Drain()) {
    if (event.mask == IN_CREATE) {
      created.push_back(event);
    }
  }
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].path, dir.Path());

  EXPECT_TRUE(watcher.RemoveWatch(dir.Path()));
  EXPECT_FALSE(watcher.HasWatch(dir.Path()));
  EXPECT_EQ(INotifyKernelWatchCount(), watchesBefore);
  EXPECT_FALSE(watcher.RemoveWatch(dir.Path()));
}

TEST_F(INotifyTest, EventOfARemovedWatchHasNoPath) {
  ASSERT_TRUE(watcher.AddWatch(dir.Path(), IN_CREATE));
  ASSERT_TRUE(watcher.RemoveWatch(dir.Path()));
  // The kernel confirms the removal with an event for the old descriptor.
  ASSERT_TRUE(watcher.WaitForEvent(kINotifyEventDue));
  const std::vector<INotifyEvent> events = Drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].mask, static_cast<std::uint32_t>(IN_IGNORED));
  EXPECT_EQ(events[0].path, "");
}

TEST_F(INotifyTest, UnknownAndMissingPaths) {
  ksstd::testing::CapturingLog log;
  EXPECT_FALSE(watcher.RemoveWatch(dir.PathOf("never-added")));
  EXPECT_FALSE(watcher.HasWatch(dir.PathOf("never-added")));

  const std::string missing = dir.PathOf("missing");
  EXPECT_FALSE(watcher.AddWatch(missing, IN_CREATE));
  EXPECT_FALSE(watcher.HasWatch(missing));
  EXPECT_TRUE(log.Contains(L"INotify: unable to add watch for " + std::wstring(missing.begin(), missing.end()),
                           kslogging::Warning));
  EXPECT_EQ(INotifyKernelWatchCount(), watchesBefore);
}

TEST_F(INotifyTest, OneReadTakesWhatFitsAndTheNextTheRest) {
  ASSERT_TRUE(watcher.AddWatch(dir.Path(), IN_CREATE));
  // 40-character names make 64-byte events: four to a read.
  std::vector<std::string> names;
  for (int i = 0; i < 10; ++i) {
    names.push_back(std::string(38, 'a' + i) + std::to_string(10 + i));
    INotifyTouch(dir.PathOf(names.back()));
  }
  ASSERT_TRUE(watcher.WaitForEvent(kINotifyEventDue));
  std::vector<INotifyEvent> events;
  ASSERT_TRUE(watcher.ReadEvents(events));
  EXPECT_GT(events.size(), 0u);
  EXPECT_LT(events.size(), names.size());
  while (watcher.WaitForEvent(0)) {
    ASSERT_TRUE(watcher.ReadEvents(events));
  }
  ASSERT_EQ(events.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(events[i].name, names[i]);
  }
}

TEST_F(INotifyTest, WaitSplitsALimitAboveOneSecond) {
  ASSERT_TRUE(watcher.AddWatch(dir.Path(), IN_CREATE));
  EXPECT_FALSE(watcher.WaitForEvent(0));
  EXPECT_FALSE(watcher.WaitForEvent(1000));
  EXPECT_FALSE(watcher.WaitForEvent(-5));
  INotifyTouch(dir.PathOf("ready"));
  // A limit passed to the system unsplit would be refused as invalid.
  EXPECT_TRUE(watcher.WaitForEvent(1500000));
}

TEST_F(INotifyTest, ClosedWatcherAnswersFalseToEverything) {
  ASSERT_TRUE(watcher.AddWatch(dir.Path(), IN_CREATE));
  INotifyTouch(dir.PathOf("pending"));
  watcher.Close();
  EXPECT_FALSE(watcher.IsOpen());
  std::vector<INotifyEvent> events;
  EXPECT_FALSE(watcher.WaitForEvent(kINotifyEventDue));
  EXPECT_FALSE(watcher.ReadEvents(events));
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(watcher.AddWatch(dir.Path(), IN_CREATE));
  EXPECT_FALSE(watcher.RemoveWatch(dir.Path()));
  EXPECT_EQ(INotifyKernelWatchCount(), watchesBefore);
  watcher.Close();
}

// Event bytes as one read would return them.
std::vector<unsigned char> INotifyEventBytes(std::int32_t watch, std::uint32_t mask, const std::string& name,
                                      std::uint32_t length) {
  std::vector<unsigned char> bytes(sizeof(inotify_event) + length, 0);
  inotify_event header{watch, mask, 0, length};
  std::memcpy(bytes.data(), &header, sizeof header);
  std::memcpy(bytes.data() + sizeof header, name.data(), std::min<std::size_t>(name.size(), length));
  return bytes;
}

TEST(INotifyParseTest, EveryEventIsBoundedByTheBytesRead) {
  const std::map<std::int32_t, std::string> watches{{1, "/tmp/.X11-unix"}};
  const auto join = [](std::vector<std::vector<unsigned char>> parts) {
    std::vector<unsigned char> all;
    for (const auto& part : parts) {
      all.insert(all.end(), part.begin(), part.end());
    }
    return all;
  };
  const struct {
    const char* name;
    std::vector<unsigned char> bytes;
    bool expected;
    std::vector<std::string> names;
  } cases[] = {
      {"nothing read", {}, true, {}},
      {"two events", join({INotifyEventBytes(1, IN_CREATE, "X0", 16), INotifyEventBytes(1, IN_DELETE, "", 0)}), true, {"X0", ""}},
      {"a partial header is left alone", join({INotifyEventBytes(1, IN_CREATE, "X1", 16), {1, 0, 0}}), true, {"X1"}},
      {"a name without its NUL stops at its length", INotifyEventBytes(1, IN_CREATE, "abcdefghijklmnopXYZ", 16), true,
       {"abcdefghijklmnop"}},
  };
  for (const auto& c : cases) {
    std::vector<INotifyEvent> events;
    EXPECT_EQ(detail::ParseINotifyEvents(c.bytes.data(), c.bytes.size(), watches, events), c.expected) << c.name;
    ASSERT_EQ(events.size(), c.names.size()) << c.name;
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].name, c.names[i]) << c.name;
      EXPECT_EQ(events[i].path, "/tmp/.X11-unix") << c.name;
    }
  }

  // The second event claims more name bytes than were read.
  std::vector<unsigned char> cut = join({INotifyEventBytes(1, IN_CREATE, "X4", 16), INotifyEventBytes(1, IN_CREATE, "X5", 16)});
  cut.resize(cut.size() - 1);
  std::vector<INotifyEvent> events;
  EXPECT_FALSE(detail::ParseINotifyEvents(cut.data(), cut.size(), watches, events));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "X4");

  // A length near the top of the range must not wrap the bounds check.
  std::vector<unsigned char> huge = INotifyEventBytes(7, IN_CREATE, "", 0);
  const std::uint32_t length = 0xFFFFFFF0u;
  std::memcpy(huge.data() + offsetof(inotify_event, len), &length, sizeof length);
  events.clear();
  EXPECT_FALSE(detail::ParseINotifyEvents(huge.data(), huge.size(), watches, events));
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace kssystem
