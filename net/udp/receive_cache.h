#pragma once

// Receive caches of one UDP connection: they decide when a packet that the
// loss control accepted may go up to the carrier.
//
// Each kind of ordered traffic gets its own cache, chosen by cache index:
// -1 for the control and protected commands, the stream ID for each data
// stream. An ordered cache (CUDPReceiveCache) hands packets out strictly in
// the order of an ordering key (the protected number, or the stream's
// sequence number), holds early packets and drops late ones. The first
// packet of an index decides its cache class: an unsequenced packet makes a
// tolerant cache (CTolerantReceiveCache), which hands out a command sent in
// several packets as soon as all of its parts are there.
//
// Priority: a cache whose behaviour has a lower priority than the highest
// one that currently holds packets neither delivers nor reports anything
// deliverable, so control commands overtake stream data.
//
// Bounds (one peer must not exhaust memory):
// - An ordered cache drops, and counts as "cdp", a packet further than
//   kMaxKeyWindow keys ahead of its last delivered key (or, before the first
//   delivery, from the keys it holds).
// - All caches of a manager share a budget of kMaxHeldPackets packets and
//   kMaxHeldBytes bytes; an early packet that does not fit is dropped and
//   counted. The packet that is due next is always kept (at most one per
//   cache), since without it the stream could never go on.
// - A manager holds at most kMaxCaches caches; a packet of a further index
//   gets no cache (the loss control then ends the session).
// - A tolerant cache removes what it hands out; incomplete commands older
//   than a command that completes expire, as do held packets that a new key
//   lies more than kMaxKeyWindow away from; above kTolerantTrimThreshold
//   held packets the oldest kTolerantTrimSpan keys are trimmed.
//
// Threads: caches and the manager's cache map are used on the connection's
// strand. The priority registry and the budget have their own mutex. Nothing
// here calls out while holding it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "net/udp/packet_id.h"
#include "net/udp/udp_cmd_buffer.h"
#include "net/udp/udp_statistics_interface.h"

namespace ksasiolib {

class CUDPReceiveCache;
class CReceiveCacheManager;

using UdpPacket = std::shared_ptr<IUdpCmdBuffer>;

// Per-kind behaviour of a cache.
class ICCmdSpecificBehavior {
 public:
  virtual ~ICCmdSpecificBehavior() = default;
  virtual int GetPriority() const = 0;
  // Runs on a packet just before it is handed out.
  virtual void ExecuteCCmdSideEffects(IUdpCmdBuffer& packet) = 0;
  // The key that orders the packet within its cache. May throw
  // CmdDataStreamException for a data-stream packet with a bad header.
  virtual PacketId GetOrderingKey(const IUdpCmdBuffer& packet) const = 0;
  // Runs on a packet just after the cache stored it.
  virtual void ExecuteCachedCCmdSideEffects(const IUdpCmdBuffer& packet, std::size_t dataSize) = 0;
};

// Data streams: ordered by the stream header's sequence number; a cached
// packet with the reset flag discards the older packets of its stream.
class CSpecificBehaviorDataStream final : public ICCmdSpecificBehavior {
 public:
  static constexpr uint16_t kStreamFlagReset = 1;

  void Bind(std::weak_ptr<CUDPReceiveCache> cache) { m_Cache = std::move(cache); }

  int GetPriority() const override { return 0; }
  void ExecuteCCmdSideEffects(IUdpCmdBuffer&) override {}
  PacketId GetOrderingKey(const IUdpCmdBuffer& packet) const override;
  void ExecuteCachedCCmdSideEffects(const IUdpCmdBuffer& packet, std::size_t dataSize) override;

