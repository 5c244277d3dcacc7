#include "system/identity_switch.h"

#include "system/process_environment.h"
#include "system/testing/child_process.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kssystem {
namespace {

using testing::ChildResult;
using testing::kTestUserName;
using testing::RunInChild;

struct Ids {
  int real = -1;
  int effective = -1;
  int saved = -1;
  bool operator==(const Ids&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Ids& ids) {
  return os << "(" << ids.real << ", " << ids.effective << ", " << ids.saved << ")";
}

// The calling thread's own IDs (the raw calls see per-thread credentials).
Ids Uids() {
  Ids ids;
  GetResUid(&ids.real, &ids.effective, &ids.saved);
  return ids;
}

Ids Gids() {
  Ids ids;
  GetResGid(&ids.real, &ids.effective, &ids.saved);
  return ids;
}

std::vector<gid_t> SupplementaryGroups() {
  std::vector<gid_t> groups(static_cast<std::size_t>(::getgroups(0, nullptr)));
  groups.resize(static_cast<std::size_t>(::getgroups(static_cast<int>(groups.size()), groups.data())));
  std::sort(groups.begin(), groups.end());
  return groups;
}

std::vector<gid_t> GroupsOf(const char* name, gid_t group) {
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  if (::getgrouplist(name, group, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
    ::getgrouplist(name, group, groups.data(), &count);
  }
  groups.resize(static_cast<std::size_t>(count));
  std::sort(groups.begin(), groups.end());
  return groups;
}

// Runs `body` on a thread of its own, so that a thread-only switch it makes
// (or fails to undo) ends with that thread.
template <typename Body>
auto OnOwnThread(Body body) {
  return std::async(std::launch::async, body).get();
}

class IdentitySwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KS_REQUIRE_ROOT_AND_TEST_USER();
    m_User = SysUser(kTestUserName);
    ASSERT_TRUE(m_User.IsValid());
  }

