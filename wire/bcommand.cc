#include "wire/bcommand.h"

#include "base/exception.h"
#include "base/log_format.h"
#include "base/string_conversion.h"
#include "wire/bcommand_internal.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ostream>

namespace ksbcommand {

namespace {

std::atomic<uint32_t> g_RequestIdCounter{0};

// A byte-at-most count goes on the wire, so the full set of IDs does not fit.
constexpr std::size_t kMaxWireParams = 255;
constexpr uint64_t kParamHeaderSize = 5;

std::shared_ptr<unsigned char[]> AllocateBuffer(uint64_t size) {
  return std::make_shared_for_overwrite<unsigned char[]>(size);
}

uint32_t LoadUInt32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

void StoreUInt32(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
  p[2] = static_cast<uint8_t>(value >> 16);
  p[3] = static_cast<uint8_t>(value >> 24);
}

enum class ParseError { kNone, kCommandType, kParamCount, kParamType, kParamLen, kParamPtr, kDuplicate, kTooLong };

const char* ParseErrorText(ParseError error) {
  switch (error) {
    case ParseError::kCommandType: return "not enough data commandtype";
    case ParseError::kParamCount: return "not enough data paramcount";
    case ParseError::kParamType: return "not enough data paramtype";
    case ParseError::kParamLen: return "not enough data paramLen";
    case ParseError::kParamPtr: return "not enough data paramptr";
    case ParseError::kDuplicate: return "more than one parameter of the same type";
    case ParseError::kTooLong: return "parameter too long";
    case ParseError::kNone: break;
  }
  return "";
}

struct ParseResult {
  ParseError error = ParseError::kNone;
  uint64_t consumed = 0;
};

// The one parser behind Deserialize and TryDeserialize. Every length read
// from the data is checked against the bytes that remain (in 64 bits) before
// anything is allocated; what was parsed before an error stays in params.
ParseResult ParseWireForm(const uint8_t* data, uint64_t length, uint8_t& type, ParamMap& params) {
  if (length < 1) {
    return {ParseError::kCommandType, 0};
  }
  type = data[0];
  if (length < 2) {
    return {ParseError::kParamCount, 1};
  }
  const unsigned count = data[1];
  uint64_t pos = 2;
  for (unsigned i = 0; i < count; ++i) {
    if (length - pos < 1) {
      return {ParseError::kParamType, pos};
    }
    const uint8_t id = data[pos++];
    if (length - pos < 4) {
      return {ParseError::kParamLen, pos};
    }
    const uint64_t paramLength = LoadUInt32(data + pos);
    pos += 4;
    if (paramLength != 0 && length - pos < paramLength) {
      return {ParseError::kParamPtr, pos};
    }
    if (paramLength > kMaxParamLength) {
      return {ParseError::kTooLong, pos};
    }
    ParamValue value = ParamValue::CopyOf(data + pos, paramLength);
    pos += paramLength;
    if (!params.emplace(id, std::move(value)).second) {
      return {ParseError::kDuplicate, pos};
    }
  }
  return {ParseError::kNone, pos};
}

[[noreturn]] void AbortOnNullData(const wchar_t* where, uint64_t length) {
  kslogging::Log(kslogging::Critical, L"%1%: data = NULL with length = %2%", where, length);
  std::abort();
}

std::wstring WidenBytes(const uint8_t* data, uint64_t length) {
  std::wstring text;
  text.reserve(length);
  for (uint64_t i = 0; i < length; ++i) {
    text.push_back(static_cast<wchar_t>(data[i]));
  }
  return text;
}

void LogTrailingBytes(const uint8_t* rest, uint64_t count) {
  if (count == 0 || !kslogging::ShouldLog(kslogging::Error)) {
    return;
  }
  const uint64_t inspected = std::min<uint64_t>(count, 16);
  const bool allZero = std::all_of(rest, rest + inspected, [](uint8_t b) { return b == 0; });
  if (!allZero) {
    kslogging::WriteLog(L"BCommand::Deserialize: Not all bytes left are NULL. Dump: " + WidenBytes(rest, count),
                        kslogging::Error);
  }
  if (count >= 16) {
    kslogging::WriteLog(L"BCommand::Deserialize: Too many bytes left " + std::to_wstring(count) + L" Dump: " +
                            WidenBytes(rest, count),
                        kslogging::Error);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// ParamValue

ParamValue ParamValue::CopyOf(const void* data, uint64_t length) {
  if (length > kMaxParamLength) {
    internal::ThrowParameterTooLong();
  }
  ParamValue value;
  if (length == 0 || data == nullptr) {
    return value;
  }
  value.m_Length = length;
  if (length <= kInlineSize) {
    std::memcpy(value.m_Inline, data, length);
  } else {
    value.m_Shared = AllocateBuffer(length);
    std::memcpy(value.m_Shared.get(), data, length);
  }
  return value;
}

ParamValue ParamValue::ShareOf(const ksstd::ByteArrayTuple& tuple) {
  if (ksstd::IsByteArrayTupleEmpty(tuple)) {
    return ParamValue();
  }
  const uint64_t length = ksstd::ByteArrayTupleSize(tuple);
  if (length > kMaxParamLength) {
    internal::ThrowParameterTooLong();
  }
  if (length <= kInlineSize) {
    return CopyOf(ksstd::ByteArrayTupleData(tuple), length);
  }
  ParamValue value;
  value.m_Length = length;
  value.m_Shared = boost::get<1>(tuple);
  return value;
}

ParamValue ParamValue::BorrowOf(const void* data, uint64_t length) {
  if (length > kMaxParamLength) {
    internal::ThrowParameterTooLong();
  }
  if (length <= kInlineSize || data == nullptr) {
    return CopyOf(data, length);
  }
  ParamValue value;
  value.m_Length = length;
  value.m_Borrowed = static_cast<const unsigned char*>(data);
  return value;
}

ParamValue::ParamValue(const ParamValue& other)
    : m_Length(other.m_Length), m_Shared(other.m_Shared), m_Borrowed(other.m_Borrowed) {
  std::memcpy(m_Inline, other.m_Inline, kInlineSize);
  if (IsBorrowed()) {
    // A copy must not depend on the lifetime of the setter's memory.
    m_Shared = AllocateBuffer(m_Length);
    std::memcpy(m_Shared.get(), m_Borrowed, m_Length);
    m_Borrowed = nullptr;
  }
}

ParamValue::ParamValue(ParamValue&& other) noexcept
    : m_Length(other.m_Length), m_Shared(std::move(other.m_Shared)), m_Borrowed(other.m_Borrowed) {
  std::memcpy(m_Inline, other.m_Inline, kInlineSize);
  other.m_Length = 0;
  other.m_Borrowed = nullptr;
}

ParamValue& ParamValue::operator=(const ParamValue& other) {
  if (this != &other) {
    ParamValue copy(other);
    *this = std::move(copy);
  }
  return *this;
}

ParamValue& ParamValue::operator=(ParamValue&& other) noexcept {
  if (this != &other) {
    m_Length = other.m_Length;
    std::memcpy(m_Inline, other.m_Inline, kInlineSize);
    m_Shared = std::move(other.m_Shared);
    m_Borrowed = other.m_Borrowed;
    other.m_Length = 0;
    other.m_Shared.reset();
    other.m_Borrowed = nullptr;
  }
  return *this;
}

bool operator==(const ParamValue& a, const ParamValue& b) noexcept {
  if (a.m_Length != b.m_Length) {
    return false;
  }
  return a.m_Length == 0 || std::memcmp(a.Data(), b.Data(), a.m_Length) == 0;
}

// ---------------------------------------------------------------------------
// Construction and assignment

BCommand::BCommand() = default;

BCommand::BCommand(uint8_t commandType) : m_CommandType(commandType) {}

BCommand::BCommand(uint8_t commandType, uint8_t commandClass, const std::shared_ptr<BCommand>& request)
    : m_CommandType(commandType) {
  if (commandClass != 0) {
    SetCommandClass(commandClass);
  }
  if (request) {
    SetParamUInt(kParamAnsweredRequestId, std::get<1>(request->GetParamUInt(kParamRequestId)));
  }
}

BCommand::BCommand(uint8_t commandType, uint8_t commandClass, const BCommand& request)
    : m_CommandType(commandType) {
  if (commandClass != 0) {
    SetCommandClass(commandClass);
  }
  SetParamUInt(kParamAnsweredRequestId, std::get<1>(request.GetParamUInt(kParamRequestId)));
}

BCommand::BCommand(const ksstd::ByteArrayTuple& bytes) { DeserializeBuffer(bytes); }

BCommand::BCommand(const BCommand& other)
    : m_CommandType(other.m_CommandType),
      m_Params(other.m_Params),
      m_IPCParameter(other.m_IPCParameter ? other.m_IPCParameter->Clone() : nullptr),
      m_AttachedCommand(other.m_AttachedCommand ? std::make_shared<BCommand>(*other.m_AttachedCommand)
                                                : nullptr) {}

BCommand::BCommand(BCommand&& other) noexcept
    : m_CommandType(other.m_CommandType),
      m_Params(std::move(other.m_Params)),
      m_IPCParameter(std::move(other.m_IPCParameter)),
      m_AttachedCommand(std::move(other.m_AttachedCommand)) {
  other.m_CommandType = 0;
  other.m_Params.clear();
}

BCommand& BCommand::operator=(const BCommand& other) {
  if (this == &other) {
    return *this;
  }
  m_Params.clear();
  m_CommandType = other.m_CommandType;
  m_Params = other.m_Params;
  m_IPCParameter = other.m_IPCParameter ? other.m_IPCParameter->Clone() : nullptr;
  m_AttachedCommand =
      other.m_AttachedCommand ? std::make_shared<BCommand>(*other.m_AttachedCommand) : nullptr;
  return *this;
}

BCommand& BCommand::operator=(BCommand&& other) noexcept {
  MoveAssign(other);
  return *this;
}

void BCommand::MoveAssign(BCommand& other) noexcept {
  if (this == &other) {
    return;
  }
  m_Params.clear();
  m_Params = std::move(other.m_Params);
  other.m_Params.clear();
  m_CommandType = other.m_CommandType;
  other.m_CommandType = 0;
  m_IPCParameter = std::move(other.m_IPCParameter);
  m_AttachedCommand = std::move(other.m_AttachedCommand);
}

BCommand::~BCommand() = default;

BCommand BCommand::FromByteArray(const ksstd::ByteArrayTuple& bytes) {
  BCommand command;
  if (!command.TryDeserializeAll(bytes)) {
    return BCommand();
  }
  return command;
}

std::shared_ptr<BCommand> BCommand::CreateShared(const ksstd::ByteArrayTuple& bytes) {
  auto command = std::make_shared<BCommand>();
  if (!command->TryDeserializeAll(bytes)) {
    return nullptr;
  }
  return command;
}

// ---------------------------------------------------------------------------
// Accessors

uint8_t BCommand::GetCommandClass() const {
  const ParamValue* value = FindParam(kParamCommandClass);
  if (value == nullptr || value->Length() != 1) {
    return 0;
  }
  return value->Data()[0];
}

void BCommand::SetCommandClass(uint8_t commandClass) { SetParamByte(kParamCommandClass, commandClass); }

void BCommand::RemoveReservedParams() {
  for (auto it = m_Params.upper_bound(kLastUnreservedParam); it != m_Params.end();) {
    if (it->first == kParamCommandClass) {
      ++it;
    } else {
      it = m_Params.erase(it);
    }
  }
}

void BCommand::SetParamValue(uint8_t id, ParamValue&& value) { m_Params.insert_or_assign(id, std::move(value)); }

const ParamValue* BCommand::FindParam(uint8_t id) const {
  auto it = m_Params.find(id);
  return it == m_Params.end() ? nullptr : &it->second;
}

void BCommand::SetAttachedCommand(const BCommand& command) {
  m_AttachedCommand = std::make_shared<BCommand>(command);
}

bool BCommand::operator==(const BCommand& other) const {
  return m_CommandType == other.m_CommandType && m_Params == other.m_Params;
}

// ---------------------------------------------------------------------------
// Wire form

uint64_t BCommand::GetSerializedSize() const {
  uint64_t size = 2;
  for (const auto& [id, value] : m_Params) {
    size += kParamHeaderSize + value.Length();
  }
  return size;
}

ksstd::ByteArrayTuple BCommand::Serialize() const {
  if (m_Params.size() > kMaxWireParams) {
    throw ksstd::CException("BCommand::Serialize(): too many parameters");
  }
  const uint64_t size = GetSerializedSize();
  ksstd::ByteArrayTuple tuple(size, AllocateBuffer(size));
  WriteWireForm(ksstd::ByteArrayTupleData(tuple), 0, size);
  return tuple;
}

uint64_t BCommand::SerializeRange(uint8_t* dest, uint64_t skip, uint64_t limit) const {
  if (m_Params.size() > kMaxWireParams) {
    throw ksstd::CException("BCommand::SerializeRange(): too many parameters");
  }
  return WriteWireForm(dest, skip, limit);
}

uint64_t BCommand::WriteWireForm(uint8_t* dest, uint64_t skip, uint64_t limit) const {
  uint64_t pos = 0;  // offset in the whole wire form
  uint64_t written = 0;
  // Copies the part of one segment that falls into [skip, skip + limit).
  auto emit = [&](const uint8_t* src, uint64_t size) {
    const uint64_t end = pos + size;
    if (end > skip && written < limit) {
      const uint64_t from = skip > pos ? skip - pos : 0;
      const uint64_t count = std::min(size - from, limit - written);
      if (count > 0) {
        std::memcpy(dest + written, src + from, count);
        written += count;
      }
    }
    pos = end;
  };

  const uint8_t head[2] = {m_CommandType, static_cast<uint8_t>(m_Params.size())};
  emit(head, sizeof(head));
  for (const auto& [id, value] : m_Params) {
    if (written >= limit) {
      break;
    }
    const uint8_t* data = value.Data();
    if (value.Length() != 0 && data == nullptr) {
      kslogging::Log(kslogging::Critical,
                     L"CRASH in BCommand::Serialize: inbuf = NULL with param.len = %1%, paramID = %2%, "
                     L"m_CommandType = %3%",
                     value.Length(), unsigned{id}, unsigned{m_CommandType});
      std::abort();
    }
    uint8_t paramHead[kParamHeaderSize];
    paramHead[0] = id;
    StoreUInt32(paramHead + 1, static_cast<uint32_t>(value.Length()));
    emit(paramHead, sizeof(paramHead));
    emit(data, value.Length());
  }
  return written;
}

void BCommand::Reset() {
  m_CommandType = 0;
  m_Params.clear();
}

void BCommand::Deserialize(const uint8_t* data, uint64_t length) {
  if (data == nullptr && length != 0) {
    AbortOnNullData(L"BCommand::Deserialize", length);
  }
  Reset();
  m_Extension.reset();
  const ParseResult result = ParseWireForm(data, length, m_CommandType, m_Params);
  if (result.error != ParseError::kNone) {
    throw ksstd::CException(ParseErrorText(result.error));
  }
  LogTrailingBytes(data + result.consumed, length - result.consumed);
}

void BCommand::DeserializeBuffer(const ksstd::ByteArrayTuple& bytes) {
  Deserialize(ksstd::ByteArrayTupleData(bytes), ksstd::ByteArrayTupleSize(bytes));
}

uint64_t BCommand::TryDeserializeImpl(const uint8_t* data, uint64_t length) {
  Reset();
  if (length == 0) {
    return 0;
  }
  if (data == nullptr) {
    AbortOnNullData(L"BCommand::TryDeserialize", length);
  }
  const ParseResult result = ParseWireForm(data, length, m_CommandType, m_Params);
  return result.error == ParseError::kNone ? result.consumed : 0;
}

uint32_t BCommand::TryDeserialize(const uint8_t* data, uint64_t length) {
  return static_cast<uint32_t>(TryDeserializeImpl(data, length));
}

bool BCommand::TryDeserializeAll(const ksstd::ByteArrayTuple& bytes) {
  // Compared in 64 bits: a buffer of 4 GiB or more must not pass for an exact
  // fit just because its size agrees with the consumed count in the low bits.
  const uint64_t size = ksstd::ByteArrayTupleSize(bytes);
  const uint64_t consumed = TryDeserializeImpl(ksstd::ByteArrayTupleData(bytes), size);
  return consumed != 0 && consumed == size;
}

// ---------------------------------------------------------------------------
// Text forms

std::wstring BCommand::ToLogString() const {
  return L"CC=" + std::to_wstring(GetCommandClass()) + L" CT=" + std::to_wstring(m_CommandType);
}

std::ostream& operator<<(std::ostream& out, const BCommand& command) {
  return out << ksstd::WideToUtf8(command.ToLogString());
}

std::wostream& operator<<(std::wostream& out, const BCommand& command) { return out << command.ToLogString(); }

namespace Commands {
std::ostream& operator<<(std::ostream& out, BCommandClass commandClass) {
  return out << static_cast<unsigned>(commandClass);
}
std::wostream& operator<<(std::wostream& out, BCommandClass commandClass) {
  return out << static_cast<unsigned>(commandClass);
}
}  // namespace Commands

// ---------------------------------------------------------------------------
// Free functions

bool HasCommandType(const std::shared_ptr<BCommand>& command, uint8_t commandType) {
  return command && command->GetCommandType() == commandType;
}

bool HasCommandClass(const std::shared_ptr<BCommand>& command, uint8_t commandClass) {
  return command && command->GetCommandClass() == commandClass;
}

uint32_t NextRequestId() {
  uint32_t id = g_RequestIdCounter.fetch_add(1) + 1;
  if (id == 0) {
    id = g_RequestIdCounter.fetch_add(1) + 1;
  }
  return id;
}

ksstd::ByteArrayTuple CommandToByteArrayTuple(const BCommand& command) { return command.Serialize(); }

ksstd::ByteArrayTuple CommandToByteArrayTuple(const std::shared_ptr<BCommand>& command) {
  if (!command) {
    return ksstd::ByteArrayTuple(0, nullptr);
  }
  return command->Serialize();
}

namespace detail {
void SetRequestIdCounterForTesting(uint32_t value) { g_RequestIdCounter.store(value); }
}  // namespace detail

namespace internal {

void ThrowParameterTooLong() { throw ksstd::CException("parameter too long"); }

}  // namespace internal

}  // namespace ksbcommand
