#include "system/dbus/io_handler.h"

#include "base/file_descriptor.h"
#include "base/log_format.h"
#include "system/dbus/connection.h"
#include "system/dbus/dbus_vtable.h"
#include "system/named_thread.h"

#include <boost/thread/thread.hpp>

#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace ksdbus {

// What a handler shares with its observer. Each handler has a wake-up pipe
// of its own, so that a shutdown wakes exactly its observer, and the pipe is
// closed once neither the handler nor a detached observer needs it any more.
struct IOHandler::WakeupPipe {
  ksstd::FileDescriptor readEnd;
  ksstd::FileDescriptor writeEnd;

  // Set when the observer's body has returned, so that Shutdown can wait
  // for it with a limit.
  std::mutex mutex;
  std::condition_variable ended;
  bool observerEnded = false;

  void MarkEnded() {
    std::lock_guard lock(mutex);
    observerEnded = true;
    ended.notify_all();
  }
  bool WaitEnded(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return ended.wait_for(lock, limit, [this] { return observerEnded; });
  }

  void Wake() const {
    static const std::array<char, 8> kBytes{};
    // A full pipe already holds a wake-up; nothing else can fail here that
    // the observer's poll time-out would not cover.
    [[maybe_unused]] ssize_t written = ::write(writeEnd.Get(), kBytes.data(), kBytes.size());
  }
  void Drain() const {
    std::array<char, 64> buffer;
    while (::read(readEnd.Get(), buffer.data(), buffer.size()) > 0) {
    }
  }
};

namespace {

// The watches libdbus hands to one observer. The watch functions run on
// whichever thread libdbus calls them from; the mutex makes them safe
// against the observer's reads. A changed watch set wakes the observer so
// that its next wait covers it.
struct IOHandlerWatchList {
  std::mutex mutex;
  std::vector<DBusWatch*> watches;
  std::shared_ptr<IOHandler::WakeupPipe> wakeup;

