#pragma once

// The byte-array tuple: a size and a shared, reference-counted byte buffer.
// The currency of binary payloads: cheap to pass around, copied deeply only
// when asked. A non-empty buffer always holds at least `size` bytes.

#include <boost/tuple/tuple.hpp>

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ksstd {

using ByteArrayTuple = boost::tuples::tuple<unsigned long, std::shared_ptr<unsigned char[]>>;

ByteArrayTuple CreateByteArrayTuple(unsigned long size);
ByteArrayTuple CreateZeroedByteArrayTuple(unsigned long size);
void InitEmptyByteArrayTuple(ByteArrayTuple& tuple);
void AllocateByteArrayTuple(ByteArrayTuple& tuple, unsigned long size);

ByteArrayTuple ByteArrayTupleFromBuffer(const void* data, unsigned long length);
ByteArrayTuple ByteArrayTupleFromPair(const std::pair<unsigned long, const unsigned char*>& pair);
ByteArrayTuple ByteArrayTupleFromVector(const std::vector<unsigned char>& bytes);
std::vector<unsigned char> ByteArrayTupleToVector(const ByteArrayTuple& tuple);
void AssignByteArrayTupleFromBuffer(ByteArrayTuple& tuple, const void* data, unsigned long length);

ByteArrayTuple CopyByteArrayTuple(const ByteArrayTuple& tuple);
ByteArrayTuple ShareByteArrayTuple(const ByteArrayTuple& tuple);
ByteArrayTuple CopyByteArrayTupleShared(const ByteArrayTuple& tuple, bool share);
ByteArrayTuple MoveByteArrayTuple(ByteArrayTuple& tuple);
void MoveAssignByteArrayTuple(ByteArrayTuple& target, ByteArrayTuple& source);
void CopyAssignByteArrayTuple(ByteArrayTuple& target, const ByteArrayTuple& source);

inline unsigned long ByteArrayTupleSize(const ByteArrayTuple& tuple) { return boost::get<0>(tuple); }
inline unsigned char* ByteArrayTupleData(const ByteArrayTuple& tuple) { return boost::get<1>(tuple).get(); }
inline bool IsByteArrayTupleEmpty(const ByteArrayTuple& tuple) {
  return boost::get<0>(tuple) == 0 || !boost::get<1>(tuple);
}

bool ByteArrayTupleEqual(const ByteArrayTuple& a, const ByteArrayTuple& b);
inline bool ByteArrayTupleNotEqual(const ByteArrayTuple& a, const ByteArrayTuple& b) {
  return !ByteArrayTupleEqual(a, b);
}
bool ByteArrayTupleLess(const ByteArrayTuple& a, const ByteArrayTuple& b);

ByteArrayTuple ConcatByteArrayTuples(const ByteArrayTuple& first, const ByteArrayTuple& second);
void AppendByteArrayTuple(ByteArrayTuple& target, const ByteArrayTuple& source);
void AppendBufferToByteArrayTuple(ByteArrayTuple& target,
                                  const std::pair<unsigned long, const unsigned char*>& buffer);

// Throws CException("ConvertStringToByteArrayTuple(): plaintext too long") when
// the result would reach 2^31 bytes.
ByteArrayTuple ConvertStringToByteArrayTuple(const std::string& text, bool withTerminator);

// UTF-16 little-endian code units (surrogate pairs above U+FFFF, invalid code
// points dropped), plus two zero bytes when asked.
ByteArrayTuple WStringToUtf16ByteArray(const std::wstring& text, bool withTerminator);
// The inverse: length / 2 code units; with the terminator flag the last unit
// is dropped. Unpaired surrogates are dropped.
std::wstring Utf16BytesToWString(const unsigned char* data, unsigned long length, bool withTerminator);

std::string ByteArrayTupleToBase64(const ByteArrayTuple& tuple);
std::wstring ByteArrayTupleToBase64W(const ByteArrayTuple& tuple);
ByteArrayTuple ByteArrayTupleFromBase64(const std::string& text);

// More than 32 bytes: "{<size> bytes}"; otherwise "{0x<hex>}" or "{}".
std::ostream& operator<<(std::ostream& out, const ByteArrayTuple& tuple);
// The same text as the stream output.
std::string ByteArrayTupleToLogText(const ByteArrayTuple& tuple);

// The byte array in its class form: the same count and shared buffer as the
// tuple, for interfaces that take or return an object.
class ByteArrayWrapper {
 public:
  ByteArrayWrapper() = default;
  ByteArrayWrapper(ByteArrayTuple tuple) : m_Tuple(std::move(tuple)) {}
  ByteArrayWrapper(const void* data, unsigned long length)
      : m_Tuple(ByteArrayTupleFromBuffer(data, length)) {}

  unsigned long Size() const { return ByteArrayTupleSize(m_Tuple); }
  unsigned char* Data() const { return ByteArrayTupleData(m_Tuple); }
  bool IsEmpty() const { return IsByteArrayTupleEmpty(m_Tuple); }
  const ByteArrayTuple& Tuple() const { return m_Tuple; }
  operator const ByteArrayTuple&() const { return m_Tuple; }

  friend bool operator==(const ByteArrayWrapper& a, const ByteArrayWrapper& b) {
    return ByteArrayTupleEqual(a.m_Tuple, b.m_Tuple);
  }

 private:
  ByteArrayTuple m_Tuple{0, nullptr};
};

}  // namespace ksstd

// The name under which the cryptography passes its byte arrays.
using TByteArrayPtrTuple = ksstd::ByteArrayTuple;
