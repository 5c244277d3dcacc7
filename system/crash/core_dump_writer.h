#pragma once

// Writes an ELF core file of the running process (x86-64 Linux layout) while
// the process keeps running, so that a crash leaves a core that gdb opens
// even where the kernel's own core dumps are switched off or piped away.
//
// Made for a damaged process: it runs from the crash signal's catcher, uses
// raw system calls and the stack (plus one anonymous mapping for the helper
// task's stack), never allocates from the heap and never takes a lock.
//
// How it works: a helper task sharing the address space (clone with
// CLONE_VM) stops every other thread with ptrace, reads their registers and
// the memory map, writes notes and memory segments, optionally through an
// external compressor, and lets the threads go again. The calling thread
// waits for the helper and shows in the core as stopped at the call.
//
// The file is created afresh (O_EXCL, O_NOFOLLOW, mode 0600): a dump never
// follows a planted link or overwrites an existing file.

#include <cstddef>

namespace kssystem {

// One way to compress the core. A table of them ends with an entry whose
// program path is null; an entry with the empty program path means "no
// compression" and stops the search.
struct CoreCompressor {
  // Absolute path, a bare program name looked up through PATH, or "".
  const char* programPath;
  // Null-terminated argument list passed to the program (argv).
  const char* const* arguments;
  // Appended to the core file's name ("" for none).
  const char* suffix;
};

// bzip2, gzip, compress (each at /bin, /usr/bin and through PATH), then none.
extern const CoreCompressor kStandardCoreCompressors[];

// The budget the crash action passes (128 MiB).
inline constexpr std::size_t kCrashCoreMaxLength = 134217728;

// Writes the core to `path` (with the chosen compressor's suffix appended).
// At most `maxLength` bytes are written (compressed bytes when compressing);
// a core cut at that length still counts as written. `compressors` may be
// null for no compression; `selected`, when given, receives the entry used.
// Returns 0, or -1 with errno set (EPERM when the threads could not be
// stopped, EEXIST when the file already exists).
int WriteProcessCoreFile(const char* path, std::size_t maxLength, const CoreCompressor* compressors,
                         const CoreCompressor** selected = nullptr);

}  // namespace kssystem
