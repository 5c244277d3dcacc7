#pragma once

// The state exporter keeps a picture of how the device can be reached and
// who manages it: in the info file (read by the `info` command and the
// storage box's administration pages) and, in the foreground, as a status
// block on standard output.
//
//   created (picture empty) -> Start (first write) -> any change rewrites
//   the file, and prints when standard output is on -> the offline report
//   at shutdown -> released (subscriptions end, the file stays).
//
// Any thread may call; the implementation (agent/framework/state/) guards
// its picture with its own lock and never calls out while holding it.

#include <string>

namespace ksvornick::StateExporter {

class IStateExporter {
 public:
  virtual ~IStateExporter() = default;
  // Subscribes to the models; the first state writes the file at once.
  virtual void Start() = 0;
  // Also writes the state to standard output from now on.
  virtual void SetStandardOutput(bool enabled) = 0;
  // Prints the current picture to standard output.
  virtual void PrintState() = 0;
  // Rewrites the output as offline and unassigned; the daemon is going away.
  virtual void ReportOfflineAndUnassigned() = 0;
  // The text shown for assigning the device (the session password) changed.
  // The default keeps stand-ins that show no assignment text valid.
  virtual void SetRemoteAssignmentKey(const std::string& /*assignmentKey*/) {}
};

}  // namespace ksvornick::StateExporter
