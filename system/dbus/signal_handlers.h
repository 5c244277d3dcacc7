#pragma once

// Handlers of incoming signals (and of method calls on registered object
// paths). A handler is made on the heap and handed to
// IConnection::AttachSignal, which owns and eventually deletes it:
//
//   bus->AttachSignal(std::make_unique<ksdbus::SignalFunctor<Watchdog, uint32_t>>(
//       nmInterface, "StateChanged", weakSelf, &Watchdog::OnStateChanged));
//
// HandleMessage takes the signals whose interface and member match the
// handler and whose path is the interface object's path, reads their
// arguments and passes them to Handle. Results are libdbus handler results:
// DBUS_HANDLER_RESULT_HANDLED (0) when the handler took the message,
// DBUS_HANDLER_RESULT_NOT_YET_HANDLED (1) to leave it to other handlers.
//
// Threads: handlers run on the thread that dispatches the connection (its
// IOHandler's observer thread), never on the thread that attached them.
// Handlers that call into objects hold them by weak reference, so an object
// may go away while the handler is still attached.

#include "base/log_format.h"
#include "system/dbus/dbus_exceptions.h"
#include "system/dbus/dbus_interface.h"
#include "system/dbus/dbus_variant.h"

#include <dbus/dbus.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace ksdbus {

class SignalFunctorBase {
 public:
  SignalFunctorBase(Interface interface, std::string member)
      : m_Interface(std::move(interface)), m_Member(std::move(member)) {}
  virtual ~SignalFunctorBase() = default;
  SignalFunctorBase(const SignalFunctorBase&) = delete;
  SignalFunctorBase& operator=(const SignalFunctorBase&) = delete;

  // Never throws: libdbus calls it from C, so a failure to read the
  // arguments or an exception of the handler is logged and the message is
  // left to other handlers.
  virtual DBusHandlerResult HandleMessage(DBusMessage* message);
  virtual DBusHandlerResult Handle(const VariantArray& arguments) = 0;

  const Interface& GetInterface() const { return m_Interface; }
  const std::string& GetMember() const { return m_Member; }

 protected:
  void LogUnprocessable() const {
    kslogging::Log(kslogging::Error, L"DBus: Unable to process signal %1%", m_Member);
  }

 private:
  Interface m_Interface;
  std::string m_Member;
};

// Calls a function with all arguments of the signal.
class SignalFunctorGenericMultiple : public SignalFunctorBase {
 public:
  using Function = std::function<void(const VariantArray&)>;

  SignalFunctorGenericMultiple(Interface interface, std::string member, Function function)
      : SignalFunctorBase(std::move(interface), std::move(member)), m_Function(std::move(function)) {}

  DBusHandlerResult Handle(const VariantArray& arguments) override {
    if (!m_Function) {
      return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    m_Function(arguments);
    return DBUS_HANDLER_RESULT_HANDLED;
  }

 private:
  Function m_Function;
};

// Calls a function with the signal's first argument converted to T.
template <typename T>
class SignalFunctorGeneric : public SignalFunctorBase {
 public:
  using Function = std::function<void(const T&)>;

  SignalFunctorGeneric(Interface interface, std::string member, Function function)
      : SignalFunctorBase(std::move(interface), std::move(member)), m_Function(std::move(function)) {}

  DBusHandlerResult Handle(const VariantArray& arguments) override {
    if (!m_Function) {
      return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    std::optional<T> value;
    try {
      // No argument at all is as unusable as one of the wrong kind.
      value = VariantCast<T>(arguments.empty() ? Variant() : arguments.front());
    } catch (const BadVariantCastException&) {
      LogUnprocessable();
      return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    m_Function(*value);
    return DBUS_HANDLER_RESULT_HANDLED;
  }

 private:
  Function m_Function;
};

// Calls a member function of a T, while the T lives, with the signal's first
// argument converted to A.
template <typename T, typename A>
class SignalFunctor : public SignalFunctorBase {
 public:
  using Method = void (T::*)(A);

  SignalFunctor(Interface interface, std::string member, std::weak_ptr<T> target, Method method)
      : SignalFunctorBase(std::move(interface), std::move(member)),
        m_Target(std::move(target)),
        m_Method(method) {}

  DBusHandlerResult Handle(const VariantArray& arguments) override {
    std::shared_ptr<T> target = m_Target.lock();
    if (!target || arguments.empty()) {
      return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    std::optional<std::decay_t<A>> value;
    try {
      value = VariantCast<std::decay_t<A>>(arguments.front());
    } catch (const BadVariantCastException&) {
      LogUnprocessable();
      return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    ((*target).*m_Method)(*value);
    return DBUS_HANDLER_RESULT_HANDLED;
  }

 private:
  std::weak_ptr<T> m_Target;
  Method m_Method;
};

// Calls a member function of a T, while the T lives, with all arguments.
template <typename T>
class SignalFunctorMultiple : public SignalFunctorBase {
 public:
  using Method = void (T::*)(const VariantArray&);

  SignalFunctorMultiple(Interface interface, std::string member, std::weak_ptr<T> target, Method method)
      : SignalFunctorBase(std::move(interface), std::move(member)),
        m_Target(std::move(target)),
        m_Method(method) {}

  DBusHandlerResult Handle(const VariantArray& arguments) override {
    std::shared_ptr<T> target = m_Target.lock();
    if (!target) {
      return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    ((*target).*m_Method)(arguments);
    return DBUS_HANDLER_RESULT_HANDLED;
  }

 private:
  std::weak_ptr<T> m_Target;
  Method m_Method;
};

// Follows "PropertiesChanged" of an object: built from the object's
// interface, it listens on that object's service and path. The arguments
// are (interface name, map of changed values, list of invalidated names).
template <typename T>
class PropertyChangeFunctor : public SignalFunctorMultiple<T> {
 public:
  PropertyChangeFunctor(const Interface& object, std::weak_ptr<T> target,
                        typename SignalFunctorMultiple<T>::Method method)
      : SignalFunctorMultiple<T>(Interface(object.GetConnection(), object.GetService(), object.GetPath(),
                                           kPropertiesInterface),
                                 "PropertiesChanged", std::move(target), method) {}
};

}  // namespace ksdbus
