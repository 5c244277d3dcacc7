#pragma once

// Little-endian integers in byte buffers: the byte order of every binary
// format of the system (command parameters, frames, file records).

#include <boost/endian/conversion.hpp>

#include <cstddef>
#include <type_traits>

namespace ksstd {

template <typename T>
T LoadLittleEndian(const unsigned char* p) {
  static_assert(std::is_integral_v<T>);
  return boost::endian::endian_load<T, sizeof(T), boost::endian::order::little>(p);
}

template <typename T>
void StoreLittleEndian(unsigned char* p, T value) {
  static_assert(std::is_integral_v<T>);
  boost::endian::endian_store<T, sizeof(T), boost::endian::order::little>(p, value);
}

}  // namespace ksstd
