#pragma once

// Signals: lists of handlers (slots) called synchronously, in list order, on
// the emitting thread. Connect() returns a connection object that owns the
// slot; the signal only refers to it weakly, so dropping every copy of the
// connection unsubscribes and a signal never keeps a handler alive.
//
//   ksstd::DirectSignal<std::function<void(int)>> changed;
//   ksstd::SignalConnection c = changed.Connect([](int v) { ... });
//   changed(42);
//
// Handlers run outside the signal's lock and may connect, disconnect or emit
// on the same signal. An emission works on a snapshot of the slot list: it
// does not call slots connected after it started, and it skips slots that
// were disconnected or dropped before their turn. A handler already running
// on another thread is not interrupted by a disconnect.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace ksstd {

struct SignalFeatures {
  enum Value : int {
    Direct = 0,
    Prioritized = 1,  // slot list ordered by priority
    Interruptible = 2,  // bool handlers; the first one returning true ends the emission
  };
};

class SignalConnection;

namespace detail {

// The part of a slot record that the non-template core works with.
struct SignalSlotBase {
  static constexpr std::uint16_t kNoPriority = 0xFFFF;

  SignalSlotBase() = default;
  explicit SignalSlotBase(std::uint16_t p) : priority(p) {}
  SignalSlotBase(const SignalSlotBase&) = delete;
  SignalSlotBase& operator=(const SignalSlotBase&) = delete;
  virtual ~SignalSlotBase() = default;

  const std::uint16_t priority = kNoPriority;
  std::atomic<std::uint8_t> connected{1};
  std::atomic<std::uint8_t> called{0};  // set by the first emission that calls the slot
  std::atomic<std::uint16_t> blockCount{0};
};

template <typename Signature>
struct SignalSlot final : SignalSlotBase {
  SignalSlot(std::function<Signature> h, std::uint16_t p)
      : SignalSlotBase(p), handler(std::move(h)) {}
  std::function<Signature> handler;
};

using DirtyFlag = std::shared_ptr<std::atomic<bool>>;

// The slots one emission works on.
struct SignalSnapshot {
  std::vector<std::weak_ptr<SignalSlotBase>> slots;
  DirtyFlag dirty;
  std::shared_ptr<SignalSlotBase> target;  // empty for a normal emission
  bool oneShot = false;  // disconnect every visited slot

  // Returns the living slot at the reference, or null (and marks the signal
  // for a purge) when it was dropped or disconnected.
  std::shared_ptr<SignalSlotBase> Lock(const std::weak_ptr<SignalSlotBase>& reference) const;
  // Whether the emission calls the slot now; records the call.
  bool ShouldCall(SignalSlotBase& slot, bool stopped) const;
  // Bookkeeping after a slot was called or skipped.
  void Done(SignalSlotBase& slot) const;
};

// The non-template part shared by all signal kinds: the slot list and its
// lock. Never calls handlers.
class SignalCore {
 public:
  SignalCore();
  SignalCore(SignalCore&& other) noexcept;
  SignalCore& operator=(SignalCore&&) = delete;
  SignalCore(const SignalCore&) = delete;
  SignalCore& operator=(const SignalCore&) = delete;
  ~SignalCore();

  SignalConnection Connect(std::shared_ptr<SignalSlotBase> slot);
  // Marks every slot disconnected and empties the list.
  void DisconnectAll();
  bool IsEmpty();

  SignalSnapshot GetSlots();
  // A snapshot that calls only the target, and only if no emission called it before.
  SignalSnapshot GetSlotsFor(std::shared_ptr<SignalSlotBase> target);
  // Moves the list into the snapshot; the signal is empty afterwards.
  SignalSnapshot TakeSlots();

 private:
  using Holder = std::vector<std::shared_ptr<SignalSlotBase>>;
  // Drops dead and disconnected references. Slots locked on the way are kept
  // in the holder so that none is destroyed while the mutex is held.
  void PurgeLocked(Holder& holder);

  DirtyFlag m_Dirty;
  std::mutex m_Mutex;
  std::vector<std::weak_ptr<SignalSlotBase>> m_Slots;
};

}  // namespace detail

class SignalBlocker;

// Owns a slot. Copies share it; when the last copy goes the slot is never
// called again. One object may be used from several threads.
class SignalConnection {
 public:
  SignalConnection() = default;
  explicit SignalConnection(std::shared_ptr<detail::SignalSlotBase> slot);
  SignalConnection(const SignalConnection& other);
  SignalConnection(SignalConnection&& other) noexcept;
  SignalConnection& operator=(const SignalConnection& other);
  SignalConnection& operator=(SignalConnection&& other) noexcept;
  ~SignalConnection() = default;

  // Drops this copy's reference; the slot dies with the last copy.
  void Disconnect();
  bool IsConnected() const;
  void Swap(SignalConnection& other);
  // While the returned blocker exists, emissions skip the slot.
  [[nodiscard]] SignalBlocker Block() const;

  std::shared_ptr<detail::SignalSlotBase> GetSlot() const { return m_Slot.load(); }

 private:
  std::atomic<std::shared_ptr<detail::SignalSlotBase>> m_Slot;
};

class SignalBlocker {
 public:
  SignalBlocker() = default;
  explicit SignalBlocker(const SignalConnection& connection);
  SignalBlocker(SignalBlocker&& other) noexcept;
  SignalBlocker& operator=(SignalBlocker&& other) noexcept;
  SignalBlocker(const SignalBlocker&) = delete;
  SignalBlocker& operator=(const SignalBlocker&) = delete;
  ~SignalBlocker();

