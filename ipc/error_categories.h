#pragma once

// Error codes from a category's name: the system's own categories send the
// name with the value (an acknowledgement's answer, for one) and the
// receiver finds the category again here. The lookup knows from the start
// the categories that live in this library until their subsystems are built
// (ipc/securenetwork_errors.h, ipc/devicemanagement_errors.h,
// ipc/rcommand_errors.h); a subsystem built later registers its own at
// start-up.

#include <boost/system/error_code.hpp>

#include <string>

#include "base/exception.h"

namespace ksclientbase {

class CategoryParseError : public ksstd::CException {
 public:
  explicit CategoryParseError(const std::string& categoryName);
};

// Looks the name up among the system's own categories, then "system", then
// "generic". Throws CategoryParseError "Unknown error_category <name>".
const boost::system::error_category& GetErrorCategoryByName(const std::string& categoryName);
// The value in the category of that name; throws as above.
boost::system::error_code MakeErrorCode(const std::string& categoryName, int value);

// Adds a category of another subsystem to the lookup above. The category must
// live for the rest of the process (the usual function-local static).
void RegisterErrorCategory(const boost::system::error_category& category);

}  // namespace ksclientbase

