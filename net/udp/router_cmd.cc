#include "net/udp/router_cmd.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include "base/exception.h"
#include "base/little_endian.h"
#include "base/log_format.h"
#include "base/logging.h"
#include "base/time_utils.h"
#include "net/transport/bit_scramble.h"
#include "net/transport/ccommand.h"
#include "net/transport/command_type.h"
#include "wire/bcommand.h"

namespace ksasiolib {
namespace {

// u16 code and u32 data length in front of every inner transport command.
constexpr std::size_t kInnerPrefixLength = 6;
// Refused payloads up to this size are dumped into the log.
constexpr std::size_t kMaxDumpedPayload = 2048;

bool FitsShortForm(uint64_t id) { return id <= std::numeric_limits<uint32_t>::max(); }

bool NeedsLongForm(const RouterCmdWrapper& header) {
  return !FitsShortForm(header.senderID) || !FitsShortForm(header.targetID);
}

uint64_t ReadLongFormId(const unsigned char* p) {
  const uint64_t id = ksstd::LoadLittleEndian<uint64_t>(p);
  return static_cast<int64_t>(id) < 0 ? 0 : id;
}

// Starts at 1 unless the low half of the uptime is 0 at the first use; the
// counter wraps.
std::atomic<uint32_t>& SequenceCounter() {
  static std::atomic<uint32_t> counter{(kstimeutils::GetMillisecondsSinceBoot() & 0xFFFFFFFFu) != 0 ? 1u : 0u};
  return counter;
}

std::mutex& RegistryMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<IRouterCmdAckRegistry>& RegistrySlot() {
  static std::shared_ptr<IRouterCmdAckRegistry> registry;
  return registry;
}

// A chunk command with `header` in the chosen form followed by `length`
// bytes of `data`.
CCommand BuildChunk(RouterCmdWrapper header, const unsigned char* data, std::size_t length, bool longForm) {
  const uint16_t headerLength = longForm ? kRouterCmdLongHeaderLength : kRouterCmdShortHeaderLength;
  CCommand chunk(CMD_ROUTERCMD, static_cast<uint64_t>(headerLength + length), longForm ? 1 : 0);
  unsigned char* out = chunk.GetData().second;
  header.headerLength = headerLength;
  header.offsetToData = 0;
  header.lengthOfData = static_cast<uint16_t>(length);
  header.SerializeTo(out, longForm);
  if (length > 0) {
    std::copy_n(data, length, out + headerLength);
  }
  return chunk;
}

// One inner transport command at `offset`; none when the prefix or the data
// it announces does not fit in what is left.
std::optional<CCommand> ReadInnerCommand(const std::vector<unsigned char>& bytes, std::size_t& offset,
                                         bool unscrambled) {
  if (offset > bytes.size() || bytes.size() - offset < kInnerPrefixLength) {
    return std::nullopt;
  }
  const unsigned char* p = bytes.data() + offset;
  const uint16_t code = ksstd::LoadLittleEndian<uint16_t>(p);
  const uint32_t length = ksstd::LoadLittleEndian<uint32_t>(p + 2);
  if (length > bytes.size() - offset - kInnerPrefixLength) {
    return std::nullopt;
  }
  CCommand command(code, length == 0 ? nullptr : p + kInnerPrefixLength, length);
  if (length > 0 && !unscrambled && NeedsBitScramble(code)) {
    BitDescramble(command.GetData().second, length);
  }
  offset += kInnerPrefixLength + length;
  return command;
}

[[noreturn]] void Refuse(const char* text) { throw ksstd::CException(std::string(text)); }

}  // namespace

// ---------------------------------------------------------------------------
// RouterCmdWrapper

std::optional<RouterCmdWrapper> RouterCmdWrapper::Deserialize(const CCommand& command) {
  const bool longForm = command.HasLargeHeader();
  const uint32_t expected = longForm ? kRouterCmdLongHeaderLength : kRouterCmdShortHeaderLength;
  const auto [length, p] = command.GetData();
  if (p == nullptr || length < expected) {
    return std::nullopt;
  }
  RouterCmdWrapper header;
  header.headerLength = ksstd::LoadLittleEndian<uint16_t>(p);
  header.commandType = ksstd::LoadLittleEndian<uint16_t>(p + 2);
  if (longForm) {
    header.lengthOfData = ksstd::LoadLittleEndian<uint16_t>(p + 4);
    header.offsetToData = ksstd::LoadLittleEndian<uint16_t>(p + 6);
    header.flags = ksstd::LoadLittleEndian<uint16_t>(p + 8);
    header.sequenceNumber = ksstd::LoadLittleEndian<uint32_t>(p + 12);
    header.senderID = ReadLongFormId(p + 16);
    header.targetID = ReadLongFormId(p + 24);
  } else {
    header.senderID = ksstd::LoadLittleEndian<uint32_t>(p + 4);
    header.targetID = ksstd::LoadLittleEndian<uint32_t>(p + 8);
    header.sequenceNumber = ksstd::LoadLittleEndian<uint32_t>(p + 12);
    header.lengthOfData = ksstd::LoadLittleEndian<uint16_t>(p + 16);
    header.offsetToData = ksstd::LoadLittleEndian<uint16_t>(p + 18);
    header.flags = ksstd::LoadLittleEndian<uint16_t>(p + 20);
  }
  if (header.headerLength < expected) {
    kslogging::Log(kslogging::Warning, L"RouterCmdWrapper::Deserialize: Header too short %1% < %2%",
                   header.headerLength, expected);
    return std::nullopt;
  }
  if (length < header.headerLength) {
    kslogging::Log(kslogging::Warning, L"RouterCmdWrapper::Deserialize: Not enough data for header %1% > %2%",
                   header.headerLength, length);
    return std::nullopt;
  }
  return header;
}

void RouterCmdWrapper::SerializeTo(unsigned char* out, bool longForm) const {
  if (longForm) {
    ksstd::StoreLittleEndian<uint16_t>(out, kRouterCmdLongHeaderLength);
    ksstd::StoreLittleEndian<uint16_t>(out + 2, commandType);
    ksstd::StoreLittleEndian<uint16_t>(out + 4, lengthOfData);
    ksstd::StoreLittleEndian<uint16_t>(out + 6, offsetToData);
    ksstd::StoreLittleEndian<uint16_t>(out + 8, flags);
    ksstd::StoreLittleEndian<uint16_t>(out + 10, 0);
    ksstd::StoreLittleEndian<uint32_t>(out + 12, sequenceNumber);
    ksstd::StoreLittleEndian<uint64_t>(out + 16, senderID);
    ksstd::StoreLittleEndian<uint64_t>(out + 24, targetID);
    return;
  }
  // The short form has no room for larger IDs; the builders never ask for
  // it then (see NeedsLongForm).
  ksstd::StoreLittleEndian<uint16_t>(out, kRouterCmdShortHeaderLength);
  ksstd::StoreLittleEndian<uint16_t>(out + 2, commandType);
  ksstd::StoreLittleEndian<uint32_t>(out + 4, FitsShortForm(senderID) ? static_cast<uint32_t>(senderID) : 0);
  ksstd::StoreLittleEndian<uint32_t>(out + 8, FitsShortForm(targetID) ? static_cast<uint32_t>(targetID) : 0);
  ksstd::StoreLittleEndian<uint32_t>(out + 12, sequenceNumber);
  ksstd::StoreLittleEndian<uint16_t>(out + 16, lengthOfData);
  ksstd::StoreLittleEndian<uint16_t>(out + 18, offsetToData);
  ksstd::StoreLittleEndian<uint16_t>(out + 20, flags);
  ksstd::StoreLittleEndian<uint16_t>(out + 22, 0);
}

std::optional<RouterCmdPiece> ReadRouterCmdAddressing(const CCommand& command) {
  const auto header = RouterCmdWrapper::Deserialize(command);
  if (!header) {
    return std::nullopt;
  }
  // Deserialize never yields an ID above the signed range.
  return RouterCmdPiece{static_cast<int64_t>(header->senderID), static_cast<int64_t>(header->targetID)};
}

void SetRouterCmdAckRegistry(std::shared_ptr<IRouterCmdAckRegistry> registry) {
  std::lock_guard lock(RegistryMutex());
  RegistrySlot() = std::move(registry);
}

std::shared_ptr<IRouterCmdAckRegistry> GetRouterCmdAckRegistry() {
  std::lock_guard lock(RegistryMutex());
  return RegistrySlot();
}

// ---------------------------------------------------------------------------
// RouterCmd: sending

RouterCmd::RouterCmd(RouterCmdLimits limits) : m_Limits(limits) {}

RouterCmd::~RouterCmd() = default;

std::vector<CCommand> RouterCmd::Create(const ksbcommand::BCommand& command, int64_t targetId, int64_t senderId,
                                        RouterCmdCompletion completion, bool longHeader, uint32_t ackCountdown,
                                        std::chrono::milliseconds ackTimeout, uint32_t chunkCap) {
  const ksstd::ByteArrayTuple bytes = command.Serialize();
  return Split(ksstd::ByteArrayTupleData(bytes), ksstd::ByteArrayTupleSize(bytes), targetId, senderId,
               kRouterCmdTypeBCommand, std::move(completion), longHeader, ackCountdown, ackTimeout, chunkCap, true);
}

std::vector<CCommand> RouterCmd::Split(const unsigned char* data, std::size_t length, int64_t targetId,
                                       int64_t senderId, uint16_t commandType, RouterCmdCompletion completion,
                                       bool longHeader, uint32_t ackCountdown, std::chrono::milliseconds ackTimeout,
                                       uint32_t chunkCap, bool scrambled) {
  std::vector<CCommand> chunks;
  if (length == 0 || data == nullptr) {
    // Nothing travels, so nothing will ever answer.
    if (completion) {
      completion(kRouterCmdUnknownError, targetId, ksstd::ByteArrayTuple(0, nullptr));
    }
    return chunks;
  }

  RouterCmdWrapper header;
  header.commandType = commandType;
  header.senderID = static_cast<uint64_t>(senderId);
  header.targetID = static_cast<uint64_t>(targetId);
  const bool longForm = longHeader || NeedsLongForm(header);
  const uint32_t headerLength = longForm ? kRouterCmdLongHeaderLength : kRouterCmdShortHeaderLength;
  const std::size_t chunkSize =
      std::min<std::size_t>(std::max(chunkCap, kRouterCmdMinChunkCap), kRouterCmdMaxChunkCommandLength - headerLength);
  const std::size_t count = (length + chunkSize - 1) / chunkSize;
  const uint32_t first = SequenceCounter().fetch_add(static_cast<uint32_t>(count));

  chunks.reserve(count);
  std::size_t placed = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t n = std::min(chunkSize, length - placed);
    header.sequenceNumber = first + static_cast<uint32_t>(i);
    header.flags = 0;
    if (placed == 0) header.flags |= kRouterCmdFirstChunk;
    if (placed + n == length) {
      header.flags |= kRouterCmdLastChunk;
      if (completion) header.flags |= kRouterCmdAckRequested | kRouterCmdNoRouteReplyRequested;
    }
    if (!scrambled) header.flags |= kRouterCmdUnscrambled;
    chunks.push_back(BuildChunk(header, data + placed, n, longForm));
    placed += n;
  }