  bool Contains(DBusWatch* watch) const {
    return std::find(watches.begin(), watches.end(), watch) != watches.end();
  }
};

dbus_bool_t IOHandlerAddWatch(DBusWatch* watch, void* data) {
  auto* list = static_cast<IOHandlerWatchList*>(data);
  {
    std::lock_guard lock(list->mutex);
    if (!list->Contains(watch)) {
      list->watches.push_back(watch);
    }
  }
  list->wakeup->Wake();
  return TRUE;
}

void IOHandlerRemoveWatch(DBusWatch* watch, void* data) {
  auto* list = static_cast<IOHandlerWatchList*>(data);
  std::lock_guard lock(list->mutex);
  std::erase(list->watches, watch);
}

void IOHandlerToggleWatch(DBusWatch* watch, void* data) {
  if (DBusVTable::Instance().dbus_watch_get_enabled(watch)) {
    IOHandlerAddWatch(watch, data);
  } else {
    IOHandlerRemoveWatch(watch, data);
  }
}

// A blocking call on another thread reads whatever arrives before its
// answer into the connection's queue; without a wake-up those messages would
// wait for the observer's next pass.
// libdbus calls this after releasing the connection's lock, so a call can
// still be on its way when the function is replaced: the data is its own
// reference to the pipe, which libdbus frees once no call can use it (when
// the connection goes, or a later observer installs its own).
void IOHandlerDispatchStatusChanged(DBusConnection*, DBusDispatchStatus status, void* data) {
  if (status == DBUS_DISPATCH_DATA_REMAINS) {
    (*static_cast<std::shared_ptr<IOHandler::WakeupPipe>*>(data))->Wake();
  }
}

void IOHandlerFreeWakeupReference(void* data) { delete static_cast<std::shared_ptr<IOHandler::WakeupPipe>*>(data); }

struct IOHandlerPolledWatch {
  DBusWatch* watch;
  size_t pollIndex;
};

// One pass of the observer: dispatch one queued message, or wait for socket
// activity (or the wake-up pipe) and hand it to libdbus. False ends the
// observer.
bool IOHandlerRunPass(DBusConnection* raw, IOHandlerWatchList& list, std::chrono::milliseconds pollInterval) {
  const DBusVTable& vt = DBusVTable::Instance();
  if (raw != nullptr) {
    switch (vt.dbus_connection_get_dispatch_status(raw)) {
      case DBUS_DISPATCH_DATA_REMAINS:
        vt.dbus_connection_dispatch(raw);
        return true;
      case DBUS_DISPATCH_NEED_MEMORY:
        boost::this_thread::yield();
        return true;
      case DBUS_DISPATCH_COMPLETE:
        break;
    }
  }
  if (boost::this_thread::interruption_requested()) {
    return false;
  }

  // Descriptors and flags are read under the mutex: a watch that libdbus
  // removes may be freed right after its remove function returned.
  std::vector<pollfd> fds;
  std::vector<IOHandlerPolledWatch> polled;
  {
    std::lock_guard lock(list.mutex);
    for (DBusWatch* watch : list.watches) {
      const int fd = vt.dbus_watch_get_unix_fd(watch);
      if (!vt.dbus_watch_get_enabled(watch) || fd < 0) {
        continue;
      }
      const unsigned int flags = vt.dbus_watch_get_flags(watch);
      short events = 0;
      if (flags & DBUS_WATCH_READABLE) {
        events |= POLLIN;
      }
      if (flags & DBUS_WATCH_WRITABLE) {
        events |= POLLOUT;
      }
      polled.push_back({watch, fds.size()});
      fds.push_back({fd, events, 0});
    }
  }
  // poll rather than select: descriptor numbers above 1023 are common in a
  // busy daemon and select cannot take them.
  const size_t wakeIndex = fds.size();
  fds.push_back({list.wakeup->readEnd.Get(), POLLIN, 0});

  const auto waitMs = std::clamp<std::chrono::milliseconds::rep>(pollInterval.count(), 0, INT_MAX);
  const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(waitMs));
  if (ready <= 0) {
    // A time-out, or a signal that interrupted the wait: look again.
    return true;
  }
  for (const IOHandlerPolledWatch& entry : polled) {
    const short revents = fds[entry.pollIndex].revents;
    unsigned int condition = 0;
    if (revents & POLLIN) {
      condition |= DBUS_WATCH_READABLE;
    }
    if (revents & POLLOUT) {
      condition |= DBUS_WATCH_WRITABLE;
    }
    if (revents & POLLERR) {
      condition |= DBUS_WATCH_ERROR;
    }
    if (revents & POLLHUP) {
      condition |= DBUS_WATCH_HANGUP;
    }
    if (condition == 0) {
      continue;
    }
    bool stillWatched = false;
    {
      std::lock_guard lock(list.mutex);
      stillWatched = list.Contains(entry.watch) && vt.dbus_watch_get_enabled(entry.watch);
    }
    // Handled outside the mutex: libdbus may call the watch functions from
    // inside, and another thread may hold the connection's I/O path while it
    // waits for the mutex.
    if (stillWatched) {
      vt.dbus_watch_handle(entry.watch, condition);
    }
  }
  if (fds[wakeIndex].revents & POLLIN) {
    list.wakeup->Drain();
  }
  return true;
}

