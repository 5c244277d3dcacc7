#include "system/crash/core_dump_writer.h"

#include <dirent.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/procfs.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <type_traits>

extern char** environ;

// Everything below may run in a process whose heap or locks are broken: only
// raw system calls, the stack and static data. The helper tasks share the
// caller's memory and its thread pointer, so errno written by them lands in
// the waiting caller's errno, which is saved on entry and set on return.

namespace kssystem {

namespace {

const char* const kBzip2Arguments[] = {"bzip2", nullptr};
const char* const kGzipArguments[] = {"gzip", nullptr};
const char* const kCompressArguments[] = {"compress", nullptr};

}  // namespace

const CoreCompressor kStandardCoreCompressors[] = {
    {"/bin/bzip2", kBzip2Arguments, ".bz2"},
    {"/usr/bin/bzip2", kBzip2Arguments, ".bz2"},
    {"bzip2", kBzip2Arguments, ".bz2"},
    {"/bin/gzip", kGzipArguments, ".gz"},
    {"/usr/bin/gzip", kGzipArguments, ".gz"},
    {"gzip", kGzipArguments, ".gz"},
    {"/bin/compress", kCompressArguments, ".Z"},
    {"/usr/bin/compress", kCompressArguments, ".Z"},
    {"compress", kCompressArguments, ".Z"},
    {"", nullptr, ""},
    {nullptr, nullptr, nullptr},
};

namespace {

static_assert(sizeof(user_regs_struct) == 27 * 8);
static_assert(sizeof(user_fpregs_struct) == 512);
static_assert(sizeof(elf_prstatus) == 336);
static_assert(sizeof(elf_prpsinfo) == 136);
// The kernel's user area (glibc's struct user is shorter).
constexpr std::size_t kUserAreaSize = 928;

constexpr std::size_t kPageSize = 4096;
constexpr std::size_t kListerStackSize = 8u << 20;
constexpr int kListerPermissionExit = 3;
constexpr int kListerCrashExit = 2;
constexpr int kCrashSignalsOfLister[] = {SIGABRT, SIGILL, SIGFPE, SIGSEGV, SIGBUS, SIGXCPU, SIGXFSZ};

template <typename T>
long SyscallArgument(T value) {
  if constexpr (std::is_null_pointer_v<T>) {
    return 0;
  } else if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<long>(value);
  } else {
    return static_cast<long>(value);
  }
}

// A system call, repeated while it is interrupted.
template <typename... Args>
long Sys(long number, Args... args) {
  for (;;) {
    const long result = ::syscall(number, SyscallArgument(args)...);
    if (result != -1 || errno != EINTR) {
      return result;
    }
  }
}

int OpenRead(const char* path, int extraFlags = 0) {
  return static_cast<int>(Sys(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC | extraFlags, 0));
}

void Close(int& fd) {
  if (fd >= 0) {
    ::syscall(SYS_close, static_cast<long>(fd));  // never retried: the descriptor is gone either way
    fd = -1;
  }
}

// Small text helpers that cannot allocate.
std::size_t TextLength(const char* text) {
  std::size_t length = 0;
  while (text[length] != '\0') {
    ++length;
  }
  return length;
}

// Appends text to buffer[*used] within capacity (keeping a NUL); false when it
// did not fit.
bool Append(char* buffer, std::size_t capacity, std::size_t* used, const char* text, std::size_t length) {
  if (*used + length + 1 > capacity) {
    return false;
  }
  std::memcpy(buffer + *used, text, length);
  *used += length;
  buffer[*used] = '\0';
  return true;
}

bool AppendText(char* buffer, std::size_t capacity, std::size_t* used, const char* text) {
  return Append(buffer, capacity, used, text, TextLength(text));
}

bool AppendNumber(char* buffer, std::size_t capacity, std::size_t* used, unsigned long value) {
  char digits[24];
  std::size_t count = 0;
  do {
    digits[sizeof(digits) - 1 - count] = static_cast<char>('0' + value % 10);
    value /= 10;
    ++count;
  } while (value != 0);
  return Append(buffer, capacity, used, digits + sizeof(digits) - count, count);
}

// "/proc/<pid>/<name>" into buffer.
void ProcPath(char* buffer, std::size_t capacity, long pid, const char* name) {
  std::size_t used = 0;
  buffer[0] = '\0';
  AppendText(buffer, capacity, &used, "/proc/");
  AppendNumber(buffer, capacity, &used, static_cast<unsigned long>(pid));
  if (name[0] != '\0') {
    AppendText(buffer, capacity, &used, "/");
    AppendText(buffer, capacity, &used, name);
  }
}

// Reads up to capacity bytes of a file; -1 when it cannot be opened.
long ReadWholeFile(const char* path, char* buffer, std::size_t capacity) {
  int fd = OpenRead(path);
  if (fd < 0) {
    return -1;
  }
  std::size_t total = 0;
  while (total < capacity) {
    const long count = Sys(SYS_read, fd, buffer + total, capacity - total);
    if (count <= 0) {
      break;
    }
    total += static_cast<std::size_t>(count);
  }
  Close(fd);
  return static_cast<long>(total);
}

// Lines of a file read in 4096-byte pieces; longer lines are cut.
class LineReader {
 public:
  explicit LineReader(int fd) : m_Fd(fd) {}

  // False at the end of the file. The line has no line feed and is NUL-terminated.
  bool Next(char* line, std::size_t capacity) {
    std::size_t length = 0;
    bool any = false;
    for (;;) {
      if (m_Start == m_End) {
        if (m_Eof) {
          break;
        }
        const long count = Sys(SYS_read, m_Fd, m_Buffer, sizeof(m_Buffer));
        if (count <= 0) {
          m_Eof = true;
          break;
        }
        m_Start = 0;
        m_End = static_cast<std::size_t>(count);
      }
      any = true;
      const char c = m_Buffer[m_Start++];
      if (c == '\n') {
        break;
      }
      if (length + 1 < capacity) {
        line[length++] = c;
      }
    }
    line[length] = '\0';
    return any;
  }

