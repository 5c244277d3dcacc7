// Build-time generator: turns one of the agent's settings data files into
//   - a header of key constants (one constexpr wide string per key, plus an
//     array per numbered family), and
//   - the body of a constant definitions table, included by the .cc file
//     that registers the rows.
//
// Usage: generate_settings_tables <user|client> <data.tsv> <keys.h> <table.inc>
//
//   user    rows "key kind flags source default" (user_settings_defaults.tsv);
//           sources const, hostname, copy
//   client  rows "group key kind flags source default" (client_settings.tsv);
//           sources const, buildtime, logdir, version; a group's rows must
//           stand together
//
// Anything doubtful in the data file stops the build with the line number:
// a wrong column count, an unknown kind or source, flags whose value-kind
// bits contradict the kind, a default that does not parse for its kind, a
// key listed twice, or two keys that map to the same C++ identifier.

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct KindInfo {
  const char* name;
  const char* enumerator;
  uint64_t kindBits;  // bits 32 to 38 of the flags
};

// Value-kind bits: double 0x1, int 0x2, int64 0x4, string 0x8, bool 0x10,
// byte array 0x20 (all shifted by 32); vector 0x40 << 32.
const KindInfo kKinds[] = {
    {"bool", "Bool", 0x1000000000ULL},
    {"int32", "Int32", 0x200000000ULL},
    {"int64", "Int64", 0x400000000ULL},
    {"double", "Double", 0x100000000ULL},
    {"string", "String", 0x800000000ULL},
    {"bytes", "ByteArray", 0x2000000000ULL},
    {"intvec", "IntVector", 0x4200000000ULL},
    {"strvec", "StringVector", 0x4800000000ULL},
    {"bytesvec", "ByteArrayVector", 0x6000000000ULL},
};
constexpr uint64_t kKindAndVectorMask = 0x7F00000000ULL;

enum class Mode { User, Client };

struct Row {
  std::string group;  // client rows only
  std::string key;
  const KindInfo* kind = nullptr;
  uint64_t flags = 0;
  std::string source;  // the DefaultSource enumerator
  int64_t number = 0;
  double real = 0.0;
  std::string text;
  bool hasText = false;
  std::string family;  // the family's identifier for numbered rows
};

[[noreturn]] void Fail(const std::string& file, int line, const std::string& message) {
  std::cerr << file << ":" << line << ": error: " << message << "\n";
  std::exit(1);
}

std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  for (;;) {
    const auto tab = line.find('\t', start);
    parts.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) {
      return parts;
    }
    start = tab + 1;
  }
}

bool IsPlainText(const std::string& text) {
  for (const unsigned char c : text) {
    if (c < 0x20 || c > 0x7E) {
      return false;
    }
  }
  return true;
}

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool ParseInteger(const std::string& text, int64_t low, int64_t high, int64_t& out) {
  if (text.empty()) {
    return false;
  }
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value < low || value > high) {
    return false;
  }
  out = value;
  return true;
}

std::string Identifier(const std::string& key) {
  std::string id = "k";
  for (const char c : key) {
    id += IsAlnum(c) ? c : '_';
  }
  return id;
}

std::string WideLiteral(const std::string& text) {
  std::string out = "L\"";
  for (const char c : text) {
    if (c == '\\' || c == '"') {
      out += '\\';
    }
    out += c;
  }
  return out + "\"";
}

std::string FlagsLiteral(uint64_t flags) {
  std::ostringstream out;
  out << "0x" << std::hex << flags << "ULL";
  return out.str();
}

std::string DoubleLiteral(double value) {
  std::ostringstream out;
  out.precision(17);
  out << value;
  std::string text = out.str();
  if (text.find_first_of(".eEn") == std::string::npos) {
    text += ".0";
  }
  return text;
}

std::string BaseName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The default column of a "const" row.
void ParseConstant(const std::string& file, int lineNumber, const std::string& value, Row& row) {
  row.source = "Constant";
  if (value.empty()) {
    return;
  }
  const std::string kind = row.kind->name;
  if (kind == "bool") {
    if (value != "true" && value != "false") {
      Fail(file, lineNumber, "a bool default is true or false");
    }
    row.number = value == "true" ? 1 : 0;
  } else if (kind == "int32") {
    if (!ParseInteger(value, INT32_MIN, INT32_MAX, row.number)) {
      Fail(file, lineNumber, "the default is not a 32-bit integer");
    }
  } else if (kind == "int64") {
    if (!ParseInteger(value, INT64_MIN, INT64_MAX, row.number)) {
      Fail(file, lineNumber, "the default is not a 64-bit integer");
    }
  } else if (kind == "double") {
    errno = 0;
    char* end = nullptr;
    row.real = std::strtod(value.c_str(), &end);
    if (errno != 0 || *end != '\0') {
      Fail(file, lineNumber, "the default is not a number");
    }
  } else if (kind == "string") {
    row.text = value;
    row.hasText = true;
  } else {
    Fail(file, lineNumber, "byte arrays and lists only have empty defaults");
  }
}

