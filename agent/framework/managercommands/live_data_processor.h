#pragma once

// Forwards accepted monitoring values to live data: a bounded queue filled
// by the thread that accepts requests, and a worker thread that hands the
// entries, one at a time, to the monitoring side's strand, which publishes
// each on the live-data topic of the local MQTT broker.
//
// Threads: SendToLiveData from any thread (it never waits for the broker);
// the worker thread, from construction (Create) to destruction; publishing
// on the strand. The worker hands over the next entry only when the strand
// has run (or dropped) the previous one, so a stalled broker or strand
// leaves the entries in the bounded queue rather than in the strand's.
// The queue's lock is never held while calling out.
//
// Destruction stops the worker at once (entries not yet published are
// lost) and waits for it, unless it runs on the worker thread itself.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace Json {
class Value;
}
namespace ksmqtt {
class IMqttClient;
}
namespace ksstd {
class IDispatcher;
}

namespace ksvornick::ManagerCommandHandler {

class ILiveDataProcessor {
 public:
  virtual ~ILiveDataProcessor() = default;
  virtual void SendToLiveData(const std::string& connectorName, const std::string& datasourceId, uint64_t timestamp,
                              const Json::Value& metrics) = 0;
};

class LiveDataProcessor final : public ILiveDataProcessor, public std::enable_shared_from_this<LiveDataProcessor> {
 public:
  // When a new entry would pass either bound, the oldest entries are dropped.
  static constexpr std::size_t kMaxQueuedEntries = 100000;
  // An estimate of the entries' memory: entries of up to a megabyte each
  // would otherwise let the entry bound alone hold many gigabytes.
  static constexpr std::size_t kMaxQueuedBytes = 64 * 1024 * 1024;
  // Live values are superseded by the next ones; none is worth a retry.
  static constexpr int kLiveDataQos = 0;

  // Starts the worker thread.
  static std::shared_ptr<LiveDataProcessor> Create(std::weak_ptr<ksmqtt::IMqttClient> mqttClient,
                                                   std::weak_ptr<ksstd::IDispatcher> strand);
  ~LiveDataProcessor() override;
  LiveDataProcessor(const LiveDataProcessor&) = delete;
  LiveDataProcessor& operator=(const LiveDataProcessor&) = delete;

  void SendToLiveData(const std::string& connectorName, const std::string& datasourceId, uint64_t timestamp,
                      const Json::Value& metrics) override;

  // Entries waiting in the queue (not the one handed to the strand).
  std::size_t GetQueueSize() const;

 private:
  struct Entry;
  struct State;

  explicit LiveDataProcessor(std::shared_ptr<State> state);
  // The worker thread's body; it holds the state, never the processor.
  static void RunPushLiveData(const std::shared_ptr<State>& state);
  // On the strand.
  void PushLiveData(Entry& entry);

  const std::shared_ptr<State> m_State;
  std::thread m_Worker;
};

}  // namespace ksvornick::ManagerCommandHandler
