// Typed access to BCommand parameters: scalars, strings, UUIDs, byte arrays,
// the compact integer and length-prefixed vectors.

#include "wire/bcommand.h"

#include "base/exception.h"
#include "base/little_endian.h"
#include "base/log_format.h"
#include "base/string_conversion.h"
#include "wire/bcommand_internal.h"
#include "wire/element_codec.h"

#include <bit>
#include <cstring>
#include <type_traits>

namespace ksbcommand {

namespace {

constexpr uint64_t kVectorLengthSize = 4;

using ksstd::LoadLittleEndian;
using ksstd::StoreLittleEndian;

template <typename T>
std::tuple<uint64_t, T> ReadScalar(const BCommand& command, uint8_t id) {
  const ParamValue* value = command.FindParam(id);
  if (value == nullptr || value->Length() != sizeof(T)) {
    return {0, T{}};
  }
  return {sizeof(T), LoadLittleEndian<T>(value->Data())};
}

template <typename T>
void WriteScalar(BCommand& command, uint8_t id, T value) {
  unsigned char bytes[sizeof(T)];
  StoreLittleEndian(bytes, value);
  command.SetParam(id, bytes, sizeof(T));
}

// The parameter's bytes as a tuple: shares the buffer where there is one,
// copies otherwise. Borrowed values are copied as well.
ksstd::ByteArrayTuple ToTuple(const ParamValue& value) {
  if (value.Length() == 0) {
    return ksstd::ByteArrayTuple(0, nullptr);
  }
  if (value.SharedBuffer()) {
    return ksstd::ByteArrayTuple(value.Length(), value.SharedBuffer());
  }
  ksstd::ByteArrayTuple tuple(value.Length(), std::make_shared_for_overwrite<unsigned char[]>(value.Length()));
  std::memcpy(ksstd::ByteArrayTupleData(tuple), value.Data(), value.Length());
  return tuple;
}

// Only the length: a malformed string or list parameter may be a password or
// key that a peer or a settings container got wrong, and it must not reach
// the log.
std::wstring ParamLogText(const ParamValue& value) { return L"{" + std::to_wstring(value.Length()) + L" bytes}"; }

// Builds a length-prefixed list. sizeOf(element) and write(element, dest) give
// each element's encoded bytes; the total is bounded before allocating.
template <typename Vec, typename SizeOf, typename Write>
ksstd::ByteArrayTuple BuildVector(const Vec& values, SizeOf sizeOf, Write write) {
  uint64_t total = 0;
  for (const auto& element : values) {
    total += kVectorLengthSize + sizeOf(element);
    if (total > kMaxParamLength) {
      internal::ThrowParameterTooLong();
    }
  }
  ksstd::ByteArrayTuple tuple(total, std::make_shared_for_overwrite<unsigned char[]>(total));
  unsigned char* out = ksstd::ByteArrayTupleData(tuple);
  for (const auto& element : values) {
    const uint64_t size = sizeOf(element);
    StoreLittleEndian(out, static_cast<uint32_t>(size));
    out += kVectorLengthSize;
    write(element, out);
    out += size;
  }
  return tuple;
}

template <typename Vec, typename Encode>
ksstd::ByteArrayTuple BuildVectorOfTuples(const Vec& values, Encode encode) {
  std::vector<ksstd::ByteArrayTuple> encoded;
  encoded.reserve(values.size());
  for (const auto& element : values) {
    encoded.push_back(encode(element));
  }
  return BuildVector(
      encoded, [](const ksstd::ByteArrayTuple& t) -> uint64_t { return ksstd::ByteArrayTupleSize(t); },
      [](const ksstd::ByteArrayTuple& t, unsigned char* dest) {
        if (ksstd::ByteArrayTupleSize(t) != 0) {
          std::memcpy(dest, ksstd::ByteArrayTupleData(t), ksstd::ByteArrayTupleSize(t));
        }
      });
}

template <typename T>
ksstd::ByteArrayTuple BuildVectorOfScalars(const std::vector<T>& values) {
  return BuildVector(
      values, [](const T&) -> uint64_t { return sizeof(T); },
      [](const T& v, unsigned char* dest) { StoreLittleEndian(dest, v); });
}

// Walks the list; throws ksstd::CException on a cut-short length or element
// and whatever the element decoder throws.
template <typename T, typename Decode>
std::tuple<uint64_t, std::vector<T>> ParseVector(const ParamValue& value, Decode decode) {
  std::vector<T> result;
  const unsigned char* data = value.Data();
  const uint64_t length = value.Length();
  uint64_t pos = 0;
  while (pos < length) {
    const uint64_t left = length - pos;
    if (left < kVectorLengthSize) {
      throw ksstd::CException("ByteArrayHelper::ByteArrayTupleToVector(): length could not be read, bytesLeft=" +
                              std::to_string(left));
    }
    const uint64_t elementLength = LoadLittleEndian<uint32_t>(data + pos);
    pos += kVectorLengthSize;
    if (elementLength > length - pos) {
      throw ksstd::CException("ByteArrayHelper::ByteArrayTupleToVector(): length (" +
                              std::to_string(elementLength) + ") is larger than bytes left in buffer (" +
                              std::to_string(length - pos) + ")");
    }
    ksstd::ByteArrayTuple element(0, nullptr);
    if (elementLength != 0) {
      element = ksstd::ByteArrayTuple(elementLength, std::make_shared_for_overwrite<unsigned char[]>(elementLength));
      std::memcpy(ksstd::ByteArrayTupleData(element), data + pos, elementLength);
    }
    result.push_back(decode(element));
    pos += elementLength;
  }
  return {pos, std::move(result)};
}

template <typename T, typename Decode>
std::tuple<uint64_t, std::vector<T>> ReadVector(const BCommand& command, uint8_t id, const wchar_t* logFormat,
                                                Decode decode) {
  const ParamValue* value = command.FindParam(id);
  if (value == nullptr || value->Length() == 0) {
    return {0, {}};
  }
  try {
    return ParseVector<T>(*value, decode);
  } catch (const ksstd::CException& e) {
    kslogging::Log(kslogging::Critical, logFormat, ksstd::Utf8ToWide(e.what()), command.ToLogString(),
                   unsigned{id}, ParamLogText(*value));
    return {0, {}};
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Setters

void BCommand::SetParam(uint8_t id, const void* data, uint64_t length) {
  if (length == 0 || data == nullptr) {
    return;
  }
  SetParamValue(id, ParamValue::CopyOf(data, length));
}

void BCommand::SetParamByte(uint8_t id, uint8_t value) { WriteScalar(*this, id, value); }
void BCommand::SetParamBool(uint8_t id, bool value) { WriteScalar<uint8_t>(*this, id, value ? 1 : 0); }
void BCommand::SetParamInt16(uint8_t id, int16_t value) { WriteScalar(*this, id, value); }
void BCommand::SetParamUInt16(uint8_t id, uint16_t value) { WriteScalar(*this, id, value); }
void BCommand::SetParamInt(uint8_t id, int32_t value) { WriteScalar(*this, id, value); }
void BCommand::SetParamUInt(uint8_t id, uint32_t value) { WriteScalar(*this, id, value); }
void BCommand::SetParamInt64(uint8_t id, int64_t value) { WriteScalar(*this, id, value); }
void BCommand::SetParamUInt64(uint8_t id, uint64_t value) { WriteScalar(*this, id, value); }
void BCommand::SetParamFloat(uint8_t id, float value) { WriteScalar(*this, id, std::bit_cast<uint32_t>(value)); }
void BCommand::SetParamDouble(uint8_t id, double value) { WriteScalar(*this, id, std::bit_cast<uint64_t>(value)); }
void BCommand::SetParamUUID(uint8_t id, const boost::uuids::uuid& value) { SetParam(id, value.data, value.size()); }
void BCommand::SetParam249(uint32_t value) { SetParamUInt(kParam249, value); }

void BCommand::SetParamBuffer(uint8_t id, const void* data, std::size_t size) { SetParam(id, data, size); }
void BCommand::SetParamBuffer(uint8_t id, std::string_view bytes) { SetParam(id, bytes.data(), bytes.size()); }
void BCommand::SetParamBuffer(uint8_t id, std::span<const uint8_t> bytes) {
  SetParam(id, bytes.data(), bytes.size());
}

void BCommand::SetParamString(uint8_t id, const std::wstring& value) {
  SetParamByteArray(id, MakeStringParam(value, true));
}

void BCommand::SetParamByteArray(uint8_t id, const ksstd::ByteArrayTuple& value) {
  SetParamValue(id, ParamValue::ShareOf(value));
}

void BCommand::SetParamByteArrayTuple(uint8_t id, const ksstd::ByteArrayTuple& value) {
  if (ksstd::IsByteArrayTupleEmpty(value)) {
    SetParamValue(id, ParamValue());
    return;
  }
  SetParamValue(id, ParamValue::CopyOf(ksstd::ByteArrayTupleData(value), ksstd::ByteArrayTupleSize(value)));
}

void BCommand::SetParamBytesOrEmpty(uint8_t id, const void* data, std::size_t size) {
  if (size != 0 && data != nullptr) {
    SetParamBuffer(id, data, size);
  } else {
    SetParamEmpty(id);
  }
}

void BCommand::SetParamBytesOrEmpty(uint8_t id, std::string_view bytes) {
  SetParamBytesOrEmpty(id, bytes.data(), bytes.size());
}

void BCommand::SetParamEmpty(uint8_t id) { SetParamValue(id, ParamValue()); }

void BCommand::SetParamRawString(uint8_t id, const void* data, uint64_t length) {
  if (length > kMaxParamLength) {
    internal::ThrowParameterTooLong();
  }
  if (length == 0 || data == nullptr) {
    return;
  }
  SetParamValue(id, ParamValue::BorrowOf(data, length));
}

void BCommand::SetParamCompactInteger(uint8_t id, int64_t value) {
  if (value <= int64_t{UINT32_MAX}) {
    SetParamUInt(id, static_cast<uint32_t>(value));
  } else {
    SetParamInt64(id, value);
  }
}

void BCommand::SetParamVectorOfString(uint8_t id, const std::vector<std::wstring>& values) {
  if (values.empty()) {
    return;
  }
  SetParamByteArray(id, BuildVectorOfTuples(values, [](const std::wstring& s) { return MakeStringParam(s, false); }));
}

void BCommand::SetParamVectorOfUtf8String(uint8_t id, const std::vector<std::string>& values) {
  if (values.empty()) {
    return;
  }
  SetParamByteArray(id, BuildVector(
                            values, [](const std::string& s) -> uint64_t { return s.size(); },
                            [](const std::string& s, unsigned char* dest) {
                              if (!s.empty()) {
                                std::memcpy(dest, s.data(), s.size());
                              }
                            }));
}

void BCommand::SetParamVectorOfInt(uint8_t id, const std::vector<int32_t>& values) {
  if (!values.empty()) {
    SetParamByteArray(id, BuildVectorOfScalars(values));
  }
}

void BCommand::SetParamVectorOfUInt(uint8_t id, const std::vector<uint32_t>& values) {
  if (!values.empty()) {
    SetParamByteArray(id, BuildVectorOfScalars(values));
  }
}

void BCommand::SetParamVectorOfInt64(uint8_t id, const std::vector<int64_t>& values) {
  if (!values.empty()) {
    SetParamByteArray(id, BuildVectorOfScalars(values));
  }
}

void BCommand::SetParamVectorOfUUID(uint8_t id, const std::vector<boost::uuids::uuid>& values) {
  if (values.empty()) {
    return;
  }
  SetParamByteArray(id, BuildVector(
                            values, [](const boost::uuids::uuid& u) -> uint64_t { return u.size(); },
                            [](const boost::uuids::uuid& u, unsigned char* dest) {
                              std::memcpy(dest, u.data, u.size());
                            }));
}

void BCommand::SetParamVectorOfByteArray(uint8_t id, const std::vector<ksstd::ByteArrayTuple>& values) {
  if (values.empty()) {
    return;
  }
  SetParamByteArray(id, BuildVectorOfTuples(values, [](const ksstd::ByteArrayTuple& t) {
                      return ksstd::IsByteArrayTupleEmpty(t) ? ksstd::ByteArrayTuple(0, nullptr) : t;
                    }));
}

// ---------------------------------------------------------------------------
// Getters

std::tuple<uint64_t, uint8_t> BCommand::GetParamByte(uint8_t id) const { return ReadScalar<uint8_t>(*this, id); }

std::tuple<uint64_t, bool> BCommand::GetParamBool(uint8_t id) const {
  auto [length, byte] = ReadScalar<uint8_t>(*this, id);
  return {length, byte != 0};
}

std::tuple<uint64_t, int16_t> BCommand::GetParamInt16(uint8_t id) const { return ReadScalar<int16_t>(*this, id); }
std::tuple<uint64_t, uint16_t> BCommand::GetParamUInt16(uint8_t id) const {
  return ReadScalar<uint16_t>(*this, id);
}
std::tuple<uint64_t, int32_t> BCommand::GetParamInt(uint8_t id) const { return ReadScalar<int32_t>(*this, id); }
std::tuple<uint64_t, uint32_t> BCommand::GetParamUInt(uint8_t id) const { return ReadScalar<uint32_t>(*this, id); }
std::tuple<uint64_t, int64_t> BCommand::GetParamInt64(uint8_t id) const { return ReadScalar<int64_t>(*this, id); }
std::tuple<uint64_t, uint64_t> BCommand::GetParamUInt64(uint8_t id) const {
  return ReadScalar<uint64_t>(*this, id);
}

std::tuple<uint64_t, float> BCommand::GetParamFloat(uint8_t id) const {
  auto [length, bits] = ReadScalar<uint32_t>(*this, id);
  return {length, std::bit_cast<float>(bits)};
}

std::tuple<uint64_t, double> BCommand::GetParamDouble(uint8_t id) const {
  auto [length, bits] = ReadScalar<uint64_t>(*this, id);
  return {length, std::bit_cast<double>(bits)};
}

std::tuple<uint64_t, boost::uuids::uuid> BCommand::GetParamUUID(uint8_t id) const {
  boost::uuids::uuid value{};
  const ParamValue* param = FindParam(id);
  if (param == nullptr || param->Length() != value.size()) {
    return {0, value};
  }
  std::memcpy(value.data, param->Data(), value.size());
  return {value.size(), value};
}

uint32_t BCommand::GetParam249() const { return std::get<1>(GetParamUInt(kParam249)); }

ksstd::ByteArrayTuple BCommand::GetParam(uint8_t id) const {
  const ParamValue* value = FindParam(id);
  if (value == nullptr || value->IsBorrowed()) {
    return ksstd::ByteArrayTuple(0, nullptr);
  }
  return ToTuple(*value);
}

ksstd::ByteArrayTuple BCommand::GetParamByteArray(uint8_t id) const {
  const ParamValue* value = FindParam(id);
  if (value == nullptr || value->Length() == 0) {
    return ksstd::ByteArrayTuple(0, nullptr);
  }
  ksstd::ByteArrayTuple tuple(value->Length(), std::make_shared_for_overwrite<unsigned char[]>(value->Length()));
  std::memcpy(ksstd::ByteArrayTupleData(tuple), value->Data(), value->Length());
  return tuple;
}

std::tuple<uint64_t, std::string> BCommand::GetParamRawString(uint8_t id) const {
  const ParamValue* value = FindParam(id);
  if (value == nullptr || value->Length() == 0) {
    return {0, std::string()};
  }
  return {value->Length(), std::string(reinterpret_cast<const char*>(value->Data()), value->Length())};
}

std::tuple<uint64_t, std::wstring> BCommand::GetParamString(uint8_t id, bool byteLengthInResult) const {
  const ParamValue* value = FindParam(id);
  if (value == nullptr) {
    return {0, std::wstring()};
  }
  const uint64_t length = value->Length();
  const unsigned char* data = value->Data();
  if (length < 2 || data[length - 1] != 0 || data[length - 2] != 0) {
    kslogging::Log(kslogging::Critical,
                   L"BCommand::GetParamString(): string not null-terminated, BCmd: %1%, Param: %2% (%3%)",
                   ToLogString(), unsigned{id}, ParamLogText(*value));
    return {0, std::wstring()};
  }
  std::wstring text = ksstd::Utf16BytesToWString(data, length - 2, false);
  const uint64_t resultLength = byteLengthInResult ? length : text.size();
  return {resultLength, std::move(text)};
}

std::optional<uint64_t> BCommand::GetParamCompactInteger(uint8_t id) const {
  const ParamValue* value = FindParam(id);
  if (value == nullptr) {
    return std::nullopt;
  }
  if (value->Length() == 4) {
    return LoadLittleEndian<uint32_t>(value->Data());
  }
  if (value->Length() == 8) {
    const int64_t signedValue = LoadLittleEndian<int64_t>(value->Data());
    if (signedValue >= 0) {
      return static_cast<uint64_t>(signedValue);
    }
  }
  return std::nullopt;
}

std::tuple<uint64_t, std::vector<std::wstring>> BCommand::GetParamVectorOfString(uint8_t id) const {
  return ReadVector<std::wstring>(
      *this, id, L"BCommand::GetParamVectorOfString(): Caught exception: %1% for Bcmd: %2% Param: %3% (%4%)",
      [](const ksstd::ByteArrayTuple& t) { return ParamBytesToWString(t, false); });
}

std::tuple<uint64_t, std::vector<std::string>> BCommand::GetParamVectorOfUtf8String(uint8_t id) const {
  return ReadVector<std::string>(
      *this, id, L"BCommand::GetParamVectorOfUtf8String(): Caught exception: %1% for Bcmd: %2% Param: %3% (%4%)",
      [](const ksstd::ByteArrayTuple& t) { return ByteArrayTupleToString(t); });
}

std::tuple<uint64_t, std::vector<ksstd::ByteArrayTuple>> BCommand::GetParamVectorOfByteArray(uint8_t id) const {
  return ReadVector<ksstd::ByteArrayTuple>(
      *this, id, L"BCommand::GetParamVectorOfByteArray): Caught exception: %1% for Bcmd: %2% Param: %3% (%4%)",
      [](const ksstd::ByteArrayTuple& t) { return t; });
}

std::tuple<uint64_t, std::vector<int32_t>> BCommand::GetParamVectorOfInt(uint8_t id) const {
  return ReadVector<int32_t>(
      *this, id, L"BCommand::GetParamVectorOfInt(): Caught exception: %1% for Bcmd: %2% Param: %3% (%4%)",
      [](const ksstd::ByteArrayTuple& t) { return DeserializeInteger(t); });
}

std::tuple<uint64_t, std::vector<uint32_t>> BCommand::GetParamVectorOfUInt(uint8_t id) const {
  return ReadVector<uint32_t>(
      *this, id, L"BCommand::GetParamVectorOfUInt): Caught exception: %1% for Bcmd: %2% Param: %3% (%4%)",
      [](const ksstd::ByteArrayTuple& t) { return DeserializeUnsignedInteger(t); });
}

std::tuple<uint64_t, std::vector<int64_t>> BCommand::GetParamVectorOfInt64(uint8_t id) const {
  return ReadVector<int64_t>(
      *this, id, L"BCommand::GetParamVectorOfINT64): Caught exception: %1% for Bcmd: %2% Param: %3% (%4%)",
      [](const ksstd::ByteArrayTuple& t) { return DeserializeInteger64(t); });
}

std::tuple<uint64_t, std::vector<boost::uuids::uuid>> BCommand::GetParamVectorOfUUID(uint8_t id) const {
  return ReadVector<boost::uuids::uuid>(
      *this, id, L"BCommand::GetParamVectorOfUUID(): Caught exception: %1% for Bcmd: %2% Param: %3% (%4%)",
      [](const ksstd::ByteArrayTuple& t) { return DeserializeUUID(t); });
}

}  // namespace ksbcommand
