#pragma once

// The network side of the test daemon as the test scripts it.
//
// Answers: a JSON file (KS_TEST_NETWORK_SCRIPT) read again for every
// request, so a test may change it between two commands. Its members are
// keyed "<class>/<type>" of the request:
//
//   { "1/176": { "params": { "1": { "u16": 11 } } },
//     "1/15":  "no answer",
//     "1/71":  { "type": 71, "echo": [2], "params": { "1": { "u32": 5 } } } }
//
// An answer has the request's class, the given "type" (default: the
// request's type), the listed parameters, and copies of the request's
// parameters named in "echo". Parameter values: {"u8"|"bool"|"i16"|"u16"|
// "i32"|"u32"|"i64"|"u64": number, "str": UTF-8 text (sent as a wide
// string), "utf8": text (raw bytes), "hex": bytes}. A request without a
// member, or whose member is not an object, gets no answer.
//
// Requests: one JSON object per line appended to KS_TEST_NETWORK_LOG:
//   {"class":1,"type":15,"params":{"2":{"hex":"02000000","u32":2},
//    "3":{"hex":"...","str":"proxy.example"}}}
// Integers are decoded by size (1, 2, 4, 8 bytes, little-endian, unsigned);
// values that end in a wide-string terminator also carry their non-empty
// wide-string reading as "str". An empty value logs as {"hex":""}.
// The IPC layer's own routing parameters (above 237) are left out.
//
// Settings: an answer's "set" object, e.g. {"IsManagedDevice": false}, is
// handed to the settings hook (SetSettingsHook; the test daemon's changes
// its settings, see scripted_settings.h) before the answer leaves, as the
// network side changes settings when a request took effect.

#include "agent/framework/localnetwork/service_command_responder.h"

#include <functional>
#include <mutex>
#include <string>

namespace kstestdaemon {

class ScriptedResponder final : public ksnetwork::IServiceCommandResponder {
 public:
  // Gets the JSON text of a "set" object; false when it could not apply it.
  using SettingsHook = std::function<bool(const std::string& json)>;

  ScriptedResponder(std::string scriptPath, std::string logPath);
  void OnServiceCommand(const ksbcommand::BCommand& request, Reply reply) override;
  // Set before the daemon starts; without one a "set" is logged and ignored.
  void SetSettingsHook(SettingsHook hook) { m_SettingsHook = std::move(hook); }

 private:
  void Record(const ksbcommand::BCommand& request);

  SettingsHook m_SettingsHook;

  const std::string m_ScriptPath;
  const std::string m_LogPath;
  std::mutex m_LogMutex;
};

}  // namespace kstestdaemon
