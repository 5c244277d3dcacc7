#pragma once

// The parameter IDs a command carries, in order, for tests that check which
// parameters a writer produced.

#include "wire/bcommand.h"

#include <cstdint>
#include <vector>

namespace ksbcommand::testing {

inline std::vector<uint8_t> ParamIds(const BCommand& command) {
  std::vector<uint8_t> ids;
  for (const auto& [id, value] : command.GetParams()) {
    ids.push_back(id);
  }
  return ids;
}

}  // namespace ksbcommand::testing
