#include "agent/discovery/avahi_vtables.h"

namespace ksavahi {

AvahiClientVTable::AvahiClientVTable(const std::string& libraryName) : LateBinding(libraryName) {
  ResolveRequired(avahi_client_new, "avahi_client_new");
  ResolveRequired(avahi_client_free, "avahi_client_free");
  ResolveRequired(avahi_client_get_state, "avahi_client_get_state");
  ResolveRequired(avahi_client_errno, "avahi_client_errno");
  ResolveRequired(avahi_entry_group_new, "avahi_entry_group_new");
  ResolveRequired(avahi_entry_group_free, "avahi_entry_group_free");
  ResolveRequired(avahi_entry_group_commit, "avahi_entry_group_commit");
  ResolveRequired(avahi_entry_group_reset, "avahi_entry_group_reset");
  ResolveRequired(avahi_entry_group_get_client, "avahi_entry_group_get_client");
  ResolveRequired(avahi_entry_group_add_service_strlst, "avahi_entry_group_add_service_strlst");
  ResolveRequired(avahi_entry_group_update_service_txt_strlst, "avahi_entry_group_update_service_txt_strlst");
}

// Never destroyed: closing the libraries at exit would pull their code from
// under a loop thread that is still ending, and orphan what they hold.
const AvahiClientVTable& AvahiClientVTable::Instance() {
  static const AvahiClientVTable* const table = new AvahiClientVTable();
  return *table;
}

AvahiCommonVTable::AvahiCommonVTable(const std::string& libraryName) : LateBinding(libraryName) {
  ResolveRequired(avahi_strerror, "avahi_strerror");
  ResolveRequired(avahi_simple_poll_new, "avahi_simple_poll_new");
  ResolveRequired(avahi_simple_poll_free, "avahi_simple_poll_free");
  ResolveRequired(avahi_simple_poll_get, "avahi_simple_poll_get");
  ResolveRequired(avahi_simple_poll_quit, "avahi_simple_poll_quit");
  ResolveRequired(avahi_simple_poll_loop, "avahi_simple_poll_loop");
  ResolveRequired(avahi_simple_poll_set_func, "avahi_simple_poll_set_func");
  ResolveRequired(avahi_string_list_free, "avahi_string_list_free");
  ResolveRequired(avahi_string_list_add, "avahi_string_list_add");
}

const AvahiCommonVTable& AvahiCommonVTable::Instance() {
  static const AvahiCommonVTable* const table = new AvahiCommonVTable();
  return *table;
}

std::string AvahiCommonVTable::ErrorText(int error) const {
  const char* text = avahi_strerror(error);
  return text != nullptr ? text : "error " + std::to_string(error);
}

}  // namespace ksavahi
