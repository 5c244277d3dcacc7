#include "system/clientbase/callback_wrapper.h"

#include "base/log_format.h"

#include <exception>

namespace ksclientbase {

namespace {

constexpr const wchar_t* kDefaultCall = L"CallbackWrapperBehaviour::Default::Call";

// The context is only built when the line is written.
void LogWrapperLine(kslogging::LogLevel level, const wchar_t* format, const wchar_t* where,
                    const CallbackWrapperBehaviour::IBehaviourAccess& wrapper) {
  if (kslogging::ShouldLog(level)) {
    kslogging::Log(level, format, where, wrapper.GetContext());
  }
}

}  // namespace

namespace CallbackWrapperBehaviour {

void Default::Call(Default& behaviour, IBehaviourAccess& wrapper, std::function<void()> callable) {
  std::shared_ptr<void> heldTrackee;
  if (auto delivery = detail::ClaimCallbackDelivery(behaviour, wrapper, callable, heldTrackee)) {
    detail::PostCallbackDelivery(std::move(*delivery));
  }
}

void OneShot::OnCalled(IBehaviourAccess& wrapper) { wrapper.ResetCallback(); }

void MandatoryOneShot::OnDestructor(IBehaviourAccess& wrapper) {
  if (!wrapper.HasCallback()) {
    return;
  }
  constexpr const wchar_t* where = L"CallbackWrapperBehaviour::MandatoryOneShot::OnDestructor";
  if (wrapper.GetTrackee().expired()) {
    LogWrapperLine(kslogging::Info, L"%1%: %2% trackee expired, callback was not called", where, wrapper);
  } else {
    LogWrapperLine(kslogging::Warning, L"%1%: %2% callback was not called and trackee still exists", where,
                   wrapper);
  }
}

void AbortableOneShot::OnDestructor(IBehaviourAccess& wrapper) {
  if (!wrapper.HasCallback()) {
    return;
  }
  LogWrapperLine(kslogging::Verbose, L"%1%: %2% callback was not called, calling abort callback",
                 L"AbortableOneShot::OnDestructor", wrapper);
  std::function<void()> abort;
  abort.swap(m_Abort);
  Default::Call(*this, wrapper, std::move(abort));
}

void AbortableOneShot::OnCalled(IBehaviourAccess& wrapper) {
  OneShot::OnCalled(wrapper);
  m_Abort = nullptr;
}

}  // namespace CallbackWrapperBehaviour

namespace detail {

std::optional<CallbackDelivery> ClaimCallbackDelivery(CallbackWrapperBehaviour::Default& behaviour,
                                                      CallbackWrapperBehaviour::IBehaviourAccess& wrapper,
                                                      std::function<void()>& callable,
                                                      std::shared_ptr<void>& heldTrackee) {
  heldTrackee = wrapper.GetTrackee().lock();
  if (!heldTrackee) {
    if (callable) {
      LogWrapperLine(kslogging::Verbose, L"%1%: %2% trackee expired, resetting callback", kDefaultCall, wrapper);
      wrapper.ResetCallback();
    } else {
      LogWrapperLine(kslogging::Verbose, L"%1%: %2% trackee expired, callback already reset", kDefaultCall,
                     wrapper);
    }
    return std::nullopt;
  }
  if (!callable) {
    LogWrapperLine(kslogging::Error, L"%1%: %2% cb is null", kDefaultCall, wrapper);
    return std::nullopt;
  }
  std::shared_ptr<ksstd::IDispatcher> dispatcher = wrapper.GetDispatcher().lock();
  if (!dispatcher) {
    LogWrapperLine(kslogging::Error, L"%1%: %2% dispatcher is null", kDefaultCall, wrapper);
    return std::nullopt;
  }
  behaviour.OnCalled(wrapper);
  return CallbackDelivery{std::move(dispatcher), heldTrackee, std::move(callable), wrapper.GetContext()};
}

void PostCallbackDelivery(CallbackDelivery&& delivery) {
  std::shared_ptr<ksstd::IDispatcher> dispatcher = std::move(delivery.dispatcher);
  dispatcher->Post(ksstd::MakeDispatcherFunction(
      [trackee = std::move(delivery.trackee), callable = std::move(delivery.callable),
       context = std::move(delivery.context)] {
        // The requester may have gone while the call waited in the
        // dispatcher's queue; held here, it stays until the callback returns.
        const std::shared_ptr<void> alive = trackee.lock();
        if (!alive) {
          kslogging::Log(kslogging::Verbose, L"%1%: %2% trackee expired before the callback ran", kDefaultCall,
                         context);
          return;
        }
        // The dispatcher may be a worker pool, whose threads must not see
        // the requester's exceptions.
        try {
          callable();
        } catch (const std::exception& e) {
          kslogging::Log(kslogging::Error, L"%1%: %2% callback threw: %3%", kDefaultCall, context, e.what());
        } catch (...) {
          kslogging::Log(kslogging::Error, L"%1%: %2% callback threw", kDefaultCall, context);
        }
      }));
}

void LogInvalidCallbackWrapper(const std::wstring& context) {
  kslogging::Log(kslogging::Error, L"%1%: [Context: %2%] Invalid Parameters", L"CallbackWrapper::Factory", context);
}

void LogCallbackWrapperDestructorFailure(const std::wstring& context) {
  try {
    kslogging::Log(kslogging::Error, L"%1%: [Context: %2%] could not deliver the final result",
                   L"CallbackWrapper::~CallbackWrapper", context);
  } catch (...) {
    // Nothing is left to report it to.
  }
}

}  // namespace detail

}  // namespace ksclientbase
