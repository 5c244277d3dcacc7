#include "system/systemd/systemd_vtable.h"

namespace kssystemdclient {

const std::vector<std::string>& SystemdVTable::DefaultLibraryNames() {
  // The development link name first, then the run-time name that every
  // system with systemd has.
  static const std::vector<std::string> names{"libsystemd.so", "libsystemd.so.0"};
  return names;
}

SystemdVTable::SystemdVTable(const std::vector<std::string>& libraryNames) : LateBinding(libraryNames) {
  ResolveRequired(sd_notify, "sd_notify");
  ResolveRequired(sd_journal_printv, "sd_journal_printv");
}

const SystemdVTable& SystemdVTable::Instance() {
  static const SystemdVTable table;
  return table;
}

}  // namespace kssystemdclient
