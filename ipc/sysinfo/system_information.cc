#include "ipc/sysinfo/system_information.h"

#include "base/basic_io_service.h"
#include "base/log_format.h"
#include "ipc/sysinfo/records.h"
#include "system/facts/processor_info.h"
#include "system/named_thread.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace kssysinfocollector {

namespace {

constexpr uint64_t kMinimumThreadCount = 3;

// Callbacks run on pool threads (or in a destructor), where nothing would
// catch for them.
void InvokeTextCallback(const ISystemInformation::TextCallback& callback, const std::string& text) {
  try {
    callback(text);
  } catch (const std::exception& e) {
    kslogging::WriteLogException(L"SystemInformation: result callback failed", e);
  } catch (...) {
    kslogging::Log(kslogging::Error, L"SystemInformation: result callback failed");
  }
}

bool HasValue(IDataCollector::Result result, const std::optional<Json::Value>& value) {
  return result == IDataCollector::kSuccess && value && !value->isNull();
}

// The answer of one multi-type collection. Every collector's callback holds
// a reference; the answer goes out when the last one lets go, however the
// collectors were called.
class PendingAnswer {
 public:
  explicit PendingAnswer(ISystemInformation::TextCallback callback) : m_Callback(std::move(callback)) {}
  PendingAnswer(const PendingAnswer&) = delete;
  PendingAnswer& operator=(const PendingAnswer&) = delete;

  ~PendingAnswer() {
    std::string text;
    try {
      std::lock_guard lock(m_Mutex);
      text = WriteCompactJson(m_Object);
    } catch (const std::exception& e) {
      kslogging::WriteLogException(L"SystemInformation::CollectData: cannot write the answer", e);
    }
    InvokeTextCallback(m_Callback, text);
  }

  void SetMember(const char* name, Json::Value value) {
    std::lock_guard lock(m_Mutex);
    m_Object[name] = std::move(value);
  }

 private:
  const ISystemInformation::TextCallback m_Callback;
  std::mutex m_Mutex;
  Json::Value m_Object{Json::objectValue};
};

bool InVocabulary(DataType type) { return type >= 0 && static_cast<std::size_t>(type) < kDataTypeCount; }

}  // namespace

std::shared_ptr<SystemInformation> SystemInformation::Create() {
  const uint64_t processors = kssystem::ProcessorInfo().GetProcessorCount();
  return Create(std::max(kMinimumThreadCount, processors));
}

std::shared_ptr<SystemInformation> SystemInformation::Create(uint64_t threadCount) {
  return std::make_shared<SystemInformation>(threadCount);
}

SystemInformation::SystemInformation(uint64_t threadCount)
    : m_Pool(ksasyncwrapper::BasicIOService::Create(
          threadCount,
          [](uint64_t index) { kssystem::RunNamedThread(L"SysInfoCollector_" + std::to_wstring(index)); },
          std::string())) {}

SystemInformation::~SystemInformation() {
  kslogging::Log(kslogging::Verbose, L"SystemInformation::~SystemInformation: dtor");
  if (!m_Pool->RunningInWorkerThread()) {
    m_Pool->Stop(std::chrono::nanoseconds::zero());
    return;
  }
  // The last owner let go on one of our own workers, which cannot wait for
  // its own pool. A helper thread stops the pool once this worker is back in
  // it; work still queued runs and finds this object gone.
  ksasyncwrapper::IIOServiceImpl* pool = m_Pool.release();
  try {
    std::thread([pool] {
      pool->Stop(std::chrono::nanoseconds::zero());
      delete pool;
    }).detach();
  } catch (const std::system_error& e) {
    // Destroying a pool with running threads would end the process; leaving
    // it running is the lesser harm.
    kslogging::WriteLogException(L"SystemInformation::~SystemInformation: cannot stop the worker pool", e);
  }
}

void SystemInformation::RegisterCollector(const std::shared_ptr<IDataCollector>& collector) {
  if (!collector) {
    return;
  }
  const DataType type = collector->GetDataType();
  std::unique_lock lock(m_Lock);
  m_Collectors.emplace(type, collector);
}

