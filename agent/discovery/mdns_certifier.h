#pragma once

// Answers a peer that asks, over the secure network, whether the TXT records
// it saw in the device's DNS-SD announcement are the current ones (command
// class 34, type 1; answer type 2, parameter 2: 0 certified, 1 protocol
// version not supported, 2 not certified).
//
// States: created -> Start (registered for class 34 at once when the device
// has an ID, else as soon as "ClientID_64" gives it one) -> Stop (no more
// requests delivered). A request succeeds only while the full announcement
// is published and only with its current values.
//
// Requests come from peers: each text they carry is bounded to what a TXT
// record can hold, and at most kMaxPendingRequests wait for the strand; the
// rest are dropped (the sender gets "not handled").
//
// Threads: requests arrive on the secure network's thread and are handled
// one at a time on the strand; UpdateTXTData comes from the publisher. The
// mutex guards only the TXT copy and the registration handles and is never
// held while another object is called.

#include "agent/discovery/mdns_txt_data.h"
#include "base/signal.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace kssettings {
class ISettings;
}
namespace kssecurenetwork {
class ISecureNetwork;
class CallbackRegistration;
struct SecureNetworkData;
}
namespace ksbcommand {
class BCommand;
}
namespace ksstd {
class IDispatcher;
}

namespace ksdiscovery {

inline constexpr std::uint8_t kCertifierCommandClass = 34;
inline constexpr std::uint8_t kCertifyRequestType = 1;
inline constexpr std::uint8_t kCertifyAnswerType = 2;
inline constexpr std::uint32_t kCertified = 0;
inline constexpr std::uint32_t kProtocolNotSupported = 1;
inline constexpr std::uint32_t kNotCertified = 2;
// A DNS TXT string holds at most 255 bytes, key included.
inline constexpr std::size_t kMaxRequestTextBytes = 255;
inline constexpr std::size_t kMaxPendingRequests = 16;

// What the positive answer tells about the device.
struct CertifierFacts {
  std::function<std::wstring()> hostName;
  // The two support-flag words.
  std::function<std::pair<std::uint32_t, std::uint32_t>()> supportFlags;
};
// The host name and the agent's supported-feature masks.
CertifierFacts DefaultCertifierFacts();

class MDNSCertifier : public std::enable_shared_from_this<MDNSCertifier> {
 public:
  // `strand` runs the requests one at a time.
  MDNSCertifier(std::shared_ptr<ksstd::IDispatcher> strand, std::shared_ptr<kssecurenetwork::ISecureNetwork> network,
                CertifierFacts facts = DefaultCertifierFacts());
  virtual ~MDNSCertifier();

  void UpdateTXTData(const MDNSTXTData& data);
  // Throws std::bad_weak_ptr unless owned by a std::shared_ptr.
  void Start(const std::shared_ptr<kssettings::ISettings>& settings);
  void Stop();

  void OnSecureNetworkData(const kssecurenetwork::SecureNetworkData& data);
  void HandleRequest(const kssecurenetwork::SecureNetworkData& data);
  bool IsCertified(std::uint64_t addressedId, const ksbcommand::BCommand& request);

  bool IsRegistered() const;

 private:
  void Register();
  void OnClientIdChanged(const std::weak_ptr<kssettings::ISettings>& settings);
  void Answer(const kssecurenetwork::SecureNetworkData& data, const ksbcommand::BCommand& answer);

  const std::shared_ptr<ksstd::IDispatcher> m_Strand;
  const std::shared_ptr<kssecurenetwork::ISecureNetwork> m_Network;
  const CertifierFacts m_Facts;
  std::atomic<std::size_t> m_Pending{0};

  mutable std::mutex m_Mutex;
  MDNSTXTData m_Data;                                                  // guarded
  ksstd::SignalConnection m_ClientIdSubscription;                      // guarded
  std::shared_ptr<kssecurenetwork::CallbackRegistration> m_Registration;  // guarded
  bool m_Started = false;                                              // guarded
};

}  // namespace ksdiscovery
