#include "wire/element_codec.h"

#include "base/exception.h"
#include "base/little_endian.h"

#include <cstring>
#include <memory>
#include <type_traits>

namespace ksbcommand {

namespace {

using ksstd::LoadLittleEndian;

template <typename T>
ksstd::ByteArrayTuple LittleEndianTuple(T value) {
  ksstd::ByteArrayTuple tuple(sizeof(T), std::make_shared_for_overwrite<unsigned char[]>(sizeof(T)));
  ksstd::StoreLittleEndian(ksstd::ByteArrayTupleData(tuple), value);
  return tuple;
}

template <typename T>
T DecodeExact(const ksstd::ByteArrayTuple& bytes, const char* message) {
  if (ksstd::ByteArrayTupleSize(bytes) != sizeof(T) || ksstd::ByteArrayTupleData(bytes) == nullptr) {
    throw ksstd::CException(message);
  }
  return LoadLittleEndian<T>(ksstd::ByteArrayTupleData(bytes));
}

}  // namespace

int64_t BCommand::DeserializeInteger64(const ksstd::ByteArrayTuple& bytes) {
  return DecodeExact<int64_t>(bytes, "BCommand::DeserializeInteger64(): buffer size does not fit");
}

bool BCommand::DeserializeBool(const ksstd::ByteArrayTuple& bytes) {
  return DecodeExact<uint8_t>(bytes, "BCommand::DeserializeBool(): buffer size does not fit") != 0;
}

uint8_t DeserializeInteger8(const ksstd::ByteArrayTuple& bytes) {
  return DecodeExact<uint8_t>(bytes, "DeserializeInteger8(): buffer size does not fit");
}

int32_t DeserializeInteger(const ksstd::ByteArrayTuple& bytes) {
  return DecodeExact<int32_t>(bytes, "DeserializeInteger(): buffer size does not fit");
}

uint32_t DeserializeUnsignedInteger(const ksstd::ByteArrayTuple& bytes) {
  return DecodeExact<uint32_t>(bytes, "DeserializeUnsignedInteger(): buffer size does not fit");
}

boost::uuids::uuid DeserializeUUID(const ksstd::ByteArrayTuple& bytes) {
  boost::uuids::uuid value{};
  if (ksstd::ByteArrayTupleSize(bytes) < value.size() || ksstd::ByteArrayTupleData(bytes) == nullptr) {
    throw ksstd::CException("DeserializeUUID(): buffer size does not fit");
  }
  std::memcpy(value.data, ksstd::ByteArrayTupleData(bytes), value.size());
  return value;
}

ksstd::ByteArrayTuple ByteToByteArrayTuple(uint8_t value) { return LittleEndianTuple(value); }
ksstd::ByteArrayTuple BoolToByteArrayTuple(bool value) { return LittleEndianTuple<uint8_t>(value ? 1 : 0); }
ksstd::ByteArrayTuple Int16ToByteArrayTuple(int16_t value) { return LittleEndianTuple(value); }
ksstd::ByteArrayTuple IntToByteArrayTuple(int32_t value) { return LittleEndianTuple(value); }
ksstd::ByteArrayTuple UIntToByteArrayTuple(uint32_t value) { return LittleEndianTuple(value); }
ksstd::ByteArrayTuple Int64ToByteArrayTuple(int64_t value) { return LittleEndianTuple(value); }

ksstd::ByteArrayTuple UuidToByteArrayTuple(const boost::uuids::uuid& value) {
  return ksstd::ByteArrayTupleFromBuffer(value.data, value.size());
}

ksstd::ByteArrayTuple MakeStringParam(const std::wstring& value, bool withTerminator) {
  return ksstd::WStringToUtf16ByteArray(value, withTerminator);
}

ksstd::ByteArrayTuple StringToByteArrayTuple(const std::string& value) {
  return ksstd::ByteArrayTupleFromBuffer(value.data(), value.size());
}

std::string ByteArrayTupleToString(const ksstd::ByteArrayTuple& bytes) {
  if (ksstd::IsByteArrayTupleEmpty(bytes)) {
    return std::string();
  }
  return std::string(reinterpret_cast<const char*>(ksstd::ByteArrayTupleData(bytes)),
                     ksstd::ByteArrayTupleSize(bytes));
}

std::wstring ParamBytesToWString(const ksstd::ByteArrayTuple& bytes, bool withTerminator) {
  if (ksstd::IsByteArrayTupleEmpty(bytes)) {
    return std::wstring();
  }
  return ksstd::Utf16BytesToWString(ksstd::ByteArrayTupleData(bytes), ksstd::ByteArrayTupleSize(bytes),
                                    withTerminator);
}

}  // namespace ksbcommand
