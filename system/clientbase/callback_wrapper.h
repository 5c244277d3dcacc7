#pragma once

// Carriers of asynchronous results. A requester that starts an asynchronous
// operation hands over a CallbackWrapper instead of a bare callback; the
// wrapper delivers a result only
//   - on the requester's dispatcher (posted, never on the caller's stack
//     unless the dispatcher is the synchronous one),
//   - while the requester (the trackee) lives: it is checked when Call runs
//     and again when the posted callback runs, and held alive while the
//     callback runs,
//   - and, for the one-shot behaviours, at most once, also when Call races
//     on several threads.
//
//   auto done = CallbackWrapper<CallbackWrapperBehaviour::OneShot, int>::Factory(
//       strand, weak_from_this(), [this](int code) { OnDone(code); }, L"Upload");
//   ...                       // on any thread, maybe several times:
//   done->Call(0);            // OnDone(0) runs once, on the strand
//
// Behaviours (chosen at compile time):
//   Default           every Call delivers.
//   OneShot           the first delivering Call spends the wrapper.
//   MandatoryOneShot  OneShot; a wrapper destroyed unspent logs it.
//   AbortableOneShot  OneShot; a wrapper destroyed unspent delivers the abort
//                     arguments given to Factory, so that the requester
//                     always hears back.
// A Call that finds the trackee gone spends the wrapper under any behaviour.
// Failures of delivery are logged and swallowed; Call never throws for them.

#include "base/dispatcher.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace ksclientbase {

namespace CallbackWrapperBehaviour {

// The wrapper as its behaviour sees it.
class IBehaviourAccess {
 public:
  virtual ~IBehaviourAccess() = default;
  // Destroys the stored callback; afterwards the wrapper is spent.
  virtual void ResetCallback() = 0;
  virtual bool HasCallback() const = 0;
  virtual std::weak_ptr<ksstd::IDispatcher> GetDispatcher() const = 0;
  virtual std::weak_ptr<void> GetTrackee() const = 0;
  // "[Context: <context>]", for log lines.
  virtual std::wstring GetContext() const = 0;
};

class Default {
 public:
  virtual ~Default() = default;
  // Runs first thing in the wrapper's destructor, while the wrapper can still
  // be queried.
  virtual void OnDestructor(IBehaviourAccess& wrapper) {}
  // Runs on the calling thread once a call has been accepted, before the
  // callback is posted.
  virtual void OnCalled(IBehaviourAccess& wrapper) {}

  // The delivery every behaviour uses: checks the trackee and the
  // dispatcher, lets the behaviour react through OnCalled and posts the
  // callable (moved from) to the dispatcher. An empty callable means the
  // wrapper is spent.
  static void Call(Default& behaviour, IBehaviourAccess& wrapper, std::function<void()> callable);
};

class OneShot : public Default {
 public:
  void OnCalled(IBehaviourAccess& wrapper) override;
};

class MandatoryOneShot : public OneShot {
 public:
  void OnDestructor(IBehaviourAccess& wrapper) override;
};

class AbortableOneShot : public OneShot {
 public:
  explicit AbortableOneShot(std::function<void()> abort) : m_Abort(std::move(abort)) {}
  void OnDestructor(IBehaviourAccess& wrapper) override;
  void OnCalled(IBehaviourAccess& wrapper) override;

 private:
  std::function<void()> m_Abort;
};

}  // namespace CallbackWrapperBehaviour

namespace detail {

// Default::Call in two steps, so that a wrapper can decide under its lock and
// post after releasing it.
struct CallbackDelivery {
  std::shared_ptr<ksstd::IDispatcher> dispatcher;
  std::weak_ptr<void> trackee;
  std::function<void()> callable;
  std::wstring context;
};
// Moves the callable into the delivery only when one is returned. The strong
// trackee reference taken for the check is left in heldTrackee: the caller
// releases it, and a callable that was not taken, after its own lock, since
// either may be the last reference to the requester or to the callback's
// captures, whose destructors must not run under that lock.
std::optional<CallbackDelivery> ClaimCallbackDelivery(CallbackWrapperBehaviour::Default& behaviour,
                                                      CallbackWrapperBehaviour::IBehaviourAccess& wrapper,
                                                      std::function<void()>& callable,
                                                      std::shared_ptr<void>& heldTrackee);
void PostCallbackDelivery(CallbackDelivery&& delivery);
void LogInvalidCallbackWrapper(const std::wstring& context);
void LogCallbackWrapperDestructorFailure(const std::wstring& context);

}  // namespace detail