// The sources whose value is computed when the row is registered and that
// take no default column: source name, enumerator, the one kind it fits.
struct ComputedSource {
  const char* name;
  const char* enumerator;
  const char* kind;
};
const ComputedSource kUserComputed[] = {{"hostname", "HostName", "string"}};
const ComputedSource kClientComputed[] = {
    {"buildtime", "BuildTime", "string"},
    {"logdir", "LogDirectory", "string"},
    {"version", "VersionText", "strvec"},
};

Row ParseRow(Mode mode, const std::string& file, int lineNumber, std::vector<std::string> columns) {
  Row row;
  if (mode == Mode::Client) {
    row.group = columns[0];
    bool plain = !row.group.empty();
    for (const char c : row.group) {
      plain = plain && IsAlnum(c);
    }
    if (!plain) {
      Fail(file, lineNumber, "a group is a name of letters and digits");
    }
    columns.erase(columns.begin());
  }
  row.key = columns[0];
  if (row.key.empty() || !IsPlainText(row.key)) {
    Fail(file, lineNumber, "empty key or a key with characters outside printable ASCII");
  }
  for (const KindInfo& kind : kKinds) {
    if (columns[1] == kind.name) {
      row.kind = &kind;
    }
  }
  if (row.kind == nullptr) {
    Fail(file, lineNumber, "unknown kind '" + columns[1] + "'");
  }
  const std::string& flagsText = columns[2];
  char* end = nullptr;
  errno = 0;
  row.flags = std::strtoull(flagsText.c_str(), &end, 16);
  if (flagsText.size() < 3 || flagsText.compare(0, 2, "0x") != 0 || errno != 0 || *end != '\0') {
    Fail(file, lineNumber, "flags must be a hexadecimal number with 0x");
  }
  if ((row.flags & kKindAndVectorMask) != row.kind->kindBits) {
    Fail(file, lineNumber, "the flags' value-kind bits do not match kind " + columns[1]);
  }
  const std::string& source = columns[3];
  const std::string& value = columns[4];
  if (!IsPlainText(value)) {
    Fail(file, lineNumber, "default with characters outside printable ASCII");
  }
  if (source == "const") {
    ParseConstant(file, lineNumber, value, row);
    return row;
  }
  if (mode == Mode::User && source == "copy") {
    if (std::string(row.kind->name) != "bool" || value.empty()) {
      Fail(file, lineNumber, "copy defaults are for bools and name the source key");
    }
    row.source = "CopyOfKey";
    row.text = value;
    row.hasText = true;
    return row;
  }
  const auto begin = mode == Mode::User ? std::begin(kUserComputed) : std::begin(kClientComputed);
  const auto finish = mode == Mode::User ? std::end(kUserComputed) : std::end(kClientComputed);
  for (auto computed = begin; computed != finish; ++computed) {
    if (source == computed->name) {
      if (row.kind->name != std::string(computed->kind) || !value.empty()) {
        Fail(file, lineNumber,
             source + " defaults are for kind " + computed->kind + " and take no value");
      }
      row.source = computed->enumerator;
      return row;
    }
  }
  Fail(file, lineNumber, "unknown source '" + source + "'");
}

