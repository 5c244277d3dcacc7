#pragma once

// libdbus-1 is never linked: every function the D-Bus layer calls goes
// through this process-wide table, bound at run time from "libdbus-1.so.3".
// The library's headers are used for the types and signatures only.
//
// Every function is required. Without the library (or with one that lacks a
// function) the table still exists, each missing field holds a placeholder
// that does nothing and returns zero, and IsAvailable() is false; the
// connection factory then refuses to create connections.

#include "system/latebinding/late_binding.h"

#include <dbus/dbus.h>

namespace ksdbus {

class DBusVTable : public kslatebinding::LateBinding {
 public:
  DBusVTable();

  // The one table of the process, built on first use (concurrent first
  // callers wait for it) and never destroyed, so libdbus stays loaded until
  // the process ends.
  static const DBusVTable& Instance();

  decltype(&::dbus_error_init) dbus_error_init = nullptr;
  decltype(&::dbus_connection_set_watch_functions) dbus_connection_set_watch_functions = nullptr;
  decltype(&::dbus_watch_get_enabled) dbus_watch_get_enabled = nullptr;
  decltype(&::dbus_connection_dispatch) dbus_connection_dispatch = nullptr;
  decltype(&::dbus_watch_get_unix_fd) dbus_watch_get_unix_fd = nullptr;
  decltype(&::dbus_watch_get_flags) dbus_watch_get_flags = nullptr;
  decltype(&::dbus_watch_handle) dbus_watch_handle = nullptr;
  decltype(&::dbus_connection_read_write_dispatch) dbus_connection_read_write_dispatch = nullptr;
  decltype(&::dbus_message_get_path) dbus_message_get_path = nullptr;
  decltype(&::dbus_message_get_interface) dbus_message_get_interface = nullptr;
  decltype(&::dbus_message_get_member) dbus_message_get_member = nullptr;
  decltype(&::dbus_message_get_sender) dbus_message_get_sender = nullptr;
  decltype(&::dbus_error_is_set) dbus_error_is_set = nullptr;
  decltype(&::dbus_set_error) dbus_set_error = nullptr;
  decltype(&::dbus_pending_call_steal_reply) dbus_pending_call_steal_reply = nullptr;
  decltype(&::dbus_message_get_type) dbus_message_get_type = nullptr;
  decltype(&::dbus_message_iter_init) dbus_message_iter_init = nullptr;
  decltype(&::dbus_message_unref) dbus_message_unref = nullptr;
  decltype(&::dbus_pending_call_unref) dbus_pending_call_unref = nullptr;
  decltype(&::dbus_threads_init_default) dbus_threads_init_default = nullptr;
  decltype(&::dbus_connection_close) dbus_connection_close = nullptr;
  decltype(&::dbus_connection_unref) dbus_connection_unref = nullptr;
  decltype(&::dbus_error_free) dbus_error_free = nullptr;
  decltype(&::dbus_connection_open_private) dbus_connection_open_private = nullptr;
  decltype(&::dbus_bus_register) dbus_bus_register = nullptr;
  decltype(&::dbus_bus_get_unique_name) dbus_bus_get_unique_name = nullptr;
  decltype(&::dbus_message_new_method_call) dbus_message_new_method_call = nullptr;
  decltype(&::dbus_message_new_method_return) dbus_message_new_method_return = nullptr;
  decltype(&::dbus_message_iter_get_arg_type) dbus_message_iter_get_arg_type = nullptr;
  decltype(&::dbus_message_iter_next) dbus_message_iter_next = nullptr;
  decltype(&::dbus_message_iter_recurse) dbus_message_iter_recurse = nullptr;
  decltype(&::dbus_message_iter_get_basic) dbus_message_iter_get_basic = nullptr;
  decltype(&::dbus_bus_add_match) dbus_bus_add_match = nullptr;
  decltype(&::dbus_connection_add_filter) dbus_connection_add_filter = nullptr;
  decltype(&::dbus_connection_remove_filter) dbus_connection_remove_filter = nullptr;
  decltype(&::dbus_message_iter_init_append) dbus_message_iter_init_append = nullptr;
  decltype(&::dbus_message_iter_open_container) dbus_message_iter_open_container = nullptr;
  decltype(&::dbus_message_iter_close_container) dbus_message_iter_close_container = nullptr;
  decltype(&::dbus_message_iter_append_basic) dbus_message_iter_append_basic = nullptr;
  decltype(&::dbus_connection_send_with_reply_and_block) dbus_connection_send_with_reply_and_block = nullptr;
  decltype(&::dbus_connection_send_with_reply) dbus_connection_send_with_reply = nullptr;
  decltype(&::dbus_connection_send) dbus_connection_send = nullptr;
  decltype(&::dbus_malloc0) dbus_malloc0 = nullptr;
  decltype(&::dbus_free) dbus_free = nullptr;
  decltype(&::dbus_pending_call_set_notify) dbus_pending_call_set_notify = nullptr;
  decltype(&::dbus_message_iter_get_signature) dbus_message_iter_get_signature = nullptr;
  decltype(&::dbus_message_is_signal) dbus_message_is_signal = nullptr;
  decltype(&::dbus_message_is_method_call) dbus_message_is_method_call = nullptr;
  decltype(&::dbus_bus_remove_match) dbus_bus_remove_match = nullptr;
  decltype(&::dbus_connection_register_object_path) dbus_connection_register_object_path = nullptr;
  decltype(&::dbus_connection_unregister_object_path) dbus_connection_unregister_object_path = nullptr;
  decltype(&::dbus_connection_get_dispatch_status) dbus_connection_get_dispatch_status = nullptr;
  decltype(&::dbus_pending_call_get_completed) dbus_pending_call_get_completed = nullptr;
  // Validators: libdbus aborts the process on an argument value or a name it
  // considers invalid, so values and names are checked before they reach it.
  decltype(&::dbus_validate_utf8) dbus_validate_utf8 = nullptr;
  decltype(&::dbus_validate_path) dbus_validate_path = nullptr;
  decltype(&::dbus_signature_validate) dbus_signature_validate = nullptr;
  decltype(&::dbus_validate_interface) dbus_validate_interface = nullptr;
  decltype(&::dbus_validate_member) dbus_validate_member = nullptr;
  decltype(&::dbus_validate_bus_name) dbus_validate_bus_name = nullptr;
  // Signals are sent as messages built by the caller (SendMessage).
  decltype(&::dbus_message_new_signal) dbus_message_new_signal = nullptr;
  // Wakes an I/O observer when another thread's blocking call has queued
  // messages that nobody would otherwise dispatch.
  decltype(&::dbus_connection_set_dispatch_status_function) dbus_connection_set_dispatch_status_function = nullptr;
};

// Whether libdbus-1 was found with every function.
inline bool IsDBusAvailable() { return DBusVTable::Instance().IsAvailable(); }

}  // namespace ksdbus
