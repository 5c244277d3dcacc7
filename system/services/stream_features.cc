#include "system/services/stream_features.h"

#include <array>

#include "wire/sessionprotocol/session_vocabulary.h"

namespace ksclientbase {
namespace {

namespace st = kssessionprotocol::StreamType;

constexpr std::array<std::uint64_t, kStreamTypeCount> MakeSupportedFeatureTable() {
  std::array<std::uint64_t, kStreamTypeCount> table{};
  for (const unsigned type :
       {st::Misc, st::File, st::RemoteSupport, st::RS_Misc, st::RS_Legacy, st::Vornick_Misc, st::Vornick_WebControl,
        st::Vornick_RemoteShell, st::Vornick_PortForwarding_High_Prio, st::Vornick_PortForwarding_Normal_Prio,
        st::Vornick_PortForwarding_Min_Prio, st::Vornick_PortForwarding_Lossy}) {
    table[type] = 1;
  }
  table[st::Screen] = 255;
  table[st::ScreenVideo] = 255;
  table[st::Video] = 3;
  return table;
}

constexpr auto kSupportedStreamFeatures = MakeSupportedFeatureTable();
static_assert(st::Vornick_PortForwarding_Lossy + 1 == kStreamTypeCount);

}  // namespace

std::uint64_t GetSupportedStreamFeatures(unsigned streamType) {
  return streamType < kSupportedStreamFeatures.size() ? kSupportedStreamFeatures[streamType] : 0;
}

std::vector<std::uint64_t> GetSupportedStreamFeatureTable() {
  return std::vector<std::uint64_t>(kSupportedStreamFeatures.begin(), kSupportedStreamFeatures.end());
}

}  // namespace ksclientbase
