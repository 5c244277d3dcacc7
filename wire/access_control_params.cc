#include "wire/access_control_params.h"

#include <algorithm>
#include <array>
#include <utility>

namespace ksbcommand {

namespace {

// Items 7 and 10 are not sent. Items 11 and 12 carry parameters 11 and 10:
// the IDs were handed out in that order and peers depend on them.
constexpr std::array<std::pair<int32_t, uint8_t>, 18> kAccessControlParams = {{
    {0, 1},
    {1, 2},
    {2, 3},
    {3, 4},
    {4, 5},
    {5, 6},
    {6, 7},
    {8, 8},
    {9, 9},
    {11, 11},
    {12, 10},
    {13, 12},
    {14, 13},
    {15, 14},
    {16, 15},
    {17, 16},
    {18, 17},
    {19, 18},
}};

static_assert(std::is_sorted(kAccessControlParams.begin(), kAccessControlParams.end()));

// Built before main runs, so that later readers on any thread see a
// finished map.
[[maybe_unused]] const std::map<int32_t, uint8_t>& g_BuiltBeforeMain = AccessControlParamMap();

}  // namespace

const std::map<int32_t, uint8_t>& AccessControlParamMap() {
  static const std::map<int32_t, uint8_t> map(kAccessControlParams.begin(), kAccessControlParams.end());
  return map;
}

std::optional<uint8_t> FindAccessControlParam(int32_t item) {
  // The constant table, not the map: usable from other static initialisers.
  const auto it = std::lower_bound(kAccessControlParams.begin(), kAccessControlParams.end(), item,
                                   [](const auto& entry, int32_t key) { return entry.first < key; });
  if (it == kAccessControlParams.end() || it->first != item) {
    return std::nullopt;
  }
  return it->second;
}

}  // namespace ksbcommand
