#pragma once

// Makes the system-information collector with all collectors of this
// platform, and its IPC handler registered with the inter-process network.
// The caller keeps both for as long as requests are to be answered: the
// network holds the handler only weakly.

#include "base/nn.h"
#include "ipc/inter_process_network.h"
#include "ipc/sysinfo/collectors.h"
#include "ipc/sysinfo/system_information.h"
#include "ipc/sysinfo/system_information_ipc_handler.h"

#include <tuple>

namespace kssysinfocollector {

class SystemInformationFactory {
 public:
  using Result =
      std::tuple<ksstd::nn_shared_ptr<ISystemInformation>, ksstd::nn_shared_ptr<SystemInformationIpcHandler>>;

  // Collectors of the machine's own facts.
  static Result CreateCollectorWithIpcHandler(
      const ksstd::nn_shared_ptr<ksinterprocessbase::IInterProcessNetwork>& network);
  // Collectors reading from the given sources.
  static Result CreateCollectorWithIpcHandler(
      const ksstd::nn_shared_ptr<ksinterprocessbase::IInterProcessNetwork>& network, const CollectorSources& sources);
};

}  // namespace kssysinfocollector
