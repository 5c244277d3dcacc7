#pragma once

// Byte-array tuples in tests: their bytes as a vector to compare, and tuples
// written as hex literals.

#include "base/byte_array.h"
#include "base/testing/hex.h"

#include <string>
#include <string_view>
#include <vector>

namespace ksstd::testing {

inline std::vector<unsigned char> ToBytes(const ksstd::ByteArrayTuple& tuple) {
  const unsigned char* data = ksstd::ByteArrayTupleData(tuple);
  return data ? std::vector<unsigned char>(data, data + ksstd::ByteArrayTupleSize(tuple))
              : std::vector<unsigned char>();
}

// Upper-case hex of the tuple's bytes.
inline std::string HexOf(const ksstd::ByteArrayTuple& tuple) {
  return Hex(ksstd::ByteArrayTupleData(tuple), ksstd::ByteArrayTupleSize(tuple));
}

inline ksstd::ByteArrayTuple ToTuple(const std::vector<unsigned char>& bytes) {
  return ksstd::ByteArrayTupleFromBuffer(bytes.data(), bytes.size());
}

// The text's bytes, for passwords and salts written as text.
inline ksstd::ByteArrayTuple TupleOf(std::string_view text) {
  return ksstd::ByteArrayTupleFromBuffer(text.data(), text.size());
}

inline ksstd::ByteArrayTuple HexTuple(const std::string& hex) {
  const std::vector<unsigned char> bytes = FromHex(hex);
  return ksstd::ByteArrayTupleFromBuffer(bytes.data(), bytes.size());
}

}  // namespace ksstd::testing
