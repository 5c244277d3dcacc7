#pragma once

// What a module of the agent hands to the IoT provider communication: JSON
// messages of a given kind, each answered once through its acknowledgement.
//
// The provider communication is an out-of-session module (type 2). Its
// consumer, as the module provider hands it out, also implements this
// interface; callers obtain it with a dynamic cast of that consumer, which
// keeps this layer free of the framework's module interfaces.
//
// Threads: SendMessage may be called from any thread and only queues the
// message. The acknowledgement runs once, on the communication's thread,
// never inside SendMessage.

#include <cstdint>
#include <functional>

namespace boost::system {
class error_code;
}
namespace Json {
class Value;
}

namespace ksvornick::PlatformProviderCommunication {

using ProviderMessageKind = std::int32_t;
// The device became a monitored device (carries version, host name and
// owning account).
inline constexpr ProviderMessageKind kProvisionMessage = 1;
// The device stopped being a monitored device.
inline constexpr ProviderMessageKind kDeprovisionMessage = 2;

class IProviderCommunicationConsumer {
 public:
  // A failure, or success and the provider's answer.
  using AcknowledgeCallback = std::function<void(const boost::system::error_code& error, const Json::Value& answer)>;

  virtual ~IProviderCommunicationConsumer() = default;
  // Provision and deprovision messages are sent even while the IoT cloud
  // connection is switched off; other kinds are then dropped.
  virtual void SendMessage(ProviderMessageKind kind, const Json::Value& message, AcknowledgeCallback acknowledge) = 0;
};

}  // namespace ksvornick::PlatformProviderCommunication