  if (completion) {
    const uint32_t last = first + static_cast<uint32_t>(count - 1);
    if (auto registry = GetRouterCmdAckRegistry()) {
      registry->AddAckHandler(last, targetId, ackCountdown, ackTimeout, std::move(completion));
    } else {
      kslogging::Log(kslogging::Warning,
                     L"RouterCmd::Split(): No acknowledgement map for command %1% to %2%, completing it as failed",
                     last, targetId);
      completion(kRouterCmdUnknownError, targetId, ksstd::ByteArrayTuple(0, nullptr));
    }
  }
  return chunks;
}

CCommand RouterCmd::ChangeHeaderSize(const CCommand& command, bool longHeader) {
  if (command.HasLargeHeader() == longHeader) {
    return command;
  }
  const auto header = RouterCmdWrapper::Deserialize(command);
  if (!header) {
    return command;
  }
  const auto [length, p] = command.GetData();
  const uint64_t start = uint64_t{header->headerLength} + header->offsetToData;
  if (length < start + header->lengthOfData) {
    return command;
  }
  const bool longForm = longHeader || NeedsLongForm(*header);
  if (longForm == command.HasLargeHeader()) {
    return command;
  }
  return BuildChunk(*header, p + start, header->lengthOfData, longForm);
}

std::vector<CCommand> RouterCmd::ChangeHeaderSize(const std::vector<CCommand>& commands, bool longHeader) {
  std::vector<CCommand> converted;
  converted.reserve(commands.size());
  for (const CCommand& command : commands) {
    converted.push_back(ChangeHeaderSize(command, longHeader));
  }
  return converted;
}

