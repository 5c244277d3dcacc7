#pragma once

// The module catalogue's maker for module type 19. The handler takes the
// connector registry, the MQTT client and the strand from the consumer of
// the IoT API module (type 1), which the provider creates on this request
// when it does not exist yet. Without that module the handler is still
// made: it then rejects every request and publishes nothing.

#include "agent/framework/module_makers.h"

#include <memory>

namespace ksvornick {

std::shared_ptr<IOutOfSessionModule> CreateManagerCommandHandlerModule(
    const ModuleArguments<OutOfSessionModuleType::ManagerCommandHandler>& arguments);

// Installs CreateManagerCommandHandlerModule as the maker of type 19.
// Inline: the registry is the framework core's, which the daemon links;
// this library does not need it.
inline void RegisterManagerCommandHandlerMaker() {
  SetModuleMaker<OutOfSessionModuleType::ManagerCommandHandler>(&CreateManagerCommandHandlerModule);
}

}  // namespace ksvornick
