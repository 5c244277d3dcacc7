#include "base/byte_array.h"

#include "base/exception.h"
#include "base/string_conversion.h"

#include <algorithm>
#include <cstring>
#include <ostream>
#include <sstream>

namespace ksstd {

namespace {

std::shared_ptr<unsigned char[]> NewBuffer(unsigned long size) {
  return std::shared_ptr<unsigned char[]>(new unsigned char[size]);
}

// Bytes that can actually be read: a tuple without a buffer has none,
// whatever its size field says.
unsigned long ReadableSize(const ByteArrayTuple& tuple) {
  return boost::get<1>(tuple) ? boost::get<0>(tuple) : 0;
}

ByteArrayTuple CopyOf(const void* data, unsigned long length) {
  ByteArrayTuple result(length, NewBuffer(length));
  if (length > 0) {
    std::memcpy(boost::get<1>(result).get(), data, length);
  }
  return result;
}

ByteArrayTuple Concat(const unsigned char* first, unsigned long firstSize, const unsigned char* second,
                      unsigned long secondSize) {
  const unsigned long size = firstSize + secondSize;
  ByteArrayTuple result(size, NewBuffer(size));
  unsigned char* out = boost::get<1>(result).get();
  if (firstSize > 0) {
    std::memcpy(out, first, firstSize);
  }
  if (secondSize > 0) {
    std::memcpy(out + firstSize, second, secondSize);
  }
  return result;
}

}  // namespace

ByteArrayTuple CreateByteArrayTuple(unsigned long size) { return ByteArrayTuple(size, NewBuffer(size)); }

ByteArrayTuple CreateZeroedByteArrayTuple(unsigned long size) {
  if (size == 0) {
    return ByteArrayTuple(0, nullptr);
  }
  return ByteArrayTuple(size, std::shared_ptr<unsigned char[]>(new unsigned char[size]()));
}

void InitEmptyByteArrayTuple(ByteArrayTuple& tuple) {
  boost::get<0>(tuple) = 0;
  boost::get<1>(tuple).reset();
}

void AllocateByteArrayTuple(ByteArrayTuple& tuple, unsigned long size) {
  boost::get<1>(tuple) = NewBuffer(size);
  boost::get<0>(tuple) = size;
}

ByteArrayTuple ByteArrayTupleFromBuffer(const void* data, unsigned long length) {
  if (data == nullptr) {
    length = 0;
  }
  return CopyOf(data, length);
}

ByteArrayTuple ByteArrayTupleFromPair(const std::pair<unsigned long, const unsigned char*>& pair) {
  return ByteArrayTupleFromBuffer(pair.second, pair.first);
}

ByteArrayTuple ByteArrayTupleFromVector(const std::vector<unsigned char>& bytes) {
  return CopyOf(bytes.data(), bytes.size());
}

std::vector<unsigned char> ByteArrayTupleToVector(const ByteArrayTuple& tuple) {
  const unsigned char* data = ByteArrayTupleData(tuple);
  return std::vector<unsigned char>(data, data + ReadableSize(tuple));
}

void AssignByteArrayTupleFromBuffer(ByteArrayTuple& tuple, const void* data, unsigned long length) {
  tuple = ByteArrayTupleFromBuffer(data, length);
}

ByteArrayTuple CopyByteArrayTuple(const ByteArrayTuple& tuple) {
  if (!boost::get<1>(tuple)) {
    return ByteArrayTuple(boost::get<0>(tuple), nullptr);
  }
  return CopyOf(ByteArrayTupleData(tuple), boost::get<0>(tuple));
}

ByteArrayTuple ShareByteArrayTuple(const ByteArrayTuple& tuple) { return tuple; }

ByteArrayTuple CopyByteArrayTupleShared(const ByteArrayTuple& tuple, bool share) {
  return share ? ShareByteArrayTuple(tuple) : CopyByteArrayTuple(tuple);
}

ByteArrayTuple MoveByteArrayTuple(ByteArrayTuple& tuple) {
  ByteArrayTuple result(boost::get<0>(tuple), std::move(boost::get<1>(tuple)));
  InitEmptyByteArrayTuple(tuple);
  return result;
}

void MoveAssignByteArrayTuple(ByteArrayTuple& target, ByteArrayTuple& source) {
  if (&target == &source) {
    return;
  }
  target = MoveByteArrayTuple(source);
}

void CopyAssignByteArrayTuple(ByteArrayTuple& target, const ByteArrayTuple& source) {
  if (&target == &source) {
    return;
  }
  target = CopyByteArrayTuple(source);
}

bool ByteArrayTupleEqual(const ByteArrayTuple& a, const ByteArrayTuple& b) {
  if (boost::get<0>(a) != boost::get<0>(b)) {
    return false;
  }
  const bool aHasBuffer = static_cast<bool>(boost::get<1>(a));
  const bool bHasBuffer = static_cast<bool>(boost::get<1>(b));
  if (aHasBuffer != bHasBuffer) {
    return false;
  }
  if (!aHasBuffer || boost::get<0>(a) == 0) {
    return true;
  }
  return std::memcmp(ByteArrayTupleData(a), ByteArrayTupleData(b), boost::get<0>(a)) == 0;
}

bool ByteArrayTupleLess(const ByteArrayTuple& a, const ByteArrayTuple& b) {
  if (IsByteArrayTupleEmpty(a)) {
    return !IsByteArrayTupleEmpty(b);
  }
  if (IsByteArrayTupleEmpty(b)) {
    return false;
  }
  const unsigned long sizeA = boost::get<0>(a);
  const unsigned long sizeB = boost::get<0>(b);
  const int order = std::memcmp(ByteArrayTupleData(a), ByteArrayTupleData(b), std::min(sizeA, sizeB));
  if (order != 0) {
    return order < 0;
  }
  return sizeA < sizeB;
}

ByteArrayTuple ConcatByteArrayTuples(const ByteArrayTuple& first, const ByteArrayTuple& second) {
  return Concat(ByteArrayTupleData(first), ReadableSize(first), ByteArrayTupleData(second), ReadableSize(second));
}

void AppendByteArrayTuple(ByteArrayTuple& target, const ByteArrayTuple& source) {
  target = ConcatByteArrayTuples(target, source);
}

void AppendBufferToByteArrayTuple(ByteArrayTuple& target,
                                  const std::pair<unsigned long, const unsigned char*>& buffer) {
  const unsigned long length = buffer.second != nullptr ? buffer.first : 0;
  target = Concat(ByteArrayTupleData(target), ReadableSize(target), buffer.second, length);
}

ByteArrayTuple ConvertStringToByteArrayTuple(const std::string& text, bool withTerminator) {
  const std::size_t size = text.size() + (withTerminator ? 1 : 0);
  if (size >= (std::size_t{1} << 31)) {
    throw CException("ConvertStringToByteArrayTuple(): plaintext too long");
  }
  // c_str() carries the terminating zero, so one copy covers both forms.
  return CopyOf(text.c_str(), size);
}

ByteArrayTuple WStringToUtf16ByteArray(const std::wstring& text, bool withTerminator) {
  const std::u16string units = WStringToUtf16(text);
  const std::size_t count = units.size() + (withTerminator ? 1 : 0);
  ByteArrayTuple result = CreateByteArrayTuple(count * 2);
  unsigned char* out = ByteArrayTupleData(result);
  for (std::size_t i = 0; i < count; ++i) {
    const char16_t unit = i < units.size() ? units[i] : u'\0';
    out[2 * i] = static_cast<unsigned char>(unit & 0xFF);
    out[2 * i + 1] = static_cast<unsigned char>(unit >> 8);
  }
  return result;
}

std::wstring Utf16BytesToWString(const unsigned char* data, unsigned long length, bool withTerminator) {
  if (data == nullptr) {
    return {};
  }
  unsigned long count = length / 2;
  if (withTerminator) {
    if (count == 0) {
      return {};
    }
    --count;
  }
  // Assembled byte by byte: no alignment needed and the same on any host order.
  std::u16string units(count, u'\0');
  for (unsigned long i = 0; i < count; ++i) {
    units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  }
  return Utf16ToWString(units);
}

std::string ByteArrayTupleToBase64(const ByteArrayTuple& tuple) {
  return Base64Encode(ByteArrayTupleData(tuple), ReadableSize(tuple), kBase64Standard, true);
}

std::wstring ByteArrayTupleToBase64W(const ByteArrayTuple& tuple) {
  return Base64EncodeW(ByteArrayTupleData(tuple), ReadableSize(tuple), kBase64Standard, true);
}

ByteArrayTuple ByteArrayTupleFromBase64(const std::string& text) {
  const std::string bytes = Base64Decode(text);
  return CopyOf(bytes.data(), bytes.size());
}

std::ostream& operator<<(std::ostream& out, const ByteArrayTuple& tuple) {
  return out << ByteArrayTupleToLogText(tuple);
}

std::string ByteArrayTupleToLogText(const ByteArrayTuple& tuple) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const unsigned long size = boost::get<0>(tuple);
  if (size > 32) {
    std::string text = "{";
    text += std::to_string(size);
    text += " bytes}";
    return text;
  }
  std::string text = "{";
  if (!IsByteArrayTupleEmpty(tuple)) {
    text += "0x";
    const unsigned char* data = ByteArrayTupleData(tuple);
    for (unsigned long i = 0; i < size; ++i) {
      text.push_back(kDigits[data[i] >> 4]);
      text.push_back(kDigits[data[i] & 0x0F]);
    }
  }
  text.push_back('}');
  return text;
}

}  // namespace ksstd
