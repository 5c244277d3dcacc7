#include "system/identity_switch.h"

#include <grp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace kssystem {

namespace {

// What a step applies: -1 IDs are never applied; the name only serves the
// supplementary groups.
struct IdentityTarget {
  int uid = -1;
  int gid = -1;
  std::string name;
};

IdentityTarget TargetOf(const SysUser& user) { return {user.GetUid(), user.GetGid(), user.GetName()}; }

bool SetSupplementaryGroups(const std::string& name, int gid, bool processWide) {
  if (name.empty()) {
    return false;
  }
  if (processWide) {
    return ::initgroups(name.c_str(), static_cast<gid_t>(gid)) == 0;
  }
  // initgroups goes through the C library's all-threads broadcast; the raw
  // call sets the calling thread's list only.
  int count = 32;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  while (::getgrouplist(name.c_str(), static_cast<gid_t>(gid), groups.data(), &count) < 0) {
    if (static_cast<std::size_t>(count) <= groups.size()) {
      count = static_cast<int>(groups.size()) * 2;
    }
    groups.resize(static_cast<std::size_t>(count));
  }
  return ::syscall(SYS_setgroups, static_cast<std::size_t>(count), groups.data()) == 0;
}

IdentityResult RealStep(const IdentityTarget& target, unsigned flags) {
  const bool processWide = (flags & ProcessWide) != 0;
  // A permanent switch sets the saved IDs as well: a process that keeps a
  // saved root ID can become root again whenever it likes.
  const bool permanent = (flags & kPermanentSwitch) == kPermanentSwitch;
  unsigned failed = 0;
  if ((flags & IncludeGroup) != 0 && target.gid != -1) {
    const int other = permanent ? target.gid : -1;
    if (SetResGid(target.gid, other, other, processWide) != 0) {
      failed |= IncludeGroup;
    }
    if ((flags & InitGroups) != 0 && !SetSupplementaryGroups(target.name, target.gid, processWide)) {
      failed |= InitGroups;
    }
  }
  if ((flags & IncludeUser) != 0 && target.uid != -1) {
    const int other = permanent ? target.uid : -1;
    if (SetResUid(target.uid, other, other, processWide) != 0) {
      failed |= IncludeUser;
    }
  }
  return static_cast<IdentityResult>(failed != 0 ? (SwitchReal | failed) : 0);
}

// Takes effective root back when the real or saved user ID allows it; a
// failure shows in the step that needed it.
void RegainEffectiveRoot(bool processWide) {
  int real = -1;
  int effective = -1;
  int saved = -1;
  if (GetResUid(&real, &effective, &saved) == 0 && effective != 0 && (real == 0 || saved == 0)) {
    SetResUid(-1, 0, -1, processWide);
  }
}

IdentityResult TemporaryStep(int uid, int gid, unsigned flags) {
  const bool processWide = (flags & ProcessWide) != 0;
  const bool applyUser = (flags & IncludeUser) != 0 && uid != -1;
  const bool applyGroup = (flags & IncludeGroup) != 0 && gid != -1;
  if (!applyUser && !applyGroup) {
    return 0;
  }
  int effectiveBefore = -1;
  GetResUid(nullptr, &effectiveBefore, nullptr);
  RegainEffectiveRoot(processWide);
  unsigned failed = 0;
  if (applyGroup && SetResGid(-1, gid, -1, processWide) != 0) {
    failed |= IncludeGroup;
  }
  if (SetResUid(-1, applyUser ? uid : effectiveBefore, -1, processWide) != 0) {
    failed |= IncludeUser;
  }
  return static_cast<IdentityResult>(failed != 0 ? (SwitchTemporary | failed) : 0);
}

IdentityResult EffectiveStep(const IdentityTarget& target, unsigned flags) {
  const bool processWide = (flags & ProcessWide) != 0;
  unsigned failed = 0;
  if ((flags & IncludeGroup) != 0 && target.gid != -1 && SetResGid(-1, target.gid, -1, processWide) != 0) {
    failed |= IncludeGroup;
  }
  if ((flags & IncludeUser) != 0 && target.uid != -1 && SetResUid(-1, target.uid, -1, processWide) != 0) {
    failed |= IncludeUser;
  }
  return static_cast<IdentityResult>(failed != 0 ? (SwitchEffective | failed) : 0);
}

template <typename Id>
Id ToId(int value) {
  // -1 converts to the all-ones "unchanged" value of the system calls.
  return static_cast<Id>(value);
}

int ReadIds(long call, int* real, int* effective, int* saved) {
  unsigned int ids[3] = {0, 0, 0};
  const bool ok = ::syscall(call, &ids[0], &ids[1], &ids[2]) == 0;
  int* const outputs[3] = {real, effective, saved};
  for (int i = 0; i < 3; ++i) {
    if (outputs[i] != nullptr) {
      *outputs[i] = ok ? static_cast<int>(ids[i]) : -1;
    }
  }
  return ok ? 0 : -1;
}

}  // namespace

