#pragma once

// One private connection to a D-Bus bus, over libdbus-1 bound at run time
// (system/dbus/dbus_vtable.h).
//
//   auto connection = ksdbus::Connection::Create();   // empty without libdbus
//   if (connection && connection->Connect(address)) {
//     ksdbus::Variant names = connection->Call("org.freedesktop.DBus", "/", "org.freedesktop.DBus",
//                                              "ListNames", {}, 1000, true);
//   }
//
// States: disconnected (after Create) -> connected (Connect, ConnectSystemBus
// or ConnectSessionBus succeeded, or the bus refused the registration after
// the socket was opened) -> closed (destruction). There is no reconnect.
//
// Errors: Call, CallAsync and CallForUInt32 throw (MethodCallError,
// BadVariantCastException and the writer's and reader's errors); every other
// operation logs and returns false or an empty result. Each libdbus call gets
// an error record of its own, so a failure never leaks into a later call or
// into another thread's call. The last failure is also kept for
// GetErrorString until it is read with reset or ResetError runs.
//
// Threads: any thread may use a connection; libdbus serialises access to the
// socket. Signal handlers, object-path handlers and the completions of
// asynchronous calls run on the thread that dispatches the connection (an
// IOHandler's observer), on the destroying thread during destruction, or on
// the calling thread when a reply was complete before CallAsync returned.
// With an answer policy (IOServiceCallbackPolicy) the answer callbacks
// themselves run on the policy's pool. No lock of this class is held while
// libdbus or a callback runs.

#include "system/dbus/dbus_variant.h"

#include <dbus/dbus.h>

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace ksasyncwrapper {
class IIOServiceImpl;
}

namespace ksdbus {

class SignalFunctorBase;

// The answer of an asynchronous call: the reply's first value (invalid when
// it has none) and whether the reply is an error reply (then the value is
// the error's message text).
using AnswerCallback = std::function<void(const Variant& value, bool isError)>;

// Decides where the answers of asynchronous calls are delivered.
class IAsyncCallbackPolicy {
 public:
  virtual ~IAsyncCallbackPolicy() = default;
  // Returns a callback that delivers to `callback`.
  virtual AnswerCallback CreateAnswerCallback(AnswerCallback&& callback) = 0;
};

// Posts every answer to a worker pool, never running it on the thread that
// received the reply. Answers that arrive after the pool is gone are dropped.
// Destroying the policy stops the pool (5 seconds per worker) and releases it;
// the policy must therefore not be destroyed on one of the pool's workers.
class IOServiceCallbackPolicy : public IAsyncCallbackPolicy {
 public:
  explicit IOServiceCallbackPolicy(std::shared_ptr<ksasyncwrapper::IIOServiceImpl> pool);
  ~IOServiceCallbackPolicy() override;
  IOServiceCallbackPolicy(const IOServiceCallbackPolicy&) = delete;
  IOServiceCallbackPolicy& operator=(const IOServiceCallbackPolicy&) = delete;

  AnswerCallback CreateAnswerCallback(AnswerCallback&& callback) override;

 private:
  std::shared_ptr<ksasyncwrapper::IIOServiceImpl> m_Pool;
};

class IConnection {
 public:
  virtual ~IConnection() = default;

  // "unix:path=/var/run/dbus/system_bus_socket".
  virtual bool ConnectSystemBus() = 0;
  // DBUS_SESSION_BUS_ADDRESS; false without a log line when it is not set.
  virtual bool ConnectSessionBus() = 0;
  virtual bool Connect(const std::string& address) = 0;
  virtual bool IsConnected() const = 0;

  // "[DBusError: <name> (<message>) ]" of the last failure kept for
  // diagnostics; reset clears it afterwards.
  virtual std::string GetErrorString(bool reset) = 0;
  virtual void ResetError() = 0;

  virtual std::vector<std::string> ListNames() = 0;
  virtual std::vector<std::string> ListActivatableNames() = 0;

  virtual std::string GetAddress() const = 0;
  virtual std::string GetUniqueName() const = 0;

  // The reply's first value (invalid when the reply has none, or at once
  // without waiting when waitForReply is false).
  virtual Variant Call(const std::string& destination, const std::string& path, const std::string& interfaceName,
                       const std::string& method, const VariantArray& arguments, int timeoutMs,
                       bool waitForReply) = 0;
  // The callback runs once with the answer or the time-out error, or never
  // when the call could not be sent (which is logged).
  virtual void CallAsync(const std::string& destination, const std::string& path, const std::string& interfaceName,
                         const std::string& method, const AnswerCallback& callback, const VariantArray& arguments,
                         int timeoutMs) = 0;
  // Appends the arguments to a message and sends it without waiting for a
  // reply; the connection takes the message over.
  virtual void SendMessage(DBusMessage* message, const VariantArray& arguments) = 0;

