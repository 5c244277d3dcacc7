#pragma once

// Makes the command buffers of a UDP connection and recycles them.
//
// Buffers come from pools so that a busy connection does not allocate per
// datagram. A pool keeps two stacks, one per capacity class (1376 and 65535
// bytes of command part), and hands out the most recently returned buffer
// first, whose memory is most likely still in the cache. A pool stops taking
// buffers back once its nominal volume (buffers x class capacity) is above
// kMaxPooledVolume, so a burst of large datagrams does not pin memory for
// good.
//
// The factory is shared: its owner holds it and every handle it gave out
// holds it weakly, so a handle that outlives the factory drops its buffer.
// Handles may be destroyed on any thread; each pool has its own mutex, held
// only while a buffer is taken or given back.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "net/transport/ccommand.h"
#include "net/udp/udp_cmd_buffer.h"
#include "net/udp/udp_statistics_interface.h"

namespace ksasiolib {

class UdpCmdBufferFactory : public std::enable_shared_from_this<UdpCmdBufferFactory> {
 public:
  virtual ~UdpCmdBufferFactory() = default;

  // A new buffer holding the command: a protected buffer for a protected
  // code, else an ordinary one. Null when the command does not fit a
  // datagram (IUdpCmdBuffer::Serialize).
  virtual std::shared_ptr<UdpCmdBuffer> Create(const CCommand& command) = 0;
  // A new ordinary buffer of the large class, for receiving.
  virtual std::shared_ptr<UdpCmdBuffer> CreateEmpty() = 0;
  // 2 for a protected code, else 1.
  virtual int GetPoolIndex(uint16_t code) const = 0;
  // Takes back a buffer that a handle held (see UdpCmdBufferHandle).
  virtual void GiveBack(std::shared_ptr<UdpCmdBuffer> buffer) = 0;
};

class UdpCmdBufferFactoryPlc final : public UdpCmdBufferFactory {
 public:
  static constexpr std::size_t kPoolCount = 5;
  static constexpr uint64_t kMaxPooledVolume = 0x3FFFFFF;
  // The receive buffer's size request; it falls into the large class.
  static constexpr std::size_t kReceiveSizeClass = 32768;

  // `statistics` is the owner's (counts "nb" for every buffer made because
  // its pool had none); it must outlive the factory. Null counts nothing.
  explicit UdpCmdBufferFactoryPlc(IUdpStatistics* statistics);
  ~UdpCmdBufferFactoryPlc() override;
  UdpCmdBufferFactoryPlc(const UdpCmdBufferFactoryPlc&) = delete;
  UdpCmdBufferFactoryPlc& operator=(const UdpCmdBufferFactoryPlc&) = delete;

  std::shared_ptr<UdpCmdBuffer> Create(const CCommand& command) override;
  std::shared_ptr<UdpCmdBuffer> CreateEmpty() override;
  int GetPoolIndex(uint16_t code) const override;

  // A handle around a pooled or new buffer holding the command; null when
  // the command does not fit a datagram. Handles give their buffer back only
  // when the factory is owned by a shared_ptr.
  std::shared_ptr<IUdpCmdBuffer> CreateFromCommand(const CCommand& command);
  // A handle around a pooled or new empty buffer of the large class.
  std::shared_ptr<IUdpCmdBuffer> CreateReceiveBuffer();
  // Resets the buffer and keeps it in its pool, or drops it when the pool is
  // full.
  void GiveBack(std::shared_ptr<UdpCmdBuffer> buffer) override;

  // Buffers of the class of `capacity` waiting in pool `poolIndex`.
  std::size_t GetPooledCount(int poolIndex, std::size_t capacity) const;

 private:
  struct Pool {
    mutable std::mutex mutex;
    std::deque<std::shared_ptr<UdpCmdBuffer>> small;
    std::deque<std::shared_ptr<UdpCmdBuffer>> large;
  };

  Pool* PoolAt(int poolIndex);
  const Pool* PoolAt(int poolIndex) const;
  std::shared_ptr<UdpCmdBuffer> Take(int poolIndex, std::size_t neededSize);
  void CountNewBuffer();

  std::array<Pool, kPoolCount> m_Pools;
  IUdpStatistics* const m_Statistics;
};

}  // namespace ksasiolib