 private:
  int m_Fd;
  char m_Buffer[4096];
  std::size_t m_Start = 0;
  std::size_t m_End = 0;
  bool m_Eof = false;
};

long CountLines(const char* path) {
  int fd = OpenRead(path);
  if (fd < 0) {
    return -1;
  }
  char buffer[4096];
  long lines = 0;
  for (;;) {
    const long count = Sys(SYS_read, fd, buffer, sizeof(buffer));
    if (count <= 0) {
      break;
    }
    for (long i = 0; i < count; ++i) {
      lines += buffer[i] == '\n' ? 1 : 0;
    }
  }
  Close(fd);
  return lines;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

std::uint64_t ParseHex(const char** text) {
  std::uint64_t value = 0;
  while (HexValue(**text) >= 0) {
    value = value * 16 + static_cast<std::uint64_t>(HexValue(**text));
    ++*text;
  }
  return value;
}

std::uint64_t ParseDecimal(const char** text) {
  std::uint64_t value = 0;
  while (**text >= '0' && **text <= '9') {
    value = value * 10 + static_cast<std::uint64_t>(**text - '0');
    ++*text;
  }
  return value;
}

void SkipBlanks(const char** text) {
  while (**text == ' ' || **text == '\t') {
    ++*text;
  }
}

void SkipField(const char** text) {
  while (**text != '\0' && **text != ' ' && **text != '\t') {
    ++*text;
  }
  SkipBlanks(text);
}

bool StartsWith(const char* text, const char* prefix) {
  while (*prefix != '\0') {
    if (*text++ != *prefix++) {
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// State shared between the caller and the helper tasks (all on the caller's
// stack or the lister's stack; CLONE_VM makes them visible to both).

struct DumpRequest {
  std::size_t maxLength;
  const CoreCompressor* compressors;
  const CoreCompressor** selected;
};

struct SharedState {
  const char* path;
  const char* pathVariable;  // PATH, looked up before the crash machinery runs
  DumpRequest request;
  const user_regs_struct* callerRegisters;
  pid_t callerThreadId;
  int result;
  int resultErrno;
};

// The lister's record of the threads it holds, for its own crash handler.
struct ListerState {
  pid_t process = 0;
  pid_t* threads = nullptr;
  volatile int count = 0;
  int marker = -1;
  int directory = -1;
};

ListerState* volatile g_ListerState = nullptr;

void ResumeThread(pid_t process, pid_t thread) {
  Sys(SYS_sched_yield);
  Sys(SYS_ptrace, PTRACE_DETACH, thread, 0, 0);
  Sys(SYS_tgkill, process, thread, SIGCONT);
}

// Last stopped first, as the dump expects.
void ResumeAll(ListerState& state) {
  while (state.count > 0) {
    const int index = state.count - 1;
    ResumeThread(state.process, state.threads[index]);
    state.count = index;
  }
}

void ListerCrashHandler(int signalNumber) {
  ListerState* state = g_ListerState;
  if (state != nullptr) {
    for (int index = state->count - 1; index >= 0; --index) {
      if (signalNumber == SIGABRT) {
        ::syscall(SYS_ptrace, static_cast<long>(PTRACE_KILL), static_cast<long>(state->threads[index]), 0L, 0L);
      } else {
        ResumeThread(state->process, state->threads[index]);
      }
    }
    state->count = 0;
    Close(state->marker);
    Close(state->directory);
  }
  ::syscall(SYS_exit, static_cast<long>(kListerCrashExit));
}

// ---------------------------------------------------------------------------
// The writer: straight into the file, or through the compressor, under the
// length budget.

const char kZeroPage[kPageSize] = {};

class CoreWriter {
 public:
  CoreWriter(int file, std::size_t budget) : m_File(file), m_Budget(budget), m_Full(budget == 0) {}

  void AttachCompressor(int input, int output) {
    m_Input = input;
    m_Output = output;
  }

  bool Full() const { return m_Full; }

  // Writes data; true when done or when the budget ran out. On failure errno
  // is set and *written tells how far it got (EFAULT: unreadable memory).
  bool Write(const void* data, std::size_t length, std::size_t* written = nullptr) {
    std::size_t ignored = 0;
    std::size_t& done = written != nullptr ? *written : ignored;
    done = 0;
    const char* bytes = static_cast<const char*>(data);
    if (m_Input < 0) {
      while (done < length && !m_Full) {
        const std::size_t piece = length - done < m_Budget ? length - done : m_Budget;
        const long count = Sys(SYS_write, m_File, bytes + done, piece);
        if (count <= 0) {
          if (count == 0) {
            errno = EIO;
          }
          return false;
        }
        done += static_cast<std::size_t>(count);
        Consume(static_cast<std::size_t>(count));
      }
      return true;
    }
    while (done < length && !m_Full) {
      pollfd fds[2] = {{m_Input, POLLOUT, 0}, {m_Output, POLLIN, 0}};
      if (Sys(SYS_poll, fds, 2, -1) < 0) {
        return false;
      }
      if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !DrainOnce()) {
        return false;
      }
      if (m_Full) {
        break;
      }
      if ((fds[0].revents & POLLOUT) != 0) {
        const long count = ::syscall(SYS_write, static_cast<long>(m_Input), bytes + done, length - done);
        if (count < 0) {
          if (errno == EAGAIN || errno == EINTR) {
            continue;
          }
          return false;
        }
        done += static_cast<std::size_t>(count);
      } else if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        errno = EPIPE;
        return false;
      }
    }
    return true;
  }

  // Writes memory; pages that cannot be read go out as zeros, so the file
  // offsets of the following segments stay right.
  bool WriteMemory(std::uintptr_t address, std::size_t length) {
    while (length > 0 && !m_Full) {
      std::size_t written = 0;
      if (Write(reinterpret_cast<const void*>(address), length, &written)) {
        return true;
      }
      if (errno != EFAULT) {
        return false;
      }
      address += written;
      length -= written;
      const std::size_t toPageEnd = kPageSize - (address % kPageSize);
      const std::size_t zeros = toPageEnd < length ? toPageEnd : length;
      if (!Write(kZeroPage, zeros)) {
        return false;
      }
      address += zeros;
      length -= zeros;
    }
    return true;
  }

  bool WriteZeros(std::size_t length) {
    while (length > 0 && !m_Full) {
      const std::size_t piece = length < kPageSize ? length : kPageSize;
      if (!Write(kZeroPage, piece)) {
        return false;
      }
      length -= piece;
    }
    return true;
  }

  // Ends the compressor's input and copies the rest of its output, as far as
  // the budget goes (the rest is read and dropped so the compressor can end).
  bool FinishCompressor() {
    if (m_Input < 0) {
      return true;
    }
    Close(m_Input);
    const long flags = Sys(SYS_fcntl, m_Output, F_GETFL);
    if (flags >= 0) {
      Sys(SYS_fcntl, m_Output, F_SETFL, flags & ~O_NONBLOCK);
    }
    bool ok = true;
    char buffer[4096];
    for (;;) {
      const long count = Sys(SYS_read, m_Output, buffer, sizeof(buffer));
      if (count <= 0) {
        ok = count == 0;
        break;
      }
      std::size_t keep = static_cast<std::size_t>(count) < m_Budget ? static_cast<std::size_t>(count) : m_Budget;
      if (keep > 0 && !WriteFile(buffer, keep)) {
        ok = false;
        break;
      }
      Consume(keep);
    }
    return ok;
  }

 private:
  void Consume(std::size_t count) {
    m_Budget -= count;
    if (m_Budget == 0) {
      m_Full = true;
    }
  }

  bool WriteFile(const char* data, std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
      const long count = Sys(SYS_write, m_File, data + done, length - done);
      if (count <= 0) {
        if (count == 0) {
          errno = EIO;
        }
        return false;
      }
      done += static_cast<std::size_t>(count);
    }
    return true;
  }

  bool DrainOnce() {
    char buffer[4096];
    const std::size_t wanted = m_Budget < sizeof(buffer) ? m_Budget : sizeof(buffer);
    const long count = ::syscall(SYS_read, static_cast<long>(m_Output), buffer, wanted);
    if (count < 0) {
      return errno == EAGAIN || errno == EINTR;
    }
    if (count == 0) {
      // The compressor closed its output early; the next write sees EPIPE.
      errno = EPIPE;
      return false;
    }
    if (!WriteFile(buffer, static_cast<std::size_t>(count))) {
      return false;
    }
    Consume(static_cast<std::size_t>(count));
    return true;
  }

  int m_File;
  int m_Input = -1;
  int m_Output = -1;
  std::size_t m_Budget;
  bool m_Full;
};

// ---------------------------------------------------------------------------
// Compressor selection.

struct CompressorStart {
  const CoreCompressor* table;
  const char* pathVariable;
  int inputRead;
  int outputWrite;
  int statusWrite;
  long openFileLimit;
};

void ExecEntry(const CoreCompressor& entry, const char* pathVariable) {
  char* const* arguments = const_cast<char* const*>(entry.arguments);
  const char* name = entry.programPath;
  bool hasSlash = false;
  for (const char* p = name; *p != '\0'; ++p) {
    hasSlash = hasSlash || *p == '/';
  }
  if (hasSlash) {
    ::syscall(SYS_execve, name, arguments, environ);
    return;
  }
  if (pathVariable == nullptr) {
    return;
  }
  char candidate[4200];
  const char* directory = pathVariable;
  while (*directory != '\0') {
    const char* end = directory;
    while (*end != '\0' && *end != ':') {
      ++end;
    }
    std::size_t used = 0;
    candidate[0] = '\0';
    const std::size_t directoryLength = static_cast<std::size_t>(end - directory);
    if (directoryLength > 0 && Append(candidate, sizeof(candidate), &used, directory, directoryLength) &&
        AppendText(candidate, sizeof(candidate), &used, "/") &&
        AppendText(candidate, sizeof(candidate), &used, name)) {
      ::syscall(SYS_execve, candidate, arguments, environ);
    }
    directory = *end == ':' ? end + 1 : end;
  }
}

int CompressorChildMain(void* argument) {
  const CompressorStart& start = *static_cast<const CompressorStart*>(argument);
  // Above the standard descriptors first, so the dup2 calls below cannot
  // overwrite one of them.
  const int input = static_cast<int>(Sys(SYS_fcntl, start.inputRead, F_DUPFD, 3));
  const int output = static_cast<int>(Sys(SYS_fcntl, start.outputWrite, F_DUPFD, 3));
  const int status = static_cast<int>(Sys(SYS_fcntl, start.statusWrite, F_DUPFD_CLOEXEC, 3));
  if (input < 0 || output < 0 || status < 0) {
    ::syscall(SYS_exit, 1L);
  }
  Sys(SYS_dup2, input, 0);
  Sys(SYS_dup2, output, 1);
  const int devNull = static_cast<int>(Sys(SYS_openat, AT_FDCWD, "/dev/null", O_WRONLY, 0));
  if (devNull >= 0 && devNull != 2) {
    Sys(SYS_dup2, devNull, 2);
  }
  for (long fd = 3; fd < start.openFileLimit; ++fd) {
    if (fd != status) {
      ::syscall(SYS_close, fd);
    }
  }
  for (const CoreCompressor* entry = start.table;; ++entry) {
    const CoreCompressor* value = entry;
    Sys(SYS_write, status, &value, sizeof(value));
    if (entry->programPath == nullptr || entry->programPath[0] == '\0') {
      ::syscall(SYS_exit, 0L);
    }
    ExecEntry(*entry, start.pathVariable);
  }
}

struct CompressorChoice {
  const CoreCompressor* entry = nullptr;
  pid_t child = -1;
  int input = -1;   // write end, towards the compressor
  int output = -1;  // read end, from the compressor
};

void ReapChild(pid_t& child) {
  if (child > 0) {
    int status = 0;
    Sys(SYS_wait4, child, &status, __WALL, nullptr);
    child = -1;
  }
}

void CloseChoice(CompressorChoice& choice) {
  Close(choice.input);
  Close(choice.output);
  ReapChild(choice.child);
}

bool ChooseCompressor(const CoreCompressor* table, const char* pathVariable, long openFileLimit,
                      CompressorChoice& choice) {
  int input[2] = {-1, -1};
  int output[2] = {-1, -1};
  int status[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* pipeEnds : {input, output, status}) {
      Close(pipeEnds[0]);
      Close(pipeEnds[1]);
    }
  };
  if (Sys(SYS_pipe2, input, O_CLOEXEC) < 0 || Sys(SYS_pipe2, output, O_CLOEXEC) < 0 ||
      Sys(SYS_pipe2, status, O_CLOEXEC) < 0) {
    const int error = errno;
    closeAll();
    errno = error;
    return false;
  }
  CompressorStart start{table, pathVariable, input[0], output[1], status[1], openFileLimit};
  // The child runs on this stack until its program replaces its memory;
  // this function waits for that (the status pipe closes) before returning.
  alignas(16) char childStack[16384];
  const long child = ::clone(&CompressorChildMain, childStack + sizeof(childStack), CLONE_VM | CLONE_UNTRACED | SIGCHLD,
                             &start);
  if (child < 0) {
    const int error = errno;
    closeAll();
    errno = error;
    return false;
  }
  choice.child = static_cast<pid_t>(child);
  Close(status[1]);
  const CoreCompressor* last = nullptr;
  for (;;) {
    const CoreCompressor* value = nullptr;
    const long count = Sys(SYS_read, status[0], &value, sizeof(value));
    if (count != static_cast<long>(sizeof(value))) {
      break;
    }
    last = value;
  }
  Close(status[0]);
  Close(input[0]);
  Close(output[1]);
  if (last == nullptr || last->programPath == nullptr) {
    closeAll();
    ReapChild(choice.child);
    errno = ENOENT;
    return false;
  }
  choice.entry = last;
  if (last->programPath[0] == '\0') {
    Close(input[1]);
    Close(output[0]);
    ReapChild(choice.child);
    return true;
  }
  choice.input = input[1];
  choice.output = output[0];
  for (int fd : {choice.input, choice.output}) {
    const long flags = Sys(SYS_fcntl, fd, F_GETFL);
    Sys(SYS_fcntl, fd, F_SETFL, (flags < 0 ? 0 : flags) | O_NONBLOCK);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Memory map.

struct Mapping {
  std::uint64_t start;
  std::uint64_t end;
  std::uint64_t fileSize;
  std::uint32_t flags;  // PF_R | PF_W | PF_X
  bool readable;
  bool writable;
  bool anonymousLike;
  bool device;
  bool anonymousPages;
  bool dontDump;
  bool selected;
  std::uint64_t fileOffset;
};

void ParseMappingHeader(const char* line, Mapping& mapping) {
  mapping = Mapping{};
  const char* p = line;
  mapping.start = ParseHex(&p);
  if (*p == '-') {
    ++p;
  }
  mapping.end = ParseHex(&p);
  SkipBlanks(&p);
  mapping.readable = p[0] == 'r';
  mapping.writable = p[0] != '\0' && p[1] == 'w';
  const bool executable = p[0] != '\0' && p[1] != '\0' && p[2] == 'x';
  mapping.flags = (mapping.readable ? PF_R : 0u) | (mapping.writable ? PF_W : 0u) | (executable ? PF_X : 0u);
  SkipField(&p);  // permissions
  mapping.fileOffset = ParseHex(&p);
  SkipBlanks(&p);
  SkipField(&p);  // device
  SkipField(&p);  // inode
  mapping.anonymousLike = *p == '\0' || *p == '[';
  if (StartsWith(p, "/dev/")) {
    const bool zero = StartsWith(p, "/dev/zero") && (p[9] == '\0' || p[9] == ' ');
    mapping.device = !zero;
  }
}

bool IsMappingHeader(const char* line) {
  const char* p = line;
  if (HexValue(*p) < 0 || (*p >= 'A' && *p <= 'F')) {
    return false;
  }
  while (HexValue(*p) >= 0) {
    ++p;
  }
  return *p == '-';
}

void ParseMappingDetail(const char* line, Mapping& mapping) {
  if (StartsWith(line, "Anonymous:")) {
    const char* p = line + 10;
    SkipBlanks(&p);
    mapping.anonymousPages = ParseDecimal(&p) != 0;
  } else if (StartsWith(line, "VmFlags:")) {
    const char* p = line + 8;
    for (;;) {
      SkipBlanks(&p);
      if (*p == '\0') {
        break;
      }
      if (p[0] == 'd' && p[1] == 'd' && (p[2] == '\0' || p[2] == ' ')) {
        mapping.dontDump = true;
      }
      SkipField(&p);
    }
  }
}

// Whether a page can be read, and whether it holds anything but zeros. The
// page goes through a pipe so that an unreadable page is an EFAULT, not a
// fault of our own.
bool PageHasContent(int probe[2], std::uintptr_t page) {
  const long written = Sys(SYS_write, probe[1], reinterpret_cast<const void*>(page), kPageSize);
  if (written <= 0) {
    return false;
  }
  alignas(16) unsigned char copy[kPageSize];
  std::size_t got = 0;
  while (got < static_cast<std::size_t>(written)) {
    const long count = Sys(SYS_read, probe[0], copy + got, static_cast<std::size_t>(written) - got);
    if (count <= 0) {
      return false;
    }
    got += static_cast<std::size_t>(count);
  }
  if (written != static_cast<long>(kPageSize)) {
    return false;
  }
  for (std::size_t i = 0; i < kPageSize; ++i) {
    if (copy[i] != 0) {
      return true;
    }
  }
  return false;
}

// Reads the map into table; returns the number of mappings or -1.
long ReadMappings(pid_t process, Mapping* table, long capacity) {
  char path[64];
  ProcPath(path, sizeof(path), process, "smaps");
  int fd = OpenRead(path);
  if (fd < 0) {
    return -1;
  }
  LineReader reader(fd);
  char line[4400];
  long count = 0;
  while (reader.Next(line, sizeof(line))) {
    if (IsMappingHeader(line)) {
      if (count == capacity) {
        break;
      }
      ParseMappingHeader(line, table[count++]);
    } else if (count > 0) {
      ParseMappingDetail(line, table[count - 1]);
    }
  }
  Close(fd);
  return count;
}

// Decides which mappings go into the core and how much of each.
bool SelectMappings(Mapping* table, long count) {
  int probe[2];
  if (Sys(SYS_pipe2, probe, O_CLOEXEC) < 0) {
    return false;
  }
  for (long i = 0; i < count; ++i) {
    Mapping& mapping = table[i];
    if (!mapping.readable || mapping.device) {
      continue;
    }
    while (mapping.start < mapping.end && !PageHasContent(probe, static_cast<std::uintptr_t>(mapping.start))) {
      mapping.start += kPageSize;
    }
    if (mapping.start >= mapping.end) {
      continue;
    }
    mapping.selected = true;
    if (!mapping.dontDump && (mapping.writable || mapping.anonymousLike || mapping.anonymousPages)) {
      mapping.fileSize = mapping.end - mapping.start;
    } else if (!mapping.dontDump && !mapping.anonymousLike && mapping.fileOffset == 0 &&
               std::memcmp(reinterpret_cast<const void*>(mapping.start), ELFMAG, SELFMAG) == 0) {
      // The first page of a mapped ELF file carries its build ID, by which
      // gdb matches the core to the executable and libraries and finds where
      // a position-independent executable was loaded. The page was just
      // probed readable.
      mapping.fileSize = kPageSize;
    }
  }
  Close(probe[0]);
  Close(probe[1]);
  return true;
}

// ---------------------------------------------------------------------------
// The vDSO's own program headers (unwind and symbol information for gdb).

constexpr int kMaxVdsoHeaders = 16;

struct VdsoHeaders {
  Elf64_Phdr headers[kMaxVdsoHeaders];
  std::uintptr_t data[kMaxVdsoHeaders];
  int count = 0;
};

void FindVdsoHeaders(std::uintptr_t image, const Mapping* table, long count, VdsoHeaders& vdso) {
  vdso.count = 0;
  if (image == 0) {
    return;
  }
  const Mapping* mapping = nullptr;
  for (long i = 0; i < count; ++i) {
    if (table[i].readable && image >= table[i].start && image < table[i].end) {
      mapping = &table[i];
      break;
    }
  }
  if (mapping == nullptr) {
    return;
  }
  // The start may have been moved by the zero-page skip; the vDSO begins
  // with its header, which is never zero, so the start is the image.
  const std::uintptr_t start = image;
  const std::uintptr_t end = static_cast<std::uintptr_t>(mapping->end);
  auto inside = [&](std::uintptr_t from, std::uint64_t size) {
    return from >= start && from <= end && size <= end - from;
  };
  if (image % 8 != 0 || !inside(image, sizeof(Elf64_Ehdr))) {
    return;
  }
  const Elf64_Ehdr* header = reinterpret_cast<const Elf64_Ehdr*>(image);
  const std::uintptr_t headers = image + header->e_phoff;
  if (header->e_phentsize != sizeof(Elf64_Phdr) || headers % 8 != 0 ||
      !inside(headers, static_cast<std::uint64_t>(header->e_phnum) * sizeof(Elf64_Phdr))) {
    return;
  }
  const Elf64_Phdr* programHeaders = reinterpret_cast<const Elf64_Phdr*>(headers);
  if (header->e_phnum == 0 || programHeaders[0].p_type != PT_LOAD || programHeaders[0].p_offset != 0 ||
      !inside(image, programHeaders[0].p_filesz)) {
    return;
  }
  for (int i = 1; i < header->e_phnum; ++i) {
    const Elf64_Phdr& entry = programHeaders[i];
    if (entry.p_type == PT_LOAD) {
      vdso.count = 0;
      return;
    }
    const std::uintptr_t data = image + entry.p_offset;
    if (data % 8 != 0 && entry.p_filesz != 0) {
      // Notes and dynamic sections are 4- or 8-byte aligned; anything else is
      // not an image we trust.
      if (data % 4 != 0) {
        vdso.count = 0;
        return;
      }
    }
    if (!inside(data, entry.p_filesz)) {
      vdso.count = 0;
      return;
    }
    if (vdso.count < kMaxVdsoHeaders) {
      vdso.headers[vdso.count] = entry;
      // The image's addresses are relative to its load segment; the core
      // describes the process, so they become absolute.
      vdso.headers[vdso.count].p_vaddr = image + (entry.p_vaddr - programHeaders[0].p_vaddr);
      vdso.data[vdso.count] = data;
      ++vdso.count;
    }
  }
}

// ---------------------------------------------------------------------------
// The dump itself, run by the lister with every thread stopped.

struct NoteHeader {
  Elf64_Word nameSize;
  Elf64_Word descriptorSize;
  Elf64_Word type;
  char name[8];
};
static_assert(sizeof(NoteHeader) == 20);

constexpr std::size_t NoteSize(std::size_t descriptor) { return sizeof(NoteHeader) + ((descriptor + 3) & ~std::size_t{3}); }

bool WriteNote(CoreWriter& writer, Elf64_Word type, const void* descriptor, std::size_t size) {
  NoteHeader header{5, static_cast<Elf64_Word>(size), type, {'C', 'O', 'R', 'E', 0, 0, 0, 0}};
  if (!writer.Write(&header, sizeof(header)) || !writer.Write(descriptor, size)) {
    return false;
  }
  return writer.WriteZeros(NoteSize(size) - sizeof(header) - size);
}

struct ProcessTimes {
  timeval user{}, system{}, childUser{}, childSystem{};
  unsigned long pending = 0;
  unsigned long blocked = 0;
};

timeval TicksToTime(std::uint64_t ticks) {
  // The kernel reports these in USER_HZ, which is 100 on x86-64 whatever
  // the kernel's own tick rate.
  constexpr std::uint64_t kTicksPerSecond = 100;
  timeval result{};
  result.tv_sec = static_cast<time_t>(ticks / kTicksPerSecond);
  result.tv_usec = static_cast<suseconds_t>((ticks % kTicksPerSecond) * (1000000 / kTicksPerSecond));
  return result;
}

void ReadProcessTimes(pid_t process, ProcessTimes& times) {
  char path[64];
  ProcPath(path, sizeof(path), process, "stat");
  char text[4096];
  const long length = ReadWholeFile(path, text, sizeof(text) - 1);
  if (length <= 0) {
    return;
  }
  text[length] = '\0';
  // The command name may hold blanks and parentheses: fields count from the
  // last ')', which ends field 2.
  const char* p = nullptr;
  for (long i = length - 1; i >= 0; --i) {
    if (text[i] == ')') {
      p = text + i + 1;
      break;
    }
  }
  if (p == nullptr) {
    return;
  }
  std::uint64_t fields[33] = {};
  SkipBlanks(&p);
  for (int field = 3; field <= 32 && *p != '\0'; ++field) {
    // Negative fields (priority, nice) read as 0; none of them is used.
    fields[field] = ParseDecimal(&p);
    SkipField(&p);
  }
  times.user = TicksToTime(fields[14]);
  times.system = TicksToTime(fields[15]);
  times.childUser = TicksToTime(fields[16]);
  times.childSystem = TicksToTime(fields[17]);
  times.pending = fields[31];
  times.blocked = fields[32];
}

void FillProcessInfo(pid_t process, const SharedState& shared, elf_prpsinfo& info) {
  std::memset(&info, 0, sizeof(info));
  info.pr_sname = 'R';
  const long priority = ::syscall(SYS_getpriority, static_cast<long>(PRIO_PROCESS), static_cast<long>(process));
  info.pr_nice = static_cast<char>(priority < 0 ? 255 : priority);
  info.pr_uid = static_cast<__uid_t>(::syscall(SYS_geteuid));
  info.pr_gid = static_cast<__gid_t>(::syscall(SYS_getegid));
  info.pr_pid = shared.callerThreadId;
  // The process's parent comes from its stat file: the lister's own
  // getppid would name the process itself.
  info.pr_ppid = -1;
  {
    char path[64];
    ProcPath(path, sizeof(path), process, "stat");
    char text[4096];
    const long length = ReadWholeFile(path, text, sizeof(text) - 1);
    if (length > 0) {
      text[length] = '\0';
      const char* p = nullptr;
      for (long i = length - 1; i >= 0; --i) {
        if (text[i] == ')') {
          p = text + i + 1;
          break;
        }
      }
      if (p != nullptr) {
        SkipBlanks(&p);
        SkipField(&p);  // state
        info.pr_ppid = static_cast<__pid_t>(ParseDecimal(&p));
      }
    }
  }
  const long group = ::syscall(SYS_getpgid, static_cast<long>(process));
  const long session = ::syscall(SYS_getsid, static_cast<long>(process));
  info.pr_pgrp = static_cast<__pid_t>(group < 0 ? -1 : group);
  info.pr_sid = static_cast<__pid_t>(session < 0 ? -1 : session);

  char path[64];
  ProcPath(path, sizeof(path), process, "exe");
  char executable[4097];
  const long length = Sys(SYS_readlink, path, executable, sizeof(executable) - 1);
  if (length > 0) {
    executable[length] = '\0';
    const char* name = executable;
    for (long i = 0; i < length; ++i) {
      if (executable[i] == '/') {
        name = executable + i + 1;
      }
    }
    std::size_t nameLength = TextLength(name);
    if (nameLength > sizeof(info.pr_fname)) {
      nameLength = sizeof(info.pr_fname);
    }
    std::memcpy(info.pr_fname, name, nameLength);
  }
  ProcPath(path, sizeof(path), process, "cmdline");
  const long argumentsLength = ReadWholeFile(path, info.pr_psargs, sizeof(info.pr_psargs));
  for (long i = 0; i < argumentsLength; ++i) {
    if (info.pr_psargs[i] == '\0') {
      info.pr_psargs[i] = ' ';
    }
  }
}

int RunDump(SharedState& shared, ListerState& lister) {
  const pid_t process = lister.process;
  const int threadCount = lister.count;
  pid_t* threads = lister.threads;

  // 1. Registers of every thread.
  user_regs_struct registers[threadCount];
  user_fpregs_struct floatingPoint[threadCount];
  int callerIndex = -1;
  for (int i = 0; i < threadCount; ++i) {
    std::memset(&registers[i], 0xFF, sizeof(registers[i]));
    if (Sys(SYS_ptrace, PTRACE_GETREGS, threads[i], 0, &registers[i]) < 0 ||
        Sys(SYS_ptrace, PTRACE_GETFPREGS, threads[i], 0, &floatingPoint[i]) < 0) {
      const int error = errno;
      ResumeAll(lister);
      errno = error;
      return -1;
    }
    if (threads[i] == shared.callerThreadId) {
      callerIndex = i;
      const unsigned long long fsBase = registers[i].fs_base;
      const unsigned long long gsBase = registers[i].gs_base;
      registers[i] = *shared.callerRegisters;
      registers[i].fs_base = fsBase;
      registers[i].gs_base = gsBase;
    }
  }

  // 2. The user area of the first listed thread.
  alignas(8) char userArea[kUserAreaSize];
  std::memset(userArea, 0, sizeof(userArea));
  // The kernel takes only word-aligned offsets.
  for (std::size_t offset = 0; offset + sizeof(long) <= sizeof(userArea); offset += sizeof(long)) {
    long word = 0;
    if (Sys(SYS_ptrace, PTRACE_PEEKUSER, threads[0], offset, &word) == 0) {
      std::memcpy(userArea + offset, &word, sizeof(word));
    }
  }
  std::memcpy(userArea, &registers[0], sizeof(user_regs_struct));

  // 3. and 4. Process information and the status template.
  elf_prpsinfo processInfo;
  FillProcessInfo(process, shared, processInfo);
  ProcessTimes times;
  ReadProcessTimes(process, times);
  elf_prstatus status;
  std::memset(&status, 0, sizeof(status));
  status.pr_pid = shared.callerThreadId;
  status.pr_ppid = processInfo.pr_ppid;
  status.pr_pgrp = processInfo.pr_pgrp;
  status.pr_sid = processInfo.pr_sid;
  status.pr_utime = times.user;
  status.pr_stime = times.system;
  status.pr_cutime = times.childUser;
  status.pr_cstime = times.childSystem;
  status.pr_sigpend = times.pending;
  status.pr_sighold = times.blocked;
  status.pr_fpvalid = 1;

  // 5. Limits.
  rlimit64 limit{};
  long openFileLimit = 8192;
  if (::syscall(SYS_prlimit64, 0L, static_cast<long>(RLIMIT_NOFILE), nullptr, &limit) == 0 &&
      limit.rlim_cur != RLIM64_INFINITY && limit.rlim_cur < (1u << 20)) {
    openFileLimit = static_cast<long>(limit.rlim_cur);
  }

  // The memory map and the auxiliary vector.
  char path[64];
  ProcPath(path, sizeof(path), process, "maps");
  long capacity = CountLines(path);
  if (capacity < 0) {
    const int error = errno;
    ResumeAll(lister);
    errno = error;
    return -1;
  }
  capacity += 8;  // nothing maps while the threads are stopped, but be safe
  Mapping mappings[capacity];
  const long mappingCount = ReadMappings(process, mappings, capacity);
  if (mappingCount < 0 || !SelectMappings(mappings, mappingCount)) {
    const int error = errno;
    ResumeAll(lister);
    errno = error;
    return -1;
  }
  Elf64_auxv_t auxv[128];
  ProcPath(path, sizeof(path), process, "auxv");
  const long auxvRead = ReadWholeFile(path, reinterpret_cast<char*>(auxv), sizeof(auxv));
  long auxvEntries = 0;
  std::uintptr_t vdsoImage = 0;
  if (auxvRead > 0) {
    const long available = auxvRead / static_cast<long>(sizeof(Elf64_auxv_t));
    for (long i = 0; i < available; ++i) {
      ++auxvEntries;
      if (auxv[i].a_type == AT_SYSINFO_EHDR) {
        vdsoImage = static_cast<std::uintptr_t>(auxv[i].a_un.a_val);
      }
      if (auxv[i].a_type == AT_NULL) {
        break;
      }
    }
  }
  VdsoHeaders vdso;
  FindVdsoHeaders(vdsoImage, mappings, mappingCount, vdso);

  // 6. and 7. Compressor and file.
  CompressorChoice compressor;
  char filePath[4200];
  std::size_t used = 0;
  filePath[0] = '\0';
  if (!AppendText(filePath, sizeof(filePath), &used, shared.path)) {
    ResumeAll(lister);
    errno = ENAMETOOLONG;
    return -1;
  }
  const CoreCompressor* table = shared.request.compressors;
  if (table != nullptr && table[0].programPath != nullptr) {
    if (!ChooseCompressor(table, shared.pathVariable, openFileLimit, compressor)) {
      const int error = errno;
      ResumeAll(lister);
      errno = error;
      return -1;
    }
    if (!AppendText(filePath, sizeof(filePath), &used, compressor.entry->suffix)) {
      CloseChoice(compressor);
      ResumeAll(lister);
      errno = ENAMETOOLONG;
      return -1;
    }
    if (shared.request.selected != nullptr) {
      *shared.request.selected = compressor.entry;
    }
  }
  // Never through a link, never over an existing file, never readable by
  // others: the core holds the whole memory of the process.
  constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int file = static_cast<int>(Sys(SYS_openat, AT_FDCWD, filePath, kCreateFlags | O_LARGEFILE, 0600));
  if (file < 0 && errno == EINVAL) {
    file = static_cast<int>(Sys(SYS_openat, AT_FDCWD, filePath, kCreateFlags, 0600));
  }
  if (file < 0) {
    const int error = errno;
    CloseChoice(compressor);
    ResumeAll(lister);
    errno = error;
    return -1;
  }

  // 8. The core.
  CoreWriter writer(file, shared.request.maxLength);
  if (compressor.input >= 0) {
    writer.AttachCompressor(compressor.input, compressor.output);
  }
  long selectedCount = 0;
  for (long i = 0; i < mappingCount; ++i) {
    selectedCount += mappings[i].selected ? 1 : 0;
  }
  const std::size_t headerCount = static_cast<std::size_t>(selectedCount + vdso.count + 1);
  std::size_t notesSize = NoteSize(sizeof(processInfo)) + NoteSize(sizeof(userArea)) +
                          static_cast<std::size_t>(threadCount) * (NoteSize(sizeof(status)) + NoteSize(sizeof(user_fpregs_struct)));
  if (auxvEntries > 0) {
    notesSize += NoteSize(static_cast<std::size_t>(auxvEntries) * sizeof(Elf64_auxv_t));
  }
  const std::size_t notesOffset = sizeof(Elf64_Ehdr) + headerCount * sizeof(Elf64_Phdr);
  const std::size_t pageSize = static_cast<std::size_t>(::getpagesize());
  const std::size_t dataOffset = (notesOffset + notesSize + pageSize - 1) / pageSize * pageSize;

  bool ok = true;
  auto step = [&](auto&& write) {
    if (ok && !writer.Full()) {
      ok = write();
    }
  };

  Elf64_Ehdr elfHeader;
  std::memset(&elfHeader, 0, sizeof(elfHeader));
  std::memcpy(elfHeader.e_ident, ELFMAG, SELFMAG);
  elfHeader.e_ident[EI_CLASS] = ELFCLASS64;
  elfHeader.e_ident[EI_DATA] = ELFDATA2LSB;
  elfHeader.e_ident[EI_VERSION] = EV_CURRENT;
  elfHeader.e_ident[EI_OSABI] = ELFOSABI_NONE;
  elfHeader.e_type = ET_CORE;
  elfHeader.e_machine = EM_X86_64;
  elfHeader.e_version = EV_CURRENT;
  elfHeader.e_phoff = sizeof(Elf64_Ehdr);
  elfHeader.e_ehsize = sizeof(Elf64_Ehdr);
  elfHeader.e_phentsize = sizeof(Elf64_Phdr);
  elfHeader.e_phnum = static_cast<Elf64_Half>(headerCount < PN_XNUM ? headerCount : PN_XNUM);
  elfHeader.e_shentsize = sizeof(Elf64_Shdr);
  step([&] { return writer.Write(&elfHeader, sizeof(elfHeader)); });

  Elf64_Phdr header;
  std::memset(&header, 0, sizeof(header));
  header.p_type = PT_NOTE;
  header.p_offset = notesOffset;
  header.p_filesz = notesSize;
  step([&] { return writer.Write(&header, sizeof(header)); });
  std::size_t offset = dataOffset;
  for (long i = 0; i < mappingCount; ++i) {
    const Mapping& mapping = mappings[i];
    if (!mapping.selected) {
      continue;
    }
    std::memset(&header, 0, sizeof(header));
    header.p_type = PT_LOAD;
    header.p_flags = mapping.flags;
    header.p_offset = offset;
    header.p_vaddr = mapping.start;
    header.p_memsz = mapping.end - mapping.start;
    header.p_filesz = mapping.fileSize;
    header.p_align = pageSize;
    offset += mapping.fileSize;
    step([&] { return writer.Write(&header, sizeof(header)); });
  }
  for (int i = 0; i < vdso.count; ++i) {
    header = vdso.headers[i];
    header.p_offset = offset;
    header.p_paddr = 0;
    offset += header.p_filesz;
    step([&] { return writer.Write(&header, sizeof(header)); });
  }

  step([&] { return WriteNote(writer, NT_PRPSINFO, &processInfo, sizeof(processInfo)); });
  step([&] { return WriteNote(writer, NT_TASKSTRUCT, userArea, sizeof(userArea)); });
  if (auxvEntries > 0) {
    step([&] { return WriteNote(writer, NT_AUXV, auxv, static_cast<std::size_t>(auxvEntries) * sizeof(Elf64_auxv_t)); });
  }
  auto writeThread = [&](int index) {
    elf_prstatus threadStatus = status;
    threadStatus.pr_pid = threads[index];
    std::memcpy(&threadStatus.pr_reg, &registers[index], sizeof(registers[index]));
    step([&] { return WriteNote(writer, NT_PRSTATUS, &threadStatus, sizeof(threadStatus)); });
    step([&] { return WriteNote(writer, NT_FPREGSET, &floatingPoint[index], sizeof(floatingPoint[index])); });
  };
  if (callerIndex >= 0) {
    writeThread(callerIndex);
  }
  for (int i = threadCount - 1; i >= 0; --i) {
    if (i != callerIndex) {
      writeThread(i);
    }
  }
  step([&] { return writer.WriteZeros(dataOffset - notesOffset - notesSize); });
  for (long i = 0; i < mappingCount; ++i) {
    if (mappings[i].selected && mappings[i].fileSize > 0) {
      step([&] { return writer.WriteMemory(static_cast<std::uintptr_t>(mappings[i].start), mappings[i].fileSize); });
    }
  }
  for (int i = 0; i < vdso.count; ++i) {
    step([&] { return writer.WriteMemory(vdso.data[i], vdso.headers[i].p_filesz); });
  }

  // 9. Rest of the compressed stream, then let go.
  int error = ok ? 0 : errno;
  if (!writer.FinishCompressor() && ok) {
    ok = false;
    error = errno;
  }
  CloseChoice(compressor);
  Close(file);
  ResumeAll(lister);
  if (!ok) {
    errno = error;
    return -1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The thread lister.

enum class WalkResult { kDumped, kListFull, kNoMainThread };

bool IsListed(const ListerState& lister, pid_t thread) {
  for (int i = 0; i < lister.count; ++i) {
    if (lister.threads[i] == thread) {
      return true;
    }
  }
  return false;
}

// Whether the stopped task shares our memory: a word of our stack that we
// change between two reads must read back as what we wrote each time.
bool SharesOurMemory(pid_t thread) {
  volatile long word = 0x4b53303031;
  long seen = 0;
  if (Sys(SYS_ptrace, PTRACE_PEEKDATA, thread, &word, &seen) != 0 || seen != word) {
    return false;
  }
  word = ~word;
  if (Sys(SYS_ptrace, PTRACE_PEEKDATA, thread, &word, &seen) != 0 || seen != word) {
    return false;
  }
  return true;
}

WalkResult WalkAndDump(SharedState& shared, ListerState& lister, long extra, dev_t markerDevice, ino_t markerInode) {
  char path[64];
  ProcPath(path, sizeof(path), lister.process, "task");
  lister.directory = OpenRead(path, O_DIRECTORY);
  if (lister.directory < 0) {
    lister.directory = OpenRead("/proc/", O_DIRECTORY);
  }
  if (lister.directory < 0) {
    return WalkResult::kNoMainThread;
  }
  struct stat directoryStatus {};
  long capacity = extra;
  if (Sys(SYS_fstat, lister.directory, &directoryStatus) == 0) {
    capacity += static_cast<long>(directoryStatus.st_nlink);
  }
  pid_t threads[capacity];
  lister.threads = threads;
  lister.count = 0;
  const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));

  bool foundNew = true;
  while (foundNew) {
    foundNew = false;
    Sys(SYS_lseek, lister.directory, 0, SEEK_SET);
    alignas(8) char entries[4096];
    for (;;) {
      const long length = Sys(SYS_getdents64, lister.directory, entries, sizeof(entries));
      if (length <= 0) {
        break;
      }
      for (long position = 0; position < length;) {
        const auto* entry = reinterpret_cast<const dirent64*>(entries + position);
        position += entry->d_reclen;
        const char* name = entry->d_name;
        if (*name == '.') {
          ++name;
        }
        if (*name < '0' || *name > '9') {
          continue;
        }
        const char* end = name;
        const std::uint64_t value = ParseDecimal(&end);
        if (*end != '\0' || value == 0 || value > 0x7fffffff) {
          continue;
        }
        const pid_t candidate = static_cast<pid_t>(value);
        if (candidate == self || IsListed(lister, candidate)) {
          continue;
        }
        char markerPath[96];
        std::size_t used = 0;
        ProcPath(markerPath, sizeof(markerPath), candidate, "fd/");
        used = TextLength(markerPath);
        AppendNumber(markerPath, sizeof(markerPath), &used, static_cast<unsigned long>(lister.marker));
        struct stat markerStatus {};
        if (Sys(SYS_newfstatat, AT_FDCWD, markerPath, &markerStatus, 0) != 0 ||
            markerStatus.st_ino != markerInode || markerStatus.st_dev != markerDevice) {
          continue;
        }
        if (lister.count == capacity) {
          ResumeAll(lister);
          Close(lister.directory);
          return WalkResult::kListFull;
        }
        if (Sys(SYS_ptrace, PTRACE_ATTACH, candidate, 0, 0) != 0) {
          continue;  // gone meanwhile, or not ours to trace
        }
        int waitStatus = 0;
        if (Sys(SYS_wait4, candidate, &waitStatus, __WALL, nullptr) < 0) {
          Sys(SYS_ptrace, PTRACE_DETACH, candidate, 0, 0);
          continue;
        }
        if (!SharesOurMemory(candidate)) {
          ResumeThread(lister.process, candidate);
          continue;
        }
        threads[lister.count] = candidate;
        lister.count = lister.count + 1;
        foundNew = true;
      }
    }
  }
  Close(lister.directory);

  if (!IsListed(lister, lister.process)) {
    ResumeAll(lister);
    return WalkResult::kNoMainThread;
  }
  shared.result = RunDump(shared, lister);
  shared.resultErrno = errno;
  if (lister.count > 0) {
    ResumeAll(lister);
    shared.result = -1;
    shared.resultErrno = EINVAL;
  }
  return WalkResult::kDumped;
}

int ListerMain(void* argument) {
  SharedState& shared = *static_cast<SharedState*>(argument);
  ListerState lister;
  lister.process = static_cast<pid_t>(::syscall(SYS_getppid));

  lister.marker = static_cast<int>(Sys(SYS_socket, AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (lister.marker < 0) {
    return kListerCrashExit;
  }
  char markerPath[96];
  ProcPath(markerPath, sizeof(markerPath), lister.process, "fd/");
  std::size_t used = TextLength(markerPath);
  AppendNumber(markerPath, sizeof(markerPath), &used, static_cast<unsigned long>(lister.marker));
  struct stat markerStatus {};
  if (Sys(SYS_newfstatat, AT_FDCWD, markerPath, &markerStatus, 0) != 0) {
    Close(lister.marker);
    return kListerPermissionExit;
  }

  // Our own crash must not leave the process's threads stopped.
  alignas(16) char alternateStack[6144];
  stack_t stackInfo{};
  stackInfo.ss_sp = alternateStack;
  stackInfo.ss_size = sizeof(alternateStack);
  ::sigaltstack(&stackInfo, nullptr);
  g_ListerState = &lister;
  struct sigaction action {};
  action.sa_handler = &ListerCrashHandler;
  action.sa_flags = SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int signalNumber : kCrashSignalsOfLister) {
    ::sigaction(signalNumber, &action, nullptr);
  }
  // Copies of the process's dispositions: a compressor that dies must be an
  // EPIPE, and its end must not run the process's own catcher here.
  struct sigaction plain {};
  sigemptyset(&plain.sa_mask);
  plain.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &plain, nullptr);
  plain.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &plain, nullptr);

  WalkResult result = WalkResult::kListFull;
  for (long extra = 100; result == WalkResult::kListFull; extra += 100) {
    result = WalkAndDump(shared, lister, extra, markerStatus.st_dev, markerStatus.st_ino);
  }
  g_ListerState = nullptr;
  Close(lister.marker);
  Close(lister.directory);
  return result == WalkResult::kDumped ? 0 : kListerPermissionExit;
}

// Starts the lister and turns its end into the call's result.
int StopThreadsAndDump(SharedState& shared) {
  void* stack = ::mmap(nullptr, kListerStackSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) {
    return -1;
  }
  const int wasDumpable = static_cast<int>(::syscall(SYS_prctl, static_cast<long>(PR_GET_DUMPABLE), 0L, 0L, 0L, 0L));
  if (wasDumpable == 0) {
    ::syscall(SYS_prctl, static_cast<long>(PR_SET_DUMPABLE), 1L, 0L, 0L, 0L);
  }

  sigset_t blocked;
  sigset_t previous;
  sigfillset(&blocked);
  for (int signalNumber : kCrashSignalsOfLister) {
    sigdelset(&blocked, signalNumber);
  }
  Sys(SYS_rt_sigprocmask, SIG_BLOCK, &blocked, &previous, sizeof(long));
  shared.result = -1;
  shared.resultErrno = EINVAL;
  const long lister = ::clone(&ListerMain, static_cast<char*>(stack) + kListerStackSize,
                              CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_UNTRACED, &shared);
  const int cloneError = errno;
  Sys(SYS_rt_sigprocmask, SIG_SETMASK, &previous, nullptr, sizeof(long));

  int result = -1;
  int error = cloneError;
  if (lister >= 0) {
    int status = 0;
    if (Sys(SYS_wait4, lister, &status, __WALL, nullptr) < 0) {
      error = errno;
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      result = shared.result;
      error = shared.resultErrno;
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == kListerPermissionExit) {
      error = EPERM;
    } else if (WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == kListerCrashExit)) {
      error = EFAULT;
    } else {
      error = ECHILD;
    }
  }
  if (wasDumpable == 0) {
    ::syscall(SYS_prctl, static_cast<long>(PR_SET_DUMPABLE), 0L, 0L, 0L, 0L);
  }
  ::munmap(stack, kListerStackSize);
  errno = error;
  return result;
}

}  // namespace

