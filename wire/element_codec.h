#pragma once

// Encoding and decoding of single values as byte-array tuples: the elements
// of length-prefixed parameter vectors and of the property serialisers.
// Integers are little-endian; a UUID is its 16 bytes in text order.
//
// The decoders throw ksstd::CException "<name>(): buffer size does not fit"
// when the tuple's size is wrong. BCommand::DeserializeInteger64 and
// BCommand::DeserializeBool (wire/bcommand.h) belong to the same family.

#include "wire/bcommand.h"

#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <string>

namespace ksbcommand {

// Exactly 1 byte.
uint8_t DeserializeInteger8(const ksstd::ByteArrayTuple& bytes);
// Exactly 4 bytes.
int32_t DeserializeInteger(const ksstd::ByteArrayTuple& bytes);
uint32_t DeserializeUnsignedInteger(const ksstd::ByteArrayTuple& bytes);
// 16 bytes or more; the first 16 are used.
boost::uuids::uuid DeserializeUUID(const ksstd::ByteArrayTuple& bytes);

ksstd::ByteArrayTuple ByteToByteArrayTuple(uint8_t value);
ksstd::ByteArrayTuple BoolToByteArrayTuple(bool value);
ksstd::ByteArrayTuple Int16ToByteArrayTuple(int16_t value);
ksstd::ByteArrayTuple IntToByteArrayTuple(int32_t value);
ksstd::ByteArrayTuple UIntToByteArrayTuple(uint32_t value);
ksstd::ByteArrayTuple Int64ToByteArrayTuple(int64_t value);
ksstd::ByteArrayTuple UuidToByteArrayTuple(const boost::uuids::uuid& value);

// UTF-16 code units, plus one zero unit when asked.
ksstd::ByteArrayTuple MakeStringParam(const std::wstring& value, bool withTerminator);
// The string's bytes as they are; an empty string gives an empty tuple.
ksstd::ByteArrayTuple StringToByteArrayTuple(const std::string& value);
std::string ByteArrayTupleToString(const ksstd::ByteArrayTuple& bytes);
// UTF-16 to wide; drops the last code unit when it is the terminator.
std::wstring ParamBytesToWString(const ksstd::ByteArrayTuple& bytes, bool withTerminator);

}  // namespace ksbcommand