  SysUser m_User;
};

TEST_F(IdentitySwitchTest, TemporarySwitchIsRestoredAtTheEndOfTheScope) {
  struct Case {
    unsigned flags;
    bool user;
    bool group;
  };
  const Case cases[] = {
      {SwitchTemporary | IncludeUser, true, false},                 // 9
      {SwitchTemporary | IncludeUser | IncludeGroup, true, true},   // 25
      {SwitchTemporary | IncludeGroup, false, true},                // 17
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    OnOwnThread([&] {
      {
        ScopedIdentity scoped(m_User, c.flags);
        EXPECT_EQ(scoped.GetResult(), 0);
        EXPECT_EQ(Uids(), (Ids{0, c.user ? m_User.GetUid() : 0, 0}));
        EXPECT_EQ(Gids(), (Ids{0, c.group ? m_User.GetGid() : 0, 0}));
      }
      EXPECT_EQ(Uids(), (Ids{0, 0, 0}));
      EXPECT_EQ(Gids(), (Ids{0, 0, 0}));
    });
  }
}

TEST_F(IdentitySwitchTest, ThreadSwitchLeavesTheOtherThreadsAlone) {
  std::promise<void> switched;
  std::promise<void> checked;
  std::thread worker([&] {
    ScopedIdentity scoped(m_User, SwitchTemporary | IncludeUser | IncludeGroup);
    EXPECT_EQ(scoped.GetResult(), 0);
    switched.set_value();
    checked.get_future().wait();
  });
  switched.get_future().wait();
  EXPECT_EQ(Uids(), (Ids{0, 0, 0}));
  EXPECT_EQ(Gids(), (Ids{0, 0, 0}));
  checked.set_value();
  worker.join();
}

// The process-wide flag goes through the C library, which changes every
// thread; without it only the calling thread changes.
TEST_F(IdentitySwitchTest, ProcessWideFlagChangesEveryThread) {
  for (const bool processWide : {false, true}) {
    SCOPED_TRACE(processWide);
    const int user = m_User.GetUid();
    const ChildResult child = RunInChild([&](int out) {
      std::promise<void> switched;
      std::future<int> otherEffective = std::async(std::launch::async, [&switched] {
        switched.get_future().wait();
        return Uids().effective;
      });
      const unsigned flags = SwitchTemporary | IncludeUser | (processWide ? ProcessWide : 0u);
      const IdentityResult result = ChangeIdentity(SysUser(user), flags);
      switched.set_value();
      testing::WriteText(out, std::to_string(result) + " " + std::to_string(Uids().effective) + " " +
                                  std::to_string(otherEffective.get()));
      return 0;
    });
    EXPECT_EQ(child.exitCode, 0);
    EXPECT_EQ(child.output, "0 " + std::to_string(user) + " " + std::to_string(processWide ? user : 0));
  }
}

TEST_F(IdentitySwitchTest, TemporarySwitchRegainsRootFirst) {
  OnOwnThread([&] {
    // Effective user already someone else; the saved ID is still root.
    ASSERT_EQ(SetResUid(-1, m_User.GetUid(), -1, false), 0);
    {
      // Setting the effective group needs root: it only works when root was
      // taken back first.
      ScopedIdentity scoped(m_User, SwitchTemporary | IncludeUser | IncludeGroup);
      EXPECT_EQ(scoped.GetResult(), 0);
      EXPECT_EQ(Uids(), (Ids{0, m_User.GetUid(), 0}));
      EXPECT_EQ(Gids(), (Ids{0, m_User.GetGid(), 0}));
    }
    // Restored to what it was before the scope.
    EXPECT_EQ(Uids(), (Ids{0, m_User.GetUid(), 0}));
    EXPECT_EQ(Gids(), (Ids{0, 0, 0}));
  });
}

TEST_F(IdentitySwitchTest, RealAndTemporarySwitchWithGroupsIsRestored) {
  OnOwnThread([&] {
    ScopedIdentity scoped(m_User, SwitchReal | SwitchTemporary | IncludeUser | IncludeGroup | InitGroups);
    EXPECT_EQ(scoped.GetResult(), 0);
    EXPECT_EQ(Uids(), (Ids{m_User.GetUid(), m_User.GetUid(), 0}));
    EXPECT_EQ(Gids(), (Ids{m_User.GetGid(), m_User.GetGid(), 0}));
    const std::vector<gid_t> groups = SupplementaryGroups();
    EXPECT_NE(std::find(groups.begin(), groups.end(), static_cast<gid_t>(m_User.GetGid())), groups.end());
    EXPECT_EQ(std::find(groups.begin(), groups.end(), 0u), groups.end());

    EXPECT_TRUE(scoped.Restore());
    EXPECT_EQ(scoped.GetResult(), 0);
    EXPECT_EQ(Uids(), (Ids{0, 0, 0}));
    EXPECT_EQ(Gids(), (Ids{0, 0, 0}));
    // Root's own groups from the database (the test may have started with
    // other ones).
    EXPECT_EQ(SupplementaryGroups(), GroupsOf("root", 0));
  });
}

// All three steps make a switch for good: the scope does not undo it, and
// the saved IDs go too, so root cannot be taken back.
TEST_F(IdentitySwitchTest, PermanentSwitchIsNotUndoneAndKeepsNoRoot) {
  const ChildResult child = RunInChild([this](int out) {
    std::ostringstream text;
    {
      ScopedIdentity scoped(m_User, 127);
      text << scoped.GetResult();
    }
    text << " " << Uids() << " " << Gids() << " " << SetResUid(-1, 0, -1, true) << " " << SetResGid(-1, 0, -1, true);
    const std::vector<gid_t> groups = SupplementaryGroups();
    text << " groups";
    for (const gid_t group : groups) {
      text << " " << group;
    }
    testing::WriteText(out, text.str());
    return 0;
  });
  EXPECT_EQ(child.exitCode, 0);
  std::ostringstream expected;
  const int u = m_User.GetUid();
  const int g = m_User.GetGid();
  expected << "0 " << Ids{u, u, u} << " " << Ids{g, g, g} << " -1 -1 groups " << g;
  EXPECT_EQ(child.output, expected.str());
}

// An unprivileged process cannot take any of root's IDs, nor set its
// supplementary groups: each step names exactly what failed.
TEST_F(IdentitySwitchTest, FailedStepsReportTheirParts) {
  const ChildResult child = RunInChild([this](int out) {
    if (ChangeIdentity(m_User, 127) != 0) {
      return 100;
    }
    const SysUser root(0);
    std::ostringstream text;
    text << ChangeIdentity(root, SwitchReal | IncludeUser | IncludeGroup) << " "
         << ChangeIdentity(m_User, SwitchReal | IncludeUser | IncludeGroup | InitGroups) << " "
         << ChangeIdentity(m_User, SwitchReal | IncludeUser | IncludeGroup | InitGroups | ProcessWide) << " "
         << ChangeIdentity(root, SwitchTemporary | IncludeUser) << " "
         << ChangeIdentity(root, SwitchEffective | IncludeUser | IncludeGroup) << " "
         // The first failing step ends the switch.
         << ChangeIdentity(root, SwitchReal | SwitchEffective | IncludeGroup);
    testing::WriteText(out, text.str());
    return 0;
  });
  EXPECT_EQ(child.exitCode, 0);
  EXPECT_EQ(child.output, "26 66 66 9 28 18");
}

TEST(ScopedIdentityTest, UserWithoutIdsSwitchesNothing) {
  SysUser noGroup(static_cast<int>(::geteuid()));
  noGroup.SetGid(-1);
  struct Case {
    const char* what;
    SysUser user;
  };
  const Case cases[] = {{"unknown name", SysUser("ks-no-such-user")}, {"no group", noGroup}, {"default", SysUser()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Ids uids = Uids();
    const Ids gids = Gids();
    ScopedIdentity scoped(c.user, SwitchTemporary | IncludeUser | IncludeGroup);
    EXPECT_EQ(scoped.GetResult(), 25);
    EXPECT_FALSE(scoped.Succeeded());
    EXPECT_EQ(Uids(), uids);
    EXPECT_EQ(Gids(), gids);
  }
}

TEST_F(IdentitySwitchTest, ProcessEnvironmentOfAnotherUsersProcessIsNotReadable) {
  // The test process is root's; a thread acting as the test user may not
  // read its environment.
  OnOwnThread([&] {
    ScopedIdentity scoped(m_User, SwitchTemporary | IncludeUser | IncludeGroup);
    ASSERT_EQ(scoped.GetResult(), 0);
    ProcessEnvironment environment;
    environment.AddEntry("KEEP=1");
    EXPECT_FALSE(environment.ReadFromProcess(::getpid(), true));
    EXPECT_EQ(environment.Size(), 1u);
    EXPECT_EQ(environment.Get("KEEP"), "1");
  });
}

}  // namespace
}  // namespace kssystem
