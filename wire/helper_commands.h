#pragma once

// Small helpers shared by the session, stream, routing and file-transfer
// code: builders of class-4 (session) commands, path element lists, the
// remote-support answer table and the session result texts.

#include "base/byte_array.h"
#include "wire/bcommand.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace kshelper {

inline constexpr uint8_t kSessionCommandClass = 4;

// A command of class 4 that goes out on the given known stream.
std::shared_ptr<ksbcommand::BCommand> CreateCommandClass4(uint8_t commandType, int32_t knownStream);
// A command of class 4 for the private stream to one participant (device ID,
// session-local participant index).
std::shared_ptr<ksbcommand::BCommand> CreateCommandClass4WithPair(uint8_t commandType,
                                                                  const std::pair<uint64_t, uint32_t>& participant);

// A path as a length-prefixed list of its UTF-8 elements, in the order the
// path iterator gives them (a leading "/" is an element of its own); "."
// elements are dropped.
ksstd::ByteArrayTuple PathToByteArrayTuple(const std::filesystem::path& path);
// The inverse, for lists that come from a peer. A root ("/") counts only as
// the first element; elements that are not valid UTF-8, hold a NUL byte or
// would re-root the path ("/etc" after "a") append nothing. Throws
// ksstd::CException when an element's length runs past the end of the list.
std::filesystem::path ByteArrayTupleToPath(const ksstd::ByteArrayTuple& list);

// The remote-support command types: received type -> the type it answers or
// follows.
using RemoteSupportAnswerTable = std::map<uint8_t, uint8_t>;
RemoteSupportAnswerTable MakeRemoteSupportAnswerTable();
// The request that `commandType` answers, 0 when it answers none.
uint8_t GetRequestOfAnswer(const RemoteSupportAnswerTable& table, uint8_t commandType);

// The outcome words a network session sends (string parameter 8) when it
// answers a session request. They have no numeric codes; every sender names
// the constant it sends.
struct SessionResultText {
  static const std::wstring Success;
  static const std::wstring ConnectFailed;
  static const std::wstring ConnectForbidden;
  static const std::wstring ConnectAlreadyJoined;
  static const std::wstring KeyError;
};

// Only the exact text "Success" is a success: no case folding, no trimming,
// since other outcome texts share the parameter.
bool IsSessionResultSuccess(std::wstring_view text);

}  // namespace kshelper
