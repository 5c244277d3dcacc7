#pragma once

// Line-by-line reading of the small kernel and configuration files the
// machine identity reads (/proc/stat, machine-id files).

#include <cstdio>
#include <cstdlib>
#include <string>

namespace ksmidhandling::internal {

// Calls onLine(line) for each line without its line end, until it returns
// true or the stream ends.
template <typename OnLine>
void ReadLinesUntil(std::FILE* stream, OnLine onLine) {
  char* buffer = nullptr;
  std::size_t capacity = 0;
  ssize_t length;
  while ((length = ::getline(&buffer, &capacity, stream)) >= 0) {
    std::string line(buffer, static_cast<std::size_t>(length));
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
    }
    if (onLine(line)) {
      break;
    }
  }
  std::free(buffer);
}

}  // namespace ksmidhandling::internal