 private:
  std::weak_ptr<CUDPReceiveCache> m_Cache;
};

// Control and protected commands: ordered by the protected number; the
// wrapper of a code-112 packet is stripped before it is handed out.
class CSpecificBehaviorProtected final : public ICCmdSpecificBehavior {
 public:
  int GetPriority() const override { return 1; }
  void ExecuteCCmdSideEffects(IUdpCmdBuffer& packet) override;
  PacketId GetOrderingKey(const IUdpCmdBuffer& packet) const override;
  void ExecuteCachedCCmdSideEffects(const IUdpCmdBuffer&, std::size_t) override {}
};

class CUDPReceiveCache : public std::enable_shared_from_this<CUDPReceiveCache> {
 public:
  static constexpr int64_t kCacheSizeWarning = 20971520;  // 20 MiB: logged, not enforced
  static constexpr uint32_t kMaxKeyWindow = 65536;

  CUDPReceiveCache(std::shared_ptr<ICCmdSpecificBehavior> behavior, std::weak_ptr<CReceiveCacheManager> manager,
                   int32_t index);
  virtual ~CUDPReceiveCache();
  CUDPReceiveCache(const CUDPReceiveCache&) = delete;
  CUDPReceiveCache& operator=(const CUDPReceiveCache&) = delete;

  virtual bool HasDeliverable() const;
  // The next cached packet in key order, or null.
  virtual UdpPacket TakeNext();
  // The packet to hand out now, or null (cached or dropped). `inOrder`: the
  // loss control has every packet before this one.
  virtual UdpPacket DeliverOrCache(const UdpPacket& packet, bool inOrder);

  // Stores the packet under the key (replacing an entry of the same key)
  // when the bounds allow; false when it was dropped.
  bool Add(PacketId key, const UdpPacket& packet);

  // Forgets, without handing out, every packet below `key` and expects
  // `key` next.
  void ResetTo(PacketId key);

  int32_t GetIndex() const { return m_Index; }
  const ICCmdSpecificBehavior& GetBehavior() const { return *m_Behavior; }
  PacketId GetLastDelivered() const { return m_LastDelivered; }
  std::size_t GetCachedCount() const { return m_Cached.size(); }
  int64_t GetCachedBytes() const { return m_CachedBytes; }
  bool IsCached(PacketId key) const { return m_Cached.count(key) != 0; }

 protected:
  struct Entry {
    UdpPacket packet;
    std::size_t size = 0;
  };
  using EntryMap = std::map<PacketId, Entry>;

  bool PriorityGate() const;
  // Whether a packet under `key` is the one to hand out next.
  virtual bool IsDue(PacketId key) const { return key == m_LastDelivered + 1; }
  // Whether the bounds let a packet of `size` bytes in under `key`.
  virtual bool Admits(PacketId key, std::size_t size, bool due);
  EntryMap::iterator Erase(EntryMap::iterator it);
  // Called for each entry removed without being handed out.
  virtual void OnDiscarded(PacketId) {}
  void CountDrop() const;
  void LogLate(const IUdpCmdBuffer& packet, PacketId key) const;
  // Add with `due`: the packet is the next to hand out and is kept beyond
  // the bounds.
  bool Store(PacketId key, const UdpPacket& packet, bool due);
  // Drops the entries outside (anchor, anchor + kMaxKeyWindow].
  void DropOutsideWindowOf(PacketId anchor);
  // Drops the entries more than kMaxKeyWindow away from anchor either way.
  void DropFarFrom(PacketId anchor);
  // Drops, counts and reports every held packet whose key `keep` refuses.
  void DropUnless(const std::function<bool(PacketId)>& keep);

  std::shared_ptr<ICCmdSpecificBehavior> m_Behavior;
  std::weak_ptr<CReceiveCacheManager> m_Manager;
  const int32_t m_Index;
  EntryMap m_Cached;
  int64_t m_CachedBytes = 0;
  PacketId m_LastDelivered = PacketId::Unset();
};

// The cache of an index whose first packet was unsequenced: commands are
// handed out as soon as all their parts are there, in the order they
// complete.
class CTolerantReceiveCache final : public CUDPReceiveCache {
 public:
  static constexpr std::size_t kTolerantTrimThreshold = 1024;
  static constexpr uint32_t kTolerantTrimSpan = 512;

  using CUDPReceiveCache::CUDPReceiveCache;

