#pragma once

// The system-information collector: answers requests for one or several
// data types with the compact JSON text of what the registered collectors
// gathered. Collections run on the collector's own worker pool, never on the
// caller's thread, so a caller (the IPC thread) never waits for file reads;
// several collections may run at once.
//
// Lifetime: posted work holds the collector only weakly. Work that runs
// after the last owner let go answers with an empty text, so every callback
// is called exactly once. The destructor stops the pool and waits for its
// threads (queued work still runs, as just described) before it releases the
// collectors.

#include "ipc/sysinfo/data_collector.h"
#include "ipc/sysinfo/data_types.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ksasyncwrapper {
class IIOServiceImpl;
}

namespace kssysinfocollector {

class ISystemInformation {
 public:
  using TextCallback = std::function<void(const std::string& json)>;
  using Availability = std::vector<std::pair<DataType, AvailabilityStatus>>;
  using AvailabilityCallback = std::function<void(const Availability& availability)>;

  virtual ~ISystemInformation() = default;

  // An empty set answers at once, on the caller's thread, with an empty
  // text. Otherwise the callback later gets an object with one member per
  // requested type whose collector gave a value, named by the type
  // ("{}" when none did).
  virtual void CollectData(const DataTypeSet& types, TextCallback callback) = 0;
  // The callback later gets the one collector's object, or an empty text
  // when there is no collector for the type or it gave no value.
  virtual void CollectSingleData(DataType type, TextCallback callback) = 0;
  // On the caller's thread: every data type in ascending order with its
  // collector's status; types without a collector are not available.
  virtual void GetDataAvailability(const AvailabilityCallback& callback) = 0;
};

class SystemInformation final : public ISystemInformation,
                                public std::enable_shared_from_this<SystemInformation> {
 public:
  // A pool of max(3, online processors) threads.
  static std::shared_ptr<SystemInformation> Create();
  static std::shared_ptr<SystemInformation> Create(uint64_t threadCount);

  // Use Create: posted work needs the object owned by a shared pointer.
  explicit SystemInformation(uint64_t threadCount);
  ~SystemInformation() override;
  SystemInformation(const SystemInformation&) = delete;
  SystemInformation& operator=(const SystemInformation&) = delete;

  // At most one collector per data type: a later one for a type already
  // served is dropped.
  void RegisterCollector(const std::shared_ptr<IDataCollector>& collector);

  void CollectData(const DataTypeSet& types, TextCallback callback) override;
  void CollectSingleData(DataType type, TextCallback callback) override;
  void GetDataAvailability(const AvailabilityCallback& callback) override;

 private:
  void Post(std::function<void()> work);
  void CollectSeveral(const DataTypeSet& types, TextCallback callback);
  std::string CollectOne(DataType type);

  // Guards m_Collectors: registration writes, every query reads.
  mutable std::shared_mutex m_Lock;
  std::unordered_map<DataType, std::shared_ptr<IDataCollector>> m_Collectors;
  // Declared last so that it is gone before the collectors.
  std::unique_ptr<ksasyncwrapper::IIOServiceImpl> m_Pool;
};

}  // namespace kssysinfocollector
