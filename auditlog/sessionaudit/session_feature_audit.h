#pragma once

// What a session manager uses of the audit log: the audit feature it gives
// every session while the audit log is active, which also records the
// session's file-transfer events.

#include "session/components/connect_param.h"
#include "session/components/session_components.h"

#include <cstdint>
#include <memory>

namespace kssettings {
class ISettings;
}

namespace ksauditlog {

class AuditLogController;

class ISessionFeatureAudit {
 public:
  virtual ~ISessionFeatureAudit() = default;
  // The two events of the session's file-transfer feature.
  virtual void OnFileTransferEvent(const ksbasesessioncomponents::FileTransferEvent& event) = 0;
  virtual void OnFileTransferItemEvent(const ksbasesessioncomponents::FileTransferEvent& event) = 0;
};

struct SessionFeatureAuditParameters {
  std::shared_ptr<AuditLogController> controller;
  std::shared_ptr<ksbasesessioncomponents::ConnectParam> record;
  std::shared_ptr<kssettings::ISettings> settings;
  // Of the session-state participants and the connection information, which
  // the factory makes.
  std::int32_t sessionId = 0;
  std::shared_ptr<ksbasesessioncomponents::ICommonParticipantManager> participants;
  std::shared_ptr<ksbasesessioncomponents::InSessionCommandDispatcher> inSessionDispatcher;
  std::int32_t connectionKind = 0;
  std::shared_ptr<ksbasesessioncomponents::SessionEventDispatcher> eventDispatcher;
};

class ISessionFeatureAuditFactory {
 public:
  virtual ~ISessionFeatureAuditFactory() = default;
  // SessionFeatureAudit::Create; empty when the feature could not be made.
  virtual std::shared_ptr<ISessionFeatureAudit> Create(const SessionFeatureAuditParameters& parameters) = 0;
};

}  // namespace ksauditlog
