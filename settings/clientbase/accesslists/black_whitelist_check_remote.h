#pragma once

// Answers a session participant's question whether the allow and deny lists
// admit a set of participants (command type 76). The desktop session
// control hands every incoming request to ReceivedRequest and sends the
// returned command back when its type is 76.
//
// Request parameters: 248 the asking participant (answer goes to it; absent
// means {0, 0}), 1 the key (string, echoed), 2 device IDs (unsigned 32-bit),
// 3 account IDs (32-bit), 4 names (strings), 6 company IDs (unsigned 32-bit;
// absent: 0 for each participant).
//
// Answer: type 76, class 4, on the private stream to the asker, with
// parameter 1 the key and, when the check ran, parameter 5 the result
// (bool, true: allowed). A request without a key gets no answer (an empty
// command of type 0); one with missing or mismatched vectors gets the key
// only.
//
// With the allow list in force the set is allowed when one of them is on
// it; with the deny list in force it is refused when one of them is on it.

#include "settings/clientbase/accesslists/black_white_list.h"
#include "settings/core/settings_interfaces.h"

#include <cstdint>
#include <memory>

namespace ksbcommand {
class BCommand;
}

namespace ksshared {

inline constexpr uint8_t kBlackWhitelistCheckCommandType = 76;

class CBlackWhitelistCheckRemote {
 public:
  // listsEnabled: the build switch (BlackWhiteListsEnabled()); while it is
  // off every well-formed request is answered "allowed". Throws
  // ksstd::CException for a null settings object.
  explicit CBlackWhitelistCheckRemote(kssettings::ISettingsPtr settings,
                                      bool listsEnabled = BlackWhiteListsEnabled());
  ~CBlackWhitelistCheckRemote();
  CBlackWhitelistCheckRemote(const CBlackWhitelistCheckRemote&) = delete;
  CBlackWhitelistCheckRemote& operator=(const CBlackWhitelistCheckRemote&) = delete;

  // connectionType: that of the session that received the request. Never
  // null.
  std::shared_ptr<ksbcommand::BCommand> ReceivedRequest(int32_t connectionType,
                                                        const ksbcommand::BCommand& request);

  class Internal;

 private:
  std::unique_ptr<Internal> m_Internal;
};

}  // namespace ksshared