void SystemInformation::Post(std::function<void()> work) {
  ksasyncwrapper::AsioIOServiceRef(*m_Pool).Post(ksstd::MakeDispatcherFunction([work = std::move(work)] {
    try {
      work();
    } catch (const std::exception& e) {
      kslogging::WriteLogException(L"SystemInformation: collection failed", e);
    } catch (...) {
      kslogging::Log(kslogging::Error, L"SystemInformation: collection failed");
    }
  }));
}

void SystemInformation::CollectData(const DataTypeSet& types, TextCallback callback) {
  if (types.none()) {
    callback(std::string());
    return;
  }
  Post([weak = weak_from_this(), types, callback = std::move(callback)]() mutable {
    std::shared_ptr<SystemInformation> self = weak.lock();
    if (!self) {
      InvokeTextCallback(callback, std::string());
      return;
    }
    self->CollectSeveral(types, std::move(callback));
  });
}

void SystemInformation::CollectSeveral(const DataTypeSet& types, TextCallback callback) {
  auto answer = std::make_shared<PendingAnswer>(std::move(callback));
  std::vector<std::pair<DataType, std::shared_ptr<IDataCollector>>> selected;
  {
    std::shared_lock lock(m_Lock);
    for (const auto& [type, collector] : m_Collectors) {
      if (InVocabulary(type) && types.test(static_cast<std::size_t>(type))) {
        selected.emplace_back(type, collector);
      }
    }
  }
  // Collectors run outside the lock: they read files, and registration
  // must not wait for that.
  for (const auto& [type, collector] : selected) {
    try {
      collector->CollectData(ksstd::nn_checked(IDataCollector::Callback(
          [answer, type = type](IDataCollector::Result result, std::optional<Json::Value> value) {
            if (HasValue(result, value)) {
              answer->SetMember(DataTypeName(type), std::move(*value));
            }
          })));
    } catch (const std::exception& e) {
      kslogging::Log(kslogging::Error, L"SystemInformation::CollectData: collector of %1% failed: %2%",
                     DataTypeName(type), e.what());
    }
  }
  // The answer goes out when the last collector callback is gone, at the
  // latest here.
}

void SystemInformation::CollectSingleData(DataType type, TextCallback callback) {
  Post([weak = weak_from_this(), type, callback = std::move(callback)] {
    std::string text;
    try {
      // Released before the callback runs, which may take its time.
      if (std::shared_ptr<SystemInformation> self = weak.lock()) {
        text = self->CollectOne(type);
      }
    } catch (const std::exception& e) {
      kslogging::Log(kslogging::Error, L"SystemInformation::CollectSingleData: collector of %1% failed: %2%",
                     DataTypeName(type), e.what());
    }
    InvokeTextCallback(callback, text);
  });
}

std::string SystemInformation::CollectOne(DataType type) {
  std::shared_ptr<IDataCollector> collector;
  {
    std::shared_lock lock(m_Lock);
    auto found = m_Collectors.find(type);
    if (found == m_Collectors.end()) {
      return std::string();
    }
    collector = found->second;
  }
  std::string text;
  collector->CollectData(ksstd::nn_checked(
      IDataCollector::Callback([&text](IDataCollector::Result result, std::optional<Json::Value> value) {
        if (HasValue(result, value)) {
          text = WriteCompactJson(*value);
        }
      })));
  return text;
}

void SystemInformation::GetDataAvailability(const AvailabilityCallback& callback) {
  Availability availability;
  availability.reserve(kDataTypeCount);
  {
    std::shared_lock lock(m_Lock);
    for (std::size_t i = 0; i < kDataTypeCount; ++i) {
      const auto type = static_cast<DataType>(i);
      auto found = m_Collectors.find(type);
      availability.emplace_back(type, found == m_Collectors.end() ? kNotAvailable : found->second->GetAvailability());
    }
  }
  callback(availability);
}

}  // namespace kssysinfocollector
