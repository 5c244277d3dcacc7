// Runs ks_crash_test_program (built without sanitizers, see CMakeLists.txt)
// and reads the cores it leaves with our own ELF reader, readelf, gdb and the
// compressors.

#include "base/testing/run_tool.h"
#include "base/testing/temp_dir.h"
#include "base/testing/test_paths.h"

#include <elf.h>
#include <sys/procfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using ksstd::testing::RunTool;
using ksstd::testing::TempDir;

const std::string kProgram = ksstd::testing::BuildPath(KS_CRASH_TEST_PROGRAM);

struct ProgramRun {
  std::map<std::string, std::string> values;  // its "key=value" lines
  std::string output;

  std::string Value(const std::string& key) const {
    const auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  }
};

ProgramRun RunProgram(const std::string& arguments) {
  ProgramRun run;
  run.output = RunTool(kProgram + " " + arguments).output;
  std::istringstream lines(run.output);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos && line.find(' ') == std::string::npos) {
      run.values[line.substr(0, equals)] = line.substr(equals + 1);
    }
  }
  return run;
}

std::uint64_t Hex(const std::string& text) { return std::stoull(text, nullptr, 16); }

struct CoreNote {
  std::uint32_t type;
  std::string data;
};

struct Core {
  Elf64_Ehdr header{};
  std::vector<Elf64_Phdr> segments;
  std::vector<CoreNote> notes;

  std::vector<elf_prstatus> Statuses() const {
    std::vector<elf_prstatus> result;
    for (const CoreNote& note : notes) {
      if (note.type == NT_PRSTATUS && note.data.size() == sizeof(elf_prstatus)) {
        elf_prstatus status;
        std::memcpy(&status, note.data.data(), sizeof(status));
        result.push_back(status);
      }
    }
    return result;
  }
  std::size_t Count(std::uint32_t type) const {
    std::size_t count = 0;
    for (const CoreNote& note : notes) {
      count += note.type == type ? 1 : 0;
    }
    return count;
  }
  const Elf64_Phdr* LoadAt(std::uint64_t address) const {
    for (const Elf64_Phdr& segment : segments) {
      if (segment.p_type == PT_LOAD && segment.p_vaddr == address) {
        return &segment;
      }
    }
    return nullptr;
  }
};

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A small reader of our own, so the checks do not depend on how a tool
// prints the notes.
::testing::AssertionResult ParseCore(const std::string& bytes, Core& core) {
  if (bytes.size() < sizeof(Elf64_Ehdr) || bytes.compare(0, SELFMAG, ELFMAG) != 0) {
    return ::testing::AssertionFailure() << "no ELF header";
  }
  std::memcpy(&core.header, bytes.data(), sizeof(core.header));
  if (core.header.e_type != ET_CORE || core.header.e_machine != EM_X86_64) {
    return ::testing::AssertionFailure() << "not an x86-64 core";
  }
  for (unsigned i = 0; i < core.header.e_phnum; ++i) {
    const std::size_t at = core.header.e_phoff + i * sizeof(Elf64_Phdr);
    if (at + sizeof(Elf64_Phdr) > bytes.size()) {
      return ::testing::AssertionFailure() << "program headers cut";
    }
    Elf64_Phdr segment;
    std::memcpy(&segment, bytes.data() + at, sizeof(segment));
    core.segments.push_back(segment);
  }
  // The process's notes come first; later note segments are the vDSO's own.
  for (const Elf64_Phdr& segment : core.segments) {
    if (segment.p_type != PT_NOTE || !core.notes.empty()) {
      continue;
    }
    std::size_t at = segment.p_offset;
    const std::size_t end = segment.p_offset + segment.p_filesz;
    while (at + 12 <= end && end <= bytes.size()) {
      Elf64_Nhdr note;
      std::memcpy(&note, bytes.data() + at, sizeof(note));
      at += sizeof(note) + ((note.n_namesz + 3) & ~3u);
      core.notes.push_back({note.n_type, bytes.substr(at, note.n_descsz)});
      at += (note.n_descsz + 3) & ~3u;
    }
  }
  return ::testing::AssertionSuccess();
}