uint32_t RouterCmd::GetSequenceNumber(const CCommand& command) {
  const auto header = RouterCmdWrapper::Deserialize(command);
  if (!header) {
    kslogging::Log(kslogging::Error, L"RouterCmd::GetSequenceNumber(): Command without header (%1% Bytes)",
                   command.GetLength());
    return 0;
  }
  return header->sequenceNumber;
}

// ---------------------------------------------------------------------------
// RouterCmd: receiving

bool RouterCmd::AddCCommand(const CCommand& command) {
  const auto header = RouterCmdWrapper::Deserialize(command);
  if (!header) {
    Refuse("Command too short");
  }
  const auto [length, p] = command.GetData();
  const uint64_t start = uint64_t{header->headerLength} + header->offsetToData;
  const uint64_t end = start + header->lengthOfData;
  if (length < end) {
    Refuse("Not enough data for offsetToData and lengthOfData");
  }
  const unsigned char* chunk = p + start;
  const std::size_t n = header->lengthOfData;
  const bool first = (header->flags & kRouterCmdFirstChunk) != 0;
  const bool last = (header->flags & kRouterCmdLastChunk) != 0;
  const uint64_t sender = header->senderID;
  const uint32_t sequence = header->sequenceNumber;

  RouterCmdCompleted completed;
  completed.senderID = header->senderID;
  completed.targetID = header->targetID;
  completed.lastSequenceNumber = sequence;
  completed.commandType = header->commandType;
  completed.lastFlags = header->flags;

  if (first && last) {
    // A whole payload in one chunk leaves the sender's stream alone.
    if (n > m_Limits.maxPayloadBytes) {
      Refuse("Command too large");
    }
    if (m_Completed.size() >= m_Limits.maxCompleted) {
      Refuse("Too many completed commands waiting");
    }
    if (!MakeRoom(n, std::nullopt)) {
      Refuse("Too much data waiting");
    }
    completed.unscrambled = (header->flags & kRouterCmdUnscrambled) != 0;
    completed.bytes.assign(chunk, chunk + n);
    m_TotalBytes += n;
    m_Completed.push_back(std::move(completed));
  } else {
    auto found = m_Streams.find(sender);
    if (first) {
      if (found != m_Streams.end()) {
        if (found->second.firstSequence == sequence) {
          kslogging::Log(kslogging::Warning, L"RouterCmd::AddCCommand(): Received duplicate Command. Discard %1% Bytes.",
                         n);
          return false;
        }
        kslogging::Log(kslogging::Warning,
                       L"RouterCmd::AddCCommand(): Received beginning of new stream, but previous was not finished. "
                       L"Discard old data (%1% Bytes).",
                       found->second.buffer.size());
        EraseStream(sender);
      }
      if (m_Streams.size() >= m_Limits.maxStreams) {
        DropStalest(sender);
      }
      Stream fresh;
      fresh.firstSequence = sequence;
      fresh.lastSequence = sequence - 1;
      fresh.unscrambled = (header->flags & kRouterCmdUnscrambled) != 0;
      found = m_Streams.emplace(sender, std::move(fresh)).first;
    } else {
      if (found == m_Streams.end()) {
        kslogging::Log(kslogging::Warning,
                       L"RouterCmd::AddCCommand(): Discard command (%1% Bytes) because first chunk was not received.",
                       n);
        Refuse("First chunk is missing from big command");
      }
      const Stream& stream = found->second;
      if (sequence != static_cast<uint32_t>(stream.lastSequence + 1)) {
        const uint32_t sinceFirst = sequence - stream.firstSequence;
        const uint32_t untilLast = stream.lastSequence - sequence;
        if (sequence != stream.firstSequence && sinceFirst <= 0xFFFF && untilLast <= 0xFFFF) {
          kslogging::Log(kslogging::Warning, L"RouterCmd::AddCCommand(): Received duplicate Command. Discard %1% Bytes.",
                         n);
          return false;
        }
        EraseStream(sender);
        Refuse("Chunk is missing from big command");
      }
    }

    Stream& stream = found->second;
    if (stream.buffer.size() + n > m_Limits.maxPayloadBytes) {
      kslogging::Log(kslogging::Warning, L"RouterCmd::AddCCommand(): Command from %1% exceeds %2% Bytes, discarded",
                     sender, m_Limits.maxPayloadBytes);
      EraseStream(sender);
      Refuse("Command too large");
    }
    if (last && m_Completed.size() >= m_Limits.maxCompleted) {
      EraseStream(sender);
      Refuse("Too many completed commands waiting");
    }
    if (!MakeRoom(n, sender)) {
      EraseStream(sender);
      Refuse("Too much data waiting");
    }
    stream.lastSequence = sequence;
    stream.lastActivity = ++m_ActivityClock;
    stream.buffer.insert(stream.buffer.end(), chunk, chunk + n);
    m_TotalBytes += n;
    if (last) {
      completed.unscrambled = stream.unscrambled;
      completed.bytes = std::move(stream.buffer);
      // The bytes stay counted: they move from the stream to the queue.
      m_Streams.erase(found);
      m_Completed.push_back(std::move(completed));
    }
  }

  if (end < length) {
    kslogging::Log(kslogging::Error, L"RouterCmd::AddCCommand(): Data remaining (%1% Bytes)", length - end);
  }
  return last;
}

