#pragma once

// The configuration controller of the network process: fetches per-feature
// configuration from the cloud's configuration provider, separately for every
// OS session in which some component asked for it, and hands what arrives to
// the registered listeners.
//
// Provider state:
//   NotRegistered --successful registration reply--> Ready (then every
//                                                    session is requested)
//   Ready --request sent--> RequestPending
//   RequestPending --reply or transport error--> Ready (next request sent)
//   any --RegisterAtProvider(false) or shutdown--> NotRegistered
// At most one request is outstanding; further ones queue per session and
// feature. Nothing is queued while NotRegistered: the registration reply
// requests every session with listeners anyway.
//
// Everything goes through the static facade ConfigurationController, whose
// operations serialise on one process-wide lock and do nothing while no
// controller exists. Sends, deferred requests and the replay of cached
// settings to a late listener are posted to the I/O dispatcher and never run
// inside a facade call. Listener callbacks called from a reply run under
// that lock: they must not call the facade synchronously.

#include "base/byte_array.h"
#include "base/dispatcher.h"
#include "base/signal.h"
#include "wire/bcommand.h"
#include "ipc/pallisk_id.h"

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

namespace ksrcmd {
class RCmdAck;
}

namespace ksconfiguration {

using FeatureID = uint32_t;
using SessionID = uint32_t;
// A feature's configuration: opaque items that only the feature parses.
using FeatureSettings = std::vector<ksstd::ByteArrayTuple>;
using FeatureCallback = std::function<void(const FeatureSettings&)>;

// Fixed device IDs of the cloud services the controller talks to.
inline constexpr kspalliskid::PalliskID kProviderRegistrationService{13};
inline constexpr kspalliskid::PalliskID kConfigurationProvider{30};

// A command received from the secure network, with the acknowledgement the
// sender waits for (null when it waits for none).
struct ReceivedNetworkCommand {
  std::shared_ptr<ksbcommand::BCommand> command;
  std::shared_ptr<ksrcmd::RCmdAck> acknowledgement;
};

// What the controller needs of the secure network.
class IConfigurationNetwork {
 public:
  using ReplyCallback = std::function<void(const boost::system::error_code&, const ksbcommand::BCommand&)>;
  using ReceiveCallback = std::function<void(const ReceivedNetworkCommand&)>;

  virtual ~IConfigurationNetwork() = default;
  // Sends to a device; the callback later gets the transport error or the
  // reply, on a network thread.
  virtual void SendBCommandToPalliskID(kspalliskid::PalliskID target, const ksbcommand::BCommand& command,
                                       ReplyCallback onReply) = 0;
  // The callback runs for every received command of the class while the
  // returned connection is held.
  virtual ksstd::SignalConnection RegisterForReceivedCommands(uint8_t commandClass, ReceiveCallback callback) = 0;
};

// One queued request: a whole session (empty feature set) or some of its
// features.
class RequestData {
 public:
  explicit RequestData(SessionID session) : m_Session(session) {}
  RequestData(SessionID session, std::set<FeatureID> features) : m_Session(session), m_Features(std::move(features)) {}
  virtual ~RequestData() = default;

  SessionID GetSessionID() const { return m_Session; }
  std::set<FeatureID> GetFeatures() const { return m_Features; }
  bool IsWholeSession() const { return m_Features.empty(); }

 private:
  SessionID m_Session;
  std::set<FeatureID> m_Features;
};

// Pending requests; never holds a session twice nor a feature twice for one
// session. Whole-session requests leave first, smallest session first.
class RequestQueue {
 public:
  virtual ~RequestQueue() = default;

  void AddFeatureRequest(SessionID session, FeatureID feature);
  // Covers, and so drops, the session's feature requests.
  void AddSessionRequest(SessionID session);
  void AddSessionRequests(const std::vector<SessionID>& sessions);
  std::optional<RequestData> Pop();

 private:
  std::set<SessionID> m_WholeSessions;
  std::unordered_map<SessionID, std::set<FeatureID>> m_FeatureRequests;
};

class ConfigurationControllerImpl;

// The process-wide facade. Every operation holds one global lock for its
// whole duration and returns at once (with an empty result) when no
// controller exists.
class ConfigurationController {
 public:
  ConfigurationController() = delete;

  // Keeps an existing controller. Deferred work is posted to the dispatcher,
  // by default the shared I/O pool; it must not run posted functions on the
  // caller's stack.
  static void Create(std::shared_ptr<IConfigurationNetwork> network,
                     std::shared_ptr<ksstd::IDispatcher> dispatcher = nullptr);
  // Unregisters from the provider, silences every listener and deletes the
  // controller.
  static void Destroy();
  static bool Exists();

  // Re-requests every session when the provider announces a change.
  static void RegisterForReceivedNotifications();

  // Entries in the IPC entry form of decision data; a change re-requests the
  // configuration of every session, or of the given session.
  static void SetDecisionData(const std::vector<ksstd::ByteArrayTuple>& entries);
  static void SetDecisionData(SessionID session, const std::vector<ksstd::ByteArrayTuple>& entries);
  static void RemoveDecisionData(const std::vector<uint32_t>& keys);
  static void RemoveDecisionData(SessionID session, const std::vector<uint32_t>& keys);

  // Whether the provider registration is wanted (the device is logged in).
  static void RegisterAtProvider(bool enable);
  // Drops the session's decision data and listeners; session 0 is ignored.
  static void RemoveSession(SessionID session);
  // Keep the connection as long as settings are wanted.
  static ksstd::SignalConnection RegisterFeature(SessionID session, FeatureID feature, FeatureCallback callback);
  // Undoes the count of one RegisterFeature.
  static void DecrementRegisteredFeateurCount(FeatureID feature);

  // Reply entries of the commands the controller sends.
  static void HandleProviderRegistrationResponse(const boost::system::error_code& error,
                                                 const ksbcommand::BCommand& reply);
  static void HandleConfiguration(const boost::system::error_code& error, const ksbcommand::BCommand& reply,
                                  SessionID session, bool wholeSession);

 private:
  friend class ConfigurationControllerImpl;
  static void AddRequest(FeatureID feature, SessionID session);
  static void HandleChangeNotification(const ReceivedNetworkCommand& item);
};

}  // namespace ksconfiguration
