#include "ipc/connected_process_info.h"

#include <utility>

namespace ksinterprocessbase {

ConnectedProcessInfo::ConnectedProcessInfo(std::shared_ptr<ksprocessconnector::IProcessConnector> connection,
                                           uint32_t sessionId, ConnectedProcessDescription description)
    : processId(connection ? connection->GetProcessId() : 0),
      processType(connection ? connection->GetProcessType() : 0),
      sessionId(sessionId),
      connection(std::move(connection)),
      description(std::move(description)) {}

bool operator==(const ConnectedProcessInfo& a, const ConnectedProcessInfo& b) {
  return a.processId == b.processId && a.processType == b.processType && a.sessionId == b.sessionId &&
         a.attachedValue == b.attachedValue && a.connection.get() == b.connection.get() &&
         a.description == b.description;
}

}  // namespace ksinterprocessbase
