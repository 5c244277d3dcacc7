#pragma once

// The process-wide sink for named performance counters. Components (the
// version-2 flow control) create an instance and register the addresses of
// their values; the implementation the system installs records nothing, so
// the calls cost a virtual call and no more. A diagnostic build can install
// one that samples the registered values.
//
// The current implementation is replaced or removed while the network layer
// is built or torn down; the forwarding functions may run on any thread and
// keep the implementation they call alive for the call.

#include <cstdint>
#include <memory>
#include <string>

namespace ksasiolib {

class PerformanceCountersBaseImpl {
 public:
  virtual ~PerformanceCountersBaseImpl() = default;

  virtual void Start() {}
  virtual void Stop() {}
  // An instance number for a group of counters; 0 here.
  virtual uint32_t CreateInstance(const std::string& /*name*/) { return 0; }
  virtual void DeleteInstance(uint32_t /*instance*/) {}
  // The registered value must outlive its instance.
  virtual void RegisterCounter(uint32_t /*instance*/, const int32_t* /*value*/) {}
  virtual void RegisterCounter(uint32_t /*instance*/, const uint32_t* /*value*/) {}
  virtual void RegisterCounter(uint32_t /*instance*/, const int64_t* /*value*/) {}
  virtual void RegisterCounter(uint32_t /*instance*/, const uint64_t* /*value*/) {}
  virtual void RegisterCounter(uint32_t /*instance*/, const double* /*value*/) {}
  virtual void RegisterCounter(uint32_t /*instance*/, const bool* /*value*/) {}
};

// Installs a new PerformanceCountersBaseImpl in place of the current one
// (which is destroyed once no forwarding call uses it) and starts it.
void InstallPerformanceCounters();
// The same with a given implementation; a null one is ignored.
void InstallPerformanceCounters(std::unique_ptr<PerformanceCountersBaseImpl> implementation);
// Stops the current implementation and clears it.
void RemovePerformanceCounters();

// Forward to the current implementation; without one they do nothing and
// CreatePerformanceCounterInstance yields 0.
uint32_t CreatePerformanceCounterInstance(const std::string& name);
void DeletePerformanceCounterInstance(uint32_t instance);
void RegisterPerformanceCounter(uint32_t instance, const int32_t* value);
void RegisterPerformanceCounter(uint32_t instance, const uint32_t* value);
void RegisterPerformanceCounter(uint32_t instance, const int64_t* value);
void RegisterPerformanceCounter(uint32_t instance, const uint64_t* value);
void RegisterPerformanceCounter(uint32_t instance, const double* value);
void RegisterPerformanceCounter(uint32_t instance, const bool* value);

}  // namespace ksasiolib
