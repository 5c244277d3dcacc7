#pragma once

// The byte formats between the daemon and its launcher child.
//
// Requests (daemon to launcher child): text fields, each followed by one NUL
// byte, then one more NUL byte that ends the request. The fields are the
// command word ("start", "start_detached" or "stop"), the number of
// arguments that follow in decimal, then the arguments. An empty argument is
// a lone NUL at its place, so it keeps its position in the list.
//
// Answers (launcher child to daemon): "<process ID>:<value>" followed by one
// NUL byte. A start confirmation carries the value -1, a failed fork the
// process ID 0, an exit report the exit value (-1 after a signal).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kssystem::launcher {

std::string EncodeRequest(const std::vector<std::string>& fields);

struct Request {
  std::string command;
  std::vector<std::string> arguments;
};

// Collects request bytes as they come off the pipe and hands out whole
// requests. A request may arrive in pieces, and a piece may end between two
// NUL bytes in the middle of a request (an empty argument), so a request is
// only taken once all of its announced arguments are there; the rest waits
// for the next read.
class RequestReader {
 public:
  void Append(const char* data, std::size_t size);
  // The next whole request, or nothing when more bytes are needed. A count
  // that is no number or negative drops everything buffered: the stream can
  // no longer be split into requests.
  std::optional<Request> Next();
  std::size_t BufferedSize() const { return m_Buffer.size(); }

 private:
  std::string m_Buffer;
};

std::string EncodeAnswer(int processId, int value);

struct Answer {
  int processId = 0;
  int value = 0;
};

// One answer without its NUL. Nothing for a malformed piece: fewer than two
// ':'-separated parts, or a part that does not start with a number (after
// blanks and a sign) or whose number does not fit an int.
std::optional<Answer> ParseAnswer(std::string_view piece);

// A request number (the argument count, a process ID): an optional sign and
// decimal digits only, fitting an int.
std::optional<int> ParseRequestNumber(std::string_view text);

}  // namespace kssystem::launcher