bool RouterCmd::AddCCommands(const std::vector<CCommand>& commands) {
  bool complete = false;
  for (const CCommand& command : commands) {
    complete = AddCCommand(command);
  }
  return complete;
}

const RouterCmdCompleted* RouterCmd::NextCompleted() const {
  return m_Completed.empty() ? nullptr : &m_Completed.front();
}

bool RouterCmd::MakeRoom(std::size_t bytes, std::optional<uint64_t> keep) {
  while (m_TotalBytes + bytes > m_Limits.maxTotalBytes) {
    const bool othersLeft = std::any_of(m_Streams.begin(), m_Streams.end(),
                                        [keep](const auto& entry) { return !keep || entry.first != *keep; });
    if (!othersLeft) {
      return false;
    }
    DropStalest(keep);
  }
  return true;
}

void RouterCmd::DropStalest(std::optional<uint64_t> keep) {
  auto stalest = m_Streams.end();
  for (auto it = m_Streams.begin(); it != m_Streams.end(); ++it) {
    if ((!keep || it->first != *keep) && (stalest == m_Streams.end() || it->second.lastActivity < stalest->second.lastActivity)) {
      stalest = it;
    }
  }
  if (stalest == m_Streams.end()) {
    return;
  }
  ++m_DroppedStreams;
  kslogging::Log(kslogging::Warning,
                 L"RouterCmd::AddCCommand(): Too many unfinished commands, dropping the one from %1% (%2% Bytes, "
                 L"%3% dropped so far)",
                 stalest->first, stalest->second.buffer.size(), m_DroppedStreams);
  m_TotalBytes -= stalest->second.buffer.size();
  m_Streams.erase(stalest);
}

