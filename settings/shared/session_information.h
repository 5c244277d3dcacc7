#pragma once

// The information command both sides of a remote session exchange when the
// session starts: who this side is, which version and options it runs with
// and what the session may do. InfoCommandHelper writes the outgoing command
// from the settings, the session's information record and the caller's local
// session data, and reads the partner's command back into the record.
//
// ConnectionParamManager finds the information record of a running session
// by its session ID without keeping finished sessions alive.

#include "settings/core/settings_interfaces.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ksbcommand {
class BCommand;
}

namespace ksshared {

// What the helper reads and writes of a session's information record.
class ISessionInformation {
 public:
  virtual ~ISessionInformation() = default;
  virtual int32_t GetSessionId() const = 0;
  // Kind 9 sessions leave out parameter 42 and always report partner flag 1.
  virtual int32_t GetConnectionKind() const = 0;
  virtual std::wstring GetFirstDescriptiveText() const = 0;
  virtual std::wstring GetSecondDescriptiveText() const = 0;
  virtual void SetPartnerClientIdOfSession(int64_t id) = 0;
  virtual void SetPartnerClientIdOfServer(int64_t id) = 0;
  virtual void SetPartnerMarker(bool marker) = 0;
  virtual void SetPartnerName(const std::wstring& name) = 0;
  virtual void SetScreenRecordingConfirmation(int32_t value) = 0;
};

// The caller's session state that goes into the session parameters.
struct LocalSessionData {
  int32_t a = 0;
  int32_t b = 0;
  int32_t c = 0;
  bool p = false;
  bool d = false;
  bool f = false;
  bool g = false;
  bool h = false;
  bool i = false;
  bool j = false;
  bool e = false;
  bool l = false;
  // Written (as parameters 75 and 76) only when both are non-zero.
  int32_t m = 0;
  int32_t n = 0;
  std::vector<uint32_t> values;
};

// What the partner tells about itself.
struct PartnerInfo {
  uint32_t number = 0;
  std::wstring version;
  std::wstring updateVersion;
  std::array<int32_t, 4> values{};
  bool flag = false;
  std::wstring firstText;
  std::wstring secondText;
};

// The two state queries of the identity written with the identity parameters.
class IIdentityState {
 public:
  virtual ~IIdentityState() = default;
  virtual int32_t GetFirstState() const = 0;
  virtual int32_t GetSecondState() const = 0;
};

class IInfoCommandHelper {
 public:
  virtual ~IInfoCommandHelper() = default;
  virtual void ReadPartnerInfo(const ksbcommand::BCommand& command, PartnerInfo& info) = 0;
  // Flags without their parameter keep their value.
  virtual void ReadPartnerFlags(const ksbcommand::BCommand& command, std::array<bool, 8>& flags) = 0;
  virtual void WriteBaseInfo(ksbcommand::BCommand& command) = 0;
  // partial leaves out the parameters only a full description carries.
  virtual void WriteSessionInfo(ksbcommand::BCommand& command, const LocalSessionData& local, bool partial) = 0;
  virtual void WriteIdentityInfo(ksbcommand::BCommand& command, const IIdentityState& identity, bool flag) = 0;
};

// The component that creates a helper; asked once for its answer byte.
class IInfoCommandCreator {
 public:
  virtual ~IInfoCommandCreator() = default;
  virtual uint8_t GetAnswer() = 0;
};

class InfoCommandHelper : public IInfoCommandHelper {
 public:
  InfoCommandHelper(kssettings::ISettingsPtr settings, std::shared_ptr<ISessionInformation> session,
                    uint8_t localFlag, uint8_t peerAnswer);

  // The creator's answer is 0 when it is gone.
  static std::shared_ptr<InfoCommandHelper> Create(kssettings::ISettingsPtr settings,
                                                   std::shared_ptr<ISessionInformation> session,
                                                   const std::weak_ptr<IInfoCommandCreator>& creator,
                                                   uint8_t localFlag);

  void ReadPartnerInfo(const ksbcommand::BCommand& command, PartnerInfo& info) override;
  void ReadPartnerFlags(const ksbcommand::BCommand& command, std::array<bool, 8>& flags) override;
  void WriteBaseInfo(ksbcommand::BCommand& command) override;
  void WriteSessionInfo(ksbcommand::BCommand& command, const LocalSessionData& local, bool partial) override;
  void WriteIdentityInfo(ksbcommand::BCommand& command, const IIdentityState& identity, bool flag) override;

  uint8_t GetPeerAnswer() const { return m_PeerAnswer; }

 private:
  void WriteBaseParams(ksbcommand::BCommand& command);

  const kssettings::ISettingsPtr m_Settings;
  const std::shared_ptr<ISessionInformation> m_Session;
  const uint8_t m_LocalFlag;
  const uint8_t m_PeerAnswer;
};

class ConnectionParamManager {
 public:
  // Forgets the records of sessions that ended, then keeps this one.
  void Add(const std::shared_ptr<ISessionInformation>& record);
  // The first live record with that session ID, or null.
  std::shared_ptr<ISessionInformation> Find(int32_t sessionId);
  // Entries kept, dead ones included until the next Add.
  std::size_t EntryCount() const;

 private:
  mutable std::mutex m_Mutex;
  std::vector<std::weak_ptr<ISessionInformation>> m_Records;
};

}  // namespace ksshared
