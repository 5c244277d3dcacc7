#include "net/udp/receive_cache.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "base/log_format.h"
#include "base/logging.h"
#include "net/transport/cmd_data_stream.h"
#include "net/transport/command_type.h"

namespace ksasiolib {

namespace {

// Unwrapping a code-112 packet drops its short header and protected number.
constexpr std::size_t kRcProtectedWrapperSize = 9;
constexpr unsigned char kRcShortHeaderMagic0 = 0x17;
constexpr unsigned char kRcShortHeaderMagic1 = 0x24;
constexpr std::size_t kRcMaxDumpBytes = 256;

CCmdDataStream RcStreamHeader(const IUdpCmdBuffer& packet) {
  const UdpConstBytes payload = packet.GetPayload();
  return CCmdDataStream(payload.first, payload.second, packet.GetCCmdType());
}

std::size_t RcDataSize(const IUdpCmdBuffer& packet) { return packet.GetData().second; }

std::wstring RcDump(const IUdpCmdBuffer& packet) {
  const auto [data, size] = packet.GetData();
  return kslogging::HexDump(data, std::min(size, kRcMaxDumpBytes));
}

bool RcIsControlKind(uint16_t code) { return IsProtectedUdpCommand(code) || code == CMD_UDP_PROTECTEDCCOMMAND; }

}  // namespace

// ---- behaviours ----

PacketId CSpecificBehaviorDataStream::GetOrderingKey(const IUdpCmdBuffer& packet) const {
  return PacketId(RcStreamHeader(packet).GetSequenceNumber());
}

void CSpecificBehaviorDataStream::ExecuteCachedCCmdSideEffects(const IUdpCmdBuffer& packet, std::size_t) {
  const CCmdDataStream header = RcStreamHeader(packet);
  if ((header.GetFlags() & kStreamFlagReset) == 0) {
    return;
  }
  if (auto cache = m_Cache.lock()) {
    cache->ResetTo(PacketId(header.GetSequenceNumber()));
  }
  kslogging::Log(kslogging::Info,
                 L"CSpecificBehaviorDataStream::ExecuteCachedCCmdSideEffects(): Stream %1% Reset, till Packet %2% "
                 L"dropped",
                 header.GetStreamId(), header.GetSequenceNumber());
}

PacketId CSpecificBehaviorProtected::GetOrderingKey(const IUdpCmdBuffer& packet) const {
  if (packet.GetCCmdType() != CMD_UDP_PROTECTEDCCOMMAND) {
    return PacketId::Unset();
  }
  return packet.GetProtectedNumber();
}

void CSpecificBehaviorProtected::ExecuteCCmdSideEffects(IUdpCmdBuffer& packet) {
  ByteStreamBuffer& stream = packet.GetStream();
  const std::size_t unread = stream.Size();
  if (unread <= 4) {
    kslogging::Log(kslogging::Error, L"CSpecificBehaviorProtected::ExecuteCCmdSideEffects(): length is %1% bytes",
                   unread);
    return;
  }
  const unsigned char* data = stream.Data();
  if (data[0] == kRcShortHeaderMagic0 && data[1] == kRcShortHeaderMagic1) {
    stream.Consume(std::min(unread, kRcProtectedWrapperSize));
  }
}

// ---- ordered cache ----

CUDPReceiveCache::CUDPReceiveCache(std::shared_ptr<ICCmdSpecificBehavior> behavior,
                                   std::weak_ptr<CReceiveCacheManager> manager, int32_t index)
    : m_Behavior(std::move(behavior)), m_Manager(std::move(manager)), m_Index(index) {}

CUDPReceiveCache::~CUDPReceiveCache() {
  if (auto manager = m_Manager.lock()) {
    for (const auto& [key, entry] : m_Cached) {
      manager->Release(entry.size);
    }
    if (!m_Cached.empty()) {
      manager->Unregister(this, m_Behavior->GetPriority());
    }
  }
}

bool CUDPReceiveCache::PriorityGate() const {
  auto manager = m_Manager.lock();
  return manager && m_Behavior->GetPriority() >= manager->GetTopPriority();
}

void CUDPReceiveCache::CountDrop() const {
  if (auto manager = m_Manager.lock()) {
    manager->CountDrop();
  }
}

bool CUDPReceiveCache::Admits(PacketId key, std::size_t, bool due) {
  if (due) {
    return true;
  }
  if (m_LastDelivered.IsValid()) {
    // Early keys only reach here; a key beyond the window is no stream of
    // ours that flow control would let through.
    return key > m_LastDelivered && (key - m_LastDelivered).Value() <= kMaxKeyWindow;
  }
  if (m_Cached.empty()) {
    return true;
  }
  PacketId low = m_Cached.begin()->first;
  PacketId high = m_Cached.rbegin()->first;
  if (key < low) low = key;
  if (key > high) high = key;
  return (high - low).Value() <= kMaxKeyWindow;
}

bool CUDPReceiveCache::Add(PacketId key, const UdpPacket& packet) {
  return Store(key, packet, IsDue(key));
}

bool CUDPReceiveCache::Store(PacketId key, const UdpPacket& packet, bool due) {
  auto manager = m_Manager.lock();
  const std::size_t size = RcDataSize(*packet);
  auto existing = m_Cached.find(key);
  if (existing == m_Cached.end()) {
    if (!Admits(key, size, due) || (manager && !manager->Reserve(size, due))) {
      CountDrop();
      return false;
    }
  } else {
    // A repeat of a held key takes its place within the room already held.
    if (manager) {
      manager->Release(existing->second.size);
      manager->Reserve(size, true);
    }
    m_CachedBytes -= static_cast<int64_t>(existing->second.size);
    m_Cached.erase(existing);
  }
  const bool wasEmpty = m_Cached.empty();
  m_Cached.emplace(key, Entry{packet, size});
  m_CachedBytes += static_cast<int64_t>(size);
  m_Behavior->ExecuteCachedCCmdSideEffects(*packet, size);
  if (wasEmpty && !m_Cached.empty() && manager) {
    manager->Register(this, m_Behavior->GetPriority());
  }
  if (m_CachedBytes > kCacheSizeWarning) {
    kslogging::Log(kslogging::Warning, L"CUDPReceiveCache::Add(): (%1%|%2%) size of Cache is %3%",
                   m_LastDelivered.Value(), key.Value(), m_CachedBytes);
  }
  return true;
}

CUDPReceiveCache::EntryMap::iterator CUDPReceiveCache::Erase(EntryMap::iterator it) {
  m_CachedBytes -= static_cast<int64_t>(it->second.size);
  auto manager = m_Manager.lock();
  if (manager) {
    manager->Release(it->second.size);
  }
  auto next = m_Cached.erase(it);
  if (m_Cached.empty() && manager) {
    manager->Unregister(this, m_Behavior->GetPriority());
  }
  return next;
}

void CUDPReceiveCache::ResetTo(PacketId key) {
  for (auto it = m_Cached.begin(); it != m_Cached.end() && it->first < key;) {
    const PacketId dropped = it->first;
    it = Erase(it);
    OnDiscarded(dropped);
  }
  m_LastDelivered = key - 1;
}

void CUDPReceiveCache::DropFarFrom(PacketId anchor) {
  DropUnless([anchor](PacketId key) {
    return std::min((key - anchor).Value(), (anchor - key).Value()) <= kMaxKeyWindow;
  });
}

void CUDPReceiveCache::DropOutsideWindowOf(PacketId anchor) {
  DropUnless([anchor](PacketId key) { return key > anchor && (key - anchor).Value() <= kMaxKeyWindow; });
}

void CUDPReceiveCache::DropUnless(const std::function<bool(PacketId)>& keep) {
  for (auto it = m_Cached.begin(); it != m_Cached.end();) {
    if (keep(it->first)) {
      ++it;
      continue;
    }
    const PacketId dropped = it->first;
    it = Erase(it);
    OnDiscarded(dropped);
    CountDrop();
  }
}

bool CUDPReceiveCache::HasDeliverable() const {
  return !m_Cached.empty() && PriorityGate() && m_Cached.begin()->first == m_LastDelivered + 1;
}

UdpPacket CUDPReceiveCache::TakeNext() {
  if (m_Cached.empty()) {
    return nullptr;
  }
  auto it = m_Cached.begin();
  m_LastDelivered = it->first;
  UdpPacket packet = it->second.packet;
  Erase(it);
  m_Behavior->ExecuteCCmdSideEffects(*packet);
  return packet;
}

void CUDPReceiveCache::LogLate(const IUdpCmdBuffer& packet, PacketId key) const {
  const uint8_t code = packet.GetCCmdType();
  kslogging::Log(kslogging::Info, L"PLC - DeliverOrCache: localID=%1%, lastDelivered=%2% globalID=%3% CmdType =%4%",
                 key.Value(), m_LastDelivered.Value(), packet.GetGlobalId().Value(), code);
  if (IsDataStreamCommand(code) && kslogging::ShouldLog(kslogging::Info)) {
    const CCmdDataStream header = RcStreamHeader(packet);
    kslogging::Log(kslogging::Info, L"PLC - DeliverOrCache: StreamID %1% Flags %2%", header.GetStreamId(),
                   header.GetFlags());
  }
}

UdpPacket CUDPReceiveCache::DeliverOrCache(const UdpPacket& packet, bool inOrder) {
  const PacketId key = m_Behavior->GetOrderingKey(*packet);
  const PacketId next = m_LastDelivered + 1;
  if (key == next || (m_LastDelivered.IsUnset() && inOrder)) {
    if (!PriorityGate()) {
      // Due now, so kept whatever the bounds say; held packets far from it
      // cannot belong to the same stream.
      if (key != next) DropFarFrom(key);
      Store(key, packet, true);
      return nullptr;
    }
    if (m_Cached.empty() || key < m_Cached.begin()->first) {
      const bool first = m_LastDelivered.IsUnset();
      m_LastDelivered = key;
      if (first) {
        // Whatever was held before the first delivery must now lie in the
        // window ahead of it.
        DropOutsideWindowOf(key);
      }
      m_Behavior->ExecuteCCmdSideEffects(*packet);
      return packet;
    }
    Add(key, packet);
    return TakeNext();
  }
  if (next < key) {
    Add(key, packet);
    return nullptr;
  }
  LogLate(*packet, key);
  return nullptr;
}

// ---- tolerant cache ----

bool CTolerantReceiveCache::Admits(PacketId key, std::size_t, bool) {
  // Held packets that a new key lies far from belong to commands that can
  // no longer complete; they make way rather than block the cache.
  if (!m_Cached.empty()) {
    PacketId low = m_Cached.begin()->first;
    PacketId high = m_Cached.rbegin()->first;
    if (key < low) low = key;
    if (key > high) high = key;
    if ((high - low).Value() > kMaxKeyWindow) {
      for (auto it = m_Cached.begin(); it != m_Cached.end();) {
        const PacketId dropped = it->first;
        it = Erase(it);
        OnDiscarded(dropped);
        CountDrop();
      }
    }
  }
  return true;
}

void CTolerantReceiveCache::OnDiscarded(PacketId key) {
  m_FirstPartKeys.erase(key);
  m_LastPartKeys.erase(key);
  // A ready command that lost a part must not block the ones behind it.
  std::erase_if(m_Ready, [key](const auto& range) { return range.first <= key && key <= range.second; });
}

bool CTolerantReceiveCache::InReadyRange(PacketId key) const {
  return std::any_of(m_Ready.begin(), m_Ready.end(),
                     [key](const auto& range) { return range.first <= key && key <= range.second; });
}

void CTolerantReceiveCache::ExpireBelow(PacketId first) {
  for (auto it = m_Cached.begin(); it != m_Cached.end() && it->first < first;) {
    if (InReadyRange(it->first)) {
      ++it;
      continue;
    }
    const PacketId dropped = it->first;
    it = Erase(it);
    OnDiscarded(dropped);
  }
  for (auto it = m_FirstPartKeys.begin(); it != m_FirstPartKeys.end() && *it < first;) {
    it = InReadyRange(*it) ? std::next(it) : m_FirstPartKeys.erase(it);
  }
  for (auto it = m_LastPartKeys.begin(); it != m_LastPartKeys.end() && *it < first;) {
    it = InReadyRange(*it) ? std::next(it) : m_LastPartKeys.erase(it);
  }
}

void CTolerantReceiveCache::Trim() {
  if (m_Cached.size() <= kTolerantTrimThreshold) {
    return;
  }
  const PacketId limit = m_Cached.begin()->first + kTolerantTrimSpan;
  bool done = false;
  for (auto it = m_Cached.begin(); it != m_Cached.end() && !done;) {
    done = it->first >= limit;
    const PacketId dropped = it->first;
    it = Erase(it);
    OnDiscarded(dropped);
    CountDrop();
  }
  if (m_Cached.empty()) {
    m_FirstPartKeys.clear();
    m_LastPartKeys.clear();
    return;
  }
  const PacketId smallest = m_Cached.begin()->first;
  for (auto it = m_FirstPartKeys.begin(); it != m_FirstPartKeys.end() && *it < smallest;) {
    it = m_FirstPartKeys.erase(it);
  }
  for (auto it = m_LastPartKeys.begin(); it != m_LastPartKeys.end() && *it < smallest;) {
    it = m_LastPartKeys.erase(it);
  }
}

void CTolerantReceiveCache::DropStaleReady() {
  while (!m_Ready.empty() && !IsCached(m_Ready.front().first)) {
    m_Ready.pop_front();
  }
}

bool CTolerantReceiveCache::HasDeliverable() const {
  if (m_Ready.empty()) {
    return false;
  }
  const auto& [first, last] = m_Ready.front();
  return IsCached(first) && PriorityGate() && first <= last;
}

UdpPacket CTolerantReceiveCache::TakeNext() {
  DropStaleReady();
  if (m_Ready.empty()) {
    return nullptr;
  }
  auto& range = m_Ready.front();
  auto it = m_Cached.find(range.first);
  const PacketId key = range.first;
  if (range.first == range.second) {
    m_Ready.pop_front();
  } else {
    range.first = range.first + 1;
  }
  m_FirstPartKeys.erase(key);
  m_LastPartKeys.erase(key);
  m_LastDelivered = key;
  UdpPacket packet = it->second.packet;
  Erase(it);
  m_Behavior->ExecuteCCmdSideEffects(*packet);
  return packet;
}

UdpPacket CTolerantReceiveCache::DeliverOrCache(const UdpPacket& packet, bool) {
  const PacketId key = m_Behavior->GetOrderingKey(*packet);
  const bool firstPart = packet->IsFirstPart();
  const bool lastPart = packet->IsLastPart();
  if (firstPart && lastPart) {
    ExpireBelow(key);
    if (PriorityGate() && m_Ready.empty()) {
      return packet;
    }
    if (Add(key, packet)) {
      m_Ready.emplace_back(key, key);
    }
    return nullptr;
  }
  if (!Add(key, packet)) {
    return nullptr;
  }
  if (firstPart) m_FirstPartKeys.insert(key);
  if (lastPart) m_LastPartKeys.insert(key);

  // The command around the key: the nearest first part at or below it and
  // the nearest last part at or above it, every key between them held.
  auto firstIt = m_FirstPartKeys.upper_bound(key);
  auto lastIt = m_LastPartKeys.lower_bound(key);
  if (firstIt != m_FirstPartKeys.begin() && lastIt != m_LastPartKeys.end()) {
    const PacketId s = *std::prev(firstIt);
    const PacketId e = *lastIt;
    auto sIt = m_Cached.find(s);
    auto eIt = m_Cached.find(e);
    const uint32_t span = (e - s).Value();
    if (s <= e && sIt != m_Cached.end() && eIt != m_Cached.end() && span < m_Cached.size() &&
        static_cast<uint32_t>(std::distance(sIt, eIt)) == span && !InReadyRange(s)) {
      m_Ready.emplace_back(s, e);
      ExpireBelow(s);
      if (m_Ready.size() == 1 && HasDeliverable()) {
        return TakeNext();
      }
      return nullptr;
    }
  }
  Trim();
  return nullptr;
}

// ---- factory ----

int32_t CReceiveCacheFactory::GetCacheIndexByCCmd(const IUdpCmdBuffer& packet) {
  const uint8_t code = packet.GetCCmdType();
  if (RcIsControlKind(code)) {
    return -1;
  }
  if (IsDataStreamCommand(code)) {
    return static_cast<int32_t>(RcStreamHeader(packet).GetStreamId());
  }
  kslogging::Log(kslogging::Critical,
                 L"CReceiveCacheFactory::GetCacheIndexByCCmd(): Invalid CCmdType %1% UDP buffer dump %2%", code,
                 RcDump(packet));
  return 0;
}

std::shared_ptr<ICCmdSpecificBehavior> CReceiveCacheFactory::CreateSpecificBehavior(const IUdpCmdBuffer& packet) {
  const uint8_t code = packet.GetCCmdType();
  if (RcIsControlKind(code)) {
    return std::make_shared<CSpecificBehaviorProtected>();
  }
  if (IsDataStreamCommand(code)) {
    return std::make_shared<CSpecificBehaviorDataStream>();
  }
  kslogging::Log(kslogging::Critical,
                 L"CReceiveCacheFactory::CreateSpecificBehavior(): Invalid CCmdType %1% UDP buffer dump %2%", code,
                 RcDump(packet));
  return nullptr;
}

std::shared_ptr<CUDPReceiveCache> CReceiveCacheFactory::CreateCache(
    const IUdpCmdBuffer& packet, const std::shared_ptr<CReceiveCacheManager>& manager) {
  auto behavior = CreateSpecificBehavior(packet);
  if (!behavior) {
    return nullptr;
  }
  const int32_t index = GetCacheIndexByCCmd(packet);
  std::shared_ptr<CUDPReceiveCache> cache;
  if (packet.IsUnsequenced()) {
    cache = std::make_shared<CTolerantReceiveCache>(behavior, manager, index);
  } else {
    cache = std::make_shared<CUDPReceiveCache>(behavior, manager, index);
  }
  if (auto stream = std::dynamic_pointer_cast<CSpecificBehaviorDataStream>(behavior)) {
    stream->Bind(cache);
  }
  return cache;
}

// ---- manager ----

std::shared_ptr<CReceiveCacheManager> CReceiveCacheManager::Create(IUdpStatistics* statistics) {
  return std::shared_ptr<CReceiveCacheManager>(new CReceiveCacheManager(statistics));
}

std::shared_ptr<CUDPReceiveCache> CReceiveCacheManager::GetCache(const IUdpCmdBuffer& packet) {
  const int32_t index = CReceiveCacheFactory::GetCacheIndexByCCmd(packet);
  auto it = m_Caches.find(index);
  if (it != m_Caches.end()) {
    return it->second;
  }
  if (m_Caches.size() >= kMaxCaches) {
    kslogging::Log(kslogging::Error, L"CReceiveCacheManager::GetCache(): no room for cache %1%, %2% in use", index,
                   m_Caches.size());
    return nullptr;
  }
  auto cache = CReceiveCacheFactory::CreateCache(packet, shared_from_this());
  if (cache) {
    m_Caches.emplace(index, cache);
  }
  return cache;
}

std::shared_ptr<CUDPReceiveCache> CReceiveCacheManager::GetNextDeliverable() const {
  for (const auto& [index, cache] : m_Caches) {
    if (cache->HasDeliverable()) {
      return cache;
    }
  }
  return nullptr;
}

UdpPacket CReceiveCacheManager::TakeNextDeliverable() {
  auto cache = GetNextDeliverable();
  return cache ? cache->TakeNext() : nullptr;
}

int CReceiveCacheManager::GetTopPriority() const {
  std::lock_guard lock(m_Mutex);
  return m_TopPriority;
}

std::size_t CReceiveCacheManager::GetHeldPackets() const {
  std::lock_guard lock(m_Mutex);
  return m_HeldPackets;
}

int64_t CReceiveCacheManager::GetHeldBytes() const {
  std::lock_guard lock(m_Mutex);
  return m_HeldBytes;
}

void CReceiveCacheManager::RecomputeTopPriority() {
  m_TopPriority = 0;
  for (auto it = m_Registry.rbegin(); it != m_Registry.rend(); ++it) {
    if (!it->second.empty()) {
      m_TopPriority = it->first;
      return;
    }
  }
}

void CReceiveCacheManager::Register(const CUDPReceiveCache* cache, int priority) {
  std::lock_guard lock(m_Mutex);
  m_Registry[priority].insert(cache);
  RecomputeTopPriority();
}

void CReceiveCacheManager::Unregister(const CUDPReceiveCache* cache, int priority) {
  std::lock_guard lock(m_Mutex);
  auto it = m_Registry.find(priority);
  if (it != m_Registry.end()) {
    it->second.erase(cache);
    if (it->second.empty()) {
      m_Registry.erase(it);
    }
  }
  RecomputeTopPriority();
}

bool CReceiveCacheManager::Reserve(std::size_t bytes, bool force) {
  std::lock_guard lock(m_Mutex);
  if (!force && (m_HeldPackets >= kMaxHeldPackets || m_HeldBytes + static_cast<int64_t>(bytes) > kMaxHeldBytes)) {
    return false;
  }
  ++m_HeldPackets;
  m_HeldBytes += static_cast<int64_t>(bytes);
  return true;
}

void CReceiveCacheManager::Release(std::size_t bytes) {
  std::lock_guard lock(m_Mutex);
  if (m_HeldPackets > 0) --m_HeldPackets;
  m_HeldBytes -= static_cast<int64_t>(bytes);
}

void CReceiveCacheManager::CountDrop() {
  if (m_Statistics != nullptr) {
    m_Statistics->Add(IUdpStatistics::kCdp, 1);
  }
}

}  // namespace ksasiolib
