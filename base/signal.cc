#include "base/signal.h"

#include <algorithm>

namespace ksstd {

namespace detail {

namespace {

// Flags read by emissions on other threads without the signal's mutex.
void PublishFlag(std::atomic<std::uint8_t>& flag, std::uint8_t value) {
  flag.store(value, std::memory_order_release);
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

void MarkDirty(const DirtyFlag& dirty) {
  dirty->store(true, std::memory_order_release);
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

bool IsConnectedSlot(const SignalSlotBase& slot) {
  return slot.connected.load(std::memory_order_acquire) != 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// SignalSnapshot

std::shared_ptr<SignalSlotBase> SignalSnapshot::Lock(
    const std::weak_ptr<SignalSlotBase>& reference) const {
  std::shared_ptr<SignalSlotBase> slot = reference.lock();
  if (!slot || !IsConnectedSlot(*slot)) {
    MarkDirty(dirty);
    return nullptr;
  }
  return slot;
}

bool SignalSnapshot::ShouldCall(SignalSlotBase& slot, bool stopped) const {
  if (stopped || slot.blockCount.load(std::memory_order_acquire) != 0) {
    return false;
  }
  if (target && target.get() != &slot) {
    return false;
  }
  std::uint8_t expected = 0;
  const bool first = slot.called.compare_exchange_strong(expected, 1, std::memory_order_acq_rel);
  // A targeted emission only delivers to a slot no emission has reached yet.
  return first || !target;
}

void SignalSnapshot::Done(SignalSlotBase& slot) const {
  if (oneShot) {
    PublishFlag(slot.connected, 0);
    MarkDirty(dirty);
  }
}

// ---------------------------------------------------------------------------
// SignalCore

SignalCore::SignalCore() : m_Dirty(std::make_shared<std::atomic<bool>>(false)) {}

SignalCore::SignalCore(SignalCore&& other) noexcept
    : m_Dirty(std::make_shared<std::atomic<bool>>(false)) {
  std::lock_guard lock(other.m_Mutex);
  m_Slots = std::move(other.m_Slots);
  other.m_Slots.clear();
}

SignalCore::~SignalCore() = default;

void SignalCore::PurgeLocked(Holder& holder) {
  std::erase_if(m_Slots, [&holder](const std::weak_ptr<SignalSlotBase>& reference) {
    std::shared_ptr<SignalSlotBase> slot = reference.lock();
    if (!slot) {
      return true;
    }
    const bool remove = !IsConnectedSlot(*slot);
    holder.push_back(std::move(slot));
    return remove;
  });
  m_Dirty->store(false, std::memory_order_release);
}

SignalConnection SignalCore::Connect(std::shared_ptr<SignalSlotBase> slot) {
  Holder holder;  // destroyed after the lock is released
  std::lock_guard lock(m_Mutex);
  PurgeLocked(holder);
  auto position = m_Slots.end();
  if (slot->priority != SignalSlotBase::kNoPriority) {
    position = std::find_if(m_Slots.begin(), m_Slots.end(),
                            [&slot, &holder](const std::weak_ptr<SignalSlotBase>& reference) {
                              std::shared_ptr<SignalSlotBase> other = reference.lock();
                              if (!other) {
                                return false;
                              }
                              const bool greater = other->priority > slot->priority;
                              holder.push_back(std::move(other));
                              return greater;
                            });
  }
  m_Slots.insert(position, slot);
  return SignalConnection(std::move(slot));
}

void SignalCore::DisconnectAll() {
  std::vector<std::weak_ptr<SignalSlotBase>> slots;
  {
    std::lock_guard lock(m_Mutex);
    slots.swap(m_Slots);
  }
  for (const auto& reference : slots) {
    if (std::shared_ptr<SignalSlotBase> slot = reference.lock()) {
      PublishFlag(slot->connected, 0);
    }
  }
}

bool SignalCore::IsEmpty() {
  Holder holder;
  std::lock_guard lock(m_Mutex);
  PurgeLocked(holder);
  return m_Slots.empty();
}

SignalSnapshot SignalCore::GetSlots() {
  Holder holder;
  std::lock_guard lock(m_Mutex);
  if (m_Dirty->load(std::memory_order_acquire)) {
    PurgeLocked(holder);
  }
  return SignalSnapshot{m_Slots, m_Dirty, nullptr, false};
}

SignalSnapshot SignalCore::GetSlotsFor(std::shared_ptr<SignalSlotBase> target) {
  SignalSnapshot snapshot = GetSlots();
  snapshot.target = std::move(target);
  return snapshot;
}

SignalSnapshot SignalCore::TakeSlots() {
  Holder holder;
  std::lock_guard lock(m_Mutex);
  if (m_Dirty->load(std::memory_order_acquire)) {
    PurgeLocked(holder);
  }
  SignalSnapshot snapshot{std::move(m_Slots), m_Dirty, nullptr, false};
  m_Slots.clear();
  return snapshot;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// SignalConnection

SignalConnection::SignalConnection(std::shared_ptr<detail::SignalSlotBase> slot)
    : m_Slot(std::move(slot)) {}

SignalConnection::SignalConnection(const SignalConnection& other) : m_Slot(other.m_Slot.load()) {}

SignalConnection::SignalConnection(SignalConnection&& other) noexcept
    : m_Slot(other.m_Slot.exchange(nullptr)) {}

SignalConnection& SignalConnection::operator=(const SignalConnection& other) {
  if (this != &other) {
    // The previous slot may die here: let it go outside the atomic's lock.
    std::shared_ptr<detail::SignalSlotBase> previous = m_Slot.exchange(other.m_Slot.load());
  }
  return *this;
}

SignalConnection& SignalConnection::operator=(SignalConnection&& other) noexcept {
  if (this != &other) {
    std::shared_ptr<detail::SignalSlotBase> previous = m_Slot.exchange(other.m_Slot.exchange(nullptr));
  }
  return *this;
}

void SignalConnection::Disconnect() {
  std::shared_ptr<detail::SignalSlotBase> previous = m_Slot.exchange(nullptr);
}

bool SignalConnection::IsConnected() const {
  std::shared_ptr<detail::SignalSlotBase> slot = m_Slot.load();
  return slot && slot->connected.load(std::memory_order_acquire) == 1;
}

void SignalConnection::Swap(SignalConnection& other) {
  if (this == &other) {
    return;
  }
  std::shared_ptr<detail::SignalSlotBase> mine = m_Slot.load();
  std::shared_ptr<detail::SignalSlotBase> theirs = other.m_Slot.exchange(std::move(mine));
  m_Slot.store(std::move(theirs));
}

SignalBlocker SignalConnection::Block() const { return SignalBlocker(*this); }

// ---------------------------------------------------------------------------
// SignalBlocker

SignalBlocker::SignalBlocker(const SignalConnection& connection) : m_Slot(connection.GetSlot()) {
  if (m_Slot) {
    m_Slot->blockCount.fetch_add(1, std::memory_order_acq_rel);
  }
}

SignalBlocker::SignalBlocker(SignalBlocker&& other) noexcept : m_Slot(std::move(other.m_Slot)) {}

SignalBlocker& SignalBlocker::operator=(SignalBlocker&& other) noexcept {
  if (this != &other) {
    Release();
    m_Slot = std::move(other.m_Slot);
  }
  return *this;
}

SignalBlocker::~SignalBlocker() { Release(); }

void SignalBlocker::Release() {
  if (m_Slot) {
    m_Slot->blockCount.fetch_sub(1, std::memory_order_acq_rel);
    m_Slot.reset();
  }
}

}  // namespace ksstd
