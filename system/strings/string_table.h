#pragma once

// Texts the agent shows or sends to a partner are not compiled in: they come
// from a resource library that exports a table of numbered UTF-8 texts and,
// optionally, the version mark of the build it belongs to:
//   extern "C" const ksshared::StringTableEntry ksStringTable[];  // ends with a null text
//   extern "C" const char VERSIONING_GIT_SHORTHASH[];             // optional
// The library is loaded once at start (which file, and whether its version
// fits the program, is the resource loader's business); from then on any
// component asks for texts by number.
//
// Threads: one process-wide table behind one mutex. Any thread may read while
// another loads; readers always get copies, never references into the table.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace ksshared {

// One exported table entry (16 bytes on 64-bit Linux).
struct StringTableEntry {
  const char* text;  // UTF-8; null ends the table
  std::int32_t id;
};

// Everything a resource library holds, copied out of it.
struct StringTableContents {
  // For a number listed twice, the later entry's text.
  std::map<std::int32_t, std::string> texts;
  // Empty when the library does not export one.
  std::string version;
};

// Reads a resource library without touching the process-wide table; the
// library is closed again before returning. Absent when the path is a bare
// file name (the dynamic loader would search its library path for it), the
// library does not open, exports no "ksStringTable", or its table has no end
// within 2^20 entries.
std::optional<StringTableContents> ReadStringTableLibrary(const std::string& libraryPath);

class StringTable {
 public:
  // Reads the library and replaces the whole table with its texts; texts of
  // an earlier load are dropped. False, with the table unchanged, when the
  // library cannot be read (see ReadStringTableLibrary).
  static bool Load(const std::string& libraryPath, std::string& version);
  // Replaces the whole table.
  static void Replace(std::map<std::int32_t, std::string> texts);
  static void Clear();

  static bool IsEmpty();
  // Throws std::out_of_range when the table does not hold the number.
  static std::string GetText(std::int32_t id);
  static std::map<std::int32_t, std::string> GetTexts();
};

// Empty when the table does not hold the number; once a table is loaded, such
// a miss is logged at Error.
std::string GetTextByIdUtf8(std::int32_t id);
std::wstring GetTextById(std::int32_t id);

// Placeholder conversion of localised format templates is switched off here:
// the text stays as it is and the answer is false.
bool ConvertPlaceholders(std::wstring& text);

}  // namespace ksshared
