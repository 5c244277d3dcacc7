#pragma once

// What the daemon's core uses of the chat module: a changed instant-support
// request is passed on to the chat. The chat manager implements it.

#include "agent/framework/out_of_session_module.h"

#include <string>

namespace ksvornick {

class IChatConsumer : public IOutOfSessionModuleConsumer {
 public:
  virtual void NotifyChatSessionModified(const std::string& text, bool active) = 0;
};

}  // namespace ksvornick
