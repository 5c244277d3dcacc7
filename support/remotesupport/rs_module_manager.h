#pragma once

// What the device side uses of a remote-support session's modules: the
// session's module manager, found by session ID in the process-wide list,
// and the two handler slots of the file-transfer module.

#include "support/remotesupport/remote_support.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace ksbcommand {
class BCommand;
}

namespace ksremotesupport {

// The file-transfer module (RSModuleType_Filetransfer) on the serving side.
// A newly set handler replaces the previous one.
class CFiletransferModule_Server : public IRSModule {
 public:
  // Takes a classic file-transfer command; true when handled. While none is
  // set the module logs "FT ProcessKSCommand: m_handleFTCommand is NULL. %1%".
  using FTCommandHandler = std::function<bool(const std::shared_ptr<ksbcommand::BCommand>& command)>;
  // Takes a received command of type 7; the module reports it as handled.
  using ReceivedCommandHandler = std::function<void(const std::shared_ptr<ksbcommand::BCommand>& command)>;

  virtual void SetFTCommandHandler(FTCommandHandler handler) = 0;
  virtual void SetReceivedType7Handler(ReceivedCommandHandler handler) = 0;
};

// The modules of one session.
class RSModuleManager_Server {
 public:
  virtual ~RSModuleManager_Server() = default;
  // Empty when the session has no module of that type.
  virtual RSModulePtr GetModule(RSModuleType type) = 0;
};

// The process-wide list of module managers, one per session ID.
class IRSModuleManagers {
 public:
  virtual ~IRSModuleManagers() = default;
  // The session's manager, created when the session has none yet.
  virtual std::shared_ptr<RSModuleManager_Server> GetOrCreate(std::int32_t sessionId) = 0;
};

}  // namespace ksremotesupport
