// Crashes on purpose, or writes a core of itself, for core_dump_test.cc.
//
//   crash <directory> segv|abrt|thread-segv
//                                  prepares the dump names, installs the
//                                  crash action, starts two idle threads and
//                                  crashes in CrashHere() (on a third thread
//                                  for thread-segv)
//   core <path> <budget> plain|gzip|path|none
//                                  writes a core directly and prints the
//                                  result; one thread only
//
// It prints "key=value" lines that the test reads: the crashing thread's ID,
// the address range of the core writer, and the addresses of the prepared
// mappings.

#include "system/crash/core_dump_writer.h"
#include "system/crash/crash_dump_files.h"

#include <errno.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

int g_IdlePipe[2];

void CrashAction(int, siginfo_t*, void*) { kssystem::WriteCrashDumps(); }

void InstallCrashAction() {
  // As the process's signal catcher does: once, with the default restored on
  // entry so that returning re-raises the signal.
  struct sigaction action {};
  action.sa_sigaction = &CrashAction;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_RESETHAND;
  sigaction(SIGSEGV, &action, nullptr);
  sigaction(SIGABRT, &action, nullptr);
}

__attribute__((noinline)) void CrashHere(bool abort) {
  std::printf("tid=%ld\n", static_cast<long>(syscall(SYS_gettid)));
  std::fflush(stdout);
  if (abort) {
    std::abort();
  }
  *static_cast<volatile int*>(nullptr) = 1;
}

// Memory whose place in the core the test checks.
// Each sits between inaccessible pages, so the kernel cannot merge it with
// a neighbour.
char* IsolatedMapping(long pages, long page) {
  auto* area = static_cast<char*>(mmap(nullptr, (pages + 2) * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  mprotect(area + page, pages * page, PROT_READ | PROT_WRITE);
  return area + page;
}

void PrepareMappings() {
  const long page = sysconf(_SC_PAGESIZE);
  char* zeroLead = IsolatedMapping(4, page);
  zeroLead[2 * page + 5] = 42;  // pages 0 and 1 stay untouched
  char* dontDump = IsolatedMapping(2, page);
  std::memset(dontDump, 7, 2 * page);
  madvise(dontDump, 2 * page, MADV_DONTDUMP);
  std::printf("zerolead=%lx\npage=%lx\ndontdump=%lx\n", reinterpret_cast<unsigned long>(zeroLead),
              static_cast<unsigned long>(page), reinterpret_cast<unsigned long>(dontDump));
}

const char* const kGzipArguments[] = {"gzip", nullptr};
const char* const kMissingArguments[] = {"ks-no-such-compressor", nullptr};

const kssystem::CoreCompressor kGzipTable[] = {
    {"/usr/bin/gzip", kGzipArguments, ".gz"}, {"", nullptr, ""}, {nullptr, nullptr, nullptr}};
// Missing program first, then gzip found through PATH.
const kssystem::CoreCompressor kPathTable[] = {{"/nonexistent/ks-no-such-compressor", kMissingArguments, ".xx"},
                                               {"ks-no-such-compressor", kMissingArguments, ".yy"},
                                               {"gzip", kGzipArguments, ".gz"},
                                               {"", nullptr, ""},
                                               {nullptr, nullptr, nullptr}};
// Nothing installed: the empty entry writes plainly.
const kssystem::CoreCompressor kNoneTable[] = {
    {"ks-no-such-compressor", kMissingArguments, ".yy"}, {"", nullptr, ""}, {nullptr, nullptr, nullptr}};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Not dumpable: the kernel writes no core of its own when we die, and the
  // writer has to lift the flag for its helper to trace us.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  std::printf("writer=%lx\n", reinterpret_cast<unsigned long>(&kssystem::WriteProcessCoreFile));
  if (argc == 4 && std::strcmp(argv[1], "crash") == 0) {
    const std::string self = argv[0];
    const std::string prefix = self.substr(self.rfind('/') + 1);
    kssystem::PrepareDumpPaths(argv[2], prefix, "15.2.7", "__");
    InstallCrashAction();
    kssystem::SetDumpEditionCode("QS");
    if (pipe(g_IdlePipe) != 0) {
      return 2;
    }
    std::vector<std::thread> idle;
    for (int i = 0; i < 2; ++i) {
      idle.emplace_back([] {
        char byte;
        while (read(g_IdlePipe[0], &byte, 1) < 0 && errno == EINTR) {
        }
      });
    }
    if (std::strcmp(argv[3], "thread-segv") == 0) {
      // A worker crashes while the main thread waits for it.
      std::thread([] { CrashHere(false); }).join();
    }
    CrashHere(std::strcmp(argv[3], "abrt") == 0);
    return 3;
  }
  if (argc == 5 && std::strcmp(argv[1], "core") == 0) {
    PrepareMappings();
    const std::string mode = argv[4];
    const kssystem::CoreCompressor* table = mode == "gzip" ? kGzipTable
                                            : mode == "path" ? kPathTable
                                            : mode == "none" ? kNoneTable
                                                             : nullptr;
    const kssystem::CoreCompressor* selected = nullptr;
    std::printf("tid=%ld\n", static_cast<long>(syscall(SYS_gettid)));
    const int result = kssystem::WriteProcessCoreFile(argv[2], std::strtoull(argv[3], nullptr, 10), table, &selected);
    const int error = errno;
    std::printf("result=%d\nerrno=%d\nsuffix=%s\n", result, error, selected != nullptr ? selected->suffix : "-");
    return result == 0 ? 0 : 1;
  }
  std::fprintf(stderr, "usage: %s crash <dir> segv|abrt|thread-segv | core <path> <budget> plain|gzip|path|none\n", argv[0]);
  return 2;
}
