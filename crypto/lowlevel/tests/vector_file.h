#pragma once

// Reader for the published test-vector files (NIST CAVP .rsp/.fax and the
// RFC collections): blocks of "Name = value" lines separated by blank lines,
// "[Name = value]" headers that hold for the blocks after them, "#" comments.

#include <cctype>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace kslowlevelcrypto::testing {

struct VectorRecord {
  // Fields of the block; a bare word such as "FAIL" is stored with an empty value.
  std::map<std::string, std::string> fields;
  // Bracketed headers in force for the block ("[Keylen = 128]" -> Keylen: 128;
  // "[EE - SHA512]" -> EE - SHA512: "").
  std::map<std::string, std::string> headers;

  bool Has(const std::string& name) const { return fields.count(name) != 0; }
  const std::string& Field(const std::string& name) const {
    auto it = fields.find(name);
    if (it == fields.end()) {
      throw std::runtime_error("vector record without field " + name);
    }
    return it->second;
  }
  const std::string& Header(const std::string& name) const {
    static const std::string empty;
    auto it = headers.find(name);
    return it == headers.end() ? empty : it->second;
  }
};

inline std::string Trim(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

inline void SplitAssignment(const std::string& text, std::string& name, std::string& value) {
  const auto equals = text.find('=');
  if (equals == std::string::npos) {
    name = Trim(text);
    value.clear();
  } else {
    name = Trim(text.substr(0, equals));
    value = Trim(text.substr(equals + 1));
  }
}

// `wantGroup` sees the headers of each group of blocks; the blocks of groups
// it declines are skipped without being parsed, which keeps the large NIST
// files cheap when a test uses a few of their groups.
using GroupFilter = std::function<bool(const std::map<std::string, std::string>& headers)>;

inline std::vector<VectorRecord> ReadVectorFile(const std::string& path, const GroupFilter& wantGroup = {}) {
  std::ifstream in(path);
  if (!in) {
    throw std::runtime_error("cannot open vector file " + path);
  }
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
    std::string name;
    std::string value;
    if (line.front() == '[' && line.back() == ']') {
      flush();
      skipping = false;
      // A new run of headers after some blocks replaces the previous run.
      if (headersClosed) {
        headers.clear();
        headersClosed = false;
      }
      SplitAssignment(line.substr(1, line.size() - 2), name, value);
      headers[name] = value;
      continue;
    }
    if (!headersClosed && wantGroup && !wantGroup(headers)) {
      skipping = true;
      headersClosed = true;
      continue;
    }
    headersClosed = true;
    SplitAssignment(line, name, value);
    current.fields[name] = value;
  }
  flush();
  return records;
}

inline std::vector<unsigned char> Hex(const std::string& text) {
  if (text.size() % 2 != 0) {
    throw std::runtime_error("odd hex length: " + text);
  }
  std::vector<unsigned char> bytes(text.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<unsigned char>(std::stoi(text.substr(2 * i, 2), nullptr, 16));
  }
  return bytes;
}

inline std::vector<unsigned char> Bytes(const std::string& text) {
  return std::vector<unsigned char>(text.begin(), text.end());
}

inline std::string VectorPath(const std::string& relative) { return std::string(KS_VECTOR_DIR) + "/" + relative; }

}  // namespace kslowlevelcrypto::testing
