#pragma once

// Router commands: one serialised payload carried from a sender device ID to
// a target device ID through the routers, split into CMD_ROUTERCMD chunks of
// at most 32768 bytes (wrapper header and chunk data together).
//
// Payload kinds (RouterCmdWrapper::commandType):
//   1  one serialised ksbcommand::BCommand
//   2  one inner transport command: u16 code, u32 data length, data
//   3  any number of inner transport commands in that form, back to back
//
// Wrapper header on the wire, little-endian. Short form, 24 bytes:
//   0 headerLength (24)  2 commandType  4 senderID (u32)  8 targetID (u32)
//   12 sequenceNumber  16 lengthOfData  18 offsetToData  20 flags  22 reserved
// Long form, 32 bytes:
//   0 headerLength (32)  2 commandType  4 lengthOfData  6 offsetToData
//   8 flags  10 reserved  12 sequenceNumber  16 senderID (u64)  24 targetID (u64)
// The chunk's data starts at headerLength + offsetToData. A command whose
// HasLargeHeader() is set carries the long form, every other one the short.
// The short form cannot hold an ID of 2^32 or more: chunks for such IDs are
// always built in the long form, so that they never travel to device 0.
//
// Receiving: RouterCmd collects the chunks of each sender into a stream
// until the last one arrives, then queues the payload as completed. Every
// completed payload is handed out exactly once by the Deserialize* calls, in
// the order the payloads completed. What one instance holds is bounded
// (RouterCmdLimits): when a new sender would exceed the stream count, or a
// chunk the total bytes, the stream that waited longest since its last chunk
// is dropped (logged and counted in DroppedStreams()).
//
// Threads: a RouterCmd has no lock; its owner uses it from one strand. The
// static members may be called from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/byte_array.h"
#include "net/transport/router_command_relay.h"

namespace ksbcommand {
class BCommand;
}

namespace ksasiolib {

class CCommand;

// commandType values.
inline constexpr uint16_t kRouterCmdTypeBCommand = 1;
inline constexpr uint16_t kRouterCmdTypeCCommand = 2;
inline constexpr uint16_t kRouterCmdTypeCCommandList = 3;

// flags values.
inline constexpr uint16_t kRouterCmdFirstChunk = 1;
inline constexpr uint16_t kRouterCmdLastChunk = 2;
inline constexpr uint16_t kRouterCmdAckRequested = 4;
inline constexpr uint16_t kRouterCmdNoRouteReplyRequested = 8;
inline constexpr uint16_t kRouterCmdUnscrambled = 16;

inline constexpr uint16_t kRouterCmdShortHeaderLength = 24;
inline constexpr uint16_t kRouterCmdLongHeaderLength = 32;
// Header and chunk data of one chunk command together.
inline constexpr uint32_t kRouterCmdMaxChunkCommandLength = 32768;
// A caller's chunk cap below this counts as this.
inline constexpr uint32_t kRouterCmdMinChunkCap = 1024;
inline constexpr uint32_t kRouterCmdNoChunkCap = 0xFFFFFFFF;

// Result codes handed to a RouterCmdCompletion.
enum RouterCmdResult : uint32_t {
  kRouterCmdSuccess = 1,
  kRouterCmdTimeout = 2,
  kRouterCmdNoRoute = 3,
  kRouterCmdCancelled = 4,
  kRouterCmdUnknownError = 5,
  kRouterCmdNotHandled = 6,
  kRouterCmdDeliveredUnwrapped = 7,
  kRouterCmdNoKeepAlive = 8,
};

// Runs once with (result, device ID that answered, answer bytes).
using RouterCmdCompletion =
    std::function<void(uint32_t result, int64_t senderId, const ksstd::ByteArrayTuple& payload)>;

struct RouterCmdWrapper {
  uint16_t headerLength = 0;
  uint16_t commandType = 0;
  uint16_t lengthOfData = 0;
  uint16_t offsetToData = 0;
  uint16_t flags = 0;
  uint32_t sequenceNumber = 0;
  uint64_t senderID = 0;
  uint64_t targetID = 0;

  // The header of a chunk command, in the form its HasLargeHeader() selects.
  // None when the data is shorter than that form, or when the headerLength
  // it carries is below the form's length or beyond the data (both logged).
  // The short form's IDs are widened with zeros; a long-form ID that is
  // negative as a signed 64-bit number reads as 0.
  static std::optional<RouterCmdWrapper> Deserialize(const CCommand& command);

