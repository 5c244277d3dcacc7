#pragma once

// Reading the "send monitoring data" manager command (class 69, type 1):
// parameter 1 the command version (1), 2 the message type (11: monitoring
// data), 3 the data protocol (1: JSON), 4 the document, UTF-8 JSON text
// whose root is an object.

#include <cstddef>
#include <cstdint>

namespace Json {
class Value;
}
namespace ksbcommand {
class BCommand;
}

namespace ksvornick::ManagerCommandHandler {

class IBCommandParser {
 public:
  virtual ~IBCommandParser() = default;
  // False (logged at Error) when the command is not a usable request.
  // `messageType` is set once the checks reach it, also when it is refused;
  // `document` only on success.
  virtual bool ParseSendMonitoringDataRequest(const ksbcommand::BCommand& command, uint32_t& messageType,
                                              Json::Value& document) = 0;
};

// Stateless.
class BCommandParser final : public IBCommandParser {
 public:
  static constexpr uint32_t kCommandVersion = 1;
  static constexpr uint32_t kMonitoringDataMessageType = 11;
  static constexpr uint32_t kJsonDataProtocol = 1;
  // A peer's document is refused above this size before it is parsed; its
  // nesting depth is bounded by the JSON reader.
  static constexpr std::size_t kMaxDocumentBytes = 1024 * 1024;

  bool ParseSendMonitoringDataRequest(const ksbcommand::BCommand& command, uint32_t& messageType,
                                      Json::Value& document) override;
};

}  // namespace ksvornick::ManagerCommandHandler
