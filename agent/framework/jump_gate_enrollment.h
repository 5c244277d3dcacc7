#pragma once

// Enrols the device as jump gate for the company the device management
// reports, unenrols it when the company goes away or changes, and keeps the
// enrolled company as an observable property (0: not enrolled). The
// enrolment is recorded in the machine settings "AccessGatewayEnrolled",
// "AccessGatewayConfigDataAllocated" and "AccessGatewayEndpointDataAllocated".
//
// Requests go to the cloud service at device ID 53 as command class 148:
// type 1 enrols (parameter 1: the company ID, 4 bytes), type 25 unenrols;
// the answer's parameter 1 is the result, 0 for success. Only successful
// answers change the property and the settings; failures are logged and the
// next login change or device-management notification tries again.
//
// Threads: the login handler runs on the settings' thread, answers on the
// device management's and the secure network's threads. The mutex guards the
// subscriptions; the property has its own lock and emits outside it. Every
// handler holds the object weakly, so late answers after destruction are
// dropped.

#include "base/signal.h"
#include "session/basecomponents/observable_property_atomic.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace kssettings {
class ISettings;
}
namespace kssecurenetwork {
class ISecureNetwork;
}
namespace ksbcommand {
class BCommand;
}
namespace MDv2 {
class IManagedDeviceModule;
class IManagedDeviceCompany;
}  // namespace MDv2

namespace ksvornick {

class JumpGateEnrollment : public std::enable_shared_from_this<JumpGateEnrollment> {
 public:
  using CompanyId = std::uint32_t;
  using CompanyIdProperty = ksobservables::ObservablePropertyAtomic<CompanyId>;
  using StateCallback = std::function<void(std::int32_t oldState, std::int32_t newState)>;

  static constexpr std::uint64_t kServiceDeviceId = 53;
  static constexpr std::uint8_t kCommandClass = 148;
  static constexpr std::uint8_t kEnrollType = 1;
  static constexpr std::uint8_t kUnenrollType = 25;

  static std::shared_ptr<JumpGateEnrollment> Create(const std::shared_ptr<kssecurenetwork::ISecureNetwork>& secureNetwork,
                                                    const std::weak_ptr<kssettings::ISettings>& settings);

  virtual ~JumpGateEnrollment();
  JumpGateEnrollment(const JumpGateEnrollment&) = delete;
  JumpGateEnrollment& operator=(const JumpGateEnrollment&) = delete;

  // Follows "Is_Logged_In": while logged in, asks the device management for
  // the company on every change notification and enrols or unenrols.
  void Start(const std::shared_ptr<MDv2::IManagedDeviceCompany>& managedDevice);
  // For devices without device management: unenrols whenever logged in.
  void StartUnenrollWatch();
  CompanyIdProperty& GetCompanyIdProperty() { return m_CompanyId; }
  void Enroll(CompanyId companyId);
  void Unenroll();

  // The daemon core's calls. The module is used when it offers the
  // company query (MDv2::IManagedDeviceCompany); otherwise the enrolment
  // cannot follow the company and says so.
  virtual void StartUnenrollmentWatch();
  virtual void StartEnrollmentWatch(const std::shared_ptr<MDv2::IManagedDeviceModule>& module);
  // States are the enrolled company IDs (0: none).
  virtual ksstd::SignalConnection SubscribeEnrollmentState(StateCallback callback);

 protected:
  // Without secure network or settings: requests are dropped. For doubles of
  // the daemon's core.
  JumpGateEnrollment();

 private:
  // Runs OnLoginChanged now and on every change of the login state.
  void WatchLogin(bool unenrollOnly);
  void OnLoginChanged(bool unenrollOnly);
  void QueryCompany();
  void HandleEnrollAnswer(CompanyId companyId, bool failed, const std::wstring& error,
                          const ksbcommand::BCommand& answer);
  void HandleUnenrollAnswer(bool failed, const std::wstring& error, const ksbcommand::BCommand& answer);

  ksstd::SignalConnection m_LoginSubscription;
  std::mutex m_Mutex;
  std::shared_ptr<MDv2::IManagedDeviceCompany> m_ManagedDevice;  // guarded
  ksstd::SignalConnection m_ManagedDeviceSubscription;           // guarded
  std::shared_ptr<kssecurenetwork::ISecureNetwork> m_SecureNetwork;
  std::weak_ptr<kssettings::ISettings> m_Settings;
  CompanyIdProperty m_CompanyId{0};
};

}  // namespace ksvornick
