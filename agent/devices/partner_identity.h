#pragma once

// Identity sources that a partner's detection test shares with its adapter:
// JSON identity files and identifiers carried in the name of a state file.
// Each reads its file afresh on every call. Log lines name `logName`, the
// adapter's class name.

#include <optional>
#include <string>
#include <string_view>

#include "agent/devices/device_utils.h"

namespace ksvornick::PartnerIdentity {

struct JsonIdentity {
  std::string serialNumber;
  // A machine or model identifier kept next to the serial number.
  std::string secondaryIdentity;
};

// A JSON object with two non-empty string members. An empty file, or one
// whose status cannot be read, yields nothing silently; empty content,
// unparsable content and a missing or empty member yield nothing with one
// Error line each.
std::optional<JsonIdentity> ReadJsonIdentity(const DeviceFileRoot& files, std::string_view path,
                                             const std::string& serialMember, const std::string& secondaryMember,
                                             std::string_view logName);

// The identifier member of a JSON object whose type member equals
// `expectedType`; nothing when the file cannot be read or parsed, the type
// differs or the identifier is empty. Silent: the callers say what failed.
std::optional<std::string> ReadJsonTypedIdentifier(const DeviceFileRoot& files, std::string_view path,
                                                   const std::string& typeMember, std::string_view expectedType,
                                                   const std::string& identifierMember);

// The third field, splitting at runs of "_", of the first entry of
// `directory` (in directory order) whose whole name matches the ECMAScript
// expression `namePattern`. Empty, with an Error line, when `directory` is
// not a directory, and with an Info line when no entry yields an
// identifier.
std::string FindStateFileIdentifier(const DeviceFileRoot& files, std::string_view directory,
                                    const std::string& namePattern, std::string_view logName);

}  // namespace ksvornick::PartnerIdentity
