#include "net/udp/udp_cmd_buffer_factory.h"

#include <utility>

#include "net/transport/command_type.h"

namespace ksasiolib {
namespace {

// A serialised command always has its short header; an empty command part
// means Serialize refused the command.
bool HoldsCommand(const UdpCmdBuffer& buffer) { return buffer.GetSize() > buffer.GetHeaderSize(); }

}  // namespace

UdpCmdBufferFactoryPlc::UdpCmdBufferFactoryPlc(IUdpStatistics* statistics) : m_Statistics(statistics) {}

UdpCmdBufferFactoryPlc::~UdpCmdBufferFactoryPlc() = default;

std::shared_ptr<UdpCmdBuffer> UdpCmdBufferFactoryPlc::Create(const CCommand& command) {
  std::shared_ptr<UdpCmdBuffer> buffer;
  if (GetPoolIndex(command.GetType()) == 2) {
    buffer = std::make_shared<UdpCmdBufferPlcProtected>();
  } else {
    buffer = std::make_shared<UdpCmdBufferPlc>();
  }
  buffer->Serialize(command);
  return HoldsCommand(*buffer) ? buffer : nullptr;
}

std::shared_ptr<UdpCmdBuffer> UdpCmdBufferFactoryPlc::CreateEmpty() {
  return std::make_shared<UdpCmdBufferPlc>(kUdpLargeBufferCapacity);
}

int UdpCmdBufferFactoryPlc::GetPoolIndex(uint16_t code) const { return IsProtectedUdpCommand(code) ? 2 : 1; }

std::shared_ptr<IUdpCmdBuffer> UdpCmdBufferFactoryPlc::CreateFromCommand(const CCommand& command) {
  const int poolIndex = GetPoolIndex(command.GetType());
  std::shared_ptr<UdpCmdBuffer> buffer =
      Take(poolIndex, static_cast<std::size_t>(command.GetLength()) + kShortHeaderSize);
  if (buffer) {
    buffer->Serialize(command);
    if (!HoldsCommand(*buffer)) {
      GiveBack(std::move(buffer));
      return nullptr;
    }
  } else {
    CountNewBuffer();
    buffer = Create(command);
    if (!buffer) {
      return nullptr;
    }
  }
  return std::make_shared<UdpCmdBufferHandle>(std::move(buffer), weak_from_this());
}

std::shared_ptr<IUdpCmdBuffer> UdpCmdBufferFactoryPlc::CreateReceiveBuffer() {
  std::shared_ptr<UdpCmdBuffer> buffer = Take(1, kReceiveSizeClass);
  if (!buffer) {
    CountNewBuffer();
    buffer = CreateEmpty();
  }
  return std::make_shared<UdpCmdBufferHandle>(std::move(buffer), weak_from_this());
}

void UdpCmdBufferFactoryPlc::GiveBack(std::shared_ptr<UdpCmdBuffer> buffer) {
  if (!buffer) {
    return;
  }
  Pool* pool = PoolAt(buffer->GetPoolIndex());
  if (pool == nullptr) {
    return;
  }
  const std::size_t capacity = buffer->GetCapacity();
  buffer->Reset();
  std::lock_guard lock(pool->mutex);
  const uint64_t volume =
      pool->small.size() * uint64_t{kUdpSmallBufferCapacity} + pool->large.size() * uint64_t{kUdpLargeBufferCapacity};
  if (volume > kMaxPooledVolume) {
    return;
  }
  (capacity <= kUdpSmallBufferCapacity ? pool->small : pool->large).push_back(std::move(buffer));
}

std::size_t UdpCmdBufferFactoryPlc::GetPooledCount(int poolIndex, std::size_t capacity) const {
  const Pool* pool = PoolAt(poolIndex);
  if (pool == nullptr) {
    return 0;
  }
  std::lock_guard lock(pool->mutex);
  return (capacity <= kUdpSmallBufferCapacity ? pool->small : pool->large).size();
}

UdpCmdBufferFactoryPlc::Pool* UdpCmdBufferFactoryPlc::PoolAt(int poolIndex) {
  return poolIndex >= 0 && static_cast<std::size_t>(poolIndex) < kPoolCount ? &m_Pools[poolIndex] : nullptr;
}

const UdpCmdBufferFactoryPlc::Pool* UdpCmdBufferFactoryPlc::PoolAt(int poolIndex) const {
  return poolIndex >= 0 && static_cast<std::size_t>(poolIndex) < kPoolCount ? &m_Pools[poolIndex] : nullptr;
}

std::shared_ptr<UdpCmdBuffer> UdpCmdBufferFactoryPlc::Take(int poolIndex, std::size_t neededSize) {
  Pool* pool = PoolAt(poolIndex);
  if (pool == nullptr) {
    return nullptr;
  }
  std::lock_guard lock(pool->mutex);
  auto& queue = neededSize <= kUdpSmallBufferCapacity ? pool->small : pool->large;
  if (queue.empty()) {
    return nullptr;
  }
  std::shared_ptr<UdpCmdBuffer> buffer = std::move(queue.back());
  queue.pop_back();
  return buffer;
}

void UdpCmdBufferFactoryPlc::CountNewBuffer() {
  if (m_Statistics != nullptr) {
    m_Statistics->Add(IUdpStatistics::kEventNewBuffer, 1);
  }
}

}  // namespace ksasiolib
