#include "system/dbus/signal_handlers.h"

#include "system/dbus/dbus_message_args.h"
#include "system/dbus/dbus_vtable.h"

namespace ksdbus {

DBusHandlerResult SignalFunctorBase::HandleMessage(DBusMessage* message) {
  const DBusVTable& vt = DBusVTable::Instance();
  if (message == nullptr ||
      !vt.dbus_message_is_signal(message, m_Interface.GetInterfaceName().c_str(), m_Member.c_str())) {
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }
  const char* path = vt.dbus_message_get_path(message);
  if (path == nullptr || m_Interface.GetPath() != path) {
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }
  // libdbus calls this from C: nothing may leave it as an exception.
  try {
    VariantArray arguments;
    DBusMessageIter iterator;
    if (vt.dbus_message_iter_init(message, &iterator)) {
      while (vt.dbus_message_iter_get_arg_type(&iterator) != DBUS_TYPE_INVALID) {
        arguments.push_back(ReadVariant(&iterator));
        vt.dbus_message_iter_next(&iterator);
      }
    }
    return Handle(arguments);
  } catch (const std::exception& e) {
    kslogging::Log(kslogging::Error, L"DBus: Unable to process signal %1%: %2%", m_Member, e.what());
  }
  return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

}  // namespace ksdbus
