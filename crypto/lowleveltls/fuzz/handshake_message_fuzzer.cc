// Feeds arbitrary bytes to the handshake message reader. A refused input
// must come back as an engine error; an accepted one must keep its bytes,
// encode again from its typed form and decode back to the same typed
// message, and survive a copy. Any crash, sanitizer report or broken round
// trip is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "crypto/lowleveltls/error.h"
#include "crypto/lowleveltls/messages.h"

namespace {

using kslowleveltls::Messages::Handshake;

void RequireHolds(bool condition) {
  if (!condition) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<unsigned char> input(data, data + size);
  auto decoded = Handshake::Deserialize(input);
  if (!decoded) {
    const auto& code = decoded.GetError().Code();
    RequireHolds(code.failed());
    RequireHolds(code.category() == kslowleveltls::Category());
    return 0;
  }
  const Handshake& message = decoded.Value();
  RequireHolds(message.GetBytes() == input);
  RequireHolds(message.GetKind() != Handshake::kEmpty);

  // What was decoded never grows when encoded again: the engine writes no
  // more than it read, so the encoding must succeed.
  auto rebuilt = std::visit(
      [](const auto& held) -> ksresult::Result<Handshake> {
        using Held = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<Held, std::monostate>) {
          return Handshake();
        } else {
          return Handshake::Create(*held);
        }
      },
      message.GetMessage());
  RequireHolds(rebuilt.HasValue());
  RequireHolds(rebuilt.Value().HoldsEqualMessage(message));
  auto again = Handshake::Deserialize(rebuilt.Value().GetBytes());
  RequireHolds(again.HasValue());
  RequireHolds(again.Value().HoldsEqualMessage(message));

  Handshake copy(message);
  RequireHolds(copy.GetBytes() == input);
  RequireHolds(copy.HoldsEqualMessage(message));
  return 0;
}
