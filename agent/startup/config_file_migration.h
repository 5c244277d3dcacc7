#pragma once

// Settings keys that older versions wrote into the machine settings file
// under other names. The settings layer ignores a key it does not know, so a
// renamed key would silently fall back to its default: every start checks
// the file and reports each old key, and the `migrate` command rewrites the
// file with the new names.
//
// A rule is a plain text replaced inside a line, so it may stand for a key
// alone, a key with its value, or a whole typed line (whose new text may
// hold a line feed and so become two lines). In each line only the first
// rule of the table whose old text occurs applies, and only to that text's
// first occurrence.
//
// The file is not trusted to be one we wrote: it has to be a regular file
// (not a symbolic link, a FIFO or a device), no line may be longer than
// kMaxLineBytes and the whole file no longer than kMaxFileBytes; anything
// else is a read error.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ksvornick {

struct RenameRule {
  std::string oldText;
  std::string newText;
};

// One line that holds an old text.
struct RenameFinding {
  std::string oldText;
  std::string newText;
  std::uint64_t line = 0;    // counted from 1
  std::uint64_t column = 0;  // byte position of the old text in the line, plus 1
};

// Error codes of Check and Migrate.
inline constexpr std::int32_t kMigrationReadFailed = 0;
inline constexpr std::int32_t kMigrationWriteFailed = 1;
inline constexpr std::int32_t kMigrationReplaceFailed = 2;

// The text of an error code for log lines; empty for an unknown code.
const char* MigrationErrorText(std::int32_t errorCode);

class ConfigFileMigration {
 public:
  static constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;
  // The settings layer reads no larger file either.
  static constexpr std::size_t kMaxFileBytes = std::size_t{16} << 20;

  // The agent's table, built on first use and kept for the process's life.
  static const std::vector<RenameRule>& GetRenameRules();

  // Rewrites the file at `path` with every rule applied. True when the file
  // is missing, holds no old text (it is then not touched at all) or was
  // replaced. The replacement is written beside the file to
  // "<path>_xxxx-xxxx-xxxx-xxxx" (random hexadecimal digits) with the
  // original's mode and owner, synchronised, renamed over the original, and
  // the folder synchronised; the whole rewrite holds the settings layer's
  // write lock ("<path>.lock"), so a running daemon's write is not lost.
  // False with `errorCode` set on failure (kMigrationWriteFailed also when
  // the original owner cannot be kept); the original then stays as it was
  // and the temporary file is removed. `errorCode` is left alone on success.
  static bool Migrate(const std::string& path, const std::vector<RenameRule>& rules, std::int32_t& errorCode);

  // Finds the lines that hold an old text, in file order, without changing
  // anything. True (no findings) when the file is missing. False with
  // `errorCode` set, and no findings, when the file cannot be read.
  static bool Check(const std::string& path, const std::vector<RenameRule>& rules,
                    std::vector<RenameFinding>& findings, std::int32_t& errorCode);
};

}  // namespace ksvornick
