#include "system/services/inotify_watcher.h"

#include <errno.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <ctime>

#include "base/log_format.h"

namespace kssystem {
namespace {

constexpr std::size_t kINotifyHeaderSize = 16;
static_assert(sizeof(inotify_event) == kINotifyHeaderSize);

std::uint32_t ReadUInt32(const unsigned char* bytes) {
  std::uint32_t value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

}  // namespace

namespace detail {

bool ParseINotifyEvents(const unsigned char* data, std::size_t size,
                        const std::map<std::int32_t, std::string>& watches, std::vector<INotifyEvent>& events) {
  std::size_t offset = 0;
  while (size - offset >= kINotifyHeaderSize) {
    const unsigned char* header = data + offset;
    const auto watch = static_cast<std::int32_t>(ReadUInt32(header + offsetof(inotify_event, wd)));
    const std::uint32_t mask = ReadUInt32(header + offsetof(inotify_event, mask));
    const std::uint32_t nameLength = ReadUInt32(header + offsetof(inotify_event, len));
    if (nameLength > size - offset - kINotifyHeaderSize) {
      return false;
    }
    const char* name = reinterpret_cast<const char*>(header + kINotifyHeaderSize);
    INotifyEvent event;
    event.mask = mask;
    // Bounded by the length: a name without its NUL must not read on.
    event.name.assign(name, ::strnlen(name, nameLength));
    if (const auto entry = watches.find(watch); entry != watches.end()) {
      event.path = entry->second;
    }
    events.push_back(std::move(event));
    offset += kINotifyHeaderSize + nameLength;
  }
  return true;
}

}  // namespace detail

INotify::INotify() {
  // Close-on-exec from the start: a flag set afterwards would leave a window
  // in which a program started by another thread inherits the descriptor.
  const int fd = ::inotify_init1(IN_CLOEXEC);
  if (fd < 0) {
    kslogging::Log(kslogging::Error, L"INotify: init error %1%", errno);
    return;
  }
  m_Fd.Reset(fd);
}

INotify::~INotify() { Close(); }

bool INotify::IsOpen() const { return m_Fd.IsValid(); }

void INotify::Close() { m_Fd.Close(); }

bool INotify::WaitForEvent(std::int64_t timeLimitMicroseconds) {
  if (!IsOpen()) {
    return false;
  }
  const std::int64_t limit = std::max<std::int64_t>(timeLimitMicroseconds, 0);
  // poll rather than select: select's descriptor set overflows for a
  // descriptor number of 1024 or more, which a busy daemon reaches.
  const timespec timeout{static_cast<time_t>(limit / 1000000), static_cast<long>(limit % 1000000) * 1000};
  pollfd entry{m_Fd.Get(), POLLIN, 0};
  return ::ppoll(&entry, 1, &timeout, nullptr) > 0 && (entry.revents & POLLIN) != 0;
}

bool INotify::AddWatch(const std::string& path, std::uint32_t mask) {
  if (!IsOpen()) {
    return false;
  }
  RemoveWatch(path);
  const int watch = ::inotify_add_watch(m_Fd.Get(), path.c_str(), mask);
  if (watch < 0) {
    kslogging::Log(kslogging::Warning, L"INotify: unable to add watch for %1%", path);
    return false;
  }
  m_Watches[watch] = path;
  return true;
}

bool INotify::RemoveWatch(const std::string& path) {
  if (!IsOpen()) {
    return false;
  }
  const auto entry = std::find_if(m_Watches.begin(), m_Watches.end(),
                                  [&](const auto& watch) { return watch.second == path; });
  if (entry == m_Watches.end()) {
    return false;
  }
  const bool removed = ::inotify_rm_watch(m_Fd.Get(), entry->first) == 0;
  m_Watches.erase(entry);
  return removed;
}

bool INotify::HasWatch(const std::string& path) const {
  return std::any_of(m_Watches.begin(), m_Watches.end(), [&](const auto& watch) { return watch.second == path; });
}

bool INotify::ReadEvents(std::vector<INotifyEvent>& events) {
  if (!IsOpen()) {
    return false;
  }
  alignas(inotify_event) unsigned char buffer[kReadBufferSize];
  errno = 0;
  const ssize_t size = ::read(m_Fd.Get(), buffer, sizeof buffer);
  if (size < 0) {
    kslogging::Log(kslogging::Error, L"INotify: error %1%", errno);
    return false;
  }
  if (!detail::ParseINotifyEvents(buffer, static_cast<std::size_t>(size), m_Watches, events)) {
    Close();
    return false;
  }
  return true;
}

}  // namespace kssystem
