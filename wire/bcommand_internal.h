#pragma once

// Shared by the sources of the command record only.

namespace ksbcommand::internal {

// A parameter or a whole command that does not fit its length field.
[[noreturn]] void ThrowParameterTooLong();

}  // namespace ksbcommand::internal
