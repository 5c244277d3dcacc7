#pragma once

// The windows that stay hidden while only selected applications are shared.
// The window observer owns the list and holds its own lock around every call,
// so the list has none.

#include <cstdint>
#include <map>
#include <set>
#include <vector>

namespace ksshared {

class ApplSelBlacklist {
 public:
  // 0 and -1 are never window handles.
  using WindowHandle = std::int64_t;

  virtual ~ApplSelBlacklist() = default;

  // False for 0, -1 and a handle already in the list.
  bool Add(WindowHandle window);
  bool Contains(WindowHandle window) const;
  // With `withGroup` also drops the group kept under the handle. True when
  // anything was erased.
  bool Remove(WindowHandle window, bool withGroup);
  // Drops the first occurrence of the handle from every group. False for 0
  // and when no group held it.
  bool RemoveFromAllGroups(WindowHandle window);
  // Grouping is not offered: always false, nothing changes.
  bool AddToGroup(WindowHandle window);

  // A switch kept for the owner; false at first.
  void SetFlag(bool flag) { m_Flag = flag; }
  bool GetFlag() const { return m_Flag; }

  bool IsEmpty() const { return m_Windows.empty(); }
  bool HasNoGroups() const { return m_Groups.empty(); }

 private:
  std::set<WindowHandle> m_Windows;
  std::map<WindowHandle, std::vector<WindowHandle>> m_Groups;
  bool m_Flag = false;
};

}  // namespace ksshared
