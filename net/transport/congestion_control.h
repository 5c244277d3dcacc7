#pragma once

// Watches the bytes a carrier was asked to send but has not sent yet, and
// tells the layer above to hold back once they pass the high-water mark and
// to go on once they fall below the low-water mark. The notice is a
// CMD_CONGESTION_CONTROL command carrying a BCommand (type 1, class 9):
// parameter 100 the state (1 pause, 2 resume), 101 the low 32 bits of the
// outstanding bytes, 102 the carrier's client ID when it has one (4 bytes
// below 2^32, else 8).
//
// States: not congested -> (outstanding > high) congested -> (outstanding <
// low) not congested. Nothing is counted while no receiver is set.
//
// Threads: BytesToSend and BytesWereSent run on the carrier's strand; the
// receiver may be set or reset from any thread. The receiver is called
// without the mutex held.

#include <cstdint>
#include <memory>
#include <mutex>
#include <atomic>

#include "base/time_utils.h"

namespace ksasiolib {

class CCommand;
class ICarrier;
// Gets the notices through SendCCommandAsync(notice, {}, {}, BestCarrier).
class IRemoteSender;
using ICongestionNoticeReceiver = IRemoteSender;

class CongestionControl {
 public:
  static constexpr uint64_t kDefaultHighWaterMark = 2097152;
  static constexpr uint64_t kDefaultLowWaterMark = 131072;
  // Pause/resume values of parameter 100.
  static constexpr int32_t kStatePause = 1;
  static constexpr int32_t kStateResume = 2;

  // A mark of 0 takes its default. `owner` (may be null) gives the client
  // ID for the notice and the log lines; it must outlive this object. An
  // empty clock takes the system tick.
  CongestionControl(const ICarrier* owner, uint64_t highWaterMark, uint64_t lowWaterMark,
                    std::shared_ptr<kstimeutils::ITickCount64> clock = nullptr);
  CongestionControl(const CongestionControl&) = delete;
  CongestionControl& operator=(const CongestionControl&) = delete;

  // An empty receiver disables the watcher (the counts stay as they are).
  void SetReceiver(std::weak_ptr<ICongestionNoticeReceiver> receiver);
  void BytesToSend(uint64_t count);
  void BytesWereSent(uint64_t count);

  uint64_t GetOutstandingBytes() const { return m_OutstandingBytesToSend; }
  bool IsCongested() const { return m_Congested; }
  bool IsEnabled() const { return m_Enabled.load(); }

 private:
  void UpdateState();
  void Notify(int32_t state);
  uint64_t ClientId() const;

  const ICarrier* m_Owner;
  const uint64_t m_HighWaterMark;
  const uint64_t m_LowWaterMark;
  bool m_Congested = false;
  uint64_t m_OutstandingBytesToSend = 0;
  int64_t m_LastWarningTime = 0;
  std::atomic<bool> m_Enabled{false};
  std::shared_ptr<kstimeutils::ITickCount64> m_Clock;
  std::mutex m_Mutex;
  std::weak_ptr<ICongestionNoticeReceiver> m_Receiver;
};

}  // namespace ksasiolib