void IOHandlerObserve(std::shared_ptr<IConnection> connection, std::shared_ptr<IOHandler::WakeupPipe> wakeup,
                      std::chrono::milliseconds pollInterval) {
  kssystem::RunNamedThread(L"DBusIOHandler");
  const DBusVTable& vt = DBusVTable::Instance();
  if (!vt.IsAvailable()) {
    kslogging::Log(kslogging::Error, L"DBus Library not found");
    return;
  }

  IOHandlerWatchList list;
  list.wakeup = std::move(wakeup);
  DBusConnection* raw = connection->IsConnected() ? connection->GetRawConnection() : nullptr;
  if (raw != nullptr) {
    vt.dbus_connection_set_watch_functions(raw, &IOHandlerAddWatch, &IOHandlerRemoveWatch, &IOHandlerToggleWatch,
                                           &list, nullptr);
    vt.dbus_connection_set_dispatch_status_function(raw, &IOHandlerDispatchStatusChanged,
                                                    new std::shared_ptr<IOHandler::WakeupPipe>(list.wakeup),
                                                    &IOHandlerFreeWakeupReference);
  }
  // The watch functions point at this frame's list: they are taken back on
  // every way out, before the list goes.
  struct ClearWatchFunctions {
    DBusConnection* raw;
    ~ClearWatchFunctions() {
      if (raw != nullptr) {
        DBusVTable::Instance().dbus_connection_set_watch_functions(raw, nullptr, nullptr, nullptr, nullptr,
                                                                   nullptr);
      }
    }
  } clear{raw};

  while (!boost::this_thread::interruption_requested()) {
    try {
      if (!IOHandlerRunPass(raw, list, pollInterval)) {
        break;
      }
    } catch (const boost::thread_interrupted&) {
      break;
    } catch (const std::exception& e) {
      // Whatever a dispatched handler let out must neither end the process
      // nor stop the dispatching for every other handler.
      kslogging::Log(kslogging::Error, L"DBus IOHandler: exception in dispatch: %1%", e.what());
    }
  }
}

}  // namespace

std::unique_ptr<IOHandler> IOHandler::Create(const ConnectionPtr& connection, const IOHandlerOptions& options) {
  return std::make_unique<IOHandler>(connection, options);
}

IOHandler::IOHandler(const ConnectionPtr& connection, const IOHandlerOptions& options)
    : m_Connection(connection), m_Options(options) {
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    const int error = errno;
    kslogging::Log(kslogging::Error, L"IOHandler::IOHandler: pipe failed %1%", ::strerror(error));
    return;
  }
  m_Wakeup = std::make_shared<WakeupPipe>();
  m_Wakeup->readEnd.Reset(fds[0]);
  m_Wakeup->writeEnd.Reset(fds[1]);

  std::shared_ptr<IConnection> observed = m_Connection.as_nullable();
  m_Thread = std::make_unique<kssystem::CThread>([observed, wakeup = m_Wakeup, interval = m_Options.pollInterval] {
    struct EndMark {
      WakeupPipe& pipe;
      ~EndMark() { pipe.MarkEnded(); }
    } mark{*wakeup};
    IOHandlerObserve(observed, wakeup, interval);
  });
  m_Thread->RunThread();
}

IOHandler::~IOHandler() {
  Shutdown();
  // A thread still joinable here was interrupted in its wait and is left to
  // end on its own; it holds its own references.
  if (m_Thread && m_Thread->GetThread().joinable()) {
    m_Thread->Detach();
  }
}

bool IOHandler::IsRunning() const { return m_Thread && m_Thread->GetThread().joinable(); }

void IOHandler::Shutdown() {
  if (!m_Thread) {
    return;
  }
  boost::thread& thread = m_Thread->GetThread();
  if (!thread.joinable()) {
    return;
  }
  thread.interrupt();
  if (thread.get_id() == boost::this_thread::get_id()) {
    // A handler dropped the last reference to its own I/O handler: the
    // observer ends after the current pass, nobody can wait for it.
    thread.detach();
    return;
  }
  m_Wakeup->Wake();
  if (m_Wakeup->WaitEnded(m_Options.joinLimit)) {
    // The body has returned; what is left of the thread is its exit.
    try {
      thread.join();
    } catch (const boost::thread_interrupted&) {
      // The owner itself is being interrupted: stop waiting, say nothing.
      return;
    }
    kslogging::Log(kslogging::Info, L"Shutting down DBus IOHandler");
  } else {
    kslogging::Log(kslogging::Error, L"DBus IOHandler failed to join observer thread in time");
    thread.detach();
  }
}

}  // namespace ksdbus
