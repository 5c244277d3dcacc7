#pragma once

// libsystemd is never linked: the agent also runs on devices without
// systemd. This table binds the two functions it needs at run time, from
// "libsystemd.so" or else "libsystemd.so.0"; the library's headers give the
// signatures only.
//
// Both functions are required, although only sd_notify is called: a library
// without the journal interface is not one the agent trusts to be libsystemd.
// Without the library the fields hold placeholders that do nothing and return
// zero, and IsAvailable() is false.

#include "system/latebinding/late_binding.h"

#include <systemd/sd-daemon.h>
#include <systemd/sd-journal.h>

#include <string>
#include <vector>

namespace kssystemdclient {

class SystemdVTable : public kslatebinding::LateBinding {
 public:
  // The names the process-wide table tries, in order.
  static const std::vector<std::string>& DefaultLibraryNames();

  // Tables of other names exist for tests; the agent uses Instance().
  explicit SystemdVTable(const std::vector<std::string>& libraryNames = DefaultLibraryNames());

  // The one table of the process, built on first use (concurrent first
  // callers wait for it) and kept until the process exits.
  static const SystemdVTable& Instance();

  decltype(&::sd_notify) sd_notify = nullptr;
  decltype(&::sd_journal_printv) sd_journal_printv = nullptr;
};

}  // namespace kssystemdclient
