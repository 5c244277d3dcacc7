#pragma once

// Publishes DNS-SD services on the local network through the Avahi daemon.
//
// The Avahi client libraries are never linked: they are opened by file name
// on first use ("libavahi-client.so.3", "libavahi-common.so.3"). Without them
// (or with a function missing) IsAvailable() is false and every publishing
// request answers AvahiReturnCode::NotAvailable instead of failing hard.
//
// States of a DiscoveryClient:
//   idle     no Avahi client; the first StartAndPublish starts one on a loop
//            thread of its own and queues the service
//   started  the client waits for the daemon (it keeps waiting while no
//            daemon runs); further services are queued
//   running  the daemon reported the running state: queued services are
//            published in one entry group, later ones at once
//   ended    the loop stopped by itself after a failure (RestartRequired was
//            reported). While its thread finishes, StartAndPublish queues
//            and answers NotPossibleNow; once the thread is done, the next
//            StartAndPublish starts a new client. UpdateService answers
//            NotPossibleNow until then.
//   Stop() returns to idle from any state.
//
// Services wait in a queue until the daemon runs; one entry per name (the
// newest wins) and at most a few dozen names, beyond which requests answer
// ServiceExistsOrAddFailed. A service added while others are out rebuilds
// the entry group, since the daemon takes no new entries in a committed one.
//
// Return codes are both returned and emitted to the subscribers of
// ConnectToReturnCodes. Codes produced by a call are emitted on the calling
// thread before the call returns; codes produced by the daemon's callbacks
// are emitted on the loop thread. No code is ever emitted while a lock of
// this client is held, so a subscriber may take its own lock and call back
// into the client.

#include "base/signal.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ksavahi {

class AvahiClientVTable;
class AvahiCommonVTable;

// The outcome of a publishing operation.
enum class AvahiReturnCode : std::uint32_t {
  // A service was queued or published, or its TXT records were updated.
  Done = 0,
  // Client failure, host-name registration or collision, entry-group
  // failure or a failed TXT update: the client stopped and must be restarted.
  RestartRequired = 2,
  // A service of that name is published already, or adding it failed.
  ServiceExistsOrAddFailed = 3,
  // Treated as a failure by subscribers; never produced by this client.
  Failed = 4,
  // The Avahi libraries are not available.
  NotAvailable = 5,
  // No client, client not running, or the named service is not published.
  NotPossibleNow = 6,
  // A TXT update before any client was started.
  NotStarted = 7,
  // Creating or committing the entry group failed.
  EntryGroupFailed = 8,
};

// What the DNS-SD announcement uses; tests fake it.
class IDiscoveryClient {
 public:
  using ReturnCodeHandler = std::function<void(AvahiReturnCode)>;

  virtual ~IDiscoveryClient() = default;

  // Starts the client on first use, otherwise publishes through the running
  // client. A name that is published already gets its TXT records replaced.
  // TXT records are "key=value" or free text, in the order given.
  virtual AvahiReturnCode StartAndPublish(const std::string& serviceName, const std::string& serviceType,
                                          const std::string& domain,
                                          const std::vector<std::string>& txtRecords) = 0;
  // Replaces the TXT records of a published service.
  virtual AvahiReturnCode UpdateService(const std::string& serviceName,
                                        const std::vector<std::string>& txtRecords) = 0;
  // Stops the loop and waits for the loop thread (unless called on it).
  virtual void Stop() = 0;
  // The subscription ends when every copy of the connection is released.
  [[nodiscard]] virtual ksstd::SignalConnection ConnectToReturnCodes(ReturnCodeHandler handler) = 0;
};

class DiscoveryClient final : public IDiscoveryClient {
 public:
  class AvahiClientImpl;

  // Always held in a std::shared_ptr: the loop thread refers back to it.
  // Uses the process-wide Avahi tables.
  static std::shared_ptr<DiscoveryClient> Create();
  // Over other tables (tests); they must outlive the client.
  static std::shared_ptr<DiscoveryClient> Create(const AvahiClientVTable& clientTable,
                                                 const AvahiCommonVTable& commonTable);
  ~DiscoveryClient() override;
  DiscoveryClient(const DiscoveryClient&) = delete;
  DiscoveryClient& operator=(const DiscoveryClient&) = delete;

  // True when both Avahi libraries opened and every function resolved. The
  // first call opens the libraries.
  static bool IsAvailable();

  AvahiReturnCode StartAndPublish(const std::string& serviceName, const std::string& serviceType,
                                  const std::string& domain, const std::vector<std::string>& txtRecords) override;
  AvahiReturnCode UpdateService(const std::string& serviceName,
                                const std::vector<std::string>& txtRecords) override;
  void Stop() override;
  [[nodiscard]] ksstd::SignalConnection ConnectToReturnCodes(ReturnCodeHandler handler) override;

 private:
  DiscoveryClient(const AvahiClientVTable& clientTable, const AvahiCommonVTable& commonTable);
  bool TablesAvailable() const;
  void Emit(const std::vector<AvahiReturnCode>& codes);
  // Joins a loop thread that was taken out of the client; a thread cannot
  // join itself, so on the loop thread it is detached (it owns what it uses).
  static void Finish(std::thread thread);

  const AvahiClientVTable& m_ClientTable;
  const AvahiCommonVTable& m_CommonTable;
  std::weak_ptr<DiscoveryClient> m_Self;
  // Serialises start, update and stop. Lock order: this mutex, then the
  // implementation's client lock, then its queue or published-map mutex.
  std::mutex m_Mutex;
  // The running client; empty until the first start and again after Stop.
  std::shared_ptr<AvahiClientImpl> m_Impl;
  std::thread m_LoopThread;
  ksstd::DirectSignal<std::function<void(AvahiReturnCode)>> m_ReturnCodes;
};

}  // namespace ksavahi
