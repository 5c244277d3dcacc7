#pragma once

// Why an account request failed, handed to the request's error callback.
// Time-outs have a callback of their own and never make one of these.

#include <cstdint>
#include <string>
#include <utility>

namespace ksaccount {

struct SenderError {
  // The peer answered with an error: Message is its error text, Code the
  // code it reported.
  static constexpr std::int32_t kKindPeerError = 2;
  // The answer check given with the request refused the answer.
  static constexpr std::int32_t kKindAnswerRefused = 5;

  // The code comes first, the kind second.
  SenderError(std::int32_t code, std::int32_t kind) : Kind(kind), Code(code) {}
  SenderError(std::int32_t code, std::int32_t kind, std::wstring message)
      : Kind(kind), Message(std::move(message)), Code(code) {}
  SenderError(const SenderError&) = default;
  SenderError& operator=(const SenderError&) = default;

  std::int32_t Kind;
  std::wstring Message;
  std::int32_t Code;
};

}  // namespace ksaccount
