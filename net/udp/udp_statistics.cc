#include "net/udp/udp_statistics.h"

#include <cstdlib>
#include <string_view>
#include <utility>

#include "base/log_format.h"
#include "base/logging.h"

namespace ksasiolib {

namespace {

constexpr const char* kEventNames[IUdpStatistics::kEventCount] = {
    "rf", "ip", "wa", "dp", "nf", "rrp", "prp", "scf", "nb",
    "cdp", "fc", "si", "ps", "pr", "rp", "fpr", "fpl"};

std::chrono::nanoseconds SteadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
}

// Events that are counted per packet and therefore never trigger the log.
bool IsPacketCount(uint32_t event) { return event == IUdpStatistics::kPs || event == IUdpStatistics::kPr; }

}  // namespace

const char* UdpStatisticsEventName(uint32_t event) {
  return event < IUdpStatistics::kEventCount ? kEventNames[event] : nullptr;
}

UDPStatistics::UDPStatistics(uint64_t intervalSeconds) : UDPStatistics(intervalSeconds, &SteadyNow) {}

UDPStatistics::UDPStatistics(uint64_t intervalSeconds, MonotonicClock clock)
    : m_IntervalSeconds(intervalSeconds), m_Clock(std::move(clock)) {
  if (!m_Clock) {
    std::abort();
  }
  m_LastLogTime = m_Clock();
}

UDPStatistics::~UDPStatistics() {
  std::string text;
  {
    std::lock_guard lock(m_Mutex);
    if (m_Interval.empty()) {
      return;
    }
    text = TakeIntervalText();
  }
  WriteLine(text);
}

void UDPStatistics::Add(uint32_t event, uint64_t count) {
  std::string text;
  {
    std::lock_guard lock(m_Mutex);
    m_Interval[event] += count;
    m_Totals[event] += count;
    if (IsPacketCount(event)) {
      return;
    }
    // An interval too long for the nanosecond clock never ends (and must not
    // overflow the comparison).
    const auto elapsed = m_Clock() - m_LastLogTime;
    const uint64_t maxSeconds = static_cast<uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000'000);
    if (m_IntervalSeconds > maxSeconds ||
        elapsed < std::chrono::seconds(static_cast<int64_t>(m_IntervalSeconds))) {
      return;
    }
    text = TakeIntervalText();
  }
  WriteLine(text);
}

IUdpStatistics::Counts UDPStatistics::GetTotals() const {
  std::lock_guard lock(m_Mutex);
  return m_Totals;
}

void UDPStatistics::Flush() {
  std::string text;
  {
    std::lock_guard lock(m_Mutex);
    text = TakeIntervalText();
  }
  WriteLine(text);
}

std::string UDPStatistics::TakeIntervalText() {
  std::string text;
  for (const auto& [event, count] : m_Interval) {
    if (const char* name = UdpStatisticsEventName(event)) {
      text += name;
    } else {
      text += std::to_string(event);
    }
    text += '=';
    text += std::to_string(count);
    text += ' ';
  }
  m_Interval.clear();
  m_LastLogTime = m_Clock();
  return text;
}

void UDPStatistics::WriteLine(const std::string& text) const {
  kslogging::Log(kslogging::Info, L"UdpConnection[%1%]: UDP statistics: %2%", static_cast<const void*>(this),
                 text);
}

}  // namespace ksasiolib
