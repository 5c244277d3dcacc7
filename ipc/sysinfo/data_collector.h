#pragma once

// One collector per data type: it gathers that type's facts and hands them
// on as one JSON object.

#include "base/nn.h"
#include "ipc/sysinfo/data_types.h"

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <optional>

namespace kssysinfocollector {

class IDataCollector {
 public:
  enum Result : int32_t {
    kSuccess = 0,
    kFailure = 1,
  };
  using Callback = std::function<void(Result result, std::optional<Json::Value> value)>;

  virtual ~IDataCollector() = default;

  virtual AvailabilityStatus GetAvailability() const = 0;
  virtual DataType GetDataType() const = 0;
  // Gathers on the calling thread and calls the callback exactly once before
  // returning: success with the object, or failure without a value.
  virtual void CollectData(const ksstd::nn<Callback>& callback) = 0;
};

}  // namespace kssysinfocollector