void RouterCmd::EraseStream(uint64_t sender) {
  const auto found = m_Streams.find(sender);
  if (found != m_Streams.end()) {
    m_TotalBytes -= found->second.buffer.size();
    m_Streams.erase(found);
  }
}

std::optional<RouterCmdCompleted> RouterCmd::TakeCompleted(const wchar_t* caller) {
  if (m_Completed.empty()) {
    kslogging::Log(kslogging::Error, L"RouterCmd::%1%(): command not finished", caller);
    return std::nullopt;
  }
  RouterCmdCompleted completed = std::move(m_Completed.front());
  m_Completed.pop_front();
  m_TotalBytes -= completed.bytes.size();
  return completed;
}

bool RouterCmd::DeserializeBCmd(ksbcommand::BCommand& command) {
  const auto completed = TakeCompleted(L"DeserializeBCmd");
  if (!completed) {
    return false;
  }
  const std::vector<unsigned char>& bytes = completed->bytes;
  try {
    command.Deserialize(bytes.data(), bytes.size());
    return true;
  } catch (const std::exception& e) {
    kslogging::Log(kslogging::Verbose, L"RouterCmd::DeserializeBCmd(): Threw exception %1% size %2%", e.what(),
                   bytes.size());
    if (bytes.size() <= kMaxDumpedPayload && kslogging::ShouldLog(kslogging::Verbose)) {
      kslogging::Log(kslogging::Verbose, L"RouterCmd::DeserializeBCmd():DumpBinaryData %1%",
                     kslogging::HexDump(bytes.data(), bytes.size()));
    }
    return false;
  }
}

std::optional<CCommand> RouterCmd::DeserializeCCmd() {
  const auto completed = TakeCompleted(L"DeserializeCCmd");
  if (!completed) {
    return std::nullopt;
  }
  std::size_t offset = 0;
  return ReadInnerCommand(completed->bytes, offset, completed->unscrambled);
}

bool RouterCmd::DeserializeCCmds(std::vector<CCommand>& commands) {
  const auto completed = TakeCompleted(L"DeserializeCCmds");
  if (!completed) {
    return false;
  }
  // Nothing is delivered unless the whole list parses.
  std::vector<CCommand> parsed;
  std::size_t offset = 0;
  while (offset < completed->bytes.size()) {
    auto command = ReadInnerCommand(completed->bytes, offset, completed->unscrambled);
    if (!command) {
      return false;
    }
    parsed.push_back(std::move(*command));
  }
  for (CCommand& command : parsed) {
    commands.push_back(std::move(command));
  }
  return true;
}

}  // namespace ksasiolib
