#include "agent/framework/module_catalogue.h"

#include "base/log_format.h"

namespace ksvornick {

void RegisterModuleFactories(bool, const std::shared_ptr<IOutOfSessionModuleManager>&, Vornick&) {
  // No feature module is part of this build yet; the line tells a reader of
  // the log why the daemon runs without any.
  kslogging::Log(kslogging::Info, L"[Vornick] RegisterModuleFactories: no feature modules are available yet");
}

}  // namespace ksvornick
