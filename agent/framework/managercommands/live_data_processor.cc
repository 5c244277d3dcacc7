#include "agent/framework/managercommands/live_data_processor.h"

#include "base/dispatcher.h"
#include "base/log_format.h"
#include "iot/monitoring/mqtt_topics.h"
#include "iot/mqtt/mqtt_client.h"
#include "system/named_thread.h"

#include <json/value.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

namespace ksvornick::ManagerCommandHandler {

namespace {

// A rough figure of what a value holds in memory; nesting is bounded by
// the reader, so the recursion is too.
std::size_t EstimateBytes(const Json::Value& value) {
  constexpr std::size_t kPerValue = 48;
  std::size_t bytes = kPerValue;
  if (value.isString()) {
    const char* begin = nullptr;
    const char* end = nullptr;
    if (value.getString(&begin, &end)) {
      bytes += static_cast<std::size_t>(end - begin);
    }
  } else if (value.isObject()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      bytes += kPerValue + it.name().size() + EstimateBytes(*it);
    }
  } else if (value.isArray()) {
    for (const Json::Value& element : value) {
      bytes += EstimateBytes(element);
    }
  }
  return bytes;
}

}  // namespace

struct LiveDataProcessor::Entry {
  Json::Value metrics;
  uint64_t timestamp = 0;
  std::string datasourceId;
  std::string connectorName;
  std::size_t bytes = 0;
};

struct LiveDataProcessor::State {
  State(std::weak_ptr<ksmqtt::IMqttClient> client, std::weak_ptr<ksstd::IDispatcher> dispatcher)
      : mqttClient(std::move(client)), strand(std::move(dispatcher)) {}

  const std::weak_ptr<ksmqtt::IMqttClient> mqttClient;
  const std::weak_ptr<ksstd::IDispatcher> strand;
  // Set once by Create, before the worker starts.
  std::weak_ptr<LiveDataProcessor> self;

  mutable std::mutex mutex;
  std::condition_variable wake;
  std::deque<Entry> queue;
  std::size_t queuedBytes = 0;
  // An entry was handed to the strand and its task has not ended yet.
  bool inFlight = false;
  bool stopping = false;
};

namespace {

// Ends the hand-over of one entry when the strand's task is done with it,
// whether it ran or was dropped unrun.
template <typename State>
class InFlightRelease {
 public:
  explicit InFlightRelease(std::shared_ptr<State> state) : m_State(std::move(state)) {}
  InFlightRelease(const InFlightRelease&) = delete;
  InFlightRelease& operator=(const InFlightRelease&) = delete;
  ~InFlightRelease() {
    {
      std::lock_guard lock(m_State->mutex);
      m_State->inFlight = false;
    }
    m_State->wake.notify_all();
  }

 private:
  std::shared_ptr<State> m_State;
};

}  // namespace

std::shared_ptr<LiveDataProcessor> LiveDataProcessor::Create(std::weak_ptr<ksmqtt::IMqttClient> mqttClient,
                                                             std::weak_ptr<ksstd::IDispatcher> strand) {
  auto state = std::make_shared<State>(std::move(mqttClient), std::move(strand));
  std::shared_ptr<LiveDataProcessor> processor(new LiveDataProcessor(state));
  state->self = processor;
  processor->m_Worker = std::thread([state] { RunPushLiveData(state); });
  return processor;
}

LiveDataProcessor::LiveDataProcessor(std::shared_ptr<State> state) : m_State(std::move(state)) {}

LiveDataProcessor::~LiveDataProcessor() {
  {
    std::lock_guard lock(m_State->mutex);
    m_State->stopping = true;
  }
  m_State->wake.notify_all();
  if (!m_Worker.joinable()) {
    return;
  }
  if (m_Worker.get_id() == std::this_thread::get_id()) {
    // The worker's last task dropped the processor; the worker holds only
    // the state and ends on its own.
    m_Worker.detach();
  } else {
    m_Worker.join();
  }
}

