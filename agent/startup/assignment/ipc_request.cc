#include "agent/startup/assignment/ipc_request.h"

#include "ipc/inter_process_base.h"
#include "system/clientbase/bcommand_callback.h"

#include <future>
#include <mutex>

namespace ksassignmentwire {

namespace {

using CallbackResult = ksclientbase::BCommandCallback::CallbackResult;

// Fulfilled once by the first of: the answer, the IPC layer's failure.
struct PendingExchange {
  std::once_flag once;
  std::promise<Exchange> promise;

  void Finish(Exchange exchange) {
    std::call_once(once, [&] { promise.set_value(std::move(exchange)); });
  }
};

Exchange ReadAnswer(const ksbcommand::BCommand& answer) {
  Exchange exchange;
  exchange.outcome = Outcome::kAnswered;
  const auto [resultLength, result] = answer.GetParamInt(AssignmentParamResult);
  // An answer that does not say it succeeded did not succeed.
  exchange.answer.result = resultLength == 4 ? result : 1;
  auto [textLength, text] = answer.GetParamRawString(AssignmentParamText);
  if (text.size() > kMaxAnswerTextBytes) {
    text.resize(kMaxAnswerTextBytes);
  }
  // The parameter may have been written as a C string.
  while (!text.empty() && text.back() == '\0') {
    text.pop_back();
  }
  exchange.answer.text = std::move(text);
  return exchange;
}

// The daemon's local door decides on the peer's rights (see assignment_ipc.h).
ksinterprocessbase::IInterProcessBase::AdminVerification AdminVerificationMode() {
  return ksinterprocessbase::IInterProcessBase::kNoAdminVerification;
}

}  // namespace

Exchange SendAndWait(const std::shared_ptr<ksinterprocessbase::IInterProcessBase>& ipc,
                     ksbcommand::BCommand& request, std::chrono::milliseconds wait) {
  if (!ipc) {
    return {};
  }
  auto pending = std::make_shared<PendingExchange>();
  std::future<Exchange> future = pending->promise.get_future();
  auto onAnswer = [pending](const ksbcommand::BCommand& answer, CallbackResult result) {
    switch (result) {
      case ksclientbase::BCommandCallback::OK:
        pending->Finish(ReadAnswer(answer));
        return;
      case ksclientbase::BCommandCallback::AccessDenied:
        pending->Finish(Exchange{Outcome::kAccessDenied, {}});
        return;
      case ksclientbase::BCommandCallback::TimeOut:
        pending->Finish(Exchange{Outcome::kTimedOut, {}});
        return;
      default:
        pending->Finish(Exchange{Outcome::kNotSent, {}});
        return;
    }
  };
  // The IPC layer's own limit backs the wait below up, so that its callback
  // record does not outlive the request for long.
  const auto limitSeconds = std::chrono::ceil<std::chrono::seconds>(wait).count() + 1;
  const int32_t requestId = ipc->SendCommand(request, ksinterprocessbase::kProcessTypeService, onAnswer,
                                             static_cast<uint32_t>(limitSeconds), false, AdminVerificationMode());
  if (requestId == 0) {
    pending->Finish(Exchange{Outcome::kNotSent, {}});
  }
  if (future.wait_for(wait) != std::future_status::ready) {
    return Exchange{Outcome::kTimedOut, {}};
  }
  return future.get();
}

}  // namespace ksassignmentwire
