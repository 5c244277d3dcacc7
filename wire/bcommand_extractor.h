#pragma once

// Reads optional parameters of a command into output variables: each
// TryGet returns true and sets `out` when the value is present, and returns
// false and leaves `out` alone otherwise. Holds a reference: the command must
// outlive the extractor.

#include "wire/bcommand.h"

#include <boost/date_time/posix_time/ptime.hpp>

#include <cstdint>
#include <string>

namespace ksbcommand {

class BCommandExtractor {
 public:
  explicit BCommandExtractor(const BCommand& command) : m_Command(command) {}

  bool TryGetParamByte(uint8_t id, uint8_t& out) const;
  bool TryGetParamBool(uint8_t id, bool& out) const;
  bool TryGetParamInt(uint8_t id, int32_t& out) const;
  bool TryGetParamUInt(uint8_t id, uint32_t& out) const;
  bool TryGetParamInt64(uint8_t id, int64_t& out) const;
  bool TryGetParamUUID(uint8_t id, boost::uuids::uuid& out) const;
  // False for an empty parameter; `out` shares the command's buffer.
  bool TryGetParamByteArray(uint8_t id, ksstd::ByteArrayTuple& out) const;
  // False for an empty parameter.
  bool TryGetParamRawString(uint8_t id, std::string& out) const;
  // False for an empty string.
  bool TryGetParamString(uint8_t id, std::wstring& out) const;
  // The ISO 8601 basic form (YYYYMMDDTHHMMSS[.fff]); unparsable text is
  // logged at Error and gives false.
  bool TryGetParamPTime(uint8_t id, boost::posix_time::ptime& out) const;

 private:
  const BCommand& m_Command;
};

}  // namespace ksbcommand
