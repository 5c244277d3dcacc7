#include "net/transport/bit_scramble.h"

#include "base/log_format.h"

namespace ksasiolib {

void BitScramble(unsigned char* data, std::size_t length) {
  if (data == nullptr || length == 0) {
    return;
  }
  const unsigned char carry = static_cast<unsigned char>(data[length - 1] << 7);
  for (std::size_t i = length - 1; i > 0; --i) {
    data[i] = static_cast<unsigned char>((data[i] >> 1) | (data[i - 1] << 7));
  }
  data[0] = static_cast<unsigned char>((data[0] >> 1) | carry);
}

bool BitDescramble(unsigned char* data, std::size_t length) {
  if (length == 0) {
    return true;
  }
  if (data == nullptr) {
    kslogging::Log(kslogging::Critical, L"ksasiolib::BitDescramble(): sData passed to be descrambled is NULL!");
    return false;
  }
  const unsigned char carry = static_cast<unsigned char>(data[0] >> 7);
  for (std::size_t i = 0; i + 1 < length; ++i) {
    data[i] = static_cast<unsigned char>((data[i] << 1) | (data[i + 1] >> 7));
  }
  data[length - 1] = static_cast<unsigned char>((data[length - 1] << 1) | carry);
  return true;
}

}  // namespace ksasiolib