  bool HasDeliverable() const override;
  UdpPacket TakeNext() override;
  // `inOrder` is not used.
  UdpPacket DeliverOrCache(const UdpPacket& packet, bool inOrder) override;

  std::size_t GetReadyCommandCount() const { return m_Ready.size(); }

 private:
  bool Admits(PacketId key, std::size_t size, bool due) override;
  // Parts complete commands in any order; none is due before another.
  bool IsDue(PacketId) const override { return false; }
  void OnDiscarded(PacketId key) override;
  // Drops the incomplete commands below `first`.
  void ExpireBelow(PacketId first);
  bool InReadyRange(PacketId key) const;
  void Trim();
  void DropStaleReady();

  std::set<PacketId> m_FirstPartKeys;
  std::set<PacketId> m_LastPartKeys;
  // Complete commands waiting to be handed out, oldest first: first and
  // last key. The front one is being handed out; its first key advances.
  std::deque<std::pair<PacketId, PacketId>> m_Ready;
};

class CReceiveCacheFactory {
 public:
  // -1 for control and protected commands, the stream ID for data streams,
  // 0 (logged) for anything else.
  static int32_t GetCacheIndexByCCmd(const IUdpCmdBuffer& packet);
  // Null (logged) for a command code without a cache kind.
  static std::shared_ptr<ICCmdSpecificBehavior> CreateSpecificBehavior(const IUdpCmdBuffer& packet);
  // Null when the packet's code has no behaviour.
  static std::shared_ptr<CUDPReceiveCache> CreateCache(const IUdpCmdBuffer& packet,
                                                       const std::shared_ptr<CReceiveCacheManager>& manager);
};

class CReceiveCacheManager : public std::enable_shared_from_this<CReceiveCacheManager> {
 public:
  static constexpr std::size_t kMaxCaches = 512;
  static constexpr std::size_t kMaxHeldPackets = 16384;
  static constexpr int64_t kMaxHeldBytes = 64LL * 1024 * 1024;

  // `statistics` (may be null) counts dropped packets as "cdp"; it must
  // outlive the manager.
  static std::shared_ptr<CReceiveCacheManager> Create(IUdpStatistics* statistics);
  CReceiveCacheManager(const CReceiveCacheManager&) = delete;
  CReceiveCacheManager& operator=(const CReceiveCacheManager&) = delete;

  // The cache of the packet's index, created on first use; null when the
  // packet's code has no cache kind or the cache limit is reached. Throws
  // CmdDataStreamException for a data-stream packet with a bad header.
  std::shared_ptr<CUDPReceiveCache> GetCache(const IUdpCmdBuffer& packet);
  // The first cache, by ascending index, that has a packet ready; or null.
  std::shared_ptr<CUDPReceiveCache> GetNextDeliverable() const;
  // GetNextDeliverable and its TakeNext in one.
  UdpPacket TakeNextDeliverable();

  int GetTopPriority() const;
  std::size_t GetCacheCount() const { return m_Caches.size(); }
  std::size_t GetHeldPackets() const;
  int64_t GetHeldBytes() const;

  // Used by the caches.
  void Register(const CUDPReceiveCache* cache, int priority);
  void Unregister(const CUDPReceiveCache* cache, int priority);
  // Takes room for one packet of `bytes` from the shared budget; `force`
  // takes it even beyond the limits.
  bool Reserve(std::size_t bytes, bool force);
  void Release(std::size_t bytes);
  void CountDrop();

 private:
  explicit CReceiveCacheManager(IUdpStatistics* statistics) : m_Statistics(statistics) {}
  void RecomputeTopPriority();

  IUdpStatistics* const m_Statistics;
  std::map<int32_t, std::shared_ptr<CUDPReceiveCache>> m_Caches;

  mutable std::mutex m_Mutex;
  std::map<int, std::set<const CUDPReceiveCache*>> m_Registry;
  int m_TopPriority = 0;
  std::size_t m_HeldPackets = 0;
  int64_t m_HeldBytes = 0;
};

}  // namespace ksasiolib
