#pragma once

// One blocking request/answer exchange with the daemon, for the assignment
// clients. The answer arrives on an IPC thread and is handed over through a
// one-shot promise; an answer that comes after the wait ended is dropped.

#include "wire/bcommand.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace ksinterprocessbase {
class IInterProcessBase;
}

namespace ksassignmentwire {

struct Answer {
  std::int32_t result = 0;
  // Parameter 2 as UTF-8 text (message or manager name); empty when absent.
  std::string text;
};

enum class Outcome {
  kAnswered,
  kNotSent,      // no IPC, or the IPC layer refused the request
  kTimedOut,     // no answer within the wait
  kAccessDenied, // the daemon wants an administrator-verified connection
};

struct Exchange {
  Outcome outcome = Outcome::kNotSent;
  Answer answer;
};

inline constexpr std::uint8_t AssignmentParamResult = 1;
inline constexpr std::uint8_t AssignmentParamText = 2;

// Parameter 2 of an answer is a peer's text: longer ones are cut here.
inline constexpr std::size_t kMaxAnswerTextBytes = 4096;

Exchange SendAndWait(const std::shared_ptr<ksinterprocessbase::IInterProcessBase>& ipc,
                     ksbcommand::BCommand& request, std::chrono::milliseconds wait);

}  // namespace ksassignmentwire
