#pragma once

// The state exporter: keeps the info file (and, in the foreground, the
// console status block) current. It comes with the state-exporter work.

namespace ksvornick::StateExporter {

class IStateExporter {
 public:
  virtual ~IStateExporter() = default;
  virtual void Start() = 0;
  // Also writes the state to standard output from now on.
  virtual void SetStandardOutput(bool enabled) = 0;
  virtual void PrintState() = 0;
  // Rewrites the output as offline and unassigned; the daemon is going away.
  virtual void ReportOfflineAndUnassigned() = 0;
};

}  // namespace ksvornick::StateExporter
