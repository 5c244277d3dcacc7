#pragma once

// Routing values that travel with a command between the local processes:
// where a session command goes (target participant, known stream, stream
// settings, bucket) and which local process the inter-process network
// routes it to. They live beside the command's parameters, not in its wire
// form; the IPC layers pack them into parameter 247 before a command leaves
// the process and unpack them on arrival.
//
// Packed form of parameter 247: elements of a one-byte tag and a
// little-endian value, in tag order, only for the values that are set:
//   0  8 bytes  participant index (low half), device ID (high half; 0 when
//               the ID does not fit in 32 bits)
//   1  4 bytes  known stream          4  4 bytes  bucket ID
//   2  2 bytes  stream flags          5  4 bytes  routing session
//   3  4 bytes  stream ID             6  4-byte length n, n bytes of the
//                                        attached command's wire form (last)

#include "wire/bcommand.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace kshelper {

// Known streams: 1 is the private stream to the target participant, 2 to 8
// are the fixed streams; other values name the stream in parameter 246.
inline constexpr int32_t kPrivateStream = 1;

class IPCParameterImpl : public ksbcommand::IPCParameter {
 public:
  std::unique_ptr<ksbcommand::IPCParameter> Clone() const override;

  uint64_t targetDeviceId = 0;
  uint32_t targetParticipantIndex = 0;
  std::optional<int32_t> routingSession;
  int32_t knownStream = 0;
  uint16_t streamFlags = 0;
  int32_t streamId = 0;
  std::optional<uint32_t> bucketId;
};

// The command's routing values, or null when it has none (or holds another
// kind of IPC parameter).
const IPCParameterImpl* GetIPCParameterImpl(const ksbcommand::BCommand& command);

// Setters create the routing values on demand and change one field; getters
// answer the not-set value when the command has none.
void SetTargetParticipant(ksbcommand::BCommand& command, uint64_t deviceId, uint32_t participantIndex);
std::pair<uint64_t, uint32_t> GetTargetParticipant(const ksbcommand::BCommand& command);
void SetRoutingSession(ksbcommand::BCommand& command, int32_t session);
std::optional<int32_t> GetRoutingSession(const ksbcommand::BCommand& command);
void SetKnownStream(ksbcommand::BCommand& command, int32_t knownStream);
int32_t GetKnownStream(const ksbcommand::BCommand& command);
void SetStreamFlags(ksbcommand::BCommand& command, uint16_t flags);
uint16_t GetStreamFlags(const ksbcommand::BCommand& command);
void SetStreamId(ksbcommand::BCommand& command, int32_t streamId);
int32_t GetStreamId(const ksbcommand::BCommand& command);
void SetBucketId(ksbcommand::BCommand& command, uint32_t bucketId);
std::optional<uint32_t> GetBucketId(const ksbcommand::BCommand& command);

// The routing session under the name the IPC layers use; the getter gives 0
// when none is set.
inline void SetIPCSessionValue(ksbcommand::BCommand& command, int32_t session) {
  SetRoutingSession(command, session);
}
inline int32_t GetIPCSessionValue(const ksbcommand::BCommand& command) {
  return GetRoutingSession(command).value_or(0);
}

// Writes parameter 247 from the routing values and the attached command;
// removes it when there is nothing to write. Throws what serialising the
// attached command throws.
void PackIpcRoutingValues(ksbcommand::BCommand& command);
// Sets the routing values and the attached command found in parameter 247,
// then removes it. Never reads past an element: an element cut short sets
// nothing, an unknown tag ends the walk, and an attached command that is not
// exactly one valid record is dropped.
void UnpackIpcRoutingValues(ksbcommand::BCommand& command);

inline void PackIPCParameters(ksbcommand::BCommand& command) { PackIpcRoutingValues(command); }
inline void UnpackIPCParameters(ksbcommand::BCommand& command) { UnpackIpcRoutingValues(command); }

}  // namespace kshelper
