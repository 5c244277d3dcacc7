#pragma once

// One Linux inotify instance with the table of the paths it watches. The
// owner adds watches, waits with a time limit for events, and reads the
// queued events as records that carry the watched path.
//
// States: open after construction (or not open after a logged failure); open
// until Close, destruction, or a malformed event in ReadEvents. A watcher that
// is not open answers every operation with false and does nothing; it never
// opens again. Nothing throws. No internal locking: one thread owns a watcher.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/file_descriptor.h"

namespace kssystem {

struct INotifyEvent {
  std::uint32_t mask = 0;
  // The name inside a watched directory; empty when the event has none.
  std::string name;
  // The watched path; empty when the event's watch is not in the table (an
  // event that the kernel queued before the watch was removed).
  std::string path;
};

class INotify {
 public:
  // Room for one event with the longest name (255 bytes, a NUL and padding).
  static constexpr std::size_t kReadBufferSize = 272;

  INotify();
  ~INotify();
  INotify(const INotify&) = delete;
  INotify& operator=(const INotify&) = delete;

  bool IsOpen() const;
  void Close();

  // True only when an event is ready to be read within the limit; a timeout
  // or a failed wait gives false. A negative limit counts as 0.
  bool WaitForEvent(std::int64_t timeLimitMicroseconds);

  // Replaces an existing watch of the same path.
  bool AddWatch(const std::string& path, std::uint32_t mask);
  // False for a path that is not watched. The table entry goes even when the
  // kernel refuses to remove the watch (it is gone already when the watched
  // object was deleted).
  bool RemoveWatch(const std::string& path);
  bool HasWatch(const std::string& path) const;

  // One read of at most kReadBufferSize bytes; appends a record per event
  // that the kernel put into it (further ones wait for the next call). The
  // read blocks while nothing is queued: call WaitForEvent first. A
  // malformed event closes the watcher for good.
  bool ReadEvents(std::vector<INotifyEvent>& events);

 private:
  ksstd::FileDescriptor m_Fd;
  std::map<std::int32_t, std::string> m_Watches;
};

namespace detail {

// Appends a record for every event in the bytes of one read. False, with the
// complete events before it appended, when an event runs past the end.
bool ParseINotifyEvents(const unsigned char* data, std::size_t size,
                        const std::map<std::int32_t, std::string>& watches, std::vector<INotifyEvent>& events);

}  // namespace detail
}  // namespace kssystem
