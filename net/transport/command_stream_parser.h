#pragma once

// Cutting a byte stream into transport commands, and writing commands into
// one.
//
// The parser keeps its step between calls: bytes are appended as they
// arrive and each Parse() yields one command, asks for more bytes ("Not
// enough data", nothing further consumed) or reports a framing error. Every
// length taken from the stream is bounded before bytes are awaited for it:
// payloads by kMaxPayloadLength, version-2 header tails by
// kMaxLegacyHeaderLength, version-3 sub-headers by their header's length. A
// framing error is final: Parse() keeps answering "Wrong state" until
// Reset(), so a caller never resynchronises on bytes of a broken frame.
//
// Steps (the numbers Describe() prints): 1 magic, 2 version-1 header,
// 3 version-2 header, 4 version-2 header tail, 5 payload, 6 version-3
// header, 7 sub-header value, 8 sub-header head, 9 sub-header loop.

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "net/transport/byte_stream_buffer.h"
#include "net/transport/ccommand.h"

namespace ksasiolib {

class CommandStreamParser {
 public:
  CommandStreamParser();

  void Append(const void* bytes, std::size_t count);
  // Like Append, but the bytes are parsed where they are and only what
  // Parse() cannot use yet is copied in. They must stay valid and unchanged
  // until Parse() answers anything but success, or until Reset().
  void Feed(const void* bytes, std::size_t count);
  // Success with `out` replaced by the next command (its header attached,
  // its payload descrambled where the frame rotated it), or an AsioLib code:
  // 12 more bytes needed, 7-11 a framing error.
  boost::system::error_code Parse(CCommand& out);
  // Drops `count` buffered bytes when that many are buffered.
  bool Skip(std::size_t count);
  void Reset();
  // "State: <n> Header: <header or No header parsed>", a line break and a
  // hex dump of the first `count` buffered bytes (all when 0).
  std::wstring Describe(std::size_t count) const;

  uint8_t GetState() const { return m_State; }
  std::size_t BufferedSize() const { return m_Buffer.Size() + m_InputSize; }

 private:
  boost::system::error_code Fail(int code);
  boost::system::error_code Wait();
  // Bytes the current step needs at once.
  std::size_t Needed() const;
  // Moves fed bytes behind a buffered rest until the step's bytes are there.
  void TopUp(std::size_t needed);
  void Drop(std::size_t count);
  // Copies the fed bytes not used yet into the buffer.
  void Stash();

  ByteStreamBuffer m_Buffer{128};
  const unsigned char* m_Input = nullptr;
  std::size_t m_InputSize = 0;
  uint8_t m_State = 1;
  unsigned char m_Magic[2] = {0, 0};
  bool m_HasHeader = false;
  CCommandHeaderWrapper m_Header;
  uint8_t m_EntryId = 0;
  uint8_t m_EntrySize = 0;
  uint32_t m_RemainingSubHeaderBytes = 0;
  bool m_RemainingSet = false;
};

// Writes `command` with a version-1 header and its payload (rotated when
// the type's payload is scrambled on the wire). Refuses (false, nothing
// written) a payload above kMaxPayloadLength or a type above 255, which the
// 5-byte header cannot carry.
bool WriteCommand(const CCommand& command, ByteStreamBuffer& out);
inline bool WriteCommandToStreamBuf(const CCommand& command, ByteStreamBuffer& out) {
  return WriteCommand(command, out);
}

// Writes `command` framed by `header` (of any version): the header, then the
// payload, rotated for version 1 and 2 frames when the type needs it.
// Refuses (false, nothing written) a header whose type or payload length
// differs from the command's, or one that SerializeInto refuses.
bool WriteCommandFrame(const CCommand& command, const CCommandHeaderWrapper& header, ByteStreamBuffer& out);

// Appends the payload; with `scramble` and a type that needs it, rotated.
void AppendPayload(const CCommand& command, std::vector<unsigned char>& out, bool scramble);
inline void CopyCommandPayload(const CCommand& command, std::vector<unsigned char>& out, bool scramble) {
  AppendPayload(command, out, scramble);
}

}  // namespace ksasiolib
