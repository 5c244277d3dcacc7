#pragma once

// What the session side's tests need of the daemon: a device whose in-session
// features the test picks, a module provider holding the test's modules, the
// augmented remote-control session module, the device's file transfer, an
// access control that writes down its requests, and session modules that
// keep the command wrappers they were made with.

#include "agent/framework/access_control.h"
#include "agent/framework/out_of_session_module_manager.h"
#include "agent/framework/session_manager_vornick.h"
#include "agent/framework/sessions/augment_rc_session_consumer.h"
#include "agent/framework/vornick_device.h"
#include "support/sessionmodulebase/session_module_base.h"
#include "transfer/classicalfiletransfer/session_file_transfer.h"

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ksvornick::testing {

class FakeSessionDevice final : public IVornickDevice {
 public:
  explicit FakeSessionDevice(std::set<std::int32_t> features_ = {}) : features(std::move(features_)) {}

  bool HasFeature(std::int32_t) override { return false; }
  std::string GetDeviceTypeName() override { return "TestDevice"; }
  std::string GetHardwareModel() override { return {}; }
  std::string GetOsName() override { return {}; }
  std::string GetInfoFilePath() override { return {}; }
  bool IsFeatureEnabled(std::int32_t feature) override { return features.count(feature) != 0; }
  std::string GetApplicationUrl() override { return applicationUrl; }
  bool GetAppControlEnableNavigationPanel() override { return navigationPanel; }

  std::set<std::int32_t> features;
  std::string applicationUrl = "http://127.0.0.1:8080/";
  bool navigationPanel = true;
};

// Answers GetModule from the test's map; the manager's other operations are
// not used by the session side.
class FakeModuleProvider final : public IOutOfSessionModuleManager {
 public:
  std::shared_ptr<IOutOfSessionModuleConsumer> GetModule(OutOfSessionModuleType type) override {
    std::lock_guard lock(m_Mutex);
    const auto found = modules.find(type);
    return found != modules.end() ? found->second : nullptr;
  }
  void SetModuleConfiguration(OutOfSessionModuleFactories&&) override {}
  bool AddFactory(OutOfSessionModuleType, const OutOfSessionModuleFactoryFunction&) override { return false; }
  OutOfSessionModuleStates StartModules(const std::vector<OutOfSessionModuleType>&) override { return {}; }
  void ShutdownModules() override {}
  std::int64_t GetShutdownGraceSeconds() override { return 0; }
  OutOfSessionModuleStates GetModuleStates() override { return {}; }

  void Put(OutOfSessionModuleType type, std::shared_ptr<IOutOfSessionModuleConsumer> module) {
    std::lock_guard lock(m_Mutex);
    modules[type] = std::move(module);
  }

 private:
  std::mutex m_Mutex;
  std::map<OutOfSessionModuleType, std::shared_ptr<IOutOfSessionModuleConsumer>> modules;
};

class FakeDesktopManagement final : public IOutOfSessionModuleConsumer {};

class FakeAugmentRCSessionModule final : public AugmentRCSession::IAugmentRCSessionConsumer {
 public:
  void SetInvitation(const ksaugmentrcsession::Invitation& invitation) override {
    std::lock_guard lock(m_Mutex);
    invitations.push_back(invitation);
  }
  ksstd::SignalConnection SubscribeState(std::function<void(bool)> handler, std::uint16_t priority) override {
    {
      std::lock_guard lock(m_Mutex);
      priorities.push_back(priority);
    }
    return state.Connect(std::move(handler));
  }
  std::vector<ksaugmentrcsession::Invitation> Invitations() {
    std::lock_guard lock(m_Mutex);
    return invitations;
  }

  ksstd::DirectSignal<std::function<void(bool)>> state;
  std::vector<std::uint16_t> priorities;

 private:
  std::mutex m_Mutex;
  std::vector<ksaugmentrcsession::Invitation> invitations;
};

class FakeStatusHandler final : public ksclassicalfiletransfer::IFileTransferStatusHandler {};

class FakeDeviceFileTransfer final : public IDeviceFileTransferServices {
 public:
  std::shared_ptr<ksclassicalfiletransfer::IFileTransferStatusHandler> CreateStatusHandler() override {
    return std::make_shared<FakeStatusHandler>();
  }
  // Records the session; makes no bridge.
  std::shared_ptr<FileTransfer> CreateFileTransfer(
      std::int32_t sessionId, const std::shared_ptr<ksbasesessioncomponents::SessionInformationServer>&,
      const std::shared_ptr<ksclassicalfiletransfer::IFileTransferStatusHandler>&,
      const std::shared_ptr<ksclassicalfiletransfer::ISessionFeatureClassicalFileTransfer>&,
      const std::weak_ptr<ksremotesupport::ISessionIncomingRemoteSupport>&) override {
    std::lock_guard lock(m_Mutex);
    sessionIds.push_back(sessionId);
    return nullptr;
  }
  std::mutex m_Mutex;
  std::vector<std::int32_t> sessionIds;
};

class FakeAccessControl final : public AccessControl::IAccessControl {
 public:
  struct Request {
    int sessionId;
    ksclientbase::RCAccessControl::WhatAccess what;
    unsigned timeoutSeconds;
    AccessControl::ConfirmationResponseCallback response;
  };
  int AskForConfirmation(int sessionId, ksclientbase::RCAccessControl::WhatAccess what, unsigned timeoutSeconds,
                         AccessControl::ConfirmationResponseCallback response) override {
    std::lock_guard lock(m_Mutex);
    requests.push_back({sessionId, what, timeoutSeconds, std::move(response)});
    return 1;
  }
  void OnSessionEnded(int sessionId) override {
    std::lock_guard lock(m_Mutex);
    endedSessions.push_back(sessionId);
  }
  std::mutex m_Mutex;
  std::vector<Request> requests;
  std::vector<int> endedSessions;
};

// A session module that keeps what it was made from.
class FakeSessionModule final : public kssessionmodulebase::SessionModuleBase {
 public:
  FakeSessionModule(std::shared_ptr<ksasyncwrapper::IIOServiceImpl> context,
                    kssessionmodulebase::SenderWrapperFunction senderWrapper_,
                    kssessionmodulebase::ReceiverWrapperFunction receiverWrapper_, std::string madeFrom_)
      : SessionModuleBase(std::move(context), senderWrapper_, receiverWrapper_),
        senderWrapper(std::move(senderWrapper_)),
        receiverWrapper(std::move(receiverWrapper_)),
        madeFrom(std::move(madeFrom_)) {}

  std::vector<kssessionmodulebase::StreamType> GetStreamTypes() override { return {}; }
  bool Start() override { return true; }

  const kssessionmodulebase::SenderWrapperFunction senderWrapper;
  const kssessionmodulebase::ReceiverWrapperFunction receiverWrapper;
  const std::string madeFrom;
};

}  // namespace ksvornick::testing
