#pragma once

// The data transceiver for tests: counts its initialisations and gives every
// record the connection kind the test sets.

#include "transfer/datatransceiver/data_transceiver_initialization.h"

#include <atomic>

namespace ksdatatransceiver::testing {

class FakeDataTransceiverServices final : public IDataTransceiverServices {
 public:
  void Init(kssettings::ISettings&) override { ++initialized; }
  std::int32_t GetConnectionKind(const ksbasesessioncomponents::ConnectParam&) override { return connectionKind; }
  std::atomic<int> initialized{0};
  std::atomic<std::int32_t> connectionKind{0};
};

}  // namespace ksdatatransceiver::testing