struct Output {
  const char* keysNamespace;
  const char* keysDescription;
  const char* rowsDescription;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || (std::string(argv[1]) != "user" && std::string(argv[1]) != "client")) {
    std::cerr << "usage: " << argv[0] << " <user|client> <data.tsv> <keys.h> <table.inc>\n";
    return 2;
  }
  const Mode mode = std::string(argv[1]) == "user" ? Mode::User : Mode::Client;
  const Output output =
      mode == Mode::User
          ? Output{"ksusersettings",
                   "// The keys of the agent's user settings: every reader of a user setting\n"
                   "// uses these constants.\n",
                   "// Rows: key, kind, flags, source of the default, number, real, text.\n"}
          : Output{"ksclientsettings",
                   "// The keys of the client settings groups: every reader of one of these\n"
                   "// settings uses these constants.\n",
                   "// Rows: group, key, kind, flags, source of the default, number, real, text.\n"};
  const std::size_t columnCount = mode == Mode::User ? 5 : 6;
  const std::string inputName = argv[2];
  std::ifstream input(inputName);
  if (!input) {
    std::cerr << inputName << ": cannot open\n";
    return 1;
  }

  std::vector<Row> rows;
  std::map<std::string, std::vector<std::string>> families;  // identifier -> member identifiers
  std::vector<std::string> familyOrder;
  std::set<std::string> keys;
  std::set<std::string> closedGroups;
  std::map<std::string, std::string> identifiers;  // identifier -> key
  std::string line;
  int lineNumber = 0;
  while (std::getline(input, line)) {
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (line.empty() || line[0] == '#') {
      continue;
    }
    const std::vector<std::string> columns = SplitTabs(line);
    if (columns.size() != columnCount) {
      Fail(inputName, lineNumber,
           "expected " + std::to_string(columnCount) + " tab-separated columns, found " +
               std::to_string(columns.size()));
    }
    Row row = ParseRow(mode, inputName, lineNumber, columns);
    if (mode == Mode::Client && (rows.empty() || rows.back().group != row.group)) {
      // The table order is the registration order, so a group split in two
      // would register in an order nobody reading the file expects.
      if (!closedGroups.insert(row.group).second) {
        Fail(inputName, lineNumber, "the rows of group " + row.group + " do not stand together");
      }
    }

    // A numbered family: "Prefix{first..last}".
    std::vector<Row> expanded;
    const auto open = row.key.find('{');
    if (open != std::string::npos) {
      int64_t first = 0;
      int64_t last = 0;
      const auto dots = row.key.find("..", open);
      if (row.key.back() != '}' || dots == std::string::npos ||
          !ParseInteger(row.key.substr(open + 1, dots - open - 1), 0, 100000, first) ||
          !ParseInteger(row.key.substr(dots + 2, row.key.size() - dots - 3), 0, 100000, last) || first > last) {
        Fail(inputName, lineNumber, "a family key ends in {first..last}");
      }
      const std::string prefix = row.key.substr(0, open);
      const std::string familyId = Identifier(prefix);
      if (families.count(familyId) != 0) {
        Fail(inputName, lineNumber, "family listed twice");
      }
      familyOrder.push_back(familyId);
      for (int64_t n = first; n <= last; ++n) {
        Row member = row;
        member.key = prefix + std::to_string(n);
        member.family = familyId;
        expanded.push_back(member);
        families[familyId].push_back(Identifier(member.key));
      }
    } else {
      expanded.push_back(row);
    }
    for (Row& member : expanded) {
      if (!keys.insert(member.key).second) {
        Fail(inputName, lineNumber, "key '" + member.key + "' listed twice");
      }
      const std::string id = Identifier(member.key);
      const auto [it, inserted] = identifiers.emplace(id, member.key);
      if (!inserted) {
        Fail(inputName, lineNumber, "keys '" + it->second + "' and '" + member.key + "' both map to " + id);
      }
      rows.push_back(std::move(member));
    }
  }
  for (const Row& row : rows) {
    if (row.source == "CopyOfKey" && keys.count(row.text) != 0) {
      std::cerr << inputName << ": error: '" << row.key << "' copies '" << row.text
                << "', which is registered later in this same table\n";
      return 1;
    }
  }

  const std::string generatedFrom =
      "// Generated from settings/agent/" + BaseName(inputName) + "; edit that file.\n";
  std::ofstream header(argv[3]);
  header << "#pragma once\n\n" << generatedFrom << output.keysDescription << "\n"
         << "namespace " << output.keysNamespace << " {\n\n";
  for (const Row& row : rows) {
    header << "inline constexpr wchar_t " << Identifier(row.key) << "[] = " << WideLiteral(row.key) << ";\n";
  }
  for (const std::string& familyId : familyOrder) {
    const auto& members = families[familyId];
    header << "\n// The numbered family, in order of its numbers.\n"
           << "inline constexpr const wchar_t* " << familyId << "Family[" << members.size() << "] = {\n";
    for (const std::string& member : members) {
      header << "    " << member << ",\n";
    }
    header << "};\n";
  }
  header << "\n}  // namespace " << output.keysNamespace << "\n";

  std::ofstream table(argv[4]);
  table << generatedFrom << output.rowsDescription;
  for (const Row& row : rows) {
    table << "{";
    if (mode == Mode::Client) {
      table << "ClientSettingsGroup::" << row.group << ", ";
    }
    table << Identifier(row.key) << ", ValueKind::" << row.kind->enumerator << ", " << FlagsLiteral(row.flags)
          << ", DefaultSource::" << row.source << ", " << row.number << "LL, " << DoubleLiteral(row.real) << ", "
          << (row.hasText ? WideLiteral(row.text) : "nullptr") << "},\n";
  }
  header.close();
  table.close();
  if (!header || !table) {
    std::cerr << "cannot write the generated files\n";
    return 1;
  }
  return 0;
}
