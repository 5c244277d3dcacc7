#include "system/dbus/connection.h"

#include "base/io_service.h"
#include "base/log_format.h"
#include "system/dbus/dbus_exceptions.h"
#include "system/dbus/dbus_message_args.h"
#include "system/dbus/dbus_vtable.h"
#include "system/dbus/signal_handlers.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

namespace ksdbus {

// Named so that these helpers cannot clash with other sources of the library
// in a unity batch.
namespace connectionimpl {
namespace {

constexpr const char* kBusService = "org.freedesktop.DBus";
constexpr const char* kBusInterface = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
constexpr const char* kSystemBusAddress = "unix:path=/var/run/dbus/system_bus_socket";
constexpr const char* kUnknownName = "Unknown DBus Error";
constexpr const char* kUnknownMessage = "Possibly the connection or called method is not valid anymore.";

std::once_flag g_ThreadsInitialised;

const DBusVTable& Table() { return DBusVTable::Instance(); }

struct MessageRelease {
  void operator()(DBusMessage* message) const {
    if (message != nullptr) {
      Table().dbus_message_unref(message);
    }
  }
};
using MessagePtr = std::unique_ptr<DBusMessage, MessageRelease>;

// One error record per libdbus call, so that a failure can neither leak into
// the next call nor race with another thread's call.
struct ScopedError {
  ScopedError() { Table().dbus_error_init(&record); }
  ~ScopedError() { Table().dbus_error_free(&record); }
  ScopedError(const ScopedError&) = delete;
  ScopedError& operator=(const ScopedError&) = delete;

