#pragma once

// What the login server asks before an incoming connection may become a
// remote-support session. The daemon supplies the implementations; the login
// server only holds them for the life of one connection.
//
// IIncomingConnectionCheckFactory::Create is called once per admission step
// and yields a fresh check; the check and the confirmation checker are called
// on the login server's thread and keep no state that the caller must guard.

#include "settings/clientbase/access_control.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ksclientauthentication {

// The result of a connection check. A refusal is a result, never an
// exception: the login server sends the partner code and the text to the
// partner, records the statistics reason and shows the message box.
struct IncomingConnectionCheckResult {
  bool allowed = true;
  // Sent to the partner.
  std::int32_t partnerDenialCode = 0;
  // Sent to the partner and shown locally.
  std::wstring message;
  // A value of the statistics' incoming denial reasons.
  std::int32_t statisticsDenialReason = 0;
  // Selects the local message box.
  std::int32_t messageBoxCode = 0;

  static IncomingConnectionCheckResult Admit() { return IncomingConnectionCheckResult{}; }
  static IncomingConnectionCheckResult Deny(std::int32_t partnerCode, std::wstring text,
                                            std::int32_t statisticsReason, std::int32_t boxCode) {
    return IncomingConnectionCheckResult{false, partnerCode, std::move(text), statisticsReason, boxCode};
  }

  friend bool operator==(const IncomingConnectionCheckResult&, const IncomingConnectionCheckResult&) = default;
};

using ModuleList = std::vector<std::int32_t>;

// The modules a connection's partner and this side can use.
class IModuleRegistry {
 public:
  virtual ~IModuleRegistry() = default;
  virtual ModuleList GetSupportedModules() const = 0;
  // True when every module of `required` is in `supported`.
  virtual bool AreModulesSupported(const ModuleList& required, const ModuleList& supported) const = 0;
};

// The details of an incoming connection that a check may consult.
struct IncomingConnectionDetails {
  // 10 is remote support.
  std::int32_t connectionMode = 0;
  // May be empty (the daemon's session manager supplies none).
  std::shared_ptr<const IModuleRegistry> moduleRegistry;
  std::uint64_t connectionFlags = 0;
  ModuleList requiredModules;
};

// Set in IncomingConnectionDetails::connectionFlags when the partner sends
// the list of modules it requires.
inline constexpr std::uint64_t kConnectionFlagRequiredModules = 0x20;
inline constexpr std::int32_t kConnectionModeRemoteSupport = 10;

class IIncomingConnectionCheck {
 public:
  virtual ~IIncomingConnectionCheck() = default;
  virtual IncomingConnectionCheckResult CheckConnection(const IncomingConnectionDetails& details) = 0;
};

class IIncomingConnectionCheckFactory {
 public:
  virtual ~IIncomingConnectionCheckFactory() = default;
  // Never empty.
  virtual std::shared_ptr<IIncomingConnectionCheck> Create() = 0;
};

class IConfirmationImpossibleChecker {
 public:
  virtual ~IConfirmationImpossibleChecker() = default;
  // Whether the local confirmation that `accessControl` demands cannot be
  // given on this device. `flag` is passed by the login server for checkers
  // that need it.
  virtual bool IsConfirmationImpossible(bool flag, const ksclientbase::RCAccessControl& accessControl) = 0;
};

}  // namespace ksclientauthentication