template <typename Behaviour, typename... Args>
class CallbackWrapper final : public CallbackWrapperBehaviour::IBehaviourAccess {
  static_assert(std::is_base_of_v<CallbackWrapperBehaviour::Default, Behaviour>,
                "a behaviour derives from CallbackWrapperBehaviour::Default");
  static constexpr bool kAbortable = std::is_base_of_v<CallbackWrapperBehaviour::AbortableOneShot, Behaviour>;
  struct Passkey {};

 public:
  using Callback = std::function<void(Args...)>;

  // Null when the callback is empty. The dispatcher and the trackee are
  // checked at each call, not here. An AbortableOneShot takes the abort
  // arguments after the context; the other behaviours take none.
  template <typename... AbortArgs>
    requires(kAbortable ? (sizeof...(AbortArgs) == sizeof...(Args) &&
                           std::is_invocable_v<const Callback&, const std::decay_t<AbortArgs>&...>)
                        : sizeof...(AbortArgs) == 0)
  static std::shared_ptr<CallbackWrapper> Factory(std::weak_ptr<ksstd::IDispatcher> dispatcher,
                                                  std::weak_ptr<void> trackee, const Callback& callback,
                                                  const std::wstring& context, AbortArgs&&... abortArgs) {
    if (!callback) {
      detail::LogInvalidCallbackWrapper(context);
      return nullptr;
    }
    if constexpr (kAbortable) {
      Behaviour behaviour([callback, abortArguments = std::make_tuple(std::decay_t<AbortArgs>(
                                         std::forward<AbortArgs>(abortArgs))...)] {
        std::apply(callback, abortArguments);
      });
      return std::make_shared<CallbackWrapper>(Passkey{}, std::move(behaviour), std::move(dispatcher),
                                               std::move(trackee), callback, context);
    } else {
      return std::make_shared<CallbackWrapper>(Passkey{}, Behaviour{}, std::move(dispatcher), std::move(trackee),
                                               callback, context);
    }
  }

  CallbackWrapper(Passkey, Behaviour behaviour, std::weak_ptr<ksstd::IDispatcher> dispatcher,
                  std::weak_ptr<void> trackee, Callback callback, std::wstring context)
      : m_Behaviour(std::move(behaviour)),
        m_Dispatcher(std::move(dispatcher)),
        m_Trackee(std::move(trackee)),
        m_Callback(std::move(callback)),
        m_Context(std::move(context)) {}

  ~CallbackWrapper() override {
    try {
      m_Behaviour.OnDestructor(*this);
    } catch (...) {
      detail::LogCallbackWrapperDestructorFailure(m_Context);
    }
  }

  CallbackWrapper(const CallbackWrapper&) = delete;
  CallbackWrapper& operator=(const CallbackWrapper&) = delete;

  // Any thread. The arguments are copied (or moved) into the posted call.
  void Call(Args... args) {
    // Declared before the lock, so that what they hold last goes after it.
    std::shared_ptr<void> heldTrackee;
    std::function<void()> closure;
    std::optional<detail::CallbackDelivery> delivery;
    {
      // Deciding and spending a one-shot must be one step, or two racing
      // calls could both deliver. The lock is released before the post: a
      // synchronous dispatcher runs the callback inside it.
      std::lock_guard lock(m_Mutex);
      if (m_Callback) {
        closure = [callback = m_Callback, arguments = std::make_shared<std::tuple<std::decay_t<Args>...>>(
                                              std::forward<Args>(args)...)] {
          std::apply(callback, std::move(*arguments));
        };
      }
      delivery = detail::ClaimCallbackDelivery(m_Behaviour, *this, closure, heldTrackee);
    }
    if (delivery) {
      detail::PostCallbackDelivery(std::move(*delivery));
    }
  }

  void ResetCallback() override {
    Callback spent;
    std::lock_guard lock(m_Mutex);
    // Swapped out so that the callback's own captures are destroyed after
    // the lock is released.
    spent.swap(m_Callback);
  }
  bool HasCallback() const override {
    std::lock_guard lock(m_Mutex);
    return static_cast<bool>(m_Callback);
  }
  std::weak_ptr<ksstd::IDispatcher> GetDispatcher() const override { return m_Dispatcher; }
  std::weak_ptr<void> GetTrackee() const override { return m_Trackee; }
  std::wstring GetContext() const override { return L"[Context: " + m_Context + L"]"; }

 private:
  Behaviour m_Behaviour;
  const std::weak_ptr<ksstd::IDispatcher> m_Dispatcher;
  const std::weak_ptr<void> m_Trackee;
  Callback m_Callback;
  const std::wstring m_Context;
  // Guards m_Callback and the behaviour's state. Recursive because the
  // behaviour calls back into ResetCallback and HasCallback while Call
  // holds it.
  mutable std::recursive_mutex m_Mutex;
};

}  // namespace ksclientbase
