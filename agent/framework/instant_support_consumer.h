#pragma once

// What the daemon's core uses of the instant-support module: the signal of a
// changed instant-support request. Remote support implements it.

#include "agent/framework/out_of_session_module.h"
#include "base/signal.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ksvornick {

struct InstantSupportInfo {
  std::int64_t number = 0;
  bool active = false;
  std::string text;
};

class IInstantSupportConsumer : public IOutOfSessionModuleConsumer {
 public:
  using ModifiedCallback = std::function<void(const std::shared_ptr<const InstantSupportInfo>& info)>;
  virtual ksstd::SignalConnection ConnectInstantSupportModified(ModifiedCallback callback) = 0;
};

}  // namespace ksvornick
