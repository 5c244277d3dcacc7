#pragma once

// Reads the published test-vector files (NIST CAVP .rsp and the RFC-style
// .txt files of the vector collection) under KS_VECTOR_DIR.
//
// A file is a series of blocks separated by blank lines; each line is
// "Name = value", "[Name = value, ...]" or a lone flag such as "FAIL". Values
// persist from block to block until a later line changes them, since the
// CAVP files state the key or nonce once for the records that follow. When
// the file numbers its records ("Count"/"COUNT"), only numbered blocks are
// records; otherwise every block is. Flags belong to their own block only.

#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace ksencrypt::testing {

inline std::vector<unsigned char> FromHex(const std::string& text) {
  std::vector<unsigned char> bytes;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("not a hex digit");
  };
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) bytes.push_back(nibble(text[i]) * 16 + nibble(text[i + 1]));
  return bytes;
}

struct VectorRecord {
  std::map<std::string, std::string> fields;
  std::set<std::string> flags;

  bool Has(const std::string& name) const { return fields.count(name) != 0; }
  bool HasFlag(const std::string& flag) const { return flags.count(flag) != 0; }
  const std::string& Text(const std::string& name) const {
    auto it = fields.find(name);
    if (it == fields.end()) throw std::out_of_range("no field " + name);
    return it->second;
  }
  std::vector<unsigned char> Bytes(const std::string& name) const { return FromHex(Text(name)); }
  long Number(const std::string& name) const { return std::stol(Text(name)); }
};

inline std::string TrimVectorText(const std::string& text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

// `relativePath` is below KS_VECTOR_DIR. Throws when the file is missing, so
// a broken installation fails the test instead of skipping it.
inline std::vector<VectorRecord> ReadVectorFile(const std::string& relativePath) {
  const std::string path = std::string(KS_VECTOR_DIR) + "/" + relativePath;
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);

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
    line = TrimVectorText(line);
    if (line.empty()) {
      close();
      continue;
    }
    if (line[0] == '#') continue;
    // "[A = 1, B = 2]" states several values at once.
    if (line.front() == '[' && line.back() == ']') {
      std::string inner = line.substr(1, line.size() - 2);
      std::size_t start = 0;
      bool any = false;
      while (start <= inner.size()) {
        std::size_t comma = inner.find(',', start);
        if (comma == std::string::npos) comma = inner.size();
        const std::string part = inner.substr(start, comma - start);
        const std::size_t eq = part.find('=');
        if (eq != std::string::npos) {
          persistent[TrimVectorText(part.substr(0, eq))] = TrimVectorText(part.substr(eq + 1));
          any = true;
        }
        start = comma + 1;
      }
      if (!any) block.flags.insert(TrimVectorText(inner));
      blockOpen = true;
      continue;
    }
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) {
      block.flags.insert(line);
      blockOpen = true;
      continue;
    }
    const std::string name = TrimVectorText(line.substr(0, eq));
    persistent[name] = TrimVectorText(line.substr(eq + 1));
    if (name == "Count" || name == "COUNT") blockNumbered = anyNumbered = true;
    blockOpen = true;
  }
  close();

  if (!anyNumbered) return blocks;
  std::vector<VectorRecord> records;
  for (std::size_t i = 0; i < blocks.size(); ++i)
    if (numbered[i]) records.push_back(blocks[i]);
  return records;
}

}  // namespace ksencrypt::testing
