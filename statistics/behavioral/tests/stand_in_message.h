#pragma once

// This layer never links protobuf: messages only pass through it by
// reference and nothing here reads them. The tests follow a message by its
// address alone, so the storage of a static stand-in serves as one; nothing
// may dereference it.

#include "statistics/core/statistics.h"

namespace ksclientprotobufstatistics::testing {

inline const google::protobuf::Message& StandInMessage() {
  alignas(64) static const unsigned char storage[64] = {};
  return *reinterpret_cast<const google::protobuf::Message*>(storage);
}

}  // namespace ksclientprotobufstatistics::testing
