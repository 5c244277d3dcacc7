#pragma once

// What a session manager uses of the data transceiver: the set-up from the
// settings that every new session triggers, and the connection kind of a
// session record that the audit log records.

#include "session/components/connect_param.h"

#include <cstdint>

namespace kssettings {
class ISettings;
}

namespace ksdatatransceiver {

class IDataTransceiverServices {
 public:
  virtual ~IDataTransceiverServices() = default;
  // DataTransceiverInitialization::Init: applies the configured send-ahead
  // maximum.
  virtual void Init(kssettings::ISettings& settings) = 0;
  virtual std::int32_t GetConnectionKind(const ksbasesessioncomponents::ConnectParam& record) = 0;
};

}  // namespace ksdatatransceiver
