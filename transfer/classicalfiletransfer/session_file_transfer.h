#pragma once

// What a session manager uses of the classical file transfer: the session
// feature it creates for every session, whose two event callbacks the audit
// log listens to.

#include "session/components/connect_param.h"
#include "session/components/session_components.h"

#include <functional>
#include <memory>

namespace kssettings {
class ISettings;
}
namespace ksbcommand {
class BCommand;
}
namespace ksclientstatistics {
class ISessionStatisticsSender;
}

namespace ksclassicalfiletransfer {

// Reports the progress of a session's transfers to the device side. Only
// handed on.
class IFileTransferStatusHandler {
 public:
  virtual ~IFileTransferStatusHandler() = default;
};

using FileTransferEventCallback = std::function<void(const ksbasesessioncomponents::FileTransferEvent& event)>;

class ISessionFeatureClassicalFileTransfer {
 public:
  virtual ~ISessionFeatureClassicalFileTransfer() = default;
  // Either callback may be empty.
  virtual void SetEventCallbacks(FileTransferEventCallback first, FileTransferEventCallback second) = 0;
  // A classic file-transfer command of the session; true when handled.
  virtual bool HandleCommand(const std::shared_ptr<ksbcommand::BCommand>& command) = 0;
};

struct SessionFileTransferParameters {
  std::shared_ptr<ksbasesessioncomponents::ConnectParam> record;
  std::shared_ptr<ksbasesessioncomponents::ICommonParticipantManager> participants;
  std::shared_ptr<ksbasesessioncomponents::IGeneralSocket> socket;
  std::shared_ptr<ksclientstatistics::ISessionStatisticsSender> statisticsSender;
  std::shared_ptr<IFileTransferStatusHandler> statusHandler;
  std::shared_ptr<ksbasesessioncomponents::SessionInformationServer> sessionInformation;
  std::shared_ptr<ksbasesessioncomponents::InSessionCommandDispatcher> inSessionDispatcher;
  std::shared_ptr<ksbasesessioncomponents::SessionEventDispatcher> eventDispatcher;
  std::shared_ptr<ksbasesessioncomponents::CmdInfoDispatcher> cmdInfoDispatcher;
};

class ISessionFileTransferFactory {
 public:
  virtual ~ISessionFileTransferFactory() = default;
  // CreateSessionFeatureClassicalFileTransfer.
  virtual std::shared_ptr<ISessionFeatureClassicalFileTransfer> CreateSessionFeature(
      const SessionFileTransferParameters& parameters) = 0;
};

}  // namespace ksclassicalfiletransfer
