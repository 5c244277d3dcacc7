#pragma once

// How the test daemon's scripted network side changes the daemon's settings:
// a JSON object of keys and values (booleans, 32-bit integers, texts) set in
// the daemon's user settings as the daemon's own logic would set them, so
// that they travel to the command-line processes like any other change.
//
// The script's top-level "state" object holds the network state the daemon
// starts with (e.g. {"Is_Logged_In": true}); ApplyScriptedState applies it
// once the daemon has built its settings.

#include <string>

namespace kstestdaemon {

// False when the text is no JSON object or the daemon has no user settings
// yet; a key that is not registered or a value of another kind is logged and
// skipped.
bool ApplyDaemonSettings(const std::string& json);

// Applies the "state" of the script at `scriptPath`. False while the daemon
// has no user settings yet; true once it has (also without a "state").
bool ApplyScriptedState(const std::string& scriptPath);

}  // namespace kstestdaemon