// The writer stops the threads with ptrace; a sandbox that forbids it makes
// every dump fail with EPERM, which is what the writer must then say.
bool TracingForbidden(const ProgramRun& run) {
  return run.Value("errno") == std::to_string(EPERM) ||
         run.output.find("could not been written. Error " + std::to_string(EPERM)) != std::string::npos;
}

#define KS_SKIP_IF_TRACING_FORBIDDEN(run)                                                       \
  if (TracingForbidden(run)) {                                                                  \
    GTEST_SKIP() << "ptrace is forbidden in this environment, so no core can be written here"; \
  }

bool HaveTool(const std::string& name) { return RunTool("command -v " + name).exitCode == 0; }

// The decompressed core next to the file, or the file itself.
std::string Decompressed(const std::string& path) {
  const std::string plain = path + ".plain";
  if (path.ends_with(".gz")) {
    EXPECT_EQ(RunTool("gzip -dc '" + path + "' > '" + plain + "'").exitCode, 0);
    return plain;
  }
  if (path.ends_with(".bz2")) {
    EXPECT_EQ(RunTool("bzip2 -dc '" + path + "' > '" + plain + "'").exitCode, 0);
    return plain;
  }
  return path;
}

std::vector<std::string> FilesIn(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

class CrashDumpTest : public ::testing::TestWithParam<const char*> {};

TEST_P(CrashDumpTest, CrashLeavesNamedStackAndCoreOfTheCrashingThread) {
  TempDir directory("ks-crash");
  const ProgramRun run = RunProgram(std::string("crash ") + directory.Path() + " " + GetParam());
  ASSERT_TRUE(run.values.count("tid")) << run.output;
  KS_SKIP_IF_TRACING_FORBIDDEN(run);
  EXPECT_NE(run.output.find("Crash: Coredump has been written at"), std::string::npos) << run.output;

  const std::regex stackName(R"(ks_crash_test_program_QS_15\.2\.7_\d{4}-\d\d-\d\d-\d{6}\.amd64\.stack)");
  const std::regex coreName(R"(ks_crash_test_program_QS_15\.2\.7_\d{4}-\d\d-\d\d-\d{6}\.amd64\.core(\.bz2|\.gz|\.Z)?)");
  std::string stack;
  std::string core;
  for (const std::string& name : FilesIn(directory.Path())) {
    if (std::regex_match(name, stackName)) {
      stack = directory.PathOf(name);
    } else if (std::regex_match(name, coreName)) {
      core = directory.PathOf(name);
    } else {
      ADD_FAILURE() << "unexpected file " << name;
    }
  }
  ASSERT_FALSE(stack.empty()) << run.output;
  ASSERT_FALSE(core.empty()) << run.output;
  for (const std::string& path : {stack, core}) {
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u) << path;
  }
  EXPECT_NE(ReadBytes(stack).find("ks_crash_test_program("), std::string::npos);

  const std::string plain = Decompressed(core);
  Core parsed;
  ASSERT_TRUE(ParseCore(ReadBytes(plain), parsed));
  // The crashing thread first, then the others (two idle ones, and the
  // waiting main thread when a worker crashed).
  const std::size_t threads = std::string(GetParam()) == "thread-segv" ? 4 : 3;
  const std::vector<elf_prstatus> statuses = parsed.Statuses();
  ASSERT_EQ(statuses.size(), threads);
  EXPECT_EQ(parsed.Count(NT_FPREGSET), threads);
  EXPECT_EQ(parsed.Count(NT_PRPSINFO), 1u);
  EXPECT_EQ(parsed.Count(NT_AUXV), 1u);
  EXPECT_EQ(statuses[0].pr_pid, std::stoi(run.values.at("tid")));
  // It shows stopped inside the writer, with a stack.
  const std::uint64_t writer = Hex(run.values.at("writer"));
  const auto* registers = reinterpret_cast<const user_regs_struct*>(&statuses[0].pr_reg);
  EXPECT_GE(registers->rip, writer);
  EXPECT_LT(registers->rip, writer + 0x10000);
  EXPECT_NE(registers->rsp, 0u);

  const auto notes = RunTool("readelf -n '" + plain + "'", ksstd::testing::StandardError::kDiscard);
  EXPECT_EQ(notes.exitCode, 0);
  EXPECT_NE(notes.output.find("NT_PRSTATUS"), std::string::npos) << notes.output;
  EXPECT_NE(notes.output.find("NT_FPREGSET"), std::string::npos) << notes.output;

  if (!HaveTool("gdb")) {
    GTEST_SKIP() << "gdb is not installed; the core was checked without it";
  }
  const auto backtrace = RunTool("gdb -nx -batch -ex bt '" + kProgram + "' '" + plain + "'");
  EXPECT_NE(backtrace.output.find("CrashHere"), std::string::npos) << backtrace.output;
  EXPECT_NE(backtrace.output.find("WriteProcessCoreFile"), std::string::npos) << backtrace.output;
}

