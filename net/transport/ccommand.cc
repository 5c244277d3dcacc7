#include "net/transport/ccommand.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/exception.h"
#include "base/little_endian.h"
#include "base/log_format.h"
#include "net/transport/byte_stream_buffer.h"
#include "net/transport/command_type.h"

namespace ksasiolib {
namespace {

constexpr unsigned char kMagicV1[2] = {0x17, 0x24};
constexpr unsigned char kMagicV2[2] = {0x11, 0x30};
constexpr unsigned char kMagicV3[2] = {'V', '3'};

bool MagicIs(const unsigned char* magic, const unsigned char (&expected)[2]) {
  return magic[0] == expected[0] && magic[1] == expected[1];
}

// Highest id of the fixed-length table; ids 1-4 are the ones written.
constexpr int kSubHeaderLengths[] = {0, 12, 4, 16, 12};

uint16_t CommandToCompactFlags(uint8_t flags) {
  uint16_t compact = 0;
  if (flags & kCommandFirstPart) compact |= kCompactFirstPart;
  if (flags & kCommandLastPart) compact |= kCompactLastPart;
  if (flags & kCommandLossTolerant) compact |= kCompactLossTolerant;
  return compact;
}

uint32_t CommandToLegacyFlags(uint8_t flags) {
  uint32_t legacy = 0;
  if (flags & kCommandFirstPart) legacy |= kLegacyFirstPart;
  if (flags & kCommandLastPart) legacy |= kLegacyLastPart;
  if (flags & kCommandLossTolerant) legacy |= kLegacyLossTolerant;
  return legacy;
}

}  // namespace

std::wstring PriorityName(uint32_t priority) {
  switch (priority) {
    case GWP_Undef: return L"GWP_Undef";
    case GWP_BelowNormalRaw: return L"GWP_BelowNormalRaw";
    case GWP_BelowNormalDeflate: return L"GWP_BelowNormalDeflate";
    case GWP_StandardRaw: return L"GWP_StandardRaw";
    case GWP_StandardDeflate: return L"GWP_StandardDeflate";
    case GWP_AboveNormalRaw: return L"GWP_AboveNormalRaw";
    case GWP_AboveNormalDeflate: return L"GWP_AboveNormalDeflate";
    default: return L"NOOOOOO";
  }
}

bool IsCommandHeaderMagic(const unsigned char* bytes, std::size_t count) {
  if (bytes == nullptr || count < 2) {
    return false;
  }
  return MagicIs(bytes, kMagicV1) || MagicIs(bytes, kMagicV2) || MagicIs(bytes, kMagicV3);
}

bool IsCommandHeaderMagic(std::string_view bytes) {
  return IsCommandHeaderMagic(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

int SubHeaderFixedLength(uint8_t id) {
  return id < std::size(kSubHeaderLengths) ? kSubHeaderLengths[id] : -1;
}

// ---------------------------------------------------------------------------
// CCommandHeaderWrapper

CCommandHeaderWrapper CCommandHeaderWrapper::Build(uint16_t type, uint32_t payloadLength, uint32_t commandNumber,
                                                   uint32_t ackNumber, uint8_t flags, bool carriesCommandNumber,
                                                   int version, uint32_t /*headerLength*/) {
  CCommandHeaderWrapper header;
  switch (version) {
    case 3: {
      std::memcpy(header.m_Compact.magic, kMagicV3, 2);
      header.m_Compact.type = type;
      header.m_Compact.payloadLength = static_cast<uint16_t>(std::min<uint32_t>(payloadLength, 0xFFFF));
      header.m_Compact.flags = CommandToCompactFlags(flags);
      header.m_HasCompact = true;
      unsigned char numbers[12];
      ksstd::StoreLittleEndian<uint32_t>(numbers, commandNumber);
      ksstd::StoreLittleEndian<uint32_t>(numbers + 4, ackNumber);
      ksstd::StoreLittleEndian<uint16_t>(
          numbers + 8, static_cast<uint16_t>(kLegacyHasAckNumber | (carriesCommandNumber ? kLegacyHasCommandNumber : 0)));
      ksstd::StoreLittleEndian<uint16_t>(numbers + 10, 0);
      header.SetSubHeader(kSubHeaderNumbers, numbers, sizeof numbers);
      header.m_Compact.headerLength = static_cast<uint16_t>(kCompactHeaderSize + 2 + sizeof numbers);
      break;
    }
    case 2:
      std::memcpy(header.m_Legacy.magic, kMagicV2, 2);
      header.m_Legacy.type = type;
      header.m_Legacy.payloadLength = payloadLength;
      header.m_Legacy.commandNumber = commandNumber;
      header.m_Legacy.ackNumber = ackNumber;
      header.m_Legacy.flags = CommandToLegacyFlags(flags) | kLegacyHasAckNumber |
                              (carriesCommandNumber ? kLegacyHasCommandNumber : 0);
      // Nothing beyond the 24 bytes is ever written.
      header.m_Legacy.headerLength = kLegacyHeaderSize;
      header.m_HasLegacy = true;
      break;
    case 1:
      std::memcpy(header.m_Legacy.magic, kMagicV1, 2);
      header.m_Legacy.type = type;
      header.m_Legacy.payloadLength = payloadLength;
      header.m_HasLegacy = true;
      break;
    default:
      break;
  }
  return header;
}

CCommandHeaderWrapper CCommandHeaderWrapper::FromLegacyImage(const unsigned char* image) {
  CCommandHeaderWrapper header;
  std::memcpy(header.m_Legacy.magic, image, 2);
  header.m_Legacy.type = ksstd::LoadLittleEndian<uint16_t>(image + 2);
  header.m_Legacy.payloadLength = ksstd::LoadLittleEndian<uint32_t>(image + 4);
  header.m_Legacy.commandNumber = ksstd::LoadLittleEndian<uint32_t>(image + 8);
  header.m_Legacy.ackNumber = ksstd::LoadLittleEndian<uint32_t>(image + 12);
  header.m_Legacy.flags = ksstd::LoadLittleEndian<uint32_t>(image + 16);
  header.m_Legacy.headerLength = ksstd::LoadLittleEndian<uint32_t>(image + 20);
  header.m_HasLegacy = true;
  return header;
}

CCommandHeaderWrapper CCommandHeaderWrapper::FromCompactImage(const unsigned char* image) {
  CCommandHeaderWrapper header;
  std::memcpy(header.m_Compact.magic, image, 2);
  header.m_Compact.type = ksstd::LoadLittleEndian<uint16_t>(image + 2);
  header.m_Compact.payloadLength = ksstd::LoadLittleEndian<uint16_t>(image + 4);
  header.m_Compact.flags = ksstd::LoadLittleEndian<uint16_t>(image + 6);
  header.m_Compact.headerLength = ksstd::LoadLittleEndian<uint16_t>(image + 8);
  header.m_HasCompact = true;
  return header;
}

CCommandHeaderWrapper CCommandHeaderWrapper::FromShortImage(const unsigned char* image) {
  CCommandHeaderWrapper header;
  std::memcpy(header.m_Legacy.magic, image, 2);
  header.m_Legacy.type = image[2];
  header.m_Legacy.payloadLength = ksstd::LoadLittleEndian<uint16_t>(image + 3);
  header.m_HasLegacy = true;
  return header;
}

CCommandHeaderWrapper::CCommandHeaderWrapper(const CCommandHeaderWrapper& other)
    : m_Legacy(other.m_Legacy),
      m_HasLegacy(other.m_HasLegacy),
      m_Compact(other.m_Compact),
      m_HasCompact(other.m_HasCompact) {
  for (const auto& [id, bytes] : other.m_SubHeaders) {
    m_SubHeaders.emplace(id, ksstd::CopyByteArrayTuple(bytes));
  }
}

CCommandHeaderWrapper& CCommandHeaderWrapper::operator=(const CCommandHeaderWrapper& other) {
  if (this != &other) {
    CCommandHeaderWrapper copy(other);
    *this = std::move(copy);
  }
  return *this;
}

int CCommandHeaderWrapper::GetVersion() const {
  if (m_HasCompact) {
    return 3;
  }
  if (m_HasLegacy) {
    if (MagicIs(m_Legacy.magic, kMagicV2)) return 2;
    if (MagicIs(m_Legacy.magic, kMagicV1)) return 1;
  }
  return 0;
}

uint16_t CCommandHeaderWrapper::GetType() const {
  return m_HasCompact ? m_Compact.type : m_HasLegacy ? m_Legacy.type : 0;
}

uint32_t CCommandHeaderWrapper::GetPayloadLength() const {
  return m_HasCompact ? m_Compact.payloadLength : m_HasLegacy ? m_Legacy.payloadLength : 0;
}

uint32_t CCommandHeaderWrapper::GetHeaderLength() const {
  return m_HasCompact ? m_Compact.headerLength : m_HasLegacy ? m_Legacy.headerLength : 0;
}

const unsigned char* CCommandHeaderWrapper::NumbersSubHeader() const {
  const auto found = m_SubHeaders.find(kSubHeaderNumbers);
  if (found == m_SubHeaders.end() || ksstd::ByteArrayTupleSize(found->second) < 12) {
    return nullptr;
  }
  return ksstd::ByteArrayTupleData(found->second);
}

uint16_t CCommandHeaderWrapper::CompactLowFlags() const {
  const unsigned char* numbers = NumbersSubHeader();
  return numbers ? ksstd::LoadLittleEndian<uint16_t>(numbers + 8) : 0;
}

uint32_t CCommandHeaderWrapper::GetCommandNumber() const {
  if (m_HasCompact) {
    const unsigned char* numbers = NumbersSubHeader();
    return numbers ? ksstd::LoadLittleEndian<uint32_t>(numbers) : 0;
  }
  return m_HasLegacy ? m_Legacy.commandNumber : 0;
}

uint32_t CCommandHeaderWrapper::GetAckNumber() const {
  if (m_HasCompact) {
    const unsigned char* numbers = NumbersSubHeader();
    return numbers ? ksstd::LoadLittleEndian<uint32_t>(numbers + 4) : 0;
  }
  return m_HasLegacy ? m_Legacy.ackNumber : 0;
}

bool CCommandHeaderWrapper::HasCommandNumber() const {
  if (m_HasCompact) return (CompactLowFlags() & kLegacyHasCommandNumber) != 0;
  return m_HasLegacy && (m_Legacy.flags & kLegacyHasCommandNumber) != 0;
}

bool CCommandHeaderWrapper::HasAckNumber() const {
  if (m_HasCompact) return (CompactLowFlags() & kLegacyHasAckNumber) != 0;
  return m_HasLegacy && (m_Legacy.flags & kLegacyHasAckNumber) != 0;
}

bool CCommandHeaderWrapper::IsFirstPart() const {
  if (m_HasCompact) return (m_Compact.flags & kCompactFirstPart) != 0;
  return m_HasLegacy && (m_Legacy.flags & kLegacyFirstPart) != 0;
}

bool CCommandHeaderWrapper::IsLastPart() const {
  if (m_HasCompact) return (m_Compact.flags & kCompactLastPart) != 0;
  return m_HasLegacy && (m_Legacy.flags & kLegacyLastPart) != 0;
}

bool CCommandHeaderWrapper::IsLossTolerant() const {
  if (m_HasCompact) return (m_Compact.flags & kCompactLossTolerant) != 0;
  return m_HasLegacy && (m_Legacy.flags & kLegacyLossTolerant) != 0;
}

uint32_t CCommandHeaderWrapper::GetRawFlags() const {
  return m_HasCompact ? m_Compact.flags : m_HasLegacy ? m_Legacy.flags : 0;
}

bool CCommandHeaderWrapper::SetSubHeader(uint8_t id, const unsigned char* bytes, std::size_t count) {
  const int fixed = SubHeaderFixedLength(id);
  if (fixed < 0) {
    return true;
  }
  if (count < static_cast<std::size_t>(fixed) || (count > 0 && bytes == nullptr)) {
    kslogging::Log(kslogging::Warning, L"CCommandHeaderWrapper::SetSubHeader(): invalid subheader length %1% for %2%",
                   count, static_cast<unsigned>(id));
    return false;
  }
  m_SubHeaders[id] = count == 0 ? ksstd::ByteArrayTuple(0, nullptr)
                                : ksstd::ByteArrayTupleFromBuffer(bytes, static_cast<unsigned long>(count));
  return true;
}

bool CCommandHeaderWrapper::WritableBy(std::wstring* reason) const {
  if (m_HasCompact) {
    if (m_Compact.payloadLength > kMaxPayloadLength) {
      *reason = L"Payload length exceeds the frame limit";
      return false;
    }
    return true;
  }
  if (!m_HasLegacy) {
    *reason = L"Missing headers";
    return false;
  }
  const int version = GetVersion();
  if (version == 0) {
    *reason = L"Magic code doesn't match existing versions";
    return false;
  }
  if (m_Legacy.payloadLength > kMaxPayloadLength) {
    *reason = L"Payload length exceeds the frame limit";
    return false;
  }
  if (version == 1 && m_Legacy.type > 0xFF) {
    *reason = L"Command type does not fit a version-1 header";
    return false;
  }
  return true;
}

std::size_t CCommandHeaderWrapper::SerializedSize() const {
  std::wstring reason;
  if (!WritableBy(&reason)) {
    return 0;
  }
  switch (GetVersion()) {
    case 3: {
      std::size_t size = kCompactHeaderSize;
      for (const auto& [id, bytes] : m_SubHeaders) {
        if (id >= 1 && id <= 4) {
          size += 2 + static_cast<std::size_t>(kSubHeaderLengths[id]);
        }
      }
      return size;
    }
    case 2: return kLegacyHeaderSize;
    default: return kShortHeaderSize;
  }
}

bool CCommandHeaderWrapper::SerializeInto(ByteStreamBuffer& out) const {
  std::wstring reason;
  if (!WritableBy(&reason)) {
    kslogging::Log(kslogging::Critical, L"CCommandHeaderWrapper::SerializeInto(): %1%", reason);
    return false;
  }
  const std::size_t size = SerializedSize();
  unsigned char* p = out.Prepare(size);
  switch (GetVersion()) {
    case 3: {
      std::memcpy(p, m_Compact.magic, 2);
      ksstd::StoreLittleEndian<uint16_t>(p + 2, m_Compact.type);
      ksstd::StoreLittleEndian<uint16_t>(p + 4, m_Compact.payloadLength);
      ksstd::StoreLittleEndian<uint16_t>(p + 6, m_Compact.flags);
      ksstd::StoreLittleEndian<uint16_t>(p + 8, static_cast<uint16_t>(size));
      std::size_t at = kCompactHeaderSize;
      for (const auto& [id, bytes] : m_SubHeaders) {
        if (id < 1 || id > 4) {
          continue;
        }
        const auto length = static_cast<std::size_t>(kSubHeaderLengths[id]);
        p[at] = id;
        p[at + 1] = static_cast<unsigned char>(length);
        // SetSubHeader guarantees at least the fixed length; a longer value
        // received from a peer is cut so the length byte stays true.
        std::memcpy(p + at + 2, ksstd::ByteArrayTupleData(bytes), length);
        at += 2 + length;
      }
      break;
    }
    case 2:
      std::memcpy(p, m_Legacy.magic, 2);
      ksstd::StoreLittleEndian<uint16_t>(p + 2, m_Legacy.type);
      ksstd::StoreLittleEndian<uint32_t>(p + 4, m_Legacy.payloadLength);
      ksstd::StoreLittleEndian<uint32_t>(p + 8, m_Legacy.commandNumber);
      ksstd::StoreLittleEndian<uint32_t>(p + 12, m_Legacy.ackNumber);
      ksstd::StoreLittleEndian<uint32_t>(p + 16, m_Legacy.flags);
      // Only the 24 bytes are written, so a received header's longer length
      // must not travel on: the reader would skip payload bytes.
      ksstd::StoreLittleEndian<uint32_t>(p + 20, kLegacyHeaderSize);
      break;
    default:
      std::memcpy(p, m_Legacy.magic, 2);
      p[2] = static_cast<unsigned char>(m_Legacy.type);
      ksstd::StoreLittleEndian<uint16_t>(p + 3, static_cast<uint16_t>(m_Legacy.payloadLength));
      break;
  }
  out.Commit(size);
  return true;
}

std::wstring CCommandHeaderWrapper::Describe() const {
  if (m_HasCompact) {
    std::wstring text = ksstd::Format(L" MC: %1% %2% CT: %3% L: %4% O: %5%", static_cast<unsigned>(m_Compact.magic[0]),
                                      static_cast<unsigned>(m_Compact.magic[1]), m_Compact.type,
                                      m_Compact.payloadLength, m_Compact.headerLength);
    if (const unsigned char* numbers = NumbersSubHeader()) {
      text += ksstd::Format(L" CN: %1% AN: %2% F: %3%", ksstd::LoadLittleEndian<uint32_t>(numbers),
                            ksstd::LoadLittleEndian<uint32_t>(numbers + 4),
                            ksstd::LoadLittleEndian<uint16_t>(numbers + 8));
    }
    return text;
  }
  if (m_HasLegacy) {
    return ksstd::Format(L" MC: %1% %2% CT: %3% L: %4% CN: %5% AN: %6% F: %7% O: %8%",
                         static_cast<unsigned>(m_Legacy.magic[0]), static_cast<unsigned>(m_Legacy.magic[1]),
                         m_Legacy.type, m_Legacy.payloadLength, m_Legacy.commandNumber, m_Legacy.ackNumber,
                         m_Legacy.flags, m_Legacy.headerLength);
  }
  return {};
}

// ---------------------------------------------------------------------------
// CCommand

CCommand::CCommand() = default;

CCommand::CCommand(uint16_t type, const void* bytes, uint64_t length, uint8_t largeHeaderPreference)
    : m_Type(type), m_LargeHeaderPreference(largeHeaderPreference) {
  ResetPayload(bytes, length);
}

CCommand::CCommand(uint16_t type, const void* bytes, uint64_t length) : CCommand(type, bytes, length, 2) {}

CCommand::CCommand(uint16_t type, uint64_t length, uint8_t largeHeaderPreference)
    : CCommand(type, static_cast<const void*>(nullptr), length, largeHeaderPreference) {}

CCommand::CCommand(uint16_t type, uint64_t length)
    : CCommand(type, static_cast<const void*>(nullptr), length, 2) {}

CCommand::CCommand(const CCommand& other)
    : m_Type(other.m_Type),
      m_Flags(other.m_Flags),
      m_WritePosition(other.m_WritePosition),
      m_Length(other.m_Length),
      m_LargeHeaderPreference(other.m_LargeHeaderPreference),
      m_Priority(other.m_Priority),
      m_Marker(other.m_Marker) {
  if (other.m_Payload) {
    m_Payload = std::make_unique<unsigned char[]>(m_Length);
    std::memcpy(m_Payload.get(), other.m_Payload.get(), m_Length);
  }
  if (other.m_Header) {
    m_Header = std::make_unique<CCommandHeaderWrapper>(*other.m_Header);
  }
}

CCommand& CCommand::operator=(const CCommand& other) {
  if (this != &other) {
    CCommand copy(other);
    *this = std::move(copy);
  }
  return *this;
}

CCommand::CCommand(CCommand&& other) noexcept
    : m_Type(other.m_Type),
      m_Flags(other.m_Flags),
      m_WritePosition(other.m_WritePosition),
      m_Length(other.m_Length),
      m_LargeHeaderPreference(other.m_LargeHeaderPreference),
      m_Priority(other.m_Priority),
      m_Marker(other.m_Marker),
      m_Payload(std::move(other.m_Payload)),
      m_Header(std::move(other.m_Header)) {
  other.m_Type = 0;
  other.m_Flags = kDefaultCommandFlags;
  other.m_WritePosition = 0;
  other.m_Length = 0;
  other.m_Priority = kDefaultPriority;
}

CCommand& CCommand::operator=(CCommand&& other) noexcept {
  if (this != &other) {
    m_Type = other.m_Type;
    m_Flags = other.m_Flags;
    m_WritePosition = other.m_WritePosition;
    m_Length = other.m_Length;
    m_LargeHeaderPreference = other.m_LargeHeaderPreference;
    m_Priority = other.m_Priority;
    m_Marker = other.m_Marker;
    m_Payload = std::move(other.m_Payload);
    m_Header = std::move(other.m_Header);
    other.m_Type = 0;
    other.m_Flags = kDefaultCommandFlags;
    other.m_WritePosition = 0;
    other.m_Length = 0;
    other.m_Priority = kDefaultPriority;
  }
  return *this;
}

CCommand::~CCommand() = default;

void CCommand::ResetPayload(const void* bytes, uint64_t length) {
  m_Payload.reset();
  m_Length = length;
  m_WritePosition = 0;
  if (length == 0) {
    return;
  }
  if (bytes != nullptr) {
    m_Payload = std::make_unique_for_overwrite<unsigned char[]>(length);
    std::memcpy(m_Payload.get(), bytes, length);
    m_WritePosition = length;
  } else {
    m_Payload = std::make_unique<unsigned char[]>(length);
  }
}

void CCommand::Assign(uint16_t type, const void* bytes, uint64_t length) {
  m_Type = type;
  ResetPayload(bytes, length);
  m_Priority = kDefaultPriority;
  m_Flags = kDefaultCommandFlags;
}

void CCommand::AssignFromHeader(CCommandHeaderWrapper header, const void* bytes) {
  Assign(header.GetType(), bytes, header.GetPayloadLength());
  m_Header = std::make_unique<CCommandHeaderWrapper>(std::move(header));
}

std::pair<uint64_t, const unsigned char*> CCommand::GetData(uint64_t offset) const {
  if (offset > m_Length) {
    throw ksstd::CException("Accessing non-allocated data");
  }
  return {m_Length - offset, m_Payload ? m_Payload.get() + offset : nullptr};
}

std::pair<uint64_t, unsigned char*> CCommand::GetData(uint64_t offset) {
  const auto [remaining, data] = std::as_const(*this).GetData(offset);
  return {remaining, const_cast<unsigned char*>(data)};
}

bool CCommand::HasRoom(uint64_t offset, uint64_t count) const {
  return m_Payload != nullptr && count <= m_Length && offset <= m_Length - count;
}

bool CCommand::Append(const void* bytes, uint64_t count) {
  if (!HasRoom(m_WritePosition, count) || (count > 0 && bytes == nullptr)) {
    return false;
  }
  if (count > 0) {
    std::memcpy(m_Payload.get() + m_WritePosition, bytes, count);
  }
  m_WritePosition += count;
  return true;
}

uint64_t CCommand::WriteAt(const void* bytes, uint64_t count, uint64_t offset) {
  if (!HasRoom(offset, count) || (count > 0 && bytes == nullptr)) {
    return 0;
  }
  if (count > 0) {
    std::memcpy(m_Payload.get() + offset, bytes, count);
  }
  return offset + count;
}

void CCommand::CheckRange(uint64_t offset, uint64_t count) const {
  if (offset > m_Length || count > m_Length - offset) {
    throw ksstd::CException("Not enough bytes to copy");
  }
}

void CCommand::ReadBytes(std::vector<unsigned char>& out, uint64_t offset, uint64_t count) const {
  CheckRange(offset, count);
  if (count == 0) {
    count = m_Length - offset;
  }
  if (count > 0) {
    out.insert(out.end(), m_Payload.get() + offset, m_Payload.get() + offset + count);
  }
}

void CCommand::CopyToStream(ByteStreamBuffer& out, uint64_t offset, uint64_t count) const {
  CheckRange(offset, count);
  if (count == 0) {
    count = m_Length - offset;
  }
  if (count > 0) {
    out.Append(m_Payload.get() + offset, count);
  }
}

void CCommand::SetHeader(CCommandHeaderWrapper header) {
  m_Header = std::make_unique<CCommandHeaderWrapper>(std::move(header));
}

bool CCommand::HasLargeHeader() const {
  if (m_Header) {
    return m_Header->GetVersion() == 3;
  }
  return m_LargeHeaderPreference != 0;
}

void CCommand::UpdateFlagsFromHeader() {
  if (!m_Header) {
    return;
  }
  uint8_t flags = static_cast<uint8_t>(m_Flags & ~(kCommandFirstPart | kCommandLastPart | kCommandLossTolerant));
  if (m_Header->IsFirstPart()) flags |= kCommandFirstPart;
  if (m_Header->IsLastPart()) flags |= kCommandLastPart;
  if (m_Header->IsLossTolerant()) flags |= kCommandLossTolerant;
  m_Flags = flags;
}

void CCommand::ToString() const {
  kslogging::Log(kslogging::Info, L"CCMD: %1% (%2%), size = %3% prio = %4%", m_Type, CommandTypeToString(m_Type),
                 m_Length, PriorityName(m_Priority));
}

}  // namespace ksasiolib
