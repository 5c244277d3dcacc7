#include "net/udp/performance_counters.h"

#include <mutex>
#include <utility>

namespace ksasiolib {
namespace {

std::mutex g_PerformanceCountersMutex;
std::shared_ptr<PerformanceCountersBaseImpl> g_PerformanceCounters;

std::shared_ptr<PerformanceCountersBaseImpl> CurrentPerformanceCounters() {
  std::lock_guard<std::mutex> lock(g_PerformanceCountersMutex);
  return g_PerformanceCounters;
}

template <typename T>
void ForwardRegistration(uint32_t instance, const T* value) {
  if (auto current = CurrentPerformanceCounters()) {
    current->RegisterCounter(instance, value);
  }
}

}  // namespace

void InstallPerformanceCounters() { InstallPerformanceCounters(std::make_unique<PerformanceCountersBaseImpl>()); }

void InstallPerformanceCounters(std::unique_ptr<PerformanceCountersBaseImpl> implementation) {
  if (!implementation) {
    return;
  }
  std::shared_ptr<PerformanceCountersBaseImpl> installed(std::move(implementation));
  std::shared_ptr<PerformanceCountersBaseImpl> previous;
  {
    std::lock_guard<std::mutex> lock(g_PerformanceCountersMutex);
    previous = std::exchange(g_PerformanceCounters, installed);
  }
  // Destroyed and started outside the lock: implementations may call back.
  previous.reset();
  installed->Start();
}

void RemovePerformanceCounters() {
  std::shared_ptr<PerformanceCountersBaseImpl> previous;
  {
    std::lock_guard<std::mutex> lock(g_PerformanceCountersMutex);
    previous = std::move(g_PerformanceCounters);
    g_PerformanceCounters.reset();
  }
  if (previous) {
    previous->Stop();
  }
}

uint32_t CreatePerformanceCounterInstance(const std::string& name) {
  auto current = CurrentPerformanceCounters();
  return current ? current->CreateInstance(name) : 0;
}

void DeletePerformanceCounterInstance(uint32_t instance) {
  if (auto current = CurrentPerformanceCounters()) {
    current->DeleteInstance(instance);
  }
}

void RegisterPerformanceCounter(uint32_t instance, const int32_t* value) { ForwardRegistration(instance, value); }
void RegisterPerformanceCounter(uint32_t instance, const uint32_t* value) { ForwardRegistration(instance, value); }
void RegisterPerformanceCounter(uint32_t instance, const int64_t* value) { ForwardRegistration(instance, value); }
void RegisterPerformanceCounter(uint32_t instance, const uint64_t* value) { ForwardRegistration(instance, value); }
void RegisterPerformanceCounter(uint32_t instance, const double* value) { ForwardRegistration(instance, value); }
void RegisterPerformanceCounter(uint32_t instance, const bool* value) { ForwardRegistration(instance, value); }

}  // namespace ksasiolib
