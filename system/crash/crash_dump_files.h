#pragma once

// The two files a crash leaves: a stack dump (symbolised return addresses of
// the crashing thread) and a core dump (core_dump_writer.h), named
//   <executable>_<edition>_<version>_<YYYY-MM-DD-HHMMSS>.amd64.stack|.core
// in one dump directory.
//
// Start-up, once, right after the logger exists and before any thread:
//   PrepareDumpDirectory(directory)   (refuses an unsafe directory)
//   PrepareDumpPaths(directory, GetExecutableFileName(), version, "__")
//   DeleteOldDumpFiles(directory, GetExecutableFileName())
//   SignalHandler::Initialize(... WriteCrashDumps() ...)
//   SetDumpEditionCode(edition)
//
// Everything the writers need is prepared in static buffers, so that the
// writers, which run in the crash signal's catcher, only fill in the time and
// use system calls: no allocation, no lock, no logging framework (their
// outcome goes to standard error with write(2)).

#include <string>

namespace kssystem {

// Creates the dump directory (mode 0700) when it is missing, and accepts it
// only when it is a real directory (not a link) owned by the effective user
// and closed to group and others. Dumps hold the process's whole memory, so
// a shared or foreign directory such as /tmp itself is refused. Logs why on
// refusal; start-up then takes its next candidate, never /tmp.
bool PrepareDumpDirectory(const std::string& directory);

void PrepareDumpPaths(const std::string& directory, const std::string& prefix, const std::string& version,
                      const std::string& editionCode);

// Patches a two-character edition code into both prepared names.
void SetDumpEditionCode(const std::string& editionCode);

// Keeps the five newest stack dumps and the five newest core dumps (any
// compression suffix) of this prefix in the directory.
void DeleteOldDumpFiles(const std::string& directory, const std::string& prefix);

// The crash action: stack dump, then core dump. Async-signal-safe. Returns
// whether the core dump was written.
bool WriteCrashDumps();
bool WriteStackDump();
bool WriteCoreDump();

namespace detail {

// The prepared paths as they stand (empty when not prepared).
const char* PreparedStackPath();
const char* PreparedCorePath();

// Writes the local time `seconds` (already shifted to local time) as
// "%Y-%m-%d-%H%M%S" into out (17 characters and a NUL). Async-signal-safe.
void FormatDumpTime(long long localSeconds, char out[18]);

// Stamps a time into both prepared paths, as the writers do at crash time.
void StampDumpTime(long long localSeconds);

// Forgets the prepared paths (tests only).
void ResetDumpPaths();

}  // namespace detail

}  // namespace kssystem
