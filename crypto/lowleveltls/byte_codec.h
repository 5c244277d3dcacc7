#pragma once

// The bounded big-endian reader and the growing writer with which every
// handshake structure is encoded and decoded.
//
// ByteReader never reads past its end and never throws: a read that does not
// fit yields an empty optional and leaves the position where it was, so the
// caller can name the failed field. ByteWriter never truncates: a value that
// does not fit its field (a peer-supplied cookie echoed into a block with a
// 2-byte length, say) marks the writer as failed, and taking the result then
// gives an error instead of bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"

namespace kslowleveltls::LowLevel::Utils {

using Bytes = std::vector<unsigned char>;
using ByteView = std::span<const unsigned char>;

// Reads from bytes it does not own: the caller keeps them alive while the
// reader is in use.
class ByteReader {
 public:
  explicit ByteReader(ByteView bytes) : m_Position(bytes.data()), m_End(bytes.data() + bytes.size()) {}
  explicit ByteReader(const Bytes& bytes) : ByteReader(ByteView(bytes)) {}
  // A temporary vector would be gone before the first read.
  explicit ByteReader(Bytes&&) = delete;
  ByteReader(const unsigned char* begin, const unsigned char* end) : m_Position(begin), m_End(end) {}

  std::size_t Remaining() const { return static_cast<std::size_t>(m_End - m_Position); }

  // The next n bytes; nothing (and nothing consumed) when fewer remain.
  std::optional<ByteView> ReadBytesView(std::size_t n) {
    if (n > Remaining()) {
      return std::nullopt;
    }
    ByteView view(m_Position, n);
    m_Position += n;
    return view;
  }

  std::optional<Bytes> ReadBytes(std::size_t n) {
    auto view = ReadBytesView(n);
    if (!view) {
      return std::nullopt;
    }
    return Bytes(view->begin(), view->end());
  }

  // An unsigned big-endian integer of N bytes.
  template <std::size_t N>
  std::optional<std::uint32_t> ReadInteger() {
    static_assert(N >= 1 && N <= 3, "integers on the wire are 1 to 3 bytes wide");
    auto view = ReadBytesView(N);
    if (!view) {
      return std::nullopt;
    }
    std::uint32_t value = 0;
    for (unsigned char byte : *view) {
      value = (value << 8) | byte;
    }
    return value;
  }

  // Reads an N-byte length L and hands a reader over exactly the next L bytes
  // to `decoder` (a callable taking ByteReader& and returning an optional).
  // When the length, the block or the decoder fails, the position goes back
  // before the length field and the result is empty. Decoders must consume
  // their whole block; one that leaves bytes over fails the block, so a block
  // is never partly read.
  template <std::size_t N, typename Decoder>
  auto ReadLengthPrefixed(Decoder&& decoder) -> std::invoke_result_t<Decoder&, ByteReader&> {
    const unsigned char* const start = m_Position;
    const auto length = ReadInteger<N>();
    if (!length) {
      return std::nullopt;
    }
    const auto block = ReadBytesView(*length);
    if (!block) {
      m_Position = start;
      return std::nullopt;
    }
    ByteReader sub(*block);
    auto value = decoder(sub);
    if (!value || sub.Remaining() != 0) {
      m_Position = start;
      return std::nullopt;
    }
    return value;
  }

  template <std::size_t N>
  std::optional<Bytes> ReadLengthPrefixedBytes() {
    return ReadLengthPrefixed<N>([](ByteReader& sub) { return sub.ReadBytes(sub.Remaining()); });
  }

  // A list of 2-byte codes behind an N-byte length in bytes. A trailing odd
  // byte fails the whole list; an empty block gives an empty list.
  template <std::size_t N, typename E>
  std::optional<std::vector<E>> ReadLengthPrefixedEnums() {
    static_assert(sizeof(E) == 2, "code lists hold 2-byte values");
    return ReadLengthPrefixed<N>([](ByteReader& sub) -> std::optional<std::vector<E>> {
      std::vector<E> values;
      values.reserve(sub.Remaining() / 2);
      while (sub.Remaining() != 0) {
        const auto value = sub.ReadInteger<2>();
        if (!value) {
          return std::nullopt;
        }
        values.push_back(static_cast<E>(*value));
      }
      return values;
    });
  }

 private:
  const unsigned char* m_Position;
  const unsigned char* m_End;
};

class ByteWriter {
 public:
  // Appends `value` big-endian in N bytes. A value of 256^N or more is never
  // truncated: N zero bytes keep the layout and the writer is marked failed.
  template <std::size_t N>
  void WriteInteger(std::uint64_t value) {
    static_assert(N >= 1 && N <= 3, "integers on the wire are 1 to 3 bytes wide");
    if (value >> (8 * N) != 0) {
      m_Failed = true;
      value = 0;
    }
    for (std::size_t shift = 8 * N; shift != 0; shift -= 8) {
      m_Bytes.push_back(static_cast<unsigned char>(value >> (shift - 8)));
    }
  }

  void WriteBytes(ByteView bytes) { m_Bytes.insert(m_Bytes.end(), bytes.begin(), bytes.end()); }

  // An N-byte length (1 by default), then the bytes.
  template <std::size_t N = 1>
  void WriteLengthPrefixedBytes(ByteView bytes) {
    WriteInteger<N>(bytes.size());
    WriteBytes(bytes);
  }

  // An N-byte length placeholder, whatever `blockWriter` (a callable taking
  // ByteWriter&) appends, then the placeholder set to the appended size.
  template <std::size_t N, typename BlockWriter>
  void WriteLengthPrefixed(BlockWriter&& blockWriter) {
    const std::size_t start = m_Bytes.size();
    WriteInteger<N>(0);
    blockWriter(*this);
    const std::uint64_t length = m_Bytes.size() - start - N;
    if (length >> (8 * N) != 0) {
      m_Failed = true;
      return;
    }
    for (std::size_t i = 0; i < N; ++i) {
      m_Bytes[start + i] = static_cast<unsigned char>(length >> (8 * (N - 1 - i)));
    }
  }

  // True once any value did not fit its field.
  bool Failed() const { return m_Failed; }

  // The bytes written, or InternalError "length overflow" when a value did not
  // fit its field. The writer is empty afterwards.
  ksresult::Result<Bytes> Take() &&;

 private:
  Bytes m_Bytes;
  bool m_Failed = false;
};

}  // namespace kslowleveltls::LowLevel::Utils
