#pragma once

// Serves the system-information requests of local processes (command class
// 1, type 180) and answers each on the connection it came from (type 181).
//
// Request parameters: 1 the function (availability list, several data
// types, one data type), 2 its argument (a bit set of data types as bytes,
// or one data type), 255 the request number. Answers carry the function in
// parameter 1, the result in parameter 2 (left out when empty) and the
// request number in parameter 250. Answers of collections are sent later,
// from the collector's worker threads.

#include "base/nn.h"
#include "ipc/command_dispatcher.h"
#include "ipc/inter_process_network.h"
#include "ipc/sysinfo/system_information.h"

#include <memory>

namespace kssysinfocollector {

inline constexpr uint8_t kSystemInformationCommandClass = 1;
inline constexpr uint8_t kSystemInformationRequest = 180;
inline constexpr uint8_t kSystemInformationAnswer = 181;

class SystemInformationIpcHandler : public std::enable_shared_from_this<SystemInformationIpcHandler>,
                                    public ksinterprocessbase::INetworkIPCCommandHandler {
 public:
  SystemInformationIpcHandler(ksstd::nn_shared_ptr<ksinterprocessbase::IInterProcessNetwork> network,
                              ksstd::nn_shared_ptr<ISystemInformation> systemInformation);
  ~SystemInformationIpcHandler() override;

  // Registers with the network, which keeps only a weak reference. Requires
  // ownership by a shared pointer.
  void Register();

  // False, and no answer, for unknown functions and for commands without a
  // connection to answer on.
  bool HandleIpcCommand(const ksbcommand::BCommandPtr& command,
                        const ksinterprocessbase::ConnectedProcessInfo& processInfo) override;

 private:
  const ksstd::nn_shared_ptr<ksinterprocessbase::IInterProcessNetwork> m_Network;
  const ksstd::nn_shared_ptr<ISystemInformation> m_SystemInformation;
};

}  // namespace kssysinfocollector
