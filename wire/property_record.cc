#include "wire/property_record.h"

#include "base/little_endian.h"
#include "wire/element_codec.h"

#include <cstring>
#include <limits>
#include <memory>
#include <string>

namespace ksbcommand {

namespace {

constexpr uint64_t kMaxUInt32 = std::numeric_limits<uint32_t>::max();

const unsigned char* DataOf(const ksstd::ByteArrayTuple& bytes) { return ksstd::ByteArrayTupleData(bytes); }

// The tuple's size, or 0 when it has no buffer: a size without bytes is
// never read.
uint64_t SizeOf(const ksstd::ByteArrayTuple& bytes) {
  return DataOf(bytes) == nullptr ? 0 : ksstd::ByteArrayTupleSize(bytes);
}

ksstd::ByteArrayTuple Allocate(uint64_t size) {
  if (size == 0) {
    return ksstd::ByteArrayTuple(0, nullptr);
  }
  return ksstd::ByteArrayTuple(size, std::make_shared_for_overwrite<unsigned char[]>(size));
}

// Signed 8-byte groups, or nothing when one is negative.
std::optional<std::vector<uint64_t>> ReadGroups(const ksstd::ByteArrayTuple& bytes, bool rejectNegative) {
  const uint64_t count = SizeOf(bytes) / 8;
  std::vector<uint64_t> values;
  values.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    const int64_t value = ksstd::LoadLittleEndian<int64_t>(DataOf(bytes) + i * 8);
    if (rejectNegative && value < 0) {
      return std::nullopt;
    }
    values.push_back(static_cast<uint64_t>(value));
  }
  return values;
}

[[noreturn]] void ThrowPairDoesNotFit() { throw ksstd::CException("DeserializePair(): buffer size does not fit"); }

void CheckPartLength(uint64_t length) {
  if (length > kMaxUInt32) {
    throw ksstd::CException("element too long for a 32-bit length");
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Value serialisers

namespace BCommandBasedPropertyImpl {

std::optional<ksstd::ByteArrayTuple> SerializeInteger(int64_t value) {
  if (value <= static_cast<int64_t>(kMaxUInt32)) {
    return UIntToByteArrayTuple(static_cast<uint32_t>(value));
  }
  return Int64ToByteArrayTuple(value);
}

std::optional<int64_t> DeserializeInteger(const ksstd::ByteArrayTuple& bytes) {
  const uint64_t size = SizeOf(bytes);
  if (size == 8) {
    const int64_t value = ksstd::LoadLittleEndian<int64_t>(DataOf(bytes));
    if (value < 0) {
      return std::nullopt;
    }
    return value;
  }
  if (size == 4) {
    return static_cast<int64_t>(ksstd::LoadLittleEndian<uint32_t>(DataOf(bytes)));
  }
  return std::nullopt;
}

std::optional<ksstd::ByteArrayTuple> SerializeUInt32(uint32_t value) { return SerializeInteger(value); }

std::optional<uint32_t> DeserializeNonZeroUInt32(const ksstd::ByteArrayTuple& bytes) {
  const std::optional<int64_t> value = DeserializeInteger(bytes);
  if (!value || *value == 0 || static_cast<uint64_t>(*value) > kMaxUInt32) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(*value);
}

std::optional<ksstd::ByteArrayTuple> SerializeVector(const std::vector<uint64_t>& values) {
  ksstd::ByteArrayTuple bytes = Allocate(uint64_t{values.size()} * 8);
  for (std::size_t i = 0; i < values.size(); ++i) {
    ksstd::StoreLittleEndian(ksstd::ByteArrayTupleData(bytes) + i * 8, values[i]);
  }
  return bytes;
}

std::optional<std::vector<uint64_t>> DeserializeVector(const ksstd::ByteArrayTuple& bytes) {
  return ReadGroups(bytes, true);
}

std::vector<uint64_t> DeserializeUnsignedVector(const ksstd::ByteArrayTuple& bytes) {
  return *ReadGroups(bytes, false);
}

boost::uuids::uuid DeserializeExactUuid(const ksstd::ByteArrayTuple& bytes) {
  boost::uuids::uuid value{};
  if (SizeOf(bytes) == value.size()) {
    std::memcpy(value.data, DataOf(bytes), value.size());
  }
  return value;
}

namespace detail {

ksstd::ByteArrayTuple JoinLengthPrefixed(const std::vector<ksstd::ByteArrayTuple>& parts) {
  uint64_t total = 0;
  for (const ksstd::ByteArrayTuple& part : parts) {
    CheckPartLength(SizeOf(part));
    total += 4 + SizeOf(part);
  }
  ksstd::ByteArrayTuple result = Allocate(total);
  unsigned char* out = ksstd::ByteArrayTupleData(result);
  for (const ksstd::ByteArrayTuple& part : parts) {
    const uint64_t size = SizeOf(part);
    ksstd::StoreLittleEndian(out, static_cast<uint32_t>(size));
    out += 4;
    if (size != 0) {
      std::memcpy(out, DataOf(part), size);
      out += size;
    }
  }
  return result;
}

}  // namespace detail

}  // namespace BCommandBasedPropertyImpl

namespace Serialization::detail {

ksstd::ByteArrayTuple JoinPair(const ksstd::ByteArrayTuple& key, const ksstd::ByteArrayTuple& value) {
  return BCommandBasedPropertyImpl::detail::JoinLengthPrefixed({key, value});
}

ksstd::ByteArrayTuple SplitPair(const ksstd::ByteArrayTuple& bytes,
                                const std::function<void(const ksstd::ByteArrayTuple&)>& onKey) {
  const uint64_t size = SizeOf(bytes);
  const unsigned char* data = DataOf(bytes);
  if (size < 8) {
    ThrowPairDoesNotFit();
  }
  // Every operand is below 2^33, so the sums cannot wrap in 64 bits.
  const uint64_t keyLength = ksstd::LoadLittleEndian<uint32_t>(data);
  if (8 + keyLength > size) {
    ThrowPairDoesNotFit();
  }
  onKey(ksstd::ByteArrayTupleFromBuffer(data + 4, keyLength));
  const uint64_t valueLength = ksstd::LoadLittleEndian<uint32_t>(data + 4 + keyLength);
  if (valueLength != size - 8 - keyLength) {
    ThrowPairDoesNotFit();
  }
  return ksstd::ByteArrayTupleFromBuffer(data + 8 + keyLength, valueLength);
}

}  // namespace Serialization::detail

namespace ByteArrayHelper::detail {

void ThrowLengthNotReadable(uint64_t bytesLeft) {
  throw ksstd::CException("ByteArrayHelper::ByteArrayTupleToVector(): length could not be read, bytesLeft=" +
                          std::to_string(bytesLeft));
}

void ThrowLengthTooLarge(uint64_t length, uint64_t bytesLeft) {
  throw ksstd::CException("ByteArrayHelper::ByteArrayTupleToVector(): length (" + std::to_string(length) +
                          ") is larger than bytes left in buffer (" + std::to_string(bytesLeft) + ")");
}

uint32_t ReadLength(const unsigned char* p) { return ksstd::LoadLittleEndian<uint32_t>(p); }

}  // namespace ByteArrayHelper::detail

// ---------------------------------------------------------------------------
// BCommandBasedProperty

BCommandBasedProperty::BCommandBasedProperty(uint8_t commandType, uint8_t commandClass)
    : m_Command(commandType, commandClass) {}

BCommandBasedProperty::BCommandBasedProperty(const BCommand& command) : m_Command(command) {}

BCommandBasedProperty::BCommandBasedProperty(BCommand&& command) : m_Command(std::move(command)) {}

BCommandBasedProperty::BCommandBasedProperty(const BCommandBasedProperty& other) = default;
BCommandBasedProperty::BCommandBasedProperty(BCommandBasedProperty&& other) noexcept = default;
BCommandBasedProperty& BCommandBasedProperty::operator=(const BCommandBasedProperty& other) = default;
BCommandBasedProperty& BCommandBasedProperty::operator=(BCommandBasedProperty&& other) noexcept = default;
BCommandBasedProperty::~BCommandBasedProperty() = default;

BCommand BCommandBasedProperty::GetCommand() const { return m_Command; }

ksstd::ByteArrayTuple BCommandBasedProperty::ToByteArray() const { return m_Command.Serialize(); }

bool BCommandBasedProperty::Has(uint8_t id) const { return m_Command.HasParam(id); }

bool BCommandBasedProperty::Remove(uint8_t id) { return m_Command.RemoveParam(id); }

ksstd::ByteArrayTuple BCommandBasedProperty::GetBytes(uint8_t id) const {
  const ParamValue* value = m_Command.FindParam(id);
  if (value == nullptr || value->Length() == 0) {
    return ksstd::ByteArrayTuple(0, nullptr);
  }
  // GetParam gives nothing for borrowed bytes; a record reads them anyway.
  if (value->IsBorrowed()) {
    return ksstd::ByteArrayTupleFromBuffer(value->Data(), value->Length());
  }
  return m_Command.GetParam(id);
}

void BCommandBasedProperty::SetByteArray(uint8_t id, const ksstd::ByteArrayTuple& value) {
  m_Command.SetParamByteArrayTuple(id, value);
}

void BCommandBasedProperty::StoreSerialized(uint8_t id, const ksstd::ByteArrayTuple& value) {
  m_Command.SetParamByteArray(id, value);
}

int32_t BCommandBasedProperty::GetInt32(uint8_t id, int32_t defaultValue) const {
  return GetDecoded<int32_t>(id, [](const ksstd::ByteArrayTuple& b) { return DeserializeInteger(b); }, defaultValue);
}

void BCommandBasedProperty::SetInt32(uint8_t id, int32_t value) { StoreSerialized(id, IntToByteArrayTuple(value)); }

bool BCommandBasedProperty::GetBool(uint8_t id, bool defaultValue) const {
  return GetDecoded<bool>(id, &BCommand::DeserializeBool, defaultValue);
}

void BCommandBasedProperty::SetBool(uint8_t id, bool value) { StoreSerialized(id, BoolToByteArrayTuple(value)); }

int64_t BCommandBasedProperty::GetInt64(uint8_t id, int64_t defaultValue) const {
  return GetDecoded<int64_t>(id, &BCommand::DeserializeInteger64, defaultValue);
}

void BCommandBasedProperty::SetInt64(uint8_t id, int64_t value) { StoreSerialized(id, Int64ToByteArrayTuple(value)); }

std::wstring BCommandBasedProperty::GetWString(uint8_t id) const {
  return GetDecoded<std::wstring>(
      id, [](const ksstd::ByteArrayTuple& b) { return ParamBytesToWString(b, true); });
}

void BCommandBasedProperty::SetWString(uint8_t id, const std::wstring& value) {
  StoreSerialized(id, MakeStringParam(value, true));
}

std::string BCommandBasedProperty::GetString(uint8_t id) const {
  return GetDecoded<std::string>(id, &ByteArrayTupleToString);
}

void BCommandBasedProperty::SetString(uint8_t id, const std::string& value) {
  StoreSerialized(id, StringToByteArrayTuple(value));
}

boost::uuids::uuid BCommandBasedProperty::GetUuid(uint8_t id) const {
  return GetDecoded<boost::uuids::uuid>(id, &BCommandBasedPropertyImpl::DeserializeExactUuid);
}

void BCommandBasedProperty::SetUuid(uint8_t id, const boost::uuids::uuid& value) {
  StoreSerialized(id, UuidToByteArrayTuple(value));
}

std::optional<int64_t> BCommandBasedProperty::GetCompactInteger(uint8_t id) const {
  return GetDecoded<std::optional<int64_t>>(id, &BCommandBasedPropertyImpl::DeserializeInteger);
}

void BCommandBasedProperty::SetCompactInteger(uint8_t id, int64_t value) {
  StoreSerialized(id, *BCommandBasedPropertyImpl::SerializeInteger(value));
}

std::vector<uint64_t> BCommandBasedProperty::GetVector(uint8_t id) const {
  return GetDecoded<std::vector<uint64_t>>(id, [](const ksstd::ByteArrayTuple& b) {
    return BCommandBasedPropertyImpl::DeserializeVector(b).value_or(std::vector<uint64_t>{});
  });
}

std::vector<uint64_t> BCommandBasedProperty::GetUnsignedVector(uint8_t id) const {
  return GetDecoded<std::vector<uint64_t>>(id, &BCommandBasedPropertyImpl::DeserializeUnsignedVector);
}

void BCommandBasedProperty::SetVector(uint8_t id, const std::vector<uint64_t>& values) {
  StoreSerialized(id, *BCommandBasedPropertyImpl::SerializeVector(values));
}

void BCommandBasedProperty::SetRecord(uint8_t id, const BCommandBasedProperty& record) {
  SetCommandParam(id, record.m_Command);
}

void BCommandBasedProperty::SetCommandParam(uint8_t id, const BCommand& command) {
  StoreSerialized(id, command.Serialize());
}

}  // namespace ksbcommand
