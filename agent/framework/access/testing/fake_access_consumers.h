#pragma once

#include "agent/framework/access/app_communication_consumer.h"

namespace ksvornick::testing {

class FakeAppCommunicationConsumer final : public RemoteScreenAppCommunication::IRemoteScreenAppCommunicationConsumer {
 public:
  ksstd::SignalConnection SubscribeAppAdded(AppAddedHandler handler) override {
    return appAdded.Connect(std::move(handler));
  }
  ksstd::DirectSignal<std::function<void(const std::shared_ptr<ExternalAppInterface::IExternalApp>&)>> appAdded;
};

class FakeAgentConfigurationConsumer final : public AgentConfiguration::IAgentConfigurationConsumer {
 public:
  ksstd::SignalConnection SubscribeAccessChanged(AccessChangedHandler handler) override {
    return accessChanged.Connect(std::move(handler));
  }
  ksstd::DirectSignal<std::function<void(ksclientbase::RCAccessControl::WhatAccess,
                                         ksclientbase::RCAccessControl::Access)>>
      accessChanged;
};

}  // namespace ksvornick::testing
