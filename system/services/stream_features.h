#pragma once

// The stream features the agent supports per stream type. A participant
// accepts a stream only when every feature bit the stream requires is among
// these.

#include <cstdint>
#include <vector>

namespace ksclientbase {

inline constexpr unsigned kStreamTypeCount = 35;

// 0 for a type above the last known one.
std::uint64_t GetSupportedStreamFeatures(unsigned streamType);
// kStreamTypeCount masks, entry n for stream type n.
std::vector<std::uint64_t> GetSupportedStreamFeatureTable();

}  // namespace ksclientbase
