#pragma once

// The payload rotation of legacy-framed commands: the payload is one bit
// string, most significant bit of byte 0 first, rotated by one bit.

#include <cstddef>

namespace ksasiolib {

// Rotates right: the lowest bit of the last byte becomes the highest bit of
// byte 0. Empty or null input is left alone.
void BitScramble(unsigned char* data, std::size_t length);

// The reverse rotation. An empty buffer is accepted as it is; a null buffer
// with bytes to rotate is refused with a level-400 line and false.
bool BitDescramble(unsigned char* data, std::size_t length);

}  // namespace ksasiolib
