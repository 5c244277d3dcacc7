#include "ipc/rcommand_errors.h"

#include "base/error_category.h"

#include <string>

namespace {

std::string RCommandNumbered(const char* prefix, int value) { return prefix + std::to_string(value); }

}  // namespace

namespace ksrcmd {

// "RCommand"
static std::string CategoryMessage(int value) {
  switch (value) {
    case Success:
      return "Success";
    case Timeout:
      return "Timeout";
    case NoRoute:
      return "No route";
    case Cancel:
      return "Cancel";
    case NotHandled:
      return "Command not handled by receiver";
    case UnknownError:
      return "Unknown error";
    case NoKeepalive:
      return "No Keepalive";
    default:
      return RCommandNumbered("Unknown error ", value);
  }
}

const boost::system::error_category& GetErrorCategory() {
  static const ksstd::FixedErrorCategory category("RCommand", &CategoryMessage);
  return category;
}

boost::system::error_code make_error_code(Value value) { return {static_cast<int>(value), GetErrorCategory()}; }
boost::system::error_code make_error_code(int value) { return {value, GetErrorCategory()}; }

boost::system::error_code ToRCommandError(uint32_t resultValue) {
  switch (resultValue) {
    case Result::Success:
      return make_error_code(Success);
    case Result::Timeout:
      return make_error_code(Timeout);
    case Result::NoRoute:
      return make_error_code(NoRoute);
    case Result::Cancel:
      return make_error_code(Cancel);
    case Result::NotHandled:
      return make_error_code(NotHandled);
    case Result::NoKeepalive:
      return make_error_code(NoKeepalive);
    default:
      // 5 and 7 are both "unknown" on the wire.
      return make_error_code(UnknownError);
  }
}

uint32_t ToRemoteCommandResult(const boost::system::error_code& error) {
  if (error.category() == boost::system::system_category()) {
    return error.value() == 0 ? Result::Success : 0;
  }
  if (error.category() != GetErrorCategory()) {
    return 0;
  }
  switch (error.value()) {
    case Success:
      return Result::Success;
    case Timeout:
      return Result::Timeout;
    case NoRoute:
      return Result::NoRoute;
    case Cancel:
      return Result::Cancel;
    case NotHandled:
      return Result::NotHandled;
    case UnknownError:
      return 5;
    case NoKeepalive:
      return Result::NoKeepalive;
    default:
      return 0;
  }
}

}  // namespace ksrcmd
