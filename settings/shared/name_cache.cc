#include "settings/shared/name_cache.h"

#include "base/log_format.h"
#include "base/logging.h"
#include "base/string_conversion.h"
#include "wire/bcommand.h"
#include "system/facts/processor_info.h"
#include "ipc/inter_process_base.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <tuple>
#include <utility>
#include <vector>

namespace ksbasesessioncomponents {

namespace {

struct InstanceSlot {
  std::mutex mutex;
  std::shared_ptr<NameCache> instance;
};

InstanceSlot& Slot() {
  static InstanceSlot slot;
  return slot;
}

}  // namespace

std::wstring NameCache::GetLocalName(int64_t, int64_t) { return {}; }

void NameCache::HandleNamesRequest(const ksbcommand::BCommand&) {}

std::shared_ptr<NameCache> NameCache::GetInstance() {
  InstanceSlot& slot = Slot();
  std::lock_guard lock(slot.mutex);
  return slot.instance;
}

bool NameCache::InstallInstanceIfEmpty(const std::function<std::shared_ptr<NameCache>()>& create) {
  InstanceSlot& slot = Slot();
  std::lock_guard lock(slot.mutex);
  if (slot.instance) {
    return false;
  }
  slot.instance = create();
  return slot.instance != nullptr;
}

void NameCache::ResetInstanceForTesting() {
  std::shared_ptr<NameCache> old;
  {
    InstanceSlot& slot = Slot();
    std::lock_guard lock(slot.mutex);
    old.swap(slot.instance);
  }
  // `old` ends here, outside the slot's lock.
}

}  // namespace ksbasesessioncomponents

namespace ksshared {

namespace {

constexpr uint8_t kParamIdentifier = 1;
constexpr uint8_t kParamPrimaryName = 2;
constexpr uint8_t kParamSecondaryName = 3;


}  // namespace

ksbcommand::BCommand MakeNameCachePullCommand(uint64_t identifier) {
  ksbcommand::BCommand command(kControlNameCachePull, ksinterprocessbase::kControlCommandClass);
  // Not SetParamCompactInteger: it takes a signed value, and identifiers of
  // 2^63 and above would turn negative and be cut to 4 bytes. Their 8 bytes
  // are the same as those of the two's-complement signed form.
  if (identifier <= UINT32_MAX) {
    command.SetParamUInt(kParamIdentifier, static_cast<uint32_t>(identifier));
  } else {
    command.SetParamUInt64(kParamIdentifier, identifier);
  }
  return command;
}

NameCacheNonGUI::NameCacheNonGUI() = default;
NameCacheNonGUI::~NameCacheNonGUI() = default;

void NameCacheNonGUI::RequestNames(uint64_t identifier) {
  const std::shared_ptr<ksinterprocessbase::IInterProcessBase> ipc = ksinterprocessbase::GetCurrentIpc();
  if (!ipc) {
    return;
  }
  ksbcommand::BCommand command = MakeNameCachePullCommand(identifier);
  // The names come back as an update command of their own, not as an answer.
  ipc->SendCommand(command, kNameCachePullDestination, {}, 0, false,
                   ksinterprocessbase::IInterProcessBase::kNoAdminVerification);
}

void NameCacheNonGUI::UpdateFromCommand(const ksbcommand::BCommand& command) {
  const int64_t identifier = static_cast<int64_t>(command.GetParamCompactInteger(kParamIdentifier).value_or(0));
  std::wstring primary = std::get<1>(command.GetParamString(kParamPrimaryName));
  std::wstring secondary = std::get<1>(command.GetParamString(kParamSecondaryName));
  std::lock_guard lock(m_Mutex);
  m_PrimaryNames[identifier] = std::move(primary);
  m_SecondaryNames[identifier] = std::move(secondary);
}

std::wstring NameCacheNonGUI::GetSecondaryName(int64_t identifier) {
  std::lock_guard lock(m_Mutex);
  const auto it = m_SecondaryNames.find(identifier);
  return it != m_SecondaryNames.end() ? it->second : std::wstring();
}

std::wstring NameCacheNonGUI::GetPrimaryName(int64_t identifier) {
  std::lock_guard lock(m_Mutex);
  const auto it = m_PrimaryNames.find(identifier);
  return it != m_PrimaryNames.end() ? it->second : std::wstring();
}

bool CreateNameCacheNonGUI() {
  return ksbasesessioncomponents::NameCache::InstallInstanceIfEmpty(
      [] { return std::make_shared<NameCacheNonGUI>(); });
}

std::wstring GetLocalComputerName() { return kssystem::GetHostName(); }

std::wstring GetLocalHostName() { return kssystem::GetHostName(); }

int32_t GetSharedLevel() {
  static constexpr int32_t kSharedLevel = 5;
  return kSharedLevel;
}

}  // namespace ksshared
