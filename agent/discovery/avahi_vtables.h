#pragma once

// The two Avahi client libraries, bound at run time by file name. The
// signatures come from the Avahi headers; nothing is linked. Each table is a
// process-wide object built on first use; tables of other library names
// exist for tests. Only sources of this folder include this header: the
// Avahi headers stay out of the public interface.

#include "system/latebinding/late_binding.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/strlst.h>

#include <string>

namespace ksavahi {

class AvahiClientVTable : public kslatebinding::LateBinding {
 public:
  static constexpr const char* kDefaultLibraryName = "libavahi-client.so.3";

  explicit AvahiClientVTable(const std::string& libraryName = kDefaultLibraryName);
  static const AvahiClientVTable& Instance();

  decltype(&::avahi_client_new) avahi_client_new = nullptr;
  decltype(&::avahi_client_free) avahi_client_free = nullptr;
  decltype(&::avahi_client_get_state) avahi_client_get_state = nullptr;
  decltype(&::avahi_client_errno) avahi_client_errno = nullptr;
  decltype(&::avahi_entry_group_new) avahi_entry_group_new = nullptr;
  decltype(&::avahi_entry_group_free) avahi_entry_group_free = nullptr;
  decltype(&::avahi_entry_group_commit) avahi_entry_group_commit = nullptr;
  decltype(&::avahi_entry_group_reset) avahi_entry_group_reset = nullptr;
  decltype(&::avahi_entry_group_get_client) avahi_entry_group_get_client = nullptr;
  decltype(&::avahi_entry_group_add_service_strlst) avahi_entry_group_add_service_strlst = nullptr;
  decltype(&::avahi_entry_group_update_service_txt_strlst) avahi_entry_group_update_service_txt_strlst = nullptr;
};

class AvahiCommonVTable : public kslatebinding::LateBinding {
 public:
  static constexpr const char* kDefaultLibraryName = "libavahi-common.so.3";

  explicit AvahiCommonVTable(const std::string& libraryName = kDefaultLibraryName);
  static const AvahiCommonVTable& Instance();

  decltype(&::avahi_strerror) avahi_strerror = nullptr;
  decltype(&::avahi_simple_poll_new) avahi_simple_poll_new = nullptr;
  decltype(&::avahi_simple_poll_free) avahi_simple_poll_free = nullptr;
  decltype(&::avahi_simple_poll_get) avahi_simple_poll_get = nullptr;
  decltype(&::avahi_simple_poll_quit) avahi_simple_poll_quit = nullptr;
  decltype(&::avahi_simple_poll_loop) avahi_simple_poll_loop = nullptr;
  decltype(&::avahi_simple_poll_set_func) avahi_simple_poll_set_func = nullptr;
  decltype(&::avahi_string_list_free) avahi_string_list_free = nullptr;
  decltype(&::avahi_string_list_add) avahi_string_list_add = nullptr;

  // avahi_strerror never gives null from the real library; the placeholder
  // of a missing one does.
  std::string ErrorText(int error) const;
};

}  // namespace ksavahi
