#pragma once

// Reads the published test-vector files (NIST CAVP .rsp/.fax and the RFC
// collections) below KS_VECTOR_DIR.
//
// A file is a series of blocks separated by blank lines. Each line is
// "Name = value", a bracketed header "[Name = value, ...]" or a lone flag
// such as "FAIL"; "#" starts a comment line. Files disagree on how values
// carry from block to block, so the reader offers two views:
//  - by default every block stands alone: its fields are its own lines (a
//    lone flag is also a field with an empty value) and the run of headers
//    before it is kept apart in `headers`;
//  - with kCarryValues, values persist until a later line changes them,
//    headers included, since the CAVP files state a key or nonce once for
//    the records that follow. When such a file numbers its records
//    ("Count"/"COUNT") only numbered blocks are records.

#include <cctype>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/testing/hex.h"

namespace kscryptotesting {

using ksstd::testing::FromHex;

// Text as bytes, for messages written as literals next to the vectors.
inline std::vector<unsigned char> Bytes(const std::string& text) {
  return std::vector<unsigned char>(text.begin(), text.end());
}

inline std::string VectorPath(const std::string& relative) { return std::string(KS_VECTOR_DIR) + "/" + relative; }

struct VectorRecord {
  std::map<std::string, std::string> fields;
  std::map<std::string, std::string> headers;
  std::set<std::string> flags;

  bool Has(const std::string& name) const { return fields.count(name) != 0; }
  bool HasFlag(const std::string& flag) const { return flags.count(flag) != 0; }
  const std::string& Field(const std::string& name) const {
    auto it = fields.find(name);
    if (it == fields.end()) {
      throw std::out_of_range("vector record without field " + name);
    }
    return it->second;
  }
  const std::string& Text(const std::string& name) const { return Field(name); }
  std::vector<unsigned char> Bytes(const std::string& name) const { return FromHex(Field(name)); }
  long Number(const std::string& name) const { return std::stol(Field(name)); }
  // Empty when no header of that name is in force.
  const std::string& Header(const std::string& name) const {
    static const std::string empty;
    auto it = headers.find(name);
    return it == headers.end() ? empty : it->second;
  }
};

// Sees the headers of each group of blocks; the blocks of groups it declines
// are skipped without being parsed, which keeps the large NIST files cheap
// when a test uses a few of their groups.
using GroupFilter = std::function<bool(const std::map<std::string, std::string>& headers)>;

// Asks for the view in which values carry from block to block.
struct CarryValues {};
inline constexpr CarryValues kCarryValues{};

namespace vectorfile_detail {

inline std::string Trim(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

struct Assignment {
  std::string name;
  std::string value;
  bool hasValue;
};

inline Assignment Split(const std::string& text) {
  const auto equals = text.find('=');
  if (equals == std::string::npos) {
    return {Trim(text), std::string(), false};
  }
  return {Trim(text.substr(0, equals)), Trim(text.substr(equals + 1)), true};
}

// "[A = 1, B = 2]" states several values at once.
inline std::vector<Assignment> SplitHeaderLine(const std::string& line) {
  const std::string inner = line.substr(1, line.size() - 2);
  std::vector<Assignment> parts;
  std::size_t start = 0;
  while (start <= inner.size()) {
    std::size_t comma = inner.find(',', start);
    if (comma == std::string::npos) comma = inner.size();
    parts.push_back(Split(inner.substr(start, comma - start)));
    start = comma + 1;
  }
  return parts;
}

inline bool IsHeaderLine(const std::string& line) { return line.front() == '[' && line.back() == ']'; }

inline std::vector<VectorRecord> ReadStandalone(std::ifstream& in, const GroupFilter& wantGroup) {
  std::vector<VectorRecord> records;
  std::map<std::string, std::string> headers;
  VectorRecord current;
  bool headersClosed = false;
  bool skipping = false;
  auto flush = [&] {
    if (!current.fields.empty()) {
      current.headers = headers;
      records.push_back(current);
    }
    current = VectorRecord();
  };
  std::string line;
  while (std::getline(in, line)) {
    if (skipping && (line.empty() || line[0] != '[')) {
      continue;
    }
    line = Trim(line);
    if (line.empty()) {
      flush();
      continue;
    }
    if (line[0] == '#') {
      continue;
    }
    if (IsHeaderLine(line)) {
      flush();
      skipping = false;
      // A new run of headers after some blocks replaces the previous run.
      if (headersClosed) {
        headers.clear();
        headersClosed = false;
      }
      for (const Assignment& part : SplitHeaderLine(line)) {
        headers[part.name] = part.value;
      }
      continue;
    }
    if (!headersClosed && wantGroup && !wantGroup(headers)) {
      skipping = true;
      headersClosed = true;
      continue;
    }
    headersClosed = true;
    const Assignment field = Split(line);
    current.fields[field.name] = field.value;
    if (!field.hasValue) {
      current.flags.insert(field.name);
    }
  }
  flush();
  return records;
}

inline std::vector<VectorRecord> ReadCarried(std::ifstream& in) {
  std::vector<VectorRecord> blocks;
  std::vector<bool> numbered;
  std::map<std::string, std::string> persistent;
  VectorRecord block;
  bool blockOpen = false;
  bool blockNumbered = false;
  bool anyNumbered = false;
  auto close = [&] {
    if (!blockOpen) return;
    // Unnumbered blocks of a numbered file are never records: skip the copy.
    if (anyNumbered && !blockNumbered) {
      block = VectorRecord{};
      blockOpen = false;
      return;
    }
    block.fields = persistent;
    blocks.push_back(block);
    numbered.push_back(blockNumbered);
    block = VectorRecord{};
    blockOpen = blockNumbered = false;
  };

  std::string line;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.empty()) {
      close();
      continue;
    }
    if (line[0] == '#') continue;
    blockOpen = true;
    if (IsHeaderLine(line)) {
      bool any = false;
      for (const Assignment& part : SplitHeaderLine(line)) {
        if (part.hasValue) {
          persistent[part.name] = part.value;
          any = true;
        }
      }
      if (!any) block.flags.insert(Trim(line.substr(1, line.size() - 2)));
      continue;
    }
    const Assignment field = Split(line);
    if (!field.hasValue) {
      block.flags.insert(line);
      continue;
    }
    persistent[field.name] = field.value;
    if (field.name == "Count" || field.name == "COUNT") blockNumbered = anyNumbered = true;
  }
  close();

  if (!anyNumbered) return blocks;
  std::vector<VectorRecord> records;
  for (std::size_t i = 0; i < blocks.size(); ++i)
    if (numbered[i]) records.push_back(blocks[i]);
  return records;
}

// Throws when the file is missing, so a broken installation fails the test
// instead of skipping it.
inline std::ifstream OpenVectorFile(const std::string& relativePath) {
  const std::string path = VectorPath(relativePath);
  std::ifstream in(path);
  if (!in) {
    throw std::runtime_error("cannot open vector file " + path);
  }
  return in;
}

}  // namespace vectorfile_detail

// `relativePath` is below KS_VECTOR_DIR; every block stands alone.
inline std::vector<VectorRecord> ReadVectorFile(const std::string& relativePath, const GroupFilter& wantGroup = {}) {
  std::ifstream in = vectorfile_detail::OpenVectorFile(relativePath);
  return vectorfile_detail::ReadStandalone(in, wantGroup);
}

inline std::vector<VectorRecord> ReadVectorFile(const std::string& relativePath, CarryValues) {
  std::ifstream in = vectorfile_detail::OpenVectorFile(relativePath);
  return vectorfile_detail::ReadCarried(in);
}

}  // namespace kscryptotesting
