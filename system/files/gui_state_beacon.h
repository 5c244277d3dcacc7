#pragma once

// Announces one boolean state of a user interface as a command (type 54,
// class 1: parameter 1 kind, 2 state, 3 value) whenever the state changes.
// The derived class decides where the command goes.
//
// SetState may run on any thread: the state is swapped under the mutex and
// the command sent after it is released, so Send never runs under our lock
// and two changes racing each send their own command.

#include "wire/bcommand.h"

#include <cstdint>
#include <mutex>

namespace ksclientbase {

class CGUIStateBeacon {
 public:
  static constexpr std::uint8_t kCommandType = 54;
  static constexpr std::uint8_t kCommandClass = 1;

  CGUIStateBeacon(std::uint32_t kind, std::uint32_t value, bool initialState);
  virtual ~CGUIStateBeacon() = default;
  CGUIStateBeacon(const CGUIStateBeacon&) = delete;
  CGUIStateBeacon& operator=(const CGUIStateBeacon&) = delete;

  // Sends the state command when state differs from the current one.
  void SetState(bool state);
  bool GetState() const;

  std::uint32_t GetKind() const { return m_Kind; }
  std::uint32_t GetValue() const { return m_Value; }

 protected:
  // Delivers one state command; never called under the beacon's mutex.
  virtual void Send(ksbcommand::BCommand& command) = 0;
  // For the derived constructor (Send cannot be reached from ours): sends
  // the command once when the initial state is true.
  void AnnounceInitialState();
  ksbcommand::BCommand BuildStateCommand(bool state) const;

 private:
  const std::uint32_t m_Kind;
  const std::uint32_t m_Value;
  mutable std::mutex m_Mutex;
  bool m_State;
};

}  // namespace ksclientbase
