#include "system/services/appl_sel_blacklist.h"

#include <algorithm>

namespace ksshared {

bool ApplSelBlacklist::Add(WindowHandle window) {
  if (window == 0 || window == -1) {
    return false;
  }
  return m_Windows.insert(window).second;
}

bool ApplSelBlacklist::Contains(WindowHandle window) const { return m_Windows.count(window) != 0; }

bool ApplSelBlacklist::Remove(WindowHandle window, bool withGroup) {
  bool erased = m_Windows.erase(window) != 0;
  if (withGroup) {
    erased = m_Groups.erase(window) != 0 || erased;
  }
  return erased;
}

bool ApplSelBlacklist::RemoveFromAllGroups(WindowHandle window) {
  if (window == 0) {
    return false;
  }
  bool erased = false;
  for (auto& [owner, members] : m_Groups) {
    if (const auto member = std::find(members.begin(), members.end(), window); member != members.end()) {
      members.erase(member);
      erased = true;
    }
  }
  return erased;
}

bool ApplSelBlacklist::AddToGroup(WindowHandle /*window*/) { return false; }

}  // namespace ksshared
