// Feeds arbitrary bytes to the command stream reader. The first byte picks
// the size of the pieces the rest arrives in (1 to 64 bytes), so the reader
// is also driven through every partial step. A framing error must be an
// AsioLib code from 7 to 11 and final; every command produced must be within
// the frame limits and must be written again and read back unchanged. Any
// crash, sanitizer report or broken round trip is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "net/transport/asiolib_error.h"
#include "net/transport/byte_stream_buffer.h"
#include "net/transport/ccommand.h"
#include "net/transport/command_stream_parser.h"

namespace {

using ksasiolib::CCommand;
using ksasiolib::CommandStreamParser;

void RequireHolds(bool condition) {
  if (!condition) {
    std::abort();
  }
}

std::vector<unsigned char> PayloadOf(const CCommand& command) {
  std::vector<unsigned char> bytes;
  command.ReadBytes(bytes, 0, 0);
  return bytes;
}

void CheckRoundTrip(const CCommand& command) {
  const ksasiolib::CCommandHeaderWrapper* header = command.GetHeader();
  RequireHolds(header != nullptr);
  RequireHolds(header->GetType() == command.GetType());
  RequireHolds(command.GetLength() == header->GetPayloadLength());
  RequireHolds(command.GetLength() <= ksasiolib::kMaxPayloadLength);
  ksasiolib::ByteStreamBuffer out;
  if (!ksasiolib::WriteCommandFrame(command, *header, out)) {
    // Only a version-1 type above one byte cannot be written again, and the
    // reader cannot produce one.
    std::abort();
  }
  CommandStreamParser again;
  again.Append(out.Data(), out.Size());
  CCommand back;
  RequireHolds(!again.Parse(back));
  RequireHolds(again.BufferedSize() == 0);
  RequireHolds(back.GetType() == command.GetType());
  RequireHolds(PayloadOf(back) == PayloadOf(command));
  RequireHolds(back.GetHeader()->GetVersion() == header->GetVersion());
  RequireHolds(back.GetHeader()->GetCommandNumber() == header->GetCommandNumber());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::size_t piece = 1 + data[0] % 64;
  ++data;
  --size;
  CommandStreamParser parser;
  std::size_t fed = 0;
  for (;;) {
    CCommand command;
    const auto code = parser.Parse(command);
    if (!code) {
      CheckRoundTrip(command);
      continue;
    }
    RequireHolds(code.category() == ksasiolib::error::asiolib_category());
    if (code == ksasiolib::error::NotEnoughData) {
      if (fed == size) {
        return 0;
      }
      const std::size_t count = size - fed < piece ? size - fed : piece;
      // An exact-size copy, so the address sanitizer sees reads past it.
      const std::vector<unsigned char> chunk(data + fed, data + fed + count);
      parser.Append(chunk.data(), chunk.size());
      fed += count;
      continue;
    }
    RequireHolds(code.value() >= ksasiolib::error::WrongMagicCode && code.value() <= ksasiolib::error::WrongState);
    CCommand after;
    RequireHolds(parser.Parse(after) == ksasiolib::error::WrongState);
    return 0;
  }
}