  // Unblocks once; later calls do nothing.
  void Release();

 private:
  std::shared_ptr<detail::SignalSlotBase> m_Slot;
};

template <SignalFeatures::Value Features, typename Signature>
class Signal;

// The base of every signal kind.
template <SignalFeatures::Value Features, typename R, typename... Args>
class Signal<Features, R(Args...)> {
 public:
  using SlotType = detail::SignalSlot<R(Args...)>;
  using Handler = std::function<R(Args...)>;

  Signal() = default;
  Signal(Signal&&) noexcept = default;
  Signal& operator=(Signal&&) = delete;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;
  // Connections that outlive the signal hold slots that are never called again.
  virtual ~Signal() { m_Core.DisconnectAll(); }

  R operator()(Args... args) {
    detail::SignalSnapshot snapshot = m_Core.GetSlots();
    if (snapshot.slots.empty()) {
      return R();
    }
    return Emit(snapshot, args...);
  }

  // Calls the connection's slot alone, unless an emission has already called
  // it: a subscriber that is sent the current value right after connecting
  // never sees it after a newer value.
  R EmitTo(const SignalConnection& connection, Args... args) {
    std::shared_ptr<detail::SignalSlotBase> target = connection.GetSlot();
    if (!target) {
      return R();
    }
    detail::SignalSnapshot snapshot = m_Core.GetSlotsFor(std::move(target));
    if (snapshot.slots.empty()) {
      return R();
    }
    return Emit(snapshot, args...);
  }

  // Emits once to the current slots and disconnects all of them; slots
  // connected meanwhile stay for later emissions.
  R EmitOnce(Args... args) {
    detail::SignalSnapshot snapshot = m_Core.TakeSlots();
    if (snapshot.slots.empty()) {
      return R();
    }
    snapshot.oneShot = true;
    return Emit(snapshot, args...);
  }

  void DisconnectAll() { m_Core.DisconnectAll(); }
  bool IsEmpty() { return m_Core.IsEmpty(); }

 protected:
  virtual R Emit(detail::SignalSnapshot& snapshot, Args&... args) = 0;

  SignalConnection ConnectHandler(Handler handler, std::uint16_t priority) {
    return m_Core.Connect(std::make_shared<SlotType>(std::move(handler), priority));
  }

  // Calls every slot of the snapshot in order (direct and prioritized kinds).
  static void CallAll(detail::SignalSnapshot& snapshot, Args&... args) {
    for (const auto& reference : snapshot.slots) {
      std::shared_ptr<detail::SignalSlotBase> slot = snapshot.Lock(reference);
      if (!slot) {
        continue;
      }
      if (snapshot.ShouldCall(*slot, false)) {
        static_cast<SlotType&>(*slot).handler(args...);
      }
      snapshot.Done(*slot);
    }
  }

  detail::SignalCore m_Core;
};

template <typename Function>
class DirectSignal;

template <typename... Args>
class DirectSignal<std::function<void(Args...)>>
    : public Signal<SignalFeatures::Direct, void(Args...)> {
  using Base = Signal<SignalFeatures::Direct, void(Args...)>;

 public:
  [[nodiscard]] SignalConnection Connect(typename Base::Handler handler) {
    return this->ConnectHandler(std::move(handler), detail::SignalSlotBase::kNoPriority);
  }

 protected:
  void Emit(detail::SignalSnapshot& snapshot, Args&... args) override {
    Base::CallAll(snapshot, args...);
  }
};

template <typename Function>
class PrioritizedSignal;

// Numerically smaller priorities are called first; equal priorities in
// connection order; slots without a priority after all others.
template <typename... Args>
class PrioritizedSignal<std::function<void(Args...)>>
    : public Signal<SignalFeatures::Prioritized, void(Args...)> {
  using Base = Signal<SignalFeatures::Prioritized, void(Args...)>;

 public:
  [[nodiscard]] SignalConnection Connect(typename Base::Handler handler, std::uint16_t priority) {
    return this->ConnectHandler(std::move(handler), priority);
  }
  [[nodiscard]] SignalConnection Connect(typename Base::Handler handler) {
    return this->ConnectHandler(std::move(handler), detail::SignalSlotBase::kNoPriority);
  }

 protected:
  void Emit(detail::SignalSnapshot& snapshot, Args&... args) override {
    Base::CallAll(snapshot, args...);
  }
};

template <typename Signature>
class InterruptibleSignal;

// The emission stops after the first handler that returns true and reports
// whether one did.
template <typename... Args>
class InterruptibleSignal<bool(Args...)>
    : public Signal<SignalFeatures::Interruptible, bool(Args...)> {
  using Base = Signal<SignalFeatures::Interruptible, bool(Args...)>;

 public:
  [[nodiscard]] SignalConnection Connect(typename Base::Handler handler) {
    return this->ConnectHandler(std::move(handler), detail::SignalSlotBase::kNoPriority);
  }

 protected:
  bool Emit(detail::SignalSnapshot& snapshot, Args&... args) override {
    bool handled = false;
    for (const auto& reference : snapshot.slots) {
      std::shared_ptr<detail::SignalSlotBase> slot = snapshot.Lock(reference);
      if (!slot) {
        continue;
      }
      bool result = false;
      if (snapshot.ShouldCall(*slot, handled)) {
        result = static_cast<typename Base::SlotType&>(*slot).handler(args...);
        handled = handled || result;
      }
      snapshot.Done(*slot);
      // A one-shot emission still visits every slot so that each is disconnected.
      if (result && !snapshot.oneShot) {
        break;
      }
    }
    return handled;
  }
};

}  // namespace ksstd