INSTANTIATE_TEST_SUITE_P(Signals, CrashDumpTest, ::testing::Values("segv", "abrt", "thread-segv"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// A core written on request by a process with one thread.
struct DirectCore {
  ProgramRun run;
  std::string path;
};

DirectCore WriteCore(const TempDir& directory, const std::string& budget, const std::string& mode) {
  DirectCore core;
  core.path = directory.PathOf("direct.core");
  core.run = RunProgram("core " + core.path + " " + budget + " " + mode);
  return core;
}

TEST(CoreDumpWriterTest, SelectsMemoryBySegmentRules) {
  TempDir directory("ks-core");
  const DirectCore core = WriteCore(directory, "1000000000", "plain");
  KS_SKIP_IF_TRACING_FORBIDDEN(core.run);
  ASSERT_EQ(core.run.Value("result"), "0") << core.run.output;
  Core parsed;
  ASSERT_TRUE(ParseCore(ReadBytes(core.path), parsed));

  // Only the caller: one status and one register block.
  ASSERT_EQ(parsed.Statuses().size(), 1u);
  EXPECT_EQ(parsed.Count(NT_FPREGSET), 1u);
  EXPECT_EQ(parsed.Statuses()[0].pr_pid, std::stoi(core.run.values.at("tid")));

  const std::uint64_t page = Hex(core.run.values.at("page"));
  // Untouched leading pages are left out: the segment starts at the first
  // page with content.
  const std::uint64_t zeroLead = Hex(core.run.values.at("zerolead"));
  EXPECT_EQ(parsed.LoadAt(zeroLead), nullptr);
  const Elf64_Phdr* lead = parsed.LoadAt(zeroLead + 2 * page);
  ASSERT_NE(lead, nullptr);
  EXPECT_EQ(lead->p_memsz, 2 * page);
  EXPECT_EQ(lead->p_filesz, 2 * page);
  EXPECT_EQ(lead->p_flags, static_cast<Elf64_Word>(PF_R | PF_W));
  const std::string bytes = ReadBytes(core.path);
  ASSERT_LE(lead->p_offset + page, bytes.size());
  EXPECT_EQ(bytes[lead->p_offset + 5], 42);

  // MADV_DONTDUMP: a header without data.
  const Elf64_Phdr* excluded = parsed.LoadAt(Hex(core.run.values.at("dontdump")));
  ASSERT_NE(excluded, nullptr);
  EXPECT_EQ(excluded->p_filesz, 0u);
  EXPECT_EQ(excluded->p_memsz, 2 * page);

  // Library code is not copied (past the ELF header page that names the
  // build); writable data is.
  bool codeWithoutData = false;
  for (const Elf64_Phdr& segment : parsed.segments) {
    if (segment.p_type == PT_LOAD && segment.p_flags == (PF_R | PF_X) && segment.p_filesz < segment.p_memsz) {
      codeWithoutData = true;
    }
  }
  EXPECT_TRUE(codeWithoutData);
  // The data of every segment lies inside the file.
  for (const Elf64_Phdr& segment : parsed.segments) {
    EXPECT_LE(segment.p_offset + segment.p_filesz, bytes.size());
  }
}

TEST(CoreDumpWriterTest, BudgetCutsTheFileAndCountsAsWritten) {
  struct Case {
    const char* mode;
    const char* budget;
    const char* suffix;
  };
  for (const Case& c : {Case{"plain", "100000", ""}, Case{"gzip", "2048", ".gz"}}) {
    SCOPED_TRACE(c.mode);
    TempDir directory("ks-core");
    const DirectCore core = WriteCore(directory, c.budget, c.mode);
    KS_SKIP_IF_TRACING_FORBIDDEN(core.run);
    EXPECT_EQ(core.run.Value("result"), "0") << core.run.output;
    const std::string path = core.path + c.suffix;
    EXPECT_EQ(std::filesystem::file_size(path), std::stoull(c.budget));
  }
  // What is there of a cut core still reads.
  TempDir directory("ks-core");
  const DirectCore core = WriteCore(directory, "100000", "plain");
  Core parsed;
  EXPECT_TRUE(ParseCore(ReadBytes(core.path), parsed));
  EXPECT_EQ(parsed.Statuses().size(), 1u);
}

TEST(CoreDumpWriterTest, CompressorIsChosenFromTheTable) {
  struct Case {
    const char* mode;
    const char* suffix;
  };
  // "gzip": by absolute path; "path": two missing programs, then gzip found
  // through PATH; "none": nothing found, so the empty entry writes plainly.
  for (const Case& c : {Case{"gzip", ".gz"}, Case{"path", ".gz"}, Case{"none", ""}}) {
    SCOPED_TRACE(c.mode);
    TempDir directory("ks-core");
    const DirectCore core = WriteCore(directory, "1000000000", c.mode);
    KS_SKIP_IF_TRACING_FORBIDDEN(core.run);
    ASSERT_EQ(core.run.Value("result"), "0") << core.run.output;
    EXPECT_EQ(core.run.Value("suffix"), c.suffix);
    EXPECT_EQ(FilesIn(directory.Path()), std::vector<std::string>{std::string("direct.core") + c.suffix});
    const std::string plain = Decompressed(core.path + c.suffix);
    Core parsed;
    ASSERT_TRUE(ParseCore(ReadBytes(plain), parsed));
    EXPECT_EQ(parsed.Statuses().size(), 1u);
    EXPECT_EQ(RunTool("readelf -n '" + plain + "' >/dev/null").exitCode, 0);
  }
}

TEST(CoreDumpWriterTest, NeverWritesOverAFileOrThroughALink) {
  TempDir directory("ks-core");
  directory.WriteText("victim", "keep");
  const std::string path = directory.PathOf("direct.core");
  std::filesystem::create_symlink(directory.PathOf("victim"), path);
  const ProgramRun run = RunProgram("core " + path + " 1000000000 plain");
  KS_SKIP_IF_TRACING_FORBIDDEN(run);
  EXPECT_EQ(run.values.at("result"), "-1");
  EXPECT_EQ(run.values.at("errno"), std::to_string(EEXIST));
  EXPECT_EQ(directory.ReadText("victim"), "keep");
}

}  // namespace

namespace {

// Without root's right to trace anything: the program marks itself not
// dumpable, which the writer must lift for its helper to stop the threads.
TEST(CoreDumpWriterTest, UnprivilegedNonDumpableProcessDumpsItself) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "not root: cannot switch to the test account kstest";
  }
  TempDir directory("ks-core");
  ASSERT_EQ(RunTool("chown kstest '" + directory.Path() + "'").exitCode, 0);
  const std::string path = directory.PathOf("direct.core");
  const ProgramRun run = RunProgram("core " + path + " 1000000000 plain");  // warm-up as root
  KS_SKIP_IF_TRACING_FORBIDDEN(run);
  std::filesystem::remove(path);
  const auto unprivileged =
      RunTool("setpriv --reuid=kstest --regid=kstest --clear-groups " + kProgram + " core " + path + " 1000000000 plain");
  EXPECT_NE(unprivileged.output.find("result=0"), std::string::npos) << unprivileged.output;
  Core parsed;
  ASSERT_TRUE(ParseCore(ReadBytes(path), parsed));
  EXPECT_EQ(parsed.Statuses().size(), 1u);
}

}  // namespace
