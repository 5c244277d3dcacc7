#pragma once

// The part of a local process connection that the system services need: who
// is on the other end. The connectors of the inter-process communication
// (TCP and in-process) implement it; the IPC initialisation stores the
// process ID and type on the connector once the process has introduced
// itself.

#include <cstdint>

namespace ksprocessconnector {

class IProcessConnector {
 public:
  virtual ~IProcessConnector() = default;

  virtual int32_t GetProcessId() const = 0;
  // One flag bit per kind of process.
  virtual uint32_t GetProcessType() const = 0;
};

}  // namespace ksprocessconnector