  bool IsSet() const { return Table().dbus_error_is_set(&record) != 0; }
  ::DBusError record;
};

std::string RenderError(const std::string& name, const std::string& message) {
  return "[DBusError: " + (name.empty() ? std::string(kUnknownName) : name) + " (" +
         (message.empty() ? std::string(kUnknownMessage) : message) + ") ]";
}

// libdbus aborts the process on a malformed name or path; a NUL inside would
// silently shorten it.
bool IsValid(dbus_bool_t (*validator)(const char*, ::DBusError*), const std::string& text) {
  return text.find('\0') == std::string::npos && validator(text.c_str(), nullptr) != 0;
}

const char* NullIfEmpty(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

std::string MatchRule(const std::string& member, const std::string& path) {
  return "type='signal',member='" + member + "',path='" + path + "'";
}

// libdbus calls these from C: nothing may escape.
DBusHandlerResult PassToHandler(DBusMessage* message, void* data) {
  auto* handler = static_cast<SignalFunctorBase*>(data);
  if (handler == nullptr) {
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }
  try {
    return handler->HandleMessage(message);
  } catch (const std::exception& e) {
    kslogging::Log(kslogging::Error, L"DBus: handler failed: %1%", e.what());
  } catch (...) {
    kslogging::Log(kslogging::Error, L"DBus: handler failed");
  }
  return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

DBusHandlerResult FilterFunction(DBusConnection*, DBusMessage* message, void* data) {
  return PassToHandler(message, data);
}

DBusHandlerResult ObjectPathFunction(DBusConnection*, DBusMessage* message, void* data) {
  return PassToHandler(message, data);
}

void DeleteHandler(void* data) { delete static_cast<SignalFunctorBase*>(data); }

const DBusObjectPathVTable kObjectPathTable = {nullptr, &ObjectPathFunction, nullptr, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace connectionimpl

namespace ci = connectionimpl;

// The holder of an asynchronous call's callback, in libdbus memory. The reply
// may be seen both by the notify function on the dispatching thread and by
// the sender's check for an already complete call; the flag lets only the
// first deliver it.
struct Connection::PendingReply {
  std::atomic<bool> handled{false};
  AnswerCallback callback;
};

// ---------------------------------------------------------------------------
// Answer policy

IOServiceCallbackPolicy::IOServiceCallbackPolicy(std::shared_ptr<ksasyncwrapper::IIOServiceImpl> pool)
    : m_Pool(std::move(pool)) {}

IOServiceCallbackPolicy::~IOServiceCallbackPolicy() {
  if (!m_Pool) {
    return;
  }
  constexpr std::chrono::seconds kJoinLimit(5);
  if (m_Pool->RunningInWorkerThread()) {
    // A pool cannot join its own worker: when the last answer callback drops
    // the connection, another thread stops the pool once that worker is free.
    std::thread([pool = std::move(m_Pool), kJoinLimit]() {
      try {
        pool->Stop(kJoinLimit);
      } catch (const std::exception& e) {
        kslogging::Log(kslogging::Error, L"IOServiceCallbackPolicy: stopping the pool failed: %1%", e.what());
      }
    }).detach();
    return;
  }
  try {
    m_Pool->Stop(kJoinLimit);
  } catch (const std::exception& e) {
    kslogging::Log(kslogging::Error, L"IOServiceCallbackPolicy: stopping the pool failed: %1%", e.what());
  }
  m_Pool.reset();
}

AnswerCallback IOServiceCallbackPolicy::CreateAnswerCallback(AnswerCallback&& callback) {
  std::weak_ptr<ksasyncwrapper::IIOServiceImpl> weakPool = m_Pool;
  return [weakPool, callback = std::move(callback)](const Variant& value, bool isError) {
    std::shared_ptr<ksasyncwrapper::IIOServiceImpl> pool = weakPool.lock();
    if (!pool || !callback) {
      return;
    }
    boost::asio::post(pool->GetIOService(), [callback, value, isError]() {
      try {
        callback(value, isError);
      } catch (const std::exception& e) {
        kslogging::Log(kslogging::Error, L"IOServiceCallbackPolicy: answer callback failed: %1%", e.what());
      } catch (...) {
        kslogging::Log(kslogging::Error, L"IOServiceCallbackPolicy: answer callback failed");
      }
    });
  };
}

// ---------------------------------------------------------------------------
// Life cycle

std::shared_ptr<Connection> Connection::Create() { return Create(nullptr); }

std::shared_ptr<Connection> Connection::Create(std::unique_ptr<IAsyncCallbackPolicy> policy) {
  if (!IsDBusAvailable()) {
    return nullptr;
  }
  return std::shared_ptr<Connection>(new Connection(std::move(policy)));
}

Connection::Connection(std::unique_ptr<IAsyncCallbackPolicy> policy) : m_Policy(std::move(policy)) {
  // libdbus must be thread-safe before the first connection exists.
  std::call_once(ci::g_ThreadsInitialised, [] { ci::Table().dbus_threads_init_default(); });
}

Connection::~Connection() {
  if (m_Connection != nullptr) {
    DBusConnection* connection = m_Connection;
    m_Connection = nullptr;
    const DBusVTable& table = ci::Table();
    table.dbus_connection_close(connection);
    // Delivers what is still queued, including the failures of pending calls.
    while (table.dbus_connection_get_dispatch_status(connection) == DBUS_DISPATCH_DATA_REMAINS) {
      table.dbus_connection_dispatch(connection);
    }
    table.dbus_connection_unref(connection);
  }
  m_Policy.reset();
}

// ---------------------------------------------------------------------------
// Connecting

bool Connection::ConnectSystemBus() { return Connect(ci::kSystemBusAddress); }

bool Connection::ConnectSessionBus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr) {
    return false;
  }
  return Connect(address);
}

bool Connection::Connect(const std::string& address) {
  if (m_Connection != nullptr) {
    // A second open would leak the first connection and its handlers.
    kslogging::Log(kslogging::Error, L"DBus: unable to open bus %1% (err=already connected to %2%)", address,
                   m_Address);
    return false;
  }
  const DBusVTable& table = ci::Table();
  ci::ScopedError error;
  DBusConnection* connection = table.dbus_connection_open_private(address.c_str(), &error.record);
  if (connection == nullptr) {
    NoteError(error.record);
    kslogging::Log(kslogging::Error, L"DBus: unable to open bus %1% (err=%2%)", address,
                   error.record.name != nullptr ? error.record.name : "");
    return false;
  }
  m_Connection = connection;
  if (!table.dbus_bus_register(connection, &error.record)) {
    kslogging::Log(kslogging::Error, L"DBus: unable to register at bus %1% (err=%2%)", address,
                   error.record.name != nullptr ? error.record.name : "");
    NoteError(error.record);
    return false;
  }
  if (const char* name = table.dbus_bus_get_unique_name(connection)) {
    m_UniqueName = name;
  }
  m_Address = address;
  return true;
}

bool Connection::IsConnected() const { return m_Connection != nullptr; }

std::string Connection::GetAddress() const { return m_Address; }

std::string Connection::GetUniqueName() const { return m_UniqueName; }

// ---------------------------------------------------------------------------
// Errors

std::string Connection::GetErrorString(bool reset) {
  std::lock_guard lock(m_ErrorMutex);
  std::string text = ci::RenderError(m_ErrorName, m_ErrorMessage);
  if (reset) {
    m_ErrorName.clear();
    m_ErrorMessage.clear();
  }
  return text;
}

void Connection::ResetError() {
  std::lock_guard lock(m_ErrorMutex);
  m_ErrorName.clear();
  m_ErrorMessage.clear();
}

std::string Connection::NoteError(const ::DBusError& error) {
  std::string name = error.name != nullptr ? error.name : "";
  std::string message = error.message != nullptr ? error.message : "";
  std::string text = ci::RenderError(name, message);
  std::lock_guard lock(m_ErrorMutex);
  m_ErrorName = std::move(name);
  m_ErrorMessage = std::move(message);
  return text;
}

// ---------------------------------------------------------------------------
// Calls

bool Connection::AppendArguments(DBusMessage* message, const VariantArray& arguments) {
  if (message == nullptr || arguments.empty()) {
    return true;
  }
  DBusMessageIter iterator;
  ci::Table().dbus_message_iter_init_append(message, &iterator);
  for (const Variant& argument : arguments) {
    if (!MessageAppendArgument(&iterator, argument)) {
      return false;
    }
  }
  return true;
}

DBusMessage* Connection::NewMethodCall(const std::string& destination, const std::string& path,
                                       const std::string& interfaceName, const std::string& method,
                                       const VariantArray& arguments, const char* appendFailure) {
  const DBusVTable& table = ci::Table();
  ci::ScopedError error;
  const std::string fullMethod = interfaceName + "." + method;
  // libdbus aborts on a call without a connection or with a malformed name.
  if (m_Connection == nullptr) {
    table.dbus_set_error(&error.record, DBUS_ERROR_DISCONNECTED, "%s", "Not connected to a bus");
  } else if ((!destination.empty() && !ci::IsValid(table.dbus_validate_bus_name, destination)) ||
             !ci::IsValid(table.dbus_validate_path, path) ||
             (!interfaceName.empty() && !ci::IsValid(table.dbus_validate_interface, interfaceName)) ||
             !ci::IsValid(table.dbus_validate_member, method)) {
    table.dbus_set_error(&error.record, DBUS_ERROR_INVALID_ARGS, "%s",
                         "Invalid destination, path, interface or method name");
  }
  ci::MessagePtr message;
  if (!error.IsSet()) {
    message.reset(table.dbus_message_new_method_call(ci::NullIfEmpty(destination), path.c_str(),
                                                     ci::NullIfEmpty(interfaceName), method.c_str()));
  }
  if (!message) {
    kslogging::Log(kslogging::Error, L"DBus: Unable to create message on %1% calling %2%.%3% (%4%)", path,
                   interfaceName, method, NoteError(error.record));
    throw MethodCallError(fullMethod, path, &error.record);
  }
  if (!AppendArguments(message.get(), arguments)) {
    kslogging::Log(kslogging::Error, L"%1%", appendFailure);
    throw MethodCallError(fullMethod, path, &error.record);
  }
  return message.release();
}

DBusMessage* Connection::SendWithReplyAndBlock(DBusMessage* message, int timeoutMs, ::DBusError* error) {
  return ci::Table().dbus_connection_send_with_reply_and_block(m_Connection, message, timeoutMs, error);
}

Variant Connection::Call(const std::string& destination, const std::string& path, const std::string& interfaceName,
                         const std::string& method, const VariantArray& arguments, int timeoutMs,
                         bool waitForReply) {
  ci::MessagePtr message(NewMethodCall(destination, path, interfaceName, method, arguments,
                                       "ksdbus::Connection::Call: Unable to append arguments."));
  if (!waitForReply) {
    SendMessage(message.release(), VariantArray());
    return Variant();
  }
  const DBusVTable& table = ci::Table();
  ci::ScopedError error;
  ci::MessagePtr reply(SendWithReplyAndBlock(message.get(), timeoutMs, &error.record));
  if (!reply) {
    NoteError(error.record);
    throw MethodCallError(interfaceName + "." + method, path, &error.record);
  }
  DBusMessageIter iterator;
  if (!table.dbus_message_iter_init(reply.get(), &iterator)) {
    return Variant();
  }
  return ReadVariant(&iterator);
}

void Connection::CallAsync(const std::string& destination, const std::string& path,
                           const std::string& interfaceName, const std::string& method,
                           const AnswerCallback& callback, const VariantArray& arguments, int timeoutMs) {
  DBusMessage* message = NewMethodCall(destination, path, interfaceName, method, arguments,
                                       "ksdbus::Connection::CallAsync: Unable to append arguments.");
  SendWithReply(message, callback, timeoutMs);
}

void Connection::FreePendingReply(void* data) {
  auto* holder = static_cast<PendingReply*>(data);
  holder->~PendingReply();
  ci::Table().dbus_free(holder);
}

void Connection::SendWithReply(DBusMessage* message, const AnswerCallback& callback, int timeoutMs) {
  const DBusVTable& table = ci::Table();
  ci::MessagePtr owned(message);
  void* memory = table.dbus_malloc0(sizeof(PendingReply));
  if (memory == nullptr) {
    kslogging::Log(kslogging::Error, L"ksdbus::Connection::SendWithReply: Error allocating reply.");
    return;
  }
  // The holder's release function runs its destructor as well, so that the
  // callback and what it captured are freed with it.
  auto* holder = new (memory) PendingReply();
  DBusPendingCall* pending = nullptr;
  if (!table.dbus_connection_send_with_reply(m_Connection, message, &pending, timeoutMs)) {
    kslogging::Log(kslogging::Error, L"ksdbus::Connection::SendWithReply: Not enough memory.");
    FreePendingReply(holder);
    return;
  }
  if (pending == nullptr) {
    kslogging::Log(kslogging::Error, L"ksdbus::Connection::SendWithReply: Error creating call.");
    FreePendingReply(holder);
    return;
  }
  holder->callback = m_Policy ? m_Policy->CreateAnswerCallback(AnswerCallback(callback)) : callback;
  // The notify function is set before completion is checked: a reply that
  // arrives in between would otherwise be seen by neither.
  if (!table.dbus_pending_call_set_notify(pending, &Connection::HandleAsyncReply, holder,
                                          &Connection::FreePendingReply)) {
    kslogging::Log(kslogging::Error, L"ksdbus::Connection::SendWithReply: Not enough memory.");
    FreePendingReply(holder);
    table.dbus_pending_call_unref(pending);
    return;
  }
  if (table.dbus_pending_call_get_completed(pending)) {
    HandleAsyncReply(pending, holder);
  }
  // The sender's reference goes last: it keeps the call and its holder alive
  // while the completion check above runs.
  table.dbus_pending_call_unref(pending);
}

void Connection::HandleAsyncReply(DBusPendingCall* pending, void* data) {
  auto* holder = static_cast<PendingReply*>(data);
  if (holder == nullptr || holder->handled.exchange(true)) {
    return;
  }
  const DBusVTable& table = ci::Table();
  ci::MessagePtr reply(table.dbus_pending_call_steal_reply(pending));
  if (!reply) {
    return;
  }
  const int type = table.dbus_message_get_type(reply.get());
  bool isError = type == DBUS_MESSAGE_TYPE_ERROR;
  if (isError) {
    kslogging::Log(kslogging::Error, L"ksdbus::Connection::HandleAsyncReply: Message Type is of error.");
  }
  // Runs inside libdbus: nothing may escape.
  Variant value;
  try {
    DBusMessageIter iterator;
    if (table.dbus_message_iter_init(reply.get(), &iterator)) {
      value = ReadVariant(&iterator);
    }
  } catch (const std::exception& e) {
    kslogging::Log(kslogging::Error, L"ksdbus::Connection::HandleAsyncReply: unreadable reply: %1%", e.what());
    value = Variant();
    isError = true;
  }
  if (!holder->callback) {
    return;
  }
  try {
    holder->callback(value, isError);
  } catch (const std::exception& e) {
    kslogging::Log(kslogging::Error, L"ksdbus::Connection::HandleAsyncReply: callback failed: %1%", e.what());
  } catch (...) {
    kslogging::Log(kslogging::Error, L"ksdbus::Connection::HandleAsyncReply: callback failed");
  }
}

void Connection::SendMessage(DBusMessage* message, const VariantArray& arguments) {
  const DBusVTable& table = ci::Table();
  ci::MessagePtr owned(message);
  if (!owned) {
    return;
  }
  if (!arguments.empty()) {
    DBusMessageIter iterator;
    table.dbus_message_iter_init_append(message, &iterator);
    for (const Variant& argument : arguments) {
      bool appended = false;
      try {
        appended = MessageAppendArgument(&iterator, argument);
      } catch (const DBusException& e) {
        kslogging::Log(kslogging::Error, L"ksdbus::SendMessage %1%", e.what());
      }
      if (!appended) {
        kslogging::Log(kslogging::Error, L"ksdbus::SendMessage Unable to append args to message.");
        return;
      }
    }
  }
  if (m_Connection == nullptr) {
    // libdbus aborts on a send without a connection.
    kslogging::Log(kslogging::Error, L"ksdbus::SendMessage not connected.");
    return;
  }
  if (!table.dbus_connection_send(m_Connection, message, nullptr)) {
    kslogging::Log(kslogging::Error, L"ksdbus::Connection::SendWithReply: Not enough memory.");
  }
}

// ---------------------------------------------------------------------------
// Bus daemon methods

uint32_t Connection::CallForUInt32(const std::string& path, const std::string& method,
                                   const VariantArray& arguments, int timeoutMs) {
  return VariantCast<uint32_t>(Call(ci::kBusService, path, ci::kBusInterface, method, arguments, timeoutMs, true));
}

bool Connection::StartServiceByName(const std::string& name) {
  kslogging::Log(kslogging::Info, L"StartServiceByName: Starting %1%", name);
  try {
    const uint32_t result =
        CallForUInt32(ci::kBusPath, "StartServiceByName", {Variant(name), Variant(uint32_t{0})}, 15000);
    kslogging::Log(kslogging::Info, L"StartServiceByName: Finished %1% - result %2%", name, result);
    return true;
  } catch (const DBusException& e) {
    kslogging::Log(kslogging::Error, L"StartServiceByName: %1% - %2%", name, e.what());
    return false;
  }
}

bool Connection::RequestName(const std::string& name) {
  try {
    const uint32_t result = CallForUInt32(ci::kBusPath, "RequestName",
                                          {Variant(name), Variant(uint32_t{DBUS_NAME_FLAG_DO_NOT_QUEUE})}, 1000);
    if (result == DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER || result == DBUS_REQUEST_NAME_REPLY_ALREADY_OWNER) {
      return true;
    }
    kslogging::Log(kslogging::Error, L"RequestName: %1% ", result);
  } catch (const DBusException& e) {
    kslogging::Log(kslogging::Error, L"RequestName: %1%", e.what());
  }
  return false;
}

std::vector<std::string> Connection::ListNames() { return ListServices("ListNames"); }

std::vector<std::string> Connection::ListActivatableNames() { return ListServices("ListActivatableNames"); }

std::vector<std::string> Connection::ListServices(const char* method) {
  const DBusVTable& table = ci::Table();
  std::vector<std::string> names;
  if (m_Connection == nullptr) {
    kslogging::Log(kslogging::Error, L"DBus: Unable to enumerate services %1%", "(not connected)");
    return names;
  }
  ci::MessagePtr message(table.dbus_message_new_method_call(ci::kBusService, "/", ci::kBusInterface, method));
  if (!message) {
    kslogging::Log(kslogging::Error, L"DBus: Unable to enumerate services %1%", ci::RenderError({}, {}));
    return names;
  }
  ci::ScopedError error;
  ci::MessagePtr reply(SendWithReplyAndBlock(message.get(), 1000, &error.record));
  if (!reply) {
    kslogging::Log(kslogging::Error, L"ksdbus::DBus: Unable to enumerate services %1%", NoteError(error.record));
    return names;
  }
  DBusMessageIter iterator;
  int type = DBUS_TYPE_INVALID;
  if (table.dbus_message_iter_init(reply.get(), &iterator)) {
    type = table.dbus_message_iter_get_arg_type(&iterator);
    while (type != DBUS_TYPE_ARRAY && type != DBUS_TYPE_INVALID) {
      table.dbus_message_iter_next(&iterator);
      type = table.dbus_message_iter_get_arg_type(&iterator);
    }
  }
  if (type != DBUS_TYPE_ARRAY) {
    kslogging::Log(kslogging::Error, L"DBus: Unable to enumerate services, unexpected wrapper type %1%", type);
    return names;
  }
  DBusMessageIter element;
  table.dbus_message_iter_recurse(&iterator, &element);
  for (int elementType = table.dbus_message_iter_get_arg_type(&element); elementType != DBUS_TYPE_INVALID;
       table.dbus_message_iter_next(&element), elementType = table.dbus_message_iter_get_arg_type(&element)) {
    if (elementType == DBUS_TYPE_STRING) {
      const char* name = nullptr;
      table.dbus_message_iter_get_basic(&element, &name);
      names.emplace_back(name != nullptr ? name : "");
    }
  }
  return names;
}

// ---------------------------------------------------------------------------
// Signals and object paths

bool Connection::AttachSignal(std::unique_ptr<SignalFunctorBase> handler) {
  if (m_Connection == nullptr || !handler) {
    return false;
  }
  const DBusVTable& table = ci::Table();
  const std::string& member = handler->GetMember();
  const std::string& path = handler->GetInterface().GetPath();
  const std::string& interfaceName = handler->GetInterface().GetInterfaceName();
  // Both go into the quoted match rule: a quote inside would change the rule.
  if (!ci::IsValid(table.dbus_validate_member, member) || !ci::IsValid(table.dbus_validate_path, path)) {
    kslogging::Log(kslogging::Error, L"DBus: unable to attach to signal %1%.%2% [match] - %3%", interfaceName,
                   member, "invalid member or path");
    return false;
  }
  ci::ScopedError error;
  table.dbus_bus_add_match(m_Connection, ci::MatchRule(member, path).c_str(), &error.record);
  if (error.IsSet()) {
    kslogging::Log(kslogging::Error, L"DBus: unable to attach to signal %1%.%2% [match] - %3%", interfaceName,
                   member, NoteError(error.record));
    return false;
  }
  SignalFunctorBase* raw = handler.get();
  {
    std::lock_guard lock(m_HandlersMutex);
    m_AttachedHandlers.insert(raw);
  }
  if (!table.dbus_connection_add_filter(m_Connection, &ci::FilterFunction, raw, &ci::DeleteHandler)) {
    {
      std::lock_guard lock(m_HandlersMutex);
      m_AttachedHandlers.erase(raw);
    }
    kslogging::Log(kslogging::Error, L"DBus: unable to attach to signal %1%.%2% [filter] - %3%", interfaceName,
                   member, "not enough memory");
    return false;
  }
  // libdbus owns it now and deletes it with the filter.
  handler.release();
  return true;
}

bool Connection::DetachSignal(const std::string& member, const std::string& path, const std::string& interfaceName,
                              SignalFunctorBase* handler) {
  if (m_Connection == nullptr) {
    return false;
  }
  const DBusVTable& table = ci::Table();
  {
    // libdbus aborts the process on removing a filter it does not have.
    std::lock_guard lock(m_HandlersMutex);
    if (handler == nullptr || m_AttachedHandlers.count(handler) == 0) {
      kslogging::Log(kslogging::Error, L"DBus: unable to detach from signal %1%.%2% [filter] - %3%", interfaceName,
                     member, "handler not attached");
      return false;
    }
  }
  if (!ci::IsValid(table.dbus_validate_member, member) || !ci::IsValid(table.dbus_validate_path, path)) {
    kslogging::Log(kslogging::Error, L"DBus: unable to detach from signal %1%.%2% [match] - %3%", interfaceName,
                   member, "invalid member or path");
    return false;
  }
  ci::ScopedError error;
  table.dbus_bus_remove_match(m_Connection, ci::MatchRule(member, path).c_str(), &error.record);
  if (error.IsSet()) {
    kslogging::Log(kslogging::Error, L"DBus: unable to detach from signal %1%.%2% [match] - %3%", interfaceName,
                   member, NoteError(error.record));
    return false;
  }
  {
    std::lock_guard lock(m_HandlersMutex);
    if (m_AttachedHandlers.erase(handler) == 0) {
      // Another thread detached it meanwhile.
      return false;
    }
  }
  table.dbus_connection_remove_filter(m_Connection, &ci::FilterFunction, handler);
  return true;
}

bool Connection::RegisterObjectPath(SignalFunctorBase* handler) {
  if (m_Connection == nullptr || handler == nullptr) {
    return false;
  }
  const DBusVTable& table = ci::Table();
  const std::string& path = handler->GetInterface().GetPath();
  if (!ci::IsValid(table.dbus_validate_path, path) ||
      !table.dbus_connection_register_object_path(m_Connection, path.c_str(), &ci::kObjectPathTable, handler)) {
    // libdbus gives no reason here: the path is malformed or already taken.
    kslogging::Log(kslogging::Error, L"DBus: unable to register object path %1% - %2%", path,
                   ci::RenderError({}, {}));
    return false;
  }
  return true;
}

bool Connection::UnregisterObjectPath(const std::string& path) {
  if (m_Connection == nullptr) {
    return false;
  }
  const DBusVTable& table = ci::Table();
  if (!ci::IsValid(table.dbus_validate_path, path) ||
      !table.dbus_connection_unregister_object_path(m_Connection, path.c_str())) {
    kslogging::Log(kslogging::Error, L"DBus: unable to unregister Object Path: %1% - %2%", path,
                   ci::RenderError({}, {}));
    return false;
  }
  return true;
}

}  // namespace ksdbus
