#include "system/crash/crash_dump_files.h"

#include "base/file_descriptor.h"

#include "system/crash/core_dump_writer.h"

#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

// This file is linked into the crash test program without sanitizers and
// without the base library: it may use the C library and system calls only.

namespace kssystem {

namespace {

constexpr std::size_t kMaxDumpPath = 4096;
constexpr std::size_t kStampLength = 17;
constexpr const char kStampPlaceholder[] = "0000-00-00-000000";
constexpr int kMaxFrames = 200;

struct DumpPath {
  char path[kMaxDumpPath + 1];
  std::size_t nameOffset;
  std::size_t codeOffset;   // inside the file name; 0 = none
  std::size_t stampOffset;  // inside the file name; 0 = none
};

DumpPath g_StackPath;
DumpPath g_CorePath;
// Offset of local time from UTC, taken at preparation: localtime_r takes a
// lock and may read files, which the crash path must not.
long g_LocalTimeOffset = 0;
// Filled at crash time only (static, so the crash path needs no stack for it).
char g_StampText[kStampLength + 1];
void* g_Frames[kMaxFrames];

void PreparePath(DumpPath& target, const std::string& directory, const std::string& prefix,
                 const std::string& version, const std::string& editionCode, const char* extension) {
  if (directory.empty() || prefix.empty() || editionCode.empty()) {
    return;
  }
  std::string path = directory;
  if (path.back() != '/') {
    path += '/';
  }
  const std::size_t nameOffset = path.size();
  std::string name = prefix + "_";
  const std::size_t codeOffset = name.size();
  name += editionCode[0];
  name += editionCode.size() > 1 ? editionCode[1] : '_';
  name += "_" + version + "_";
  const std::size_t stampOffset = name.size();
  name += kStampPlaceholder;
  name += ".amd64";
  name += extension;
  path += name;
  target = DumpPath{};
  target.nameOffset = nameOffset;
  target.codeOffset = codeOffset;
  target.stampOffset = stampOffset;
  if (path.size() <= kMaxDumpPath) {
    std::memcpy(target.path, path.c_str(), path.size() + 1);
  }
}

void PatchCode(DumpPath& target, const std::string& code) {
  const std::size_t at = target.nameOffset + target.codeOffset;
  if (target.codeOffset == 0 || at + 2 > std::strlen(target.path)) {
    return;
  }
  target.path[at] = code[0];
  target.path[at + 1] = code[1];
}

void Put(char* out, int value, int digits) {
  for (int i = digits - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

void StampPath(DumpPath& target, long long localSeconds) {
  const std::size_t at = target.nameOffset + target.stampOffset;
  if (target.stampOffset == 0 || target.path[0] == '\0' || at + kStampLength > kMaxDumpPath) {
    return;
  }
  detail::FormatDumpTime(localSeconds, g_StampText);
  if (std::strlen(g_StampText) == kStampLength) {
    std::memcpy(target.path + at, g_StampText, kStampLength);
  }
}

long long LocalNow() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<long long>(now.tv_sec) + g_LocalTimeOffset;
}

// Pieces of one line to standard error, assembled on the stack.
void Report(const char* a, const char* b = "", const char* c = "", const char* d = "") {
  char line[kMaxDumpPath + 256];
  std::size_t used = 0;
  for (const char* piece : {a, b, c, d}) {
    const std::size_t length = std::strlen(piece);
    if (used + length + 1 >= sizeof(line)) {
      break;
    }
    std::memcpy(line + used, piece, length);
    used += length;
  }
  line[used++] = '\n';
  ksstd::WriteAll(STDERR_FILENO, line, used);
}

void NumberText(int value, char out[16]) {
  char digits[16];
  int count = 0;
  unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  int at = 0;
  if (value < 0) {
    out[at++] = '-';
  }
  while (count > 0) {
    out[at++] = digits[--count];
  }
  out[at] = '\0';
}

// Creates a dump file: never through a link, never over an existing file,
// readable by the owner only.
int CreateDumpFile(const char* path) {
  int fd;
  do {
    fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

void PrepareDumpPaths(const std::string& directory, const std::string& prefix, const std::string& version,
                      const std::string& editionCode) {
  PreparePath(g_StackPath, directory, prefix, version, editionCode, ".stack");
  PreparePath(g_CorePath, directory, prefix, version, editionCode, ".core");
  const time_t now = ::time(nullptr);
  tm local{};
  if (::localtime_r(&now, &local) != nullptr) {
    g_LocalTimeOffset = local.tm_gmtoff;
  }
  // The first backtrace() loads the unwinder with dlopen, which allocates:
  // do it now rather than in the crash.
  void* frames[2];
  ::backtrace(frames, 2);
}

void SetDumpEditionCode(const std::string& editionCode) {
  if (editionCode.size() != 2) {
    return;
  }
  PatchCode(g_StackPath, editionCode);
  PatchCode(g_CorePath, editionCode);
}

bool WriteStackDump() {
  StampPath(g_StackPath, LocalNow());
  const char* path = g_StackPath.path;
  int error = ENOENT;
  bool written = false;
  if (path[0] != '\0') {
    const int fd = CreateDumpFile(path);
    if (fd >= 0) {
      const int count = ::backtrace(g_Frames, kMaxFrames);
      ::backtrace_symbols_fd(g_Frames, count, fd);
      ::close(fd);
      written = true;
    } else {
      error = errno;
    }
  }
  if (written) {
    Report("Crash: stack dump has been written at '", path, "'");
  } else {
    char number[16];
    NumberText(error, number);
    Report("Crash: stack dump '", path, "' could not been written. Error ", number);
  }
  return written;
}

bool WriteCoreDump() {
  StampPath(g_CorePath, LocalNow());
  const char* path = g_CorePath.path;
  // The core writer's helper task, a child of this process, traces our
  // threads; where tracing is limited to ancestors it needs this leave.
  ::prctl(PR_SET_PTRACER, static_cast<unsigned long>(::getpid()), 0, 0, 0);
  int error = ENOENT;
  bool written = false;
  if (path[0] != '\0') {
    written = WriteProcessCoreFile(path, kCrashCoreMaxLength, kStandardCoreCompressors) == 0;
    error = errno;
  }
  if (written) {
    Report("Crash: Coredump has been written at '", path, "'");
  } else {
    char number[16];
    NumberText(error, number);
    Report("Crash: Coredump '", path, "' could not been written. Error ", number);
  }
  return written;
}

bool WriteCrashDumps() {
  const int savedErrno = errno;
  WriteStackDump();
  const bool core = WriteCoreDump();
  errno = savedErrno;
  return core;
}

namespace detail {

const char* PreparedStackPath() { return g_StackPath.path; }
const char* PreparedCorePath() { return g_CorePath.path; }

void FormatDumpTime(long long localSeconds, char out[18]) {
  // Days since 1970-01-01 to a civil date (proleptic Gregorian calendar).
  long long days = localSeconds / 86400;
  long long secondsOfDay = localSeconds % 86400;
  if (secondsOfDay < 0) {
    secondsOfDay += 86400;
    --days;
  }
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const long long dayOfEra = days - era * 146097;
  const long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const long long shiftedMonth = (5 * dayOfYear + 2) / 153;
  const int day = static_cast<int>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
  const int month = static_cast<int>(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
  const long long year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  if (year < 0 || year > 9999) {
    out[0] = '\0';  // not 17 characters: the placeholder stays
    return;
  }
  Put(out, static_cast<int>(year), 4);
  out[4] = '-';
  Put(out + 5, month, 2);
  out[7] = '-';
  Put(out + 8, day, 2);
  out[10] = '-';
  Put(out + 11, static_cast<int>(secondsOfDay / 3600), 2);
  Put(out + 13, static_cast<int>(secondsOfDay / 60 % 60), 2);
  Put(out + 15, static_cast<int>(secondsOfDay % 60), 2);
  out[17] = '\0';
}

void StampDumpTime(long long localSeconds) {
  StampPath(g_StackPath, localSeconds);
  StampPath(g_CorePath, localSeconds);
}

void ResetDumpPaths() {
  g_StackPath = DumpPath{};
  g_CorePath = DumpPath{};
}

}  // namespace detail

}  // namespace kssystem
