#pragma once

// Fakes of what the monitoring v2 switch talks to: the IPC request receiver,
// the provider's vault requests, the three strategy holders and the strategy
// factory. Strategies made by the fake factory carry their generation (1 or
// 2), so a test reads which generation each holder received, in order.

#include "iot/monitoringv2/device_vault_requests.h"
#include "iot/monitoringv2/iot_monitoring_ipc_command_handler.h"
#include "iot/monitoringv2/monitoring_strategies.h"
#include "wire/bcommand.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace ksiotmonitoring::testing {

template <typename Base>
class FakeStrategy final : public Base {
 public:
  explicit FakeStrategy(int generation) : generation(generation) {}
  const int generation;
};

// The generation of a strategy from the fake factory; 0 for an empty one,
// -1 for a strategy of another origin.
template <typename Base>
int GenerationOf(const std::shared_ptr<Base>& strategy) {
  if (!strategy) {
    return 0;
  }
  const auto* fake = dynamic_cast<const FakeStrategy<Base>*>(strategy.get());
  return fake ? fake->generation : -1;
}

// Records the generation of every strategy it is given.
class StrategyLog {
 public:
  std::vector<int> Installed() const {
    std::lock_guard lock(m_Mutex);
    return m_Installed;
  }

 protected:
  void Record(int generation) {
    std::lock_guard lock(m_Mutex);
    m_Installed.push_back(generation);
  }

 private:
  mutable std::mutex m_Mutex;
  std::vector<int> m_Installed;
};

class FakeControlMonitoringInterface : public ksvornick::IControlMonitoringInterfaceConsumer, public StrategyLog {
 public:
  std::shared_ptr<ksvornick::IControlMonitoringStrategyParts> GetStrategyParts() override { return parts; }
  void SwitchStrategy(std::shared_ptr<ksvornick::IControlMonitoringStrategy> strategy) override {
    Record(GenerationOf(strategy));
  }
  const std::shared_ptr<ksvornick::IControlMonitoringStrategyParts> parts =
      std::make_shared<ksvornick::IControlMonitoringStrategyParts>();
};

class FakeProviderCommunication : public ksvornick::PlatformProviderCommunication::ICommunicationStrategySwitch,
                                  public StrategyLog {
 public:
  void SwitchCommunicationStrategy(std::shared_ptr<ksvornick::ICommunicationStrategy> strategy) override {
    Record(GenerationOf(strategy));
  }
};

class FakeCommunicationModule : public ksvornick::CommunicationModule::IProviderResponseStrategySwitch,
                                public StrategyLog {
 public:
  void SwitchProviderResponseStrategy(std::shared_ptr<ksvornick::IProviderResponseStrategy> strategy) override {
    Record(GenerationOf(strategy));
  }
};

class FakeMonitoringStrategyFactory final : public IMonitoringStrategyFactory {
 public:
  struct Seen {
    std::shared_ptr<ksvornick::IControlMonitoringStrategyParts> parts;
    std::weak_ptr<kssecurenetwork::ISecureNetwork> secureNetwork;
    std::weak_ptr<MDv2::IIoTManagedDeviceInterface> controlDevice;
    std::weak_ptr<MDv2::IIoTManagedDeviceInterface> communicationDevice;
  };

  std::shared_ptr<ksvornick::IControlMonitoringStrategy> CreateControlStrategyV1(
      const std::shared_ptr<ksvornick::IControlMonitoringStrategyParts>& parts) override {
    std::lock_guard lock(m_Mutex);
    m_Seen.parts = parts;
    return std::make_shared<FakeStrategy<ksvornick::IControlMonitoringStrategy>>(1);
  }
  std::shared_ptr<ksvornick::IControlMonitoringStrategy> CreateControlStrategyV2(
      const std::shared_ptr<ksvornick::IControlMonitoringStrategyParts>& parts,
      const std::weak_ptr<kssecurenetwork::ISecureNetwork>& secureNetwork,
      const std::weak_ptr<MDv2::IIoTManagedDeviceInterface>& iotDevice) override {
    std::lock_guard lock(m_Mutex);
    m_Seen.parts = parts;
    m_Seen.secureNetwork = secureNetwork;
    m_Seen.controlDevice = iotDevice;
    if (failControlV2) {
      return nullptr;
    }
    return std::make_shared<FakeStrategy<ksvornick::IControlMonitoringStrategy>>(2);
  }
  std::shared_ptr<ksvornick::ICommunicationStrategy> CreateCommunicationStrategyV1() override {
    return std::make_shared<FakeStrategy<ksvornick::ICommunicationStrategy>>(1);
  }
  std::shared_ptr<ksvornick::ICommunicationStrategy> CreateCommunicationStrategyV2(
      const std::weak_ptr<MDv2::IIoTManagedDeviceInterface>& iotDevice) override {
    std::lock_guard lock(m_Mutex);
    m_Seen.communicationDevice = iotDevice;
    return std::make_shared<FakeStrategy<ksvornick::ICommunicationStrategy>>(2);
  }
  std::shared_ptr<ksvornick::IProviderResponseStrategy> CreateProviderResponseStrategyV1() override {
    return std::make_shared<FakeStrategy<ksvornick::IProviderResponseStrategy>>(1);
  }
  std::shared_ptr<ksvornick::IProviderResponseStrategy> CreateProviderResponseStrategyV2() override {
    return std::make_shared<FakeStrategy<ksvornick::IProviderResponseStrategy>>(2);
  }