// The caller's registers are taken first thing, so the core shows this
// thread stopped right here rather than inside the helpers.
__attribute__((noinline)) int WriteProcessCoreFile(const char* path, std::size_t maxLength,
                                                   const CoreCompressor* compressors,
                                                   const CoreCompressor** selected) {
  user_regs_struct callerRegisters;
  asm volatile(
      "movq %%r15, 0(%0)\n\t"
      "movq %%r14, 8(%0)\n\t"
      "movq %%r13, 16(%0)\n\t"
      "movq %%r12, 24(%0)\n\t"
      "movq %%rbp, 32(%0)\n\t"
      "movq %%rbx, 40(%0)\n\t"
      "movq %%r11, 48(%0)\n\t"
      "movq %%r10, 56(%0)\n\t"
      "movq %%r9, 64(%0)\n\t"
      "movq %%r8, 72(%0)\n\t"
      "movq %%rax, 80(%0)\n\t"
      "movq %%rcx, 88(%0)\n\t"
      "movq %%rdx, 96(%0)\n\t"
      "movq %%rsi, 104(%0)\n\t"
      "movq %%rdi, 112(%0)\n\t"
      "movq $-1, 120(%0)\n\t"
      "leaq 1f(%%rip), %%rax\n\t"
      "movq %%rax, 128(%0)\n\t"
      "xorl %%eax, %%eax\n\t"
      "movw %%cs, %%ax\n\t"
      "movq %%rax, 136(%0)\n\t"
      // Past the red zone before pushing.
      "leaq -128(%%rsp), %%rsp\n\t"
      "pushfq\n\t"
      "popq %%rax\n\t"
      "leaq 128(%%rsp), %%rsp\n\t"
      "movq %%rax, 144(%0)\n\t"
      "movq %%rsp, 152(%0)\n\t"
      "xorl %%eax, %%eax\n\t"
      "movw %%ss, %%ax\n\t"
      "movq %%rax, 160(%0)\n\t"
      "movq $0, 168(%0)\n\t"
      "movq $0, 176(%0)\n\t"
      "movw %%ds, %%ax\n\t"
      "movq %%rax, 184(%0)\n\t"
      "movw %%es, %%ax\n\t"
      "movq %%rax, 192(%0)\n\t"
      "movw %%fs, %%ax\n\t"
      "movq %%rax, 200(%0)\n\t"
      "movw %%gs, %%ax\n\t"
      "movq %%rax, 208(%0)\n\t"
      "1:\n\t"
      :
      : "r"(&callerRegisters)
      : "rax", "memory", "cc");
  const int savedErrno = errno;
  long threadId = ::syscall(SYS_gettid);
  if (threadId < 0) {
    threadId = ::syscall(SYS_getpid);
  }

  SharedState shared{};
  shared.path = path;
  shared.pathVariable = ::getenv("PATH");
  shared.request = DumpRequest{maxLength, compressors, selected};
  shared.callerRegisters = &callerRegisters;
  shared.callerThreadId = static_cast<pid_t>(threadId);
  if (path == nullptr || path[0] == '\0') {
    errno = ENOENT;
    return -1;
  }
  const int result = StopThreadsAndDump(shared);
  if (result == 0) {
    errno = savedErrno;
  }
  return result;
}

}  // namespace kssystem
