#pragma once

// Holds the statistics back end's set-up (the installed writer and the
// default header function) for whoever created it. The back end implements
// it; its users only flush and release.

namespace ksprotobufstatistics {

class StatisticsGuard {
 public:
  virtual ~StatisticsGuard() = default;
  // Asks the installed writer to send what it has queued now.
  virtual void Flush() = 0;
  // Uninstalls the writer and the default header function; later events
  // are dropped.
  virtual void Release() = 0;
};

}  // namespace ksprotobufstatistics
