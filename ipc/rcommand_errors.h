#pragma once

// The "RCommand" error category of remote commands, and the result
// numbering their answers carry on the wire. The numbers travel between
// processes and devices inside boost::system::error_code values (value plus
// category name), so they never change; values outside the table only get a
// fallback message.
//
// It belongs with the remote-command acknowledgement (ipc/acknowledgement.h),
// its lowest user; the category-name lookup of ipc/error_categories.h knows
// it from the start.

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <type_traits>

namespace ksrcmd {

enum Value : int {
  Success = 0,
  Timeout = 1,
  NoRoute = 2,
  Cancel = 3,
  NotHandled = 4,
  UnknownError = 5,
  NoKeepalive = 6,
};

// "RCommand"
const boost::system::error_category& GetErrorCategory();
boost::system::error_code make_error_code(Value value);
boost::system::error_code make_error_code(int value);

// The result numbering that remote-command answers carry on the wire.
namespace Result {
inline constexpr uint32_t Success = 1;
inline constexpr uint32_t Timeout = 2;
inline constexpr uint32_t NoRoute = 3;
inline constexpr uint32_t Cancel = 4;
inline constexpr uint32_t NotHandled = 6;
inline constexpr uint32_t NoKeepalive = 8;
}  // namespace Result

// Wire result (1..8) to a "RCommand" code; anything unknown is UnknownError.
boost::system::error_code ToRCommandError(uint32_t resultValue);
// The reverse: 1 for the system category's success, the wire value for a
// "RCommand" code, 0 for everything else.
uint32_t ToRemoteCommandResult(const boost::system::error_code& error);

}  // namespace ksrcmd

template <>
struct boost::system::is_error_code_enum<ksrcmd::Value> : std::true_type {};
