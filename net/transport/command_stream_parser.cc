#include "net/transport/command_stream_parser.h"

#include <algorithm>
#include <cstring>

#include "base/little_endian.h"
#include "base/logging.h"
#include "net/transport/asiolib_error.h"
#include "net/transport/bit_scramble.h"
#include "net/transport/command_type.h"

namespace ksasiolib {
namespace {

using error::AsioLibError;

boost::system::error_code Code(AsioLibError code) { return error::make_error_code(code); }

// The steps; kFailed is outside 1-9 on purpose.
enum : uint8_t {
  kFailed = 0,
  kMagic = 1,
  kShortHeader = 2,
  kLegacyHeader = 3,
  kLegacyTail = 4,
  kPayload = 5,
  kCompactHeader = 6,
  kSubHeaderValue = 7,
  kSubHeaderHead = 8,
  kSubHeaderLoop = 9,
};

}  // namespace

CommandStreamParser::CommandStreamParser() = default;

void CommandStreamParser::Append(const void* bytes, std::size_t count) {
  if (bytes != nullptr) {
    m_Buffer.Append(bytes, count);
  }
}

void CommandStreamParser::Feed(const void* bytes, std::size_t count) {
  if (bytes == nullptr || count == 0) {
    return;
  }
  if (m_InputSize > 0 || m_Buffer.Size() > 0) {
    // Bytes fed earlier are not used up yet: keep the order by buffering.
    Stash();
    m_Buffer.Append(bytes, count);
    return;
  }
  m_Input = static_cast<const unsigned char*>(bytes);
  m_InputSize = count;
}

std::size_t CommandStreamParser::Needed() const {
  switch (m_State) {
    case kMagic:
      return 2;
    case kShortHeader:
      return 3;
    case kLegacyHeader:
      return kLegacyHeaderSize - 2;
    case kLegacyTail:
      return m_Header.GetHeaderLength() - kLegacyHeaderSize;
    case kPayload:
      return m_Header.GetPayloadLength();
    case kCompactHeader:
      return kCompactHeaderSize - 2;
    case kSubHeaderHead:
      return 2;
    case kSubHeaderValue:
      return m_EntrySize;
    default:
      return 0;
  }
}

void CommandStreamParser::TopUp(std::size_t needed) {
  const std::size_t buffered = m_Buffer.Size();
  if (buffered == 0 || buffered >= needed || m_InputSize == 0) {
    return;
  }
  const std::size_t taken = std::min(needed - buffered, m_InputSize);
  m_Buffer.Append(m_Input, taken);
  m_Input += taken;
  m_InputSize -= taken;
}

void CommandStreamParser::Drop(std::size_t count) {
  if (m_Buffer.Size() > 0) {
    m_Buffer.Consume(count);
    return;
  }
  const std::size_t dropped = std::min(count, m_InputSize);
  m_Input += dropped;
  m_InputSize -= dropped;
}

void CommandStreamParser::Stash() {
  if (m_InputSize > 0) {
    m_Buffer.Append(m_Input, m_InputSize);
  }
  m_Input = nullptr;
  m_InputSize = 0;
}

boost::system::error_code CommandStreamParser::Wait() {
  Stash();
  return Code(error::NotEnoughData);
}

boost::system::error_code CommandStreamParser::Fail(int code) {
  Stash();
  m_State = kFailed;
  return Code(static_cast<AsioLibError>(code));
}

boost::system::error_code CommandStreamParser::Parse(CCommand& out) {
  for (;;) {
    TopUp(Needed());
    // Bytes come from the buffered rest while there is one, else straight
    // from the fed bytes; Drop() takes them from the same place.
    const bool fromInput = m_Buffer.Size() == 0 && m_InputSize > 0;
    const unsigned char* data = fromInput ? m_Input : m_Buffer.Data();
    const std::size_t available = fromInput ? m_InputSize : m_Buffer.Size();
    switch (m_State) {
      case kMagic: {
        if (available < 2) {
          return Wait();
        }
        std::memcpy(m_Magic, data, 2);
        Drop(2);
        if (m_Magic[0] == 0x17 && m_Magic[1] == 0x24) {
          m_State = kShortHeader;
        } else if (m_Magic[0] == 0x11 && m_Magic[1] == 0x30) {
          m_State = kLegacyHeader;
        } else if (m_Magic[0] == 'V' && m_Magic[1] == '3') {
          m_State = kCompactHeader;
        } else {
          return Fail(error::WrongMagicCode);
        }
        break;
      }
      case kShortHeader: {
        if (available < 3) {
          return Wait();
        }
        unsigned char image[kShortHeaderSize];
        std::memcpy(image, m_Magic, 2);
        std::memcpy(image + 2, data, 3);
        Drop(3);
        m_Header = CCommandHeaderWrapper::FromShortImage(image);
        m_HasHeader = true;
        if (m_Header.GetPayloadLength() > kMaxPayloadLength) {
          return Fail(error::LengthTooLong);
        }
        m_State = kPayload;
        break;
      }
      case kLegacyHeader: {
        if (available < kLegacyHeaderSize - 2) {
          return Wait();
        }
        unsigned char image[kLegacyHeaderSize];
        std::memcpy(image, m_Magic, 2);
        std::memcpy(image + 2, data, kLegacyHeaderSize - 2);
        Drop(kLegacyHeaderSize - 2);
        m_Header = CCommandHeaderWrapper::FromLegacyImage(image);
        m_HasHeader = true;
        if (m_Header.GetHeaderLength() < kLegacyHeaderSize) {
          return Fail(error::OffsetTooShort);
        }
        if (m_Header.GetHeaderLength() > kMaxLegacyHeaderLength) {
          return Fail(error::OffsetTooLong);
        }
        if (m_Header.GetPayloadLength() > kMaxPayloadLength) {
          return Fail(error::LengthTooLong);
        }
        m_State = m_Header.GetHeaderLength() == kLegacyHeaderSize ? kPayload : kLegacyTail;
        break;
      }
      case kLegacyTail: {
        const std::size_t tail = m_Header.GetHeaderLength() - kLegacyHeaderSize;
        if (available < tail) {
          return Wait();
        }
        Drop(tail);
        m_State = kPayload;
        break;
      }
      case kPayload: {
        const std::size_t length = m_Header.GetPayloadLength();
        if (available < length) {
          return Wait();
        }
        const uint16_t type = m_Header.GetType();
        out.AssignFromHeader(std::move(m_Header), length > 0 ? data : nullptr);
        m_Header = CCommandHeaderWrapper();
        m_HasHeader = false;
        Drop(length);
        if (NeedsBitScramble(type) && !out.HasLargeHeader()) {
          auto [size, payload] = out.GetData(0);
          if (payload != nullptr) {
            BitDescramble(payload, size);
          }
        }
        m_State = kMagic;
        return {};
      }
      case kCompactHeader: {
        if (available < kCompactHeaderSize - 2) {
          return Wait();
        }
        unsigned char image[kCompactHeaderSize];
        std::memcpy(image, m_Magic, 2);
        std::memcpy(image + 2, data, kCompactHeaderSize - 2);
        Drop(kCompactHeaderSize - 2);
        m_Header = CCommandHeaderWrapper::FromCompactImage(image);
        m_HasHeader = true;
        if (m_Header.GetPayloadLength() > kMaxPayloadLength) {
          return Fail(error::LengthTooLong);
        }
        if (m_Header.GetHeaderLength() < kCompactHeaderSize) {
          return Fail(error::OffsetTooShort);
        }
        m_RemainingSet = false;
        m_State = kSubHeaderLoop;
        break;
      }
      case kSubHeaderLoop: {
        if (!m_RemainingSet) {
          m_RemainingSubHeaderBytes = m_Header.GetHeaderLength() - kCompactHeaderSize;
          m_RemainingSet = true;
        }
        if (m_RemainingSubHeaderBytes == 0) {
          m_RemainingSet = false;
          m_State = kPayload;
        } else if (m_RemainingSubHeaderBytes < 2) {
          // Not even an entry head fits before the announced end.
          return Fail(error::OffsetTooShort);
        } else {
          m_State = kSubHeaderHead;
        }
        break;
      }
      case kSubHeaderHead: {
        if (available < 2) {
          return Wait();
        }
        m_EntryId = data[0];
        m_EntrySize = data[1];
        Drop(2);
        if (m_EntrySize == 0) {
          return Fail(error::OffsetTooShort);
        }
        // An entry that runs past the header's announced length would eat
        // payload bytes as sub-header bytes.
        if (2u + m_EntrySize > m_RemainingSubHeaderBytes) {
          return Fail(error::OffsetTooShort);
        }
        m_State = kSubHeaderValue;
        break;
      }
      case kSubHeaderValue: {
        if (available < m_EntrySize) {
          return Wait();
        }
        const bool accepted = m_Header.SetSubHeader(m_EntryId, data, m_EntrySize);
        Drop(m_EntrySize);
        if (!accepted) {
          return Fail(error::WrongState);
        }
        m_RemainingSubHeaderBytes -= 2u + m_EntrySize;
        m_State = kSubHeaderLoop;
        break;
      }
      default:
        Stash();
        return Code(error::WrongState);
    }
  }
}

bool CommandStreamParser::Skip(std::size_t count) {
  Stash();
  if (m_Buffer.Size() < count) {
    return false;
  }
  m_Buffer.Consume(count);
  return true;
}

void CommandStreamParser::Reset() {
  m_Buffer.Clear();
  m_Input = nullptr;
  m_InputSize = 0;
  m_State = kMagic;
  m_Header = CCommandHeaderWrapper();
  m_HasHeader = false;
  m_EntryId = m_EntrySize = 0;
  m_RemainingSubHeaderBytes = 0;
  m_RemainingSet = false;
}

std::wstring CommandStreamParser::Describe(std::size_t count) const {
  std::wstring text = L"State: " + std::to_wstring(m_State) + L" Header: ";
  const std::wstring header = m_HasHeader ? m_Header.Describe() : std::wstring();
  text += header.empty() ? std::wstring(L"No header parsed") : header;
  text += L"\n";
  const std::size_t shown = count == 0 ? m_Buffer.Size() : std::min(count, m_Buffer.Size());
  text += kslogging::HexDump(m_Buffer.Data(), shown);
  return text;
}

namespace {

void WritePayload(const CCommand& command, bool rotate, ByteStreamBuffer& out) {
  const auto [length, payload] = command.GetData(0);
  if (length == 0) {
    return;
  }
  unsigned char* target = out.Prepare(length);
  if (payload != nullptr) {
    std::memcpy(target, payload, length);
  } else {
    std::memset(target, 0, length);
  }
  if (rotate && NeedsBitScramble(command.GetType())) {
    BitScramble(target, length);
  }
  out.Commit(length);
}

}  // namespace

bool WriteCommandFrame(const CCommand& command, const CCommandHeaderWrapper& header, ByteStreamBuffer& out) {
  if (header.GetType() != command.GetType() || header.GetPayloadLength() != command.GetLength()) {
    kslogging::WriteLog(L"WriteCommandFrame(): header does not describe the command", kslogging::Critical);
    return false;
  }
  if (!header.SerializeInto(out)) {
    return false;
  }
  WritePayload(command, header.GetVersion() != 3, out);
  return true;
}

bool WriteCommand(const CCommand& command, ByteStreamBuffer& out) {
  if (command.GetLength() > kMaxPayloadLength) {
    kslogging::WriteLog(L"WriteCommand(): payload exceeds the frame limit", kslogging::Critical);
    return false;
  }
  const auto header = CCommandHeaderWrapper::Build(command.GetType(), static_cast<uint32_t>(command.GetLength()), 0,
                                                   0, 0, false, 1);
  return WriteCommandFrame(command, header, out);
}

void AppendPayload(const CCommand& command, std::vector<unsigned char>& out, bool scramble) {
  const std::size_t start = out.size();
  command.ReadBytes(out, 0, 0);
  if (scramble && NeedsBitScramble(command.GetType()) && out.size() > start) {
    BitScramble(out.data() + start, out.size() - start);
  }
}

}  // namespace ksasiolib
