#include "system/dbus/dbus_vtable.h"

namespace ksdbus {

DBusVTable::DBusVTable() : LateBinding(std::string("libdbus-1.so.3")) {
  ResolveRequired(dbus_error_init, "dbus_error_init");
  ResolveRequired(dbus_connection_set_watch_functions, "dbus_connection_set_watch_functions");
  ResolveRequired(dbus_watch_get_enabled, "dbus_watch_get_enabled");
  ResolveRequired(dbus_connection_dispatch, "dbus_connection_dispatch");
  ResolveRequired(dbus_watch_get_unix_fd, "dbus_watch_get_unix_fd");
  ResolveRequired(dbus_watch_get_flags, "dbus_watch_get_flags");
  ResolveRequired(dbus_watch_handle, "dbus_watch_handle");
  ResolveRequired(dbus_connection_read_write_dispatch, "dbus_connection_read_write_dispatch");
  ResolveRequired(dbus_message_get_path, "dbus_message_get_path");
  ResolveRequired(dbus_message_get_interface, "dbus_message_get_interface");
  ResolveRequired(dbus_message_get_member, "dbus_message_get_member");
  ResolveRequired(dbus_message_get_sender, "dbus_message_get_sender");
  ResolveRequired(dbus_error_is_set, "dbus_error_is_set");
  ResolveRequired(dbus_set_error, "dbus_set_error");
  ResolveRequired(dbus_pending_call_steal_reply, "dbus_pending_call_steal_reply");
  ResolveRequired(dbus_message_get_type, "dbus_message_get_type");
  ResolveRequired(dbus_message_iter_init, "dbus_message_iter_init");
  ResolveRequired(dbus_message_unref, "dbus_message_unref");
  ResolveRequired(dbus_pending_call_unref, "dbus_pending_call_unref");
  ResolveRequired(dbus_threads_init_default, "dbus_threads_init_default");
  ResolveRequired(dbus_connection_close, "dbus_connection_close");
  ResolveRequired(dbus_connection_unref, "dbus_connection_unref");
  ResolveRequired(dbus_error_free, "dbus_error_free");
  ResolveRequired(dbus_connection_open_private, "dbus_connection_open_private");
  ResolveRequired(dbus_bus_register, "dbus_bus_register");
  ResolveRequired(dbus_bus_get_unique_name, "dbus_bus_get_unique_name");
  ResolveRequired(dbus_message_new_method_call, "dbus_message_new_method_call");
  ResolveRequired(dbus_message_new_method_return, "dbus_message_new_method_return");
  ResolveRequired(dbus_message_iter_get_arg_type, "dbus_message_iter_get_arg_type");
  ResolveRequired(dbus_message_iter_next, "dbus_message_iter_next");
  ResolveRequired(dbus_message_iter_recurse, "dbus_message_iter_recurse");
  ResolveRequired(dbus_message_iter_get_basic, "dbus_message_iter_get_basic");
  ResolveRequired(dbus_bus_add_match, "dbus_bus_add_match");
  ResolveRequired(dbus_connection_add_filter, "dbus_connection_add_filter");
  ResolveRequired(dbus_connection_remove_filter, "dbus_connection_remove_filter");
  ResolveRequired(dbus_message_iter_init_append, "dbus_message_iter_init_append");
  ResolveRequired(dbus_message_iter_open_container, "dbus_message_iter_open_container");
  ResolveRequired(dbus_message_iter_close_container, "dbus_message_iter_close_container");
  ResolveRequired(dbus_message_iter_append_basic, "dbus_message_iter_append_basic");
  ResolveRequired(dbus_connection_send_with_reply_and_block, "dbus_connection_send_with_reply_and_block");
  ResolveRequired(dbus_connection_send_with_reply, "dbus_connection_send_with_reply");
  ResolveRequired(dbus_connection_send, "dbus_connection_send");
  ResolveRequired(dbus_malloc0, "dbus_malloc0");
  ResolveRequired(dbus_free, "dbus_free");
  ResolveRequired(dbus_pending_call_set_notify, "dbus_pending_call_set_notify");
  ResolveRequired(dbus_message_iter_get_signature, "dbus_message_iter_get_signature");
  ResolveRequired(dbus_message_is_signal, "dbus_message_is_signal");
  ResolveRequired(dbus_message_is_method_call, "dbus_message_is_method_call");
  ResolveRequired(dbus_bus_remove_match, "dbus_bus_remove_match");
  ResolveRequired(dbus_connection_register_object_path, "dbus_connection_register_object_path");
  ResolveRequired(dbus_connection_unregister_object_path, "dbus_connection_unregister_object_path");
  ResolveRequired(dbus_connection_get_dispatch_status, "dbus_connection_get_dispatch_status");
  ResolveRequired(dbus_pending_call_get_completed, "dbus_pending_call_get_completed");
  ResolveRequired(dbus_validate_utf8, "dbus_validate_utf8");
  ResolveRequired(dbus_validate_path, "dbus_validate_path");
  ResolveRequired(dbus_signature_validate, "dbus_signature_validate");
  ResolveRequired(dbus_validate_interface, "dbus_validate_interface");
  ResolveRequired(dbus_validate_member, "dbus_validate_member");
  ResolveRequired(dbus_validate_bus_name, "dbus_validate_bus_name");
  ResolveRequired(dbus_message_new_signal, "dbus_message_new_signal");
  ResolveRequired(dbus_connection_set_dispatch_status_function, "dbus_connection_set_dispatch_status_function");
}

const DBusVTable& DBusVTable::Instance() {
  // Never destroyed: closing libdbus at exit would pull the code from under
  // observer threads that are still running and orphan what the library
  // still holds.
  static const DBusVTable* const table = new DBusVTable();
  return *table;
}

}  // namespace ksdbus
