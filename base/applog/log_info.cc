#include "base/applog/log_info.h"

#include "base/time_utils.h"
#include "base/process_info.h"

#include <boost/date_time/c_local_time_adjustor.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <unistd.h>

#include <cerrno>

namespace ksossession {

std::uint32_t GetCurrentSessionId() { return 1337; }

}  // namespace ksossession

namespace ksapplog {

std::wstring TimeInfo::GetTimeText() const {
  return kstimeutils::TimeUtils::GetLocalTimestampText(false);
}

std::uint64_t TimeInfo::GetMilliseconds() const {
  return kstimeutils::GetMillisecondsSinceBoot();
}

boost::posix_time::ptime TimeInfo::GetLocalTime() const {
  return boost::posix_time::second_clock::local_time();
}

bool ProcessInformation::IsRoot() const { return geteuid() == 0; }

std::uint64_t ProcessInformation::GetThreadId() const { return kssystem::GetThreadId(); }

std::uint32_t ProcessInformation::GetProcessId() const { return kssystem::GetProcessId(); }

std::uint32_t ProcessInformation::GetSessionId() const {
  try {
    return ksossession::GetCurrentSessionId();
  } catch (...) {
    return 0;
  }
}

int ProcessInformation::GetLastError() const { return errno; }

}  // namespace ksapplog
