// The agent daemon with a scripted network side, for tests that run the
// real command-line commands against a daemon and decide its answers. The
// rest of the program is the agent executable's, command line included.

#include "agent/framework/localnetwork/service_command_responder.h"
#include "agent/startup/entry_point.h"
#include "testing/agentd/network_state_keys.h"
#include "testing/agentd/scripted_responder.h"
#include "testing/agentd/scripted_settings.h"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

namespace {

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string script = Environment("KS_TEST_NETWORK_SCRIPT");
  const std::string log = Environment("KS_TEST_NETWORK_LOG");
  if (script.empty() || log.empty()) {
    std::cerr << "ERROR: KS_TEST_NETWORK_SCRIPT and KS_TEST_NETWORK_LOG must name the answers file and the "
                 "request log"
              << std::endl;
    return 2;
  }
  auto responder = std::make_shared<kstestdaemon::ScriptedResponder>(script, log);
  responder->SetSettingsHook(kstestdaemon::ApplyDaemonSettings);
  ksnetwork::SetDefaultServiceCommandResponder(responder);
  kstestdaemon::RegisterNetworkStateKeys();
  // The scripted network state, as soon as the daemon built its settings.
  // Bounded: a daemon that never gets there ends on its own.
  std::thread([script] {
    for (int attempt = 0; attempt < 6000 && !kstestdaemon::ApplyScriptedState(script); ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }).detach();
  return ksvornick::RunMain(argc, argv);
}