void LiveDataProcessor::SendToLiveData(const std::string& connectorName, const std::string& datasourceId,
                                       uint64_t timestamp, const Json::Value& metrics) {
  constexpr wchar_t kPrefix[] = L"[Vornick] LiveDataProcessor::SendToLiveData";
  if (m_State->mqttClient.expired()) {
    return;
  }
  Entry entry{metrics, timestamp, datasourceId, connectorName, 0};
  entry.bytes = EstimateBytes(entry.metrics) + datasourceId.size() + connectorName.size();
  std::size_t droppedForCount = 0;
  std::size_t droppedForBytes = 0;
  std::size_t size = 0;
  {
    std::lock_guard lock(m_State->mutex);
    std::deque<Entry>& queue = m_State->queue;
    while (!queue.empty() && (queue.size() >= kMaxQueuedEntries ||
                              m_State->queuedBytes + entry.bytes > kMaxQueuedBytes)) {
      (queue.size() >= kMaxQueuedEntries ? droppedForCount : droppedForBytes) += 1;
      m_State->queuedBytes -= queue.front().bytes;
      queue.pop_front();
    }
    m_State->queuedBytes += entry.bytes;
    queue.push_back(std::move(entry));
    size = queue.size();
  }
  m_State->wake.notify_all();
  if (droppedForCount > 0) {
    kslogging::Log(kslogging::Error, L"%1%: Data queue is full (Max size = %2%). Dropping the oldest Data values",
                   kPrefix, kMaxQueuedEntries);
  }
  if (droppedForBytes > 0) {
    kslogging::Log(kslogging::Error,
                   L"%1%: Data queue is full (Max bytes = %2%). Dropped the %3% oldest Data values", kPrefix,
                   kMaxQueuedBytes, droppedForBytes);
  }
  kslogging::Log(kslogging::Verbose, L"%1%: metric value arrived, messages in queue: m_dataQueue %2%", kPrefix, size);
}

std::size_t LiveDataProcessor::GetQueueSize() const {
  std::lock_guard lock(m_State->mutex);
  return m_State->queue.size();
}

void LiveDataProcessor::RunPushLiveData(const std::shared_ptr<State>& state) {
  constexpr wchar_t kPrefix[] = L"[Vornick] LiveDataProcessor::RunPushLiveData";
  kssystem::RunNamedThread(L"LiveDataWorker");
  for (;;) {
    auto entry = std::make_shared<Entry>();
    std::size_t remaining = 0;
    {
      std::unique_lock lock(state->mutex);
      state->wake.wait(lock, [&] { return state->stopping || (!state->queue.empty() && !state->inFlight); });
      if (state->stopping) {
        return;
      }
      *entry = std::move(state->queue.front());
      state->queue.pop_front();
      state->queuedBytes -= entry->bytes;
      remaining = state->queue.size();
      state->inFlight = true;
    }
    kslogging::Log(kslogging::Verbose, L"%1%: pushing to livedata, remained messages in queue:  m_dataQueue %2%",
                   kPrefix, remaining);
    auto release = std::make_shared<InFlightRelease<State>>(state);
    const std::shared_ptr<ksstd::IDispatcher> strand = state->strand.lock();
    if (!strand) {
      kslogging::Log(kslogging::Warning, L"%1%: pushing to livedata failed: strand is null.", kPrefix);
      continue;  // `release` ends the hand-over
    }
    try {
      strand->Post(ksstd::MakeDispatcherFunction([weakSelf = state->self, entry, release = std::move(release)] {
        try {
          const std::shared_ptr<LiveDataProcessor> self = weakSelf.lock();
          if (!self) {
            kslogging::Log(kslogging::Warning, L"%1%: pushing to livedata failed: sharedThis is null.",
                           L"[Vornick] LiveDataProcessor::RunPushLiveData[lamda]");
            return;
          }
          self->PushLiveData(*entry);
        } catch (const std::exception& e) {
          kslogging::WriteLogException(L"[Vornick] LiveDataProcessor::RunPushLiveData[lamda]:", e);
        }
      }));
    } catch (const std::exception& e) {
      kslogging::WriteLogException(L"[Vornick] LiveDataProcessor::RunPushLiveData: posting failed", e);
    }
  }
}

void LiveDataProcessor::PushLiveData(Entry& entry) {
  constexpr wchar_t kPrefix[] = L"[Vornick] LiveDataProcessor::PushLiveData";
  if (entry.connectorName.empty() || entry.datasourceId.empty() || !entry.metrics.isArray()) {
    kslogging::Log(kslogging::Error, L"%1% was called with invalid parameters", kPrefix);
    return;
  }
  const std::shared_ptr<ksmqtt::IMqttClient> client = m_State->mqttClient.lock();
  if (!client) {
    kslogging::Log(kslogging::Warning, L"%1%: pushing to livedata failed: mqttClient is null.", kPrefix);
    return;
  }
  const std::string topic =
      ksiotmonitoring::FillTopicWildcards(ksiotmonitoring::GetMqttTopics().at(ksiotmonitoring::MqttTopic::LiveData),
                                          {entry.connectorName, entry.datasourceId});
  if (topic.empty()) {
    kslogging::Log(kslogging::Error, L"%1% was called with invalid parameters", kPrefix);
    return;
  }
  Json::Value payload(Json::objectValue);
  payload["metrics"] = std::move(entry.metrics);
  payload["timestamp"] = Json::Value(static_cast<Json::UInt64>(entry.timestamp));
  client->Publish(topic, payload.toStyledString(), kLiveDataQos);
}

}  // namespace ksvornick::ManagerCommandHandler
