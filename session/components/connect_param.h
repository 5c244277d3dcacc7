#pragma once

// The per-session record that the login server, the session manager and the
// session components share: who the partner is, what kind of connection it
// is, what the partner may do, and the few values the network side hands in
// with the incoming connection.
//
// The login server fills it on its own thread while the IPC side completes
// it from the network side's updates, so every field is read and written
// under the record's mutex; no call is made while it is held.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace ksbcommand {
class BCommand;
}

namespace ksbasesessioncomponents {

// One value per access-controlled feature of a session, in the order the
// authentication's access-control record defines.
inline constexpr std::size_t kAccessControlValueCount = 22;
using AccessControlValues = std::array<std::int32_t, kAccessControlValueCount>;

// The connection type of an incoming remote-support connection; the only one
// the daemon turns into a session.
inline constexpr std::int32_t kConnectionTypeRemoteSupport = 10;

// The session's transport towards the partner. Only handed on.
class IGeneralSocket {
 public:
  virtual ~IGeneralSocket() = default;
};

// The network session object of the connection. Only handed on.
class INetworkSession {
 public:
  virtual ~INetworkSession() = default;
};

// The participants of a session as this side keeps them.
class ICommonParticipantManager {
 public:
  virtual ~ICommonParticipantManager() = default;
  // Meeting commands (class 6) and participant commands (class 2, types 17
  // and 28) of the session; true when taken.
  virtual bool HandleMeetingCommand(const ksbcommand::BCommand& command) = 0;
  virtual bool HandleParticipantCommand(const ksbcommand::BCommand& command) = 0;
  // This side's identity: own device ID and session ID.
  virtual void SetMyParticipantIdentifier(std::int64_t ownDeviceId, std::int32_t sessionId) = 0;
  virtual void SetSessionId(std::int32_t sessionId) = 0;
  virtual void SetAccessControls(const AccessControlValues& values, bool flag) = 0;
};

class ConnectParam {
 public:
  ConnectParam() = default;
  ConnectParam(const ConnectParam&) = delete;
  ConnectParam& operator=(const ConnectParam&) = delete;

  std::int32_t GetSessionId() const { return Read(&Fields::sessionId); }
  void SetSessionId(std::int32_t id) { Write(&Fields::sessionId, id); }

  std::int32_t GetConnectionType() const { return Read(&Fields::connectionType); }
  void SetConnectionType(std::int32_t type) { Write(&Fields::connectionType, type); }

  AccessControlValues GetAccessControls() const { return Read(&Fields::accessControls); }
  void SetAccessControls(const AccessControlValues& values) { Write(&Fields::accessControls, values); }

  // Whether this side's identity is derived from its network address rather
  // than taken from the machine settings.
  bool GetAddressDerivedIdentity() const { return Read(&Fields::addressDerivedIdentity); }
  void SetAddressDerivedIdentity(bool derived) { Write(&Fields::addressDerivedIdentity, derived); }

  std::shared_ptr<ICommonParticipantManager> GetParticipantManager() const { return Read(&Fields::participants); }
  void SetParticipantManager(std::shared_ptr<ICommonParticipantManager> manager) {
    Write(&Fields::participants, std::move(manager));
  }

  std::shared_ptr<INetworkSession> GetNetworkSession() const { return Read(&Fields::networkSession); }
  void SetNetworkSession(std::shared_ptr<INetworkSession> session) { Write(&Fields::networkSession, std::move(session)); }

  // From the partner's login command.
  std::int32_t GetPartnerId() const { return Read(&Fields::partnerId); }
  void SetPartnerId(std::int32_t id) { Write(&Fields::partnerId, id); }
  std::wstring GetPartnerName() const { return Read(&Fields::partnerName); }
  void SetPartnerName(const std::wstring& name) { Write(&Fields::partnerName, name); }
  // The name shown for the session when the partner sent none.
  std::wstring GetDisplayName() const { return Read(&Fields::displayName); }
  void SetDisplayName(const std::wstring& name) { Write(&Fields::displayName, name); }

  // Values of the incoming-connection command that come back in the session
  // report (parameters 33, 32 and 34 there; 11, 12 and 13 in the report).
  std::int32_t GetReportA() const { return Read(&Fields::reportA); }
  std::int32_t GetReportB() const { return Read(&Fields::reportB); }
  std::int32_t GetReportC() const { return Read(&Fields::reportC); }
  void SetReportValues(std::int32_t a, std::int32_t b, std::int32_t c) {
    std::lock_guard lock(m_Mutex);
    m_Fields.reportA = a;
    m_Fields.reportB = b;
    m_Fields.reportC = c;
  }
  std::optional<std::uint32_t> GetReportExtra() const { return Read(&Fields::reportExtra); }
  void SetReportExtra(std::optional<std::uint32_t> value) { Write(&Fields::reportExtra, value); }

  // What the network side's session-information updates complete.
  std::uint32_t GetParticipantValue() const { return Read(&Fields::participantValue); }
  void SetParticipantValue(std::uint32_t value) { Write(&Fields::participantValue, value); }
  std::int64_t GetOwnDeviceId() const { return Read(&Fields::ownDeviceId); }
  void SetOwnDeviceId(std::int64_t id) { Write(&Fields::ownDeviceId, id); }
  std::wstring GetFirstDescriptiveText() const { return Read(&Fields::firstText); }
  void SetFirstDescriptiveText(const std::wstring& text) { Write(&Fields::firstText, text); }
  std::wstring GetSecondDescriptiveText() const { return Read(&Fields::secondText); }
  void SetSecondDescriptiveText(const std::wstring& text) { Write(&Fields::secondText, text); }

 private:
  struct Fields {
    std::int32_t sessionId = 0;
    std::int32_t connectionType = 0;
    AccessControlValues accessControls{};
    bool addressDerivedIdentity = false;
    std::shared_ptr<ICommonParticipantManager> participants;
    std::shared_ptr<INetworkSession> networkSession;
    std::int32_t partnerId = 0;
    std::wstring partnerName;
    std::wstring displayName;
    std::int32_t reportA = 0;
    std::int32_t reportB = 0;
    std::int32_t reportC = 0;
    std::optional<std::uint32_t> reportExtra;
    std::uint32_t participantValue = 0;
    std::int64_t ownDeviceId = 0;
    std::wstring firstText;
    std::wstring secondText;
  };

  template <typename T>
  T Read(T Fields::*field) const {
    std::lock_guard lock(m_Mutex);
    return m_Fields.*field;
  }
  template <typename T, typename V>
  void Write(T Fields::*field, V&& value) {
    // The previous value (a shared owner, possibly) is released outside the
    // lock: it is declared first, so it goes last.
    T previous = std::forward<V>(value);
    std::lock_guard lock(m_Mutex);
    std::swap(m_Fields.*field, previous);
  }

  mutable std::mutex m_Mutex;
  Fields m_Fields;
};

}  // namespace ksbasesessioncomponents
