#pragma once

// The audit feature for tests: counts the file-transfer events it receives
// and keeps the parameters it was made with.

#include "auditlog/sessionaudit/session_feature_audit.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace ksauditlog::testing {

class FakeSessionFeatureAudit final : public ISessionFeatureAudit {
 public:
  void OnFileTransferEvent(const ksbasesessioncomponents::FileTransferEvent&) override { ++transferEvents; }
  void OnFileTransferItemEvent(const ksbasesessioncomponents::FileTransferEvent&) override { ++itemEvents; }
  std::atomic<int> transferEvents{0};
  std::atomic<int> itemEvents{0};
};

class FakeSessionFeatureAuditFactory final : public ISessionFeatureAuditFactory {
 public:
  std::shared_ptr<ISessionFeatureAudit> Create(const SessionFeatureAuditParameters& parameters) override {
    auto audit = std::make_shared<FakeSessionFeatureAudit>();
    std::lock_guard lock(m_Mutex);
    // Only copies: the audit log controller must not be kept alive here.
    made.push_back({parameters.sessionId, parameters.connectionKind, audit});
    return audit;
  }
  struct Made {
    std::int32_t sessionId;
    std::int32_t connectionKind;
    std::shared_ptr<FakeSessionFeatureAudit> audit;
  };
  std::mutex m_Mutex;
  std::vector<Made> made;
};

}  // namespace ksauditlog::testing
