#pragma once

// Changing the real, effective and temporary identity of the calling thread
// (or of the whole process), and a scoped switch that restores it.
//
// Without ProcessWide the raw system calls are used, which change only the
// calling thread's credentials: a thread can act as a user while the rest of
// the daemon stays root. With ProcessWide the C library applies the change to
// every thread. Nothing here logs; failures come back as result codes.
//
// Result codes use the flag bits: 0 is success; otherwise the bit of the
// step that failed (SwitchTemporary, SwitchReal or SwitchEffective) ORed with
// the parts that failed (IncludeUser for the user ID, IncludeGroup for the
// group ID, InitGroups for the supplementary groups). For example 9 is the
// temporary step's user ID, 26 the real step's user and group IDs, 66 the
// real step's supplementary groups.

#include "system/sys_user.h"

#include <cstdint>

namespace kssystem {

enum IdentityFlags : unsigned {
  // The effective identity, first regaining effective root when the real or
  // saved user ID is root.
  SwitchTemporary = 0x01,
  // The real identity: real group ID, supplementary groups, real user ID.
  SwitchReal = 0x02,
  // The effective identity directly.
  SwitchEffective = 0x04,
  IncludeUser = 0x08,
  IncludeGroup = 0x10,
  ProcessWide = 0x20,
  // With SwitchReal and IncludeGroup: the supplementary groups of the user
  // from the user database.
  InitGroups = 0x40,
};

using IdentityResult = std::uint16_t;

// SwitchReal, SwitchTemporary and SwitchEffective together are a permanent
// switch (a process about to exec as the user): then the saved IDs are set
// too, so the process cannot take root back.
inline constexpr unsigned kPermanentSwitch = SwitchTemporary | SwitchReal | SwitchEffective;

// Runs the real, temporary and effective steps that `flags` ask for, in that
// order; the first that fails ends the switch with its result code. A user
// or group ID of -1 is never applied.
IdentityResult ChangeIdentity(const SysUser& user, unsigned flags);

// setresuid/setresgid: -1 leaves an ID unchanged. 0 or -1 (errno set).
int SetResUid(int real, int effective, int saved, bool processWide);
int SetResGid(int real, int effective, int saved, bool processWide);
// The calling thread's IDs; any pointer may be null. 0, or -1 with every
// requested value -1.
int GetResUid(int* real, int* effective, int* saved);
int GetResGid(int* real, int* effective, int* saved);

// Switches in the constructor and restores on Restore() or destruction, on
// the thread that made it. Only the temporary and real steps are restored; a
// permanent switch (all three steps) and an effective-only switch are not.
// A user without a user or group ID switches nothing and its result is the
// requested flags.
class ScopedIdentity {
 public:
  ScopedIdentity(const SysUser& user, unsigned flags);
  ~ScopedIdentity();

  ScopedIdentity(const ScopedIdentity&) = delete;
  ScopedIdentity& operator=(const ScopedIdentity&) = delete;

  // True when switching back succeeded (or there was nothing to restore).
  bool Restore();

  // The result of the switch, or of the last Restore(); 0 = success.
  IdentityResult GetResult() const { return m_Result; }
  bool Succeeded() const { return m_Result == 0; }

 private:
  void ClearSaved();

  int m_SavedRealGid = -1;
  int m_SavedRealUid = -1;
  int m_SavedEffectiveGid = -1;
  int m_SavedEffectiveUid = -1;
  std::uint16_t m_RestoreFlags = 0;
  IdentityResult m_Result = 0;
};

}  // namespace kssystem