int SetResUid(int real, int effective, int saved, bool processWide) {
  if (processWide) {
    return ::setresuid(ToId<uid_t>(real), ToId<uid_t>(effective), ToId<uid_t>(saved)) == 0 ? 0 : -1;
  }
  return ::syscall(SYS_setresuid, ToId<uid_t>(real), ToId<uid_t>(effective), ToId<uid_t>(saved)) == 0 ? 0 : -1;
}

int SetResGid(int real, int effective, int saved, bool processWide) {
  if (processWide) {
    return ::setresgid(ToId<gid_t>(real), ToId<gid_t>(effective), ToId<gid_t>(saved)) == 0 ? 0 : -1;
  }
  return ::syscall(SYS_setresgid, ToId<gid_t>(real), ToId<gid_t>(effective), ToId<gid_t>(saved)) == 0 ? 0 : -1;
}

int GetResUid(int* real, int* effective, int* saved) { return ReadIds(SYS_getresuid, real, effective, saved); }

int GetResGid(int* real, int* effective, int* saved) { return ReadIds(SYS_getresgid, real, effective, saved); }

IdentityResult ChangeIdentity(const SysUser& user, unsigned flags) {
  const IdentityTarget target = TargetOf(user);
  if ((flags & SwitchReal) != 0) {
    if (const IdentityResult result = RealStep(target, flags); result != 0) {
      return result;
    }
  }
  if ((flags & SwitchTemporary) != 0) {
    if (const IdentityResult result = TemporaryStep(target.uid, target.gid, flags); result != 0) {
      return result;
    }
  }
  if ((flags & SwitchEffective) != 0) {
    return EffectiveStep(target, flags);
  }
  return 0;
}

ScopedIdentity::ScopedIdentity(const SysUser& user, unsigned flags) {
  if (!user.HasUid() || !user.HasGid()) {
    m_Result = static_cast<IdentityResult>(flags & 0xffffu);
    return;
  }
  if ((flags & kPermanentSwitch) != kPermanentSwitch) {
    const bool group = (flags & IncludeGroup) != 0;
    const bool userId = (flags & IncludeUser) != 0;
    if ((flags & SwitchTemporary) != 0) {
      if (group) {
        GetResGid(nullptr, &m_SavedEffectiveGid, nullptr);
      }
      if (userId) {
        GetResUid(nullptr, &m_SavedEffectiveUid, nullptr);
      }
    }
    if ((flags & SwitchReal) != 0) {
      if (group) {
        GetResGid(&m_SavedRealGid, nullptr, nullptr);
      }
      if (userId) {
        GetResUid(&m_SavedRealUid, nullptr, nullptr);
      }
    }
    m_RestoreFlags = static_cast<std::uint16_t>(flags & 0xffffu);
  }
  m_Result = ChangeIdentity(user, flags);
}

ScopedIdentity::~ScopedIdentity() { Restore(); }

bool ScopedIdentity::Restore() {
  const unsigned flags = m_RestoreFlags;
  if ((flags & SwitchReal) != 0) {
    // After a temporary switch as well, the effective ID is the user's,
    // which may not set the real group or the supplementary groups back:
    // take effective root first (the temporary restore below sets the saved
    // effective IDs anyway).
    if ((flags & SwitchTemporary) != 0) {
      RegainEffectiveRoot((flags & ProcessWide) != 0);
    }
    IdentityTarget target{m_SavedRealUid, m_SavedRealGid, std::string()};
    if ((flags & InitGroups) != 0 && target.uid != -1) {
      target.name = SysUser(target.uid).GetName();
    }
    if (const IdentityResult result = RealStep(target, flags); result != 0) {
      m_Result = result;
      ClearSaved();
      return false;
    }
  }
  IdentityResult result = 0;
  if ((flags & SwitchTemporary) != 0) {
    result = TemporaryStep(m_SavedEffectiveUid, m_SavedEffectiveGid, flags);
  }
  m_Result = result;
  ClearSaved();
  return result == 0;
}

void ScopedIdentity::ClearSaved() {
  m_SavedRealGid = -1;
  m_SavedRealUid = -1;
  m_SavedEffectiveGid = -1;
  m_SavedEffectiveUid = -1;
  m_RestoreFlags = 0;
}

}  // namespace kssystem
