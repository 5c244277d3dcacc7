#pragma once

// The IPC handler of remote settings. Remote settings replace the stand-in, which has none.
// The daemon's core only owns it, so the type offers nothing here.

namespace ksremotesettings {

class IpcRemoteSettingsHandler {
 public:
  virtual ~IpcRemoteSettingsHandler() = default;
};

}  // namespace ksremotesettings