  // Writes the long form (32 bytes) or the short form (24 bytes) to `out`,
  // with headerLength set to that form's length.
  void SerializeTo(unsigned char* out, bool longForm) const;
};

// The addressing the process command handler's relay reads from a chunk;
// none when the command carries no readable wrapper header.
std::optional<RouterCmdPiece> ReadRouterCmdAddressing(const CCommand& command);

// Where a sent router command waits for its acknowledgement. The map of
// acknowledgements installs itself here at start-up.
class IRouterCmdAckRegistry {
 public:
  virtual ~IRouterCmdAckRegistry() = default;
  // Waits for the acknowledgement of the command whose last chunk carries
  // `sequenceNumber` and which is addressed to `targetId`; the completion
  // runs exactly once, with the answer or with a failure code.
  virtual void AddAckHandler(uint32_t sequenceNumber, int64_t targetId, uint32_t ackCountdown,
                             std::chrono::milliseconds ackTimeout, RouterCmdCompletion completion) = 0;
};

// Process-wide; any thread may set or read it. An empty pointer withdraws.
void SetRouterCmdAckRegistry(std::shared_ptr<IRouterCmdAckRegistry> registry);
std::shared_ptr<IRouterCmdAckRegistry> GetRouterCmdAckRegistry();

// What one RouterCmd holds at most.
struct RouterCmdLimits {
  // Senders with a partly received payload.
  std::size_t maxStreams = 64;
  // One payload; a longer one is refused ("Command too large").
  std::size_t maxPayloadBytes = 16 * 1024 * 1024;
  // Partly received and completed, not yet taken payloads together.
  std::size_t maxTotalBytes = 64 * 1024 * 1024;
  // Completed payloads not yet taken.
  std::size_t maxCompleted = 16;
};

// A completed payload waiting to be taken, with the addressing and flags of
// the chunk that completed it.
struct RouterCmdCompleted {
  uint64_t senderID = 0;
  uint64_t targetID = 0;
  uint32_t lastSequenceNumber = 0;
  uint16_t commandType = 0;
  uint16_t lastFlags = 0;
  bool unscrambled = false;
  std::vector<unsigned char> bytes;
};

class RouterCmd {
 public:
  explicit RouterCmd(RouterCmdLimits limits = {});
  RouterCmd(const RouterCmd&) = delete;
  RouterCmd& operator=(const RouterCmd&) = delete;
  ~RouterCmd();

  // ---- sending ----

  // The chunk commands carrying `command` (payload kind 1) from `senderId` to
  // `targetId`. With a completion the last chunk asks for an acknowledgement
  // and a no-route reply, and the completion waits in the installed
  // IRouterCmdAckRegistry under (last chunk's sequence number, targetId);
  // without a registry it runs before Create returns, with
  // kRouterCmdUnknownError. `longHeader`: whether the session takes the long
  // header. `chunkCap`: the most payload bytes per chunk
  // (kRouterCmdNoChunkCap for none; below 1024 counts as 1024).
  static std::vector<CCommand> Create(const ksbcommand::BCommand& command, int64_t targetId, int64_t senderId,
                                      RouterCmdCompletion completion, bool longHeader, uint32_t ackCountdown,
                                      std::chrono::milliseconds ackTimeout, uint32_t chunkCap);

  // The same for any payload kind. `scrambled`: whether inner commands of
  // kinds 2 and 3 carry their data scrambled; when false every chunk is
  // flagged kRouterCmdUnscrambled. An empty payload gives no chunks.
  static std::vector<CCommand> Split(const unsigned char* data, std::size_t length, int64_t targetId,
                                     int64_t senderId, uint16_t commandType, RouterCmdCompletion completion,
                                     bool longHeader, uint32_t ackCountdown, std::chrono::milliseconds ackTimeout,
                                     uint32_t chunkCap, bool scrambled);

  // The chunk command in the other header form (a copy when it already has
  // the requested one, or when its header or data cannot be read). A chunk
  // whose IDs do not fit the short form keeps the long one.
  static CCommand ChangeHeaderSize(const CCommand& command, bool longHeader);
  static std::vector<CCommand> ChangeHeaderSize(const std::vector<CCommand>& commands, bool longHeader);

  // The header's sequenceNumber; 0 (logged) for a command without a
  // readable header.
  static uint32_t GetSequenceNumber(const CCommand& command);

  // ---- receiving ----

  // Appends one received chunk; true when it completed a payload. A
  // duplicate of a chunk already taken is dropped with false. Throws
  // ksstd::CException for a chunk that is refused: "Command too short",
  // "Not enough data for offsetToData and lengthOfData", "First chunk is
  // missing from big command", "Chunk is missing from big command",
  // "Command too large", "Too many completed commands waiting". A refused
  // chunk resets its sender's stream; other senders are untouched.
  bool AddCCommand(const CCommand& command);
  // AddCCommand on each chunk in order; the last call's result. Payloads
  // completed on the way stay queued (see CompletedCount()).
  bool AddCCommands(const std::vector<CCommand>& commands);

  // Each takes the oldest completed payload; false / none when there is none
  // or it does not parse (the payload is gone either way).
  bool DeserializeBCmd(ksbcommand::BCommand& command);
  std::optional<CCommand> DeserializeCCmd();
  bool DeserializeCCmds(std::vector<CCommand>& commands);

  // Completed payloads waiting; the oldest, or null.
  std::size_t CompletedCount() const { return m_Completed.size(); }
  const RouterCmdCompleted* NextCompleted() const;

  std::size_t StreamCount() const { return m_Streams.size(); }
  std::size_t BufferedBytes() const { return m_TotalBytes; }
  // Partly received payloads dropped to stay within the limits.
  uint64_t DroppedStreams() const { return m_DroppedStreams; }

 private:
  struct Stream {
    uint32_t firstSequence = 0;
    uint32_t lastSequence = 0;
    bool unscrambled = false;
    uint64_t lastActivity = 0;
    std::vector<unsigned char> buffer;
  };

  bool Complete(RouterCmdCompleted completed);
  // Drops streams other than the one of `keep`, stalest first, until
  // `bytes` more fit the total. False when they still do not fit.
  bool MakeRoom(std::size_t bytes, std::optional<uint64_t> keep);
  void DropStalest(std::optional<uint64_t> keep);
  void EraseStream(uint64_t sender);
  std::optional<RouterCmdCompleted> TakeCompleted(const wchar_t* caller);

  RouterCmdLimits m_Limits;
  std::unordered_map<uint64_t, Stream> m_Streams;
  std::deque<RouterCmdCompleted> m_Completed;
  std::size_t m_TotalBytes = 0;
  uint64_t m_ActivityClock = 0;
  uint64_t m_DroppedStreams = 0;
};

}  // namespace ksasiolib
