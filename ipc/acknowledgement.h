#pragma once

// Acknowledgements of sent commands: the remote-command acknowledgement that
// a receiver completes with its answer, and the adapters that turn raw
// answers into an error code plus a parsed command for the waiting caller.

#include <boost/system/error_code.hpp>
#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/byte_array.h"
#include "wire/bcommand.h"
#include "ipc/devicemanagement_errors.h"
#include "ipc/rcommand_errors.h"

namespace ksrcmd {

// What a remote-command answer carries: the wire result value (see
// ksrcmd::Result) and the answer's bytes.
struct RCmdResult {
  // Not handled by the receiver until someone answers.
  uint32_t resultValue = Result::NotHandled;
  ksstd::ByteArrayTuple answer{0, nullptr};
};

// Completed exactly once: by SetResult, or else by its destructor with the
// result as it stands. A child fills its parent's result and completes the
// parent after itself, so a chain of forwarding receivers answers the
// original sender once.
//
// SetResult and the destructor must not run concurrently on one object; its
// owners serialise them.
class RCmdAck : public std::enable_shared_from_this<RCmdAck> {
 public:
  using Callback = std::function<void(const RCmdResult&)>;

  static std::shared_ptr<RCmdAck> Create(Callback callback);
  // Throws std::bad_weak_ptr when the parent is already gone.
  static std::shared_ptr<RCmdAck> CreateChild(const std::weak_ptr<RCmdAck>& parent, Callback callback);

  RCmdAck(const RCmdAck&) = delete;
  RCmdAck& operator=(const RCmdAck&) = delete;
  virtual ~RCmdAck();

  // Shares the answer's buffer.
  void SetResult(const ksstd::ByteArrayTuple& answer, uint32_t resultValue);
  // Only the result value, before any answer has come: the answer keeps its
  // buffer.
  void SetResultValue(uint32_t resultValue) { m_Result->resultValue = resultValue; }

  const RCmdResult& GetResult() const { return *m_Result; }

 private:
  RCmdAck(Callback callback, std::shared_ptr<RCmdAck> parent);
  void Complete();

  Callback m_Callback;
  std::shared_ptr<RCmdAck> m_Parent;
  std::optional<RCmdResult> m_OwnResult;
  RCmdResult* m_Result = nullptr;
};

// Turns the raw answer of a remote command into an error code and the
// answer's command. An answer that does not parse is logged and delivered as
// an empty command; the result value alone decides success.
class AckWrapper {
 public:
  using Callback = std::function<void(const boost::system::error_code&, const ksbcommand::BCommand&)>;

  explicit AckWrapper(Callback callback) : m_Callback(std::move(callback)) {}

  void operator()(uint32_t resultValue, uint64_t senderId, const ksstd::ByteArrayTuple& answer) const;

 private:
  Callback m_Callback;
};

}  // namespace ksrcmd

namespace ksproviderapi::ManagedDeviceV1 {

inline constexpr uint8_t kAckCommandType = 3;
inline constexpr uint8_t kAckCommandClass = 14;
inline constexpr uint8_t kAckParamError = 2;
inline constexpr uint8_t kAckParamPayload = 3;

// Turns the raw acknowledgement of a managed-device request into the
// acknowledged error and the payload command it carries.
class AckWrapper {
 public:
  using Callback = std::function<void(const boost::system::error_code&, const ksbcommand::BCommand& payload)>;

  explicit AckWrapper(Callback callback) : m_Callback(std::move(callback)) {}

  void operator()(const boost::system::error_code& error, const ksbcommand::BCommand& ack) const;

 private:
  Callback m_Callback;
};

// The acknowledgement command: the 4-byte error value, and the payload bytes
// when there are any.
ksbcommand::BCommand MakeManagedDeviceAck(uint32_t value, const ksstd::ByteArrayTuple& payload);
// A serialised success acknowledgement around the payload bytes.
ksstd::ByteArrayTuple MakeManagedDeviceAck(const ksstd::ByteArrayTuple& payload);

// A manager entry of a provider answer. The fields are named after their
// parameter IDs; the device-management code gives them meaning. Absent or
// malformed parameters read as zero.
struct ManagerEntry {
  boost::uuids::uuid param1{};
  uint32_t param2 = 0;
  uint32_t param3 = 0;
  uint64_t param4 = 0;  // compact integer
  uint32_t param5 = 0;
  uint32_t param6 = 0;
  uint32_t param7 = 0;
  uint32_t param8 = 0;
  uint32_t param9 = 0;
  uint32_t param10 = 0;
};

// Throws ksstd::CException when the bytes are not a command.
ManagerEntry ReadManagerEntry(const ksstd::ByteArrayTuple& bytes);

}  // namespace ksproviderapi::ManagedDeviceV1
