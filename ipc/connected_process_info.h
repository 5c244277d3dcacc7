#pragma once

// The record of one local process connected over the inter-process
// communication, as the network side keeps it in its list of connected
// processes and hands it to every IPC command handler.

#include "ipc/process_connector.h"

#include <cstdint>
#include <memory>
#include <string>

namespace ksinterprocessbase {

// What a process said about itself in its IPC initialisation request. The
// meaning of the fields belongs to the connecting programs; here they are
// only carried and compared.
struct ConnectedProcessDescription {
  std::wstring firstText;
  int32_t number = 0;
  std::wstring secondText;
  uint32_t firstValue = 0;
  uint32_t secondValue = 0;
  bool flag = false;

  friend bool operator==(const ConnectedProcessDescription&, const ConnectedProcessDescription&) = default;
};

inline constexpr uint32_t kUnknownSessionId = 0xFFFFFFFF;

struct ConnectedProcessInfo {
  // processId and processType are read from the connection now, so the
  // record keeps describing the process even if the connector is reused.
  // A null connection gives 0 for both.
  ConnectedProcessInfo(std::shared_ptr<ksprocessconnector::IProcessConnector> connection, uint32_t sessionId,
                       ConnectedProcessDescription description);

  int32_t processId = 0;
  uint32_t processType = 0;
  uint32_t sessionId = kUnknownSessionId;
  uint64_t attachedValue = 0;
  std::shared_ptr<ksprocessconnector::IProcessConnector> connection;
  ConnectedProcessDescription description;
  // Set once the process has been asked to terminate; searches pass over
  // such records. Deliberately not part of equality, so that the record can
  // still be found and removed after the request.
  bool terminationRequested = false;
};

// Same process values, the same connection object (identity, not content)
// and equal descriptions; terminationRequested is ignored.
bool operator==(const ConnectedProcessInfo& a, const ConnectedProcessInfo& b);

}  // namespace ksinterprocessbase
