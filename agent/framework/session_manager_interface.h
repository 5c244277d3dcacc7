#pragma once

// What the agent's IPC side needs of the session manager: the record of a
// running session, which the network side's session-information updates
// complete. The session manager installs itself in the process-wide slot
// below and leaves it when it goes; the slot holds it weakly, so an update
// that arrives after the manager is gone finds nothing and is dropped.

#include "base/weak_slot.h"

#include <cstdint>
#include <memory>
#include <string>

namespace ksvornick {

// The parts of a session's record that the network side reports.
class ISessionConnectRecord {
 public:
  virtual ~ISessionConnectRecord() = default;
  // Whether the session's identity is derived from the partner's address.
  virtual void SetAddressDerivedIdentity(bool derived) = 0;
  // The 32-bit value that completes this side's participant identifier.
  virtual uint32_t GetParticipantValue() const = 0;
  virtual void SetParticipantValue(uint32_t value) = 0;
  // This side's participant identifier: own device ID and participant value.
  virtual void SetMyParticipantIdentifier(int64_t ownDeviceId, uint32_t participantValue) = 0;
  virtual void SetFirstDescriptiveText(const std::wstring& text) = 0;
  virtual void SetSecondDescriptiveText(const std::wstring& text) = 0;
};

class ISessionManager {
 public:
  virtual ~ISessionManager() = default;
  // The record of the running session, or null when there is none.
  virtual std::shared_ptr<ISessionConnectRecord> GetConnectParam(uint32_t sessionId) = 0;
};

namespace detail {
inline ksstd::WeakSlot<ISessionManager>& GetSessionManagerSlot() {
  static ksstd::WeakSlot<ISessionManager> slot;
  return slot;
}
}  // namespace detail

// Replaces the process's session manager; an empty pointer clears it.
inline void SetSessionManager(const std::weak_ptr<ISessionManager>& manager) {
  detail::GetSessionManagerSlot().Set(manager);
}

// Installs the manager unless a live one is installed already; true when it
// was installed. Check and install are one step, so of two managers made at
// once only one becomes the process's.
inline bool InstallSessionManagerIfNone(const std::weak_ptr<ISessionManager>& manager) {
  return detail::GetSessionManagerSlot().SetIfEmpty(manager);
}

// The process's session manager while it lives, else null.
inline std::shared_ptr<ISessionManager> LockSessionManager() { return detail::GetSessionManagerSlot().Lock(); }

}  // namespace ksvornick