  Seen GetSeen() const {
    std::lock_guard lock(m_Mutex);
    return m_Seen;
  }

  // Set before use: the generation-2 control strategy cannot be built.
  bool failControlV2 = false;

 private:
  mutable std::mutex m_Mutex;
  Seen m_Seen;
};

// Holds every request until the test finishes it, or (answerAtOnce set)
// answers success at once on the caller's thread.
class FakeDeviceVaultRequests final : public Communication::IDeviceVaultRequests {
 public:
  struct CreateRequest {
    std::shared_ptr<kssecurenetwork::ISecureNetwork> secureNetwork;
    CreateDeviceVaultSuccess success;
    ErrorCallback error;
  };
  struct UnenrollRequest {
    std::shared_ptr<kssecurenetwork::ISecureNetwork> secureNetwork;
    UnenrollDeviceSuccess success;
    ErrorCallback error;
  };

  void CreateDeviceVault(const std::shared_ptr<kssecurenetwork::ISecureNetwork>& secureNetwork,
                         CreateDeviceVaultSuccess success, ErrorCallback error) override {
    if (answerAtOnce) {
      success(true, *answerAtOnce);
      return;
    }
    std::lock_guard lock(m_Mutex);
    m_Creates.push_back({secureNetwork, std::move(success), std::move(error)});
  }
  void UnenrollDevice(const std::shared_ptr<kssecurenetwork::ISecureNetwork>& secureNetwork,
                      UnenrollDeviceSuccess success, ErrorCallback error) override {
    if (answerAtOnce) {
      success();
      return;
    }
    std::lock_guard lock(m_Mutex);
    m_Unenrolls.push_back({secureNetwork, std::move(success), std::move(error)});
  }

  std::vector<CreateRequest> Creates() const {
    std::lock_guard lock(m_Mutex);
    return m_Creates;
  }
  std::vector<UnenrollRequest> Unenrolls() const {
    std::lock_guard lock(m_Mutex);
    return m_Unenrolls;
  }

  // Set before use: the vault every creation answers with at once.
  std::optional<VaultID> answerAtOnce;

 private:
  mutable std::mutex m_Mutex;
  std::vector<CreateRequest> m_Creates;
  std::vector<UnenrollRequest> m_Unenrolls;
};

// Delivers requests to the subscribers and collects what they answer.
class FakeIoTMonitoringIpcCommandHandler final : public IIoTMonitoringIpcCommandHandler {
 public:
  ksstd::SignalConnection Subscribe(RequestHandler handler) override { return m_Requests.Connect(std::move(handler)); }

  bool HasSubscribers() { return !m_Requests.IsEmpty(); }

  void Deliver(const ksbcommand::BCommand& request) {
    m_Requests(request, AnswerFunction([this](const ksbcommand::BCommand& answer) {
                 std::lock_guard lock(m_Mutex);
                 m_Answers.push_back(answer);
               }));
  }

  std::vector<ksbcommand::BCommand> Answers() const {
    std::lock_guard lock(m_Mutex);
    return m_Answers;
  }

 private:
  ksstd::DirectSignal<RequestHandler> m_Requests;
  mutable std::mutex m_Mutex;
  std::vector<ksbcommand::BCommand> m_Answers;
};

}  // namespace ksiotmonitoring::testing
