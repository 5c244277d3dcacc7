#pragma once

// What the agent framework uses of the keep-alive client: the router clock
// (the cloud router's idea of the current time) and the process-wide client
// that hands it out. The network layer builds the client and publishes it
// here once it exists; until then, and after it was released, there is none.
//
// Any thread may publish or fetch the client.

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <memory>
#include <mutex>
#include <utility>

namespace ksclientkeepalive {

class KSRouterClock {
 public:
  virtual ~KSRouterClock() = default;
  // The current router time, or not-a-date-time while it is unknown (the
  // clock then asks the router unless a request is pending).
  virtual boost::posix_time::ptime GetTime() = 0;
};

class IKeepAliveClient {
 public:
  virtual ~IKeepAliveClient() = default;
  // May be empty.
  virtual std::shared_ptr<KSRouterClock> GetRouterClock() = 0;
};

namespace detail {
struct GlobalKeepAliveClient {
  std::mutex mutex;
  std::shared_ptr<IKeepAliveClient> client;
};
inline GlobalKeepAliveClient& TheGlobalKeepAliveClient() {
  static GlobalKeepAliveClient holder;
  return holder;
}
}  // namespace detail

// Replaces the published client; an empty pointer withdraws it.
inline void SetGlobalKeepAliveClient(std::shared_ptr<IKeepAliveClient> client) {
  std::shared_ptr<IKeepAliveClient> previous;
  {
    std::lock_guard lock(detail::TheGlobalKeepAliveClient().mutex);
    previous = std::exchange(detail::TheGlobalKeepAliveClient().client, std::move(client));
  }
}

// A copy of the published client; empty before the network layer made it.
inline std::shared_ptr<IKeepAliveClient> GetGlobalKeepAliveClient() {
  std::lock_guard lock(detail::TheGlobalKeepAliveClient().mutex);
  return detail::TheGlobalKeepAliveClient().client;
}

}  // namespace ksclientkeepalive
