#include "ipc/element_codec.h"

#include "base/exception.h"

#include <cstring>
#include <memory>
#include <type_traits>

namespace ksbcommand {

namespace {

template <typename T>
T LoadLittleEndian(const unsigned char* p) {
  std::make_unsigned_t<T> value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    value |= static_cast<std::make_unsigned_t<T>>(p[i]) << (8 * i);
  }
  return static_cast<T>(value);
}

template <typename T>
ksstd::ByteArrayTuple StoreLittleEndian(T value) {
  ksstd::ByteArrayTuple tuple(sizeof(T), std::make_shared_for_overwrite<unsigned char[]>(sizeof(T)));
  auto bits = static_cast<std::make_unsigned_t<T>>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    ksstd::ByteArrayTupleData(tuple)[i] = static_cast<unsigned char>(bits >> (8 * i));
  }
  return tuple;
}

template <typename T>
T DecodeExact(const ksstd::ByteArrayTuple& bytes, const char* message) {
  if (ksstd::ByteArrayTupleSize(bytes) != sizeof(T) || ksstd::ByteArrayTupleData(bytes) == nullptr) {
    throw ksstd::CException(message);
  }
  return LoadLittleEndian<T>(ksstd::ByteArrayTupleData(bytes));
}

ksstd::ByteArrayTuple CopyToTuple(const void* data, std::size_t size) {
  if (size == 0) {
    return ksstd::ByteArrayTuple(0, nullptr);
  }
  ksstd::ByteArrayTuple tuple(size, std::make_shared_for_overwrite<unsigned char[]>(size));
  std::memcpy(ksstd::ByteArrayTupleData(tuple), data, size);
  return tuple;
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

ksstd::ByteArrayTuple ByteToByteArrayTuple(uint8_t value) { return StoreLittleEndian(value); }
ksstd::ByteArrayTuple BoolToByteArrayTuple(bool value) { return StoreLittleEndian<uint8_t>(value ? 1 : 0); }
ksstd::ByteArrayTuple Int16ToByteArrayTuple(int16_t value) { return StoreLittleEndian(value); }
ksstd::ByteArrayTuple IntToByteArrayTuple(int32_t value) { return StoreLittleEndian(value); }
ksstd::ByteArrayTuple UIntToByteArrayTuple(uint32_t value) { return StoreLittleEndian(value); }
ksstd::ByteArrayTuple Int64ToByteArrayTuple(int64_t value) { return StoreLittleEndian(value); }

ksstd::ByteArrayTuple UuidToByteArrayTuple(const boost::uuids::uuid& value) {
  return CopyToTuple(value.data, value.size());
}

ksstd::ByteArrayTuple MakeStringParam(const std::wstring& value, bool withTerminator) {
  return ksstd::WStringToUtf16ByteArray(value, withTerminator);
}

ksstd::ByteArrayTuple StringToByteArrayTuple(const std::string& value) {
  return CopyToTuple(value.data(), value.size());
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