  virtual bool StartServiceByName(const std::string& name) = 0;
  // Primary ownership without queueing: true when this connection owns the
  // name afterwards.
  virtual bool RequestName(const std::string& name) = 0;

  // Adds the match rule for the handler's member and path and a message
  // filter that passes every incoming message to the handler. On success the
  // connection owns the handler until DetachSignal or its own end.
  virtual bool AttachSignal(std::unique_ptr<SignalFunctorBase> handler) = 0;
  // Removes the match rule and the filter of a handler that AttachSignal
  // took; the handler is deleted at once. libdbus deletes it even while the
  // dispatching thread is inside it, so detach from the dispatching thread
  // (from another handler, never from inside the one being detached) or once
  // dispatching has stopped.
  virtual bool DetachSignal(const std::string& member, const std::string& path, const std::string& interfaceName,
                            SignalFunctorBase* handler) = 0;

  // Passes the messages (method calls) addressed to the handler's interface
  // path to the handler. The caller keeps the handler and must keep it alive
  // until UnregisterObjectPath succeeded or the connection is gone.
  virtual bool RegisterObjectPath(SignalFunctorBase* handler) = 0;
  virtual bool UnregisterObjectPath(const std::string& path) = 0;

  // May be null.
  virtual DBusConnection* GetRawConnection() const = 0;
};

class Connection final : public IConnection, public std::enable_shared_from_this<Connection> {
 public:
  // Empty when libdbus-1 is not available. The connection owns the policy.
  static std::shared_ptr<Connection> Create();
  static std::shared_ptr<Connection> Create(std::unique_ptr<IAsyncCallbackPolicy> policy);

  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ConnectSystemBus() override;
  bool ConnectSessionBus() override;
  bool Connect(const std::string& address) override;
  bool IsConnected() const override;

  std::string GetErrorString(bool reset) override;
  void ResetError() override;

  std::vector<std::string> ListNames() override;
  std::vector<std::string> ListActivatableNames() override;

  std::string GetAddress() const override;
  std::string GetUniqueName() const override;

  Variant Call(const std::string& destination, const std::string& path, const std::string& interfaceName,
               const std::string& method, const VariantArray& arguments, int timeoutMs,
               bool waitForReply) override;
  void CallAsync(const std::string& destination, const std::string& path, const std::string& interfaceName,
                 const std::string& method, const AnswerCallback& callback, const VariantArray& arguments,
                 int timeoutMs) override;
  void SendMessage(DBusMessage* message, const VariantArray& arguments) override;

  bool StartServiceByName(const std::string& name) override;
  bool RequestName(const std::string& name) override;

  bool AttachSignal(std::unique_ptr<SignalFunctorBase> handler) override;
  bool DetachSignal(const std::string& member, const std::string& path, const std::string& interfaceName,
                    SignalFunctorBase* handler) override;

  bool RegisterObjectPath(SignalFunctorBase* handler) override;
  bool UnregisterObjectPath(const std::string& path) override;

  DBusConnection* GetRawConnection() const override { return m_Connection; }

  // Writes one value at the append iterator; false (with an Error line) when
  // libdbus or the value's shape refuses it. Throws BadVariantCastException
  // when the storage does not fit the tag.
  static bool MessageAppendArgument(DBusMessageIter* iterator, const Variant& value);

 private:
  explicit Connection(std::unique_ptr<IAsyncCallbackPolicy> policy);

  struct PendingReply;
  static void HandleAsyncReply(DBusPendingCall* pending, void* data);
  static void FreePendingReply(void* data);

  DBusMessage* NewMethodCall(const std::string& destination, const std::string& path,
                             const std::string& interfaceName, const std::string& method,
                             const VariantArray& arguments, const char* appendFailure);
  DBusMessage* SendWithReplyAndBlock(DBusMessage* message, int timeoutMs, ::DBusError* error);
  void SendWithReply(DBusMessage* message, const AnswerCallback& callback, int timeoutMs);
  static bool AppendArguments(DBusMessage* message, const VariantArray& arguments);
  uint32_t CallForUInt32(const std::string& path, const std::string& method, const VariantArray& arguments,
                         int timeoutMs);
  std::vector<std::string> ListServices(const char* method);

  // Renders a failure and keeps it for GetErrorString.
  std::string NoteError(const ::DBusError& error);

  DBusConnection* m_Connection = nullptr;
  // The last failure, for GetErrorString; libdbus never sees this record.
  mutable std::mutex m_ErrorMutex;
  std::string m_ErrorName;
  std::string m_ErrorMessage;
  std::string m_UniqueName;
  std::string m_Address;
  // Handlers whose filter is installed: libdbus aborts the process when asked
  // to remove a filter it does not have.
  std::mutex m_HandlersMutex;
  std::set<SignalFunctorBase*> m_AttachedHandlers;
  std::unique_ptr<IAsyncCallbackPolicy> m_Policy;
};

}  // namespace ksdbus
