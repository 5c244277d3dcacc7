// Connections on a private dbus-daemon: one connection plays the service (it
// registers an object path and answers), the other calls it. Each side's
// messages are dispatched by a pump thread of the test, as an I/O handler
// would do in the agent.

#include "system/dbus/connection.h"

#include "base/basic_io_service.h"
#include "base/logging.h"
#include "base/testing/capturing_log.h"
#include "base/testing/wait_until.h"
#include "system/dbus/dbus_exceptions.h"
#include "system/dbus/dbus_interface.h"
#include "system/dbus/dbus_message_args.h"
#include "system/dbus/dbus_vtable.h"
#include "system/dbus/signal_handlers.h"
#include "system/dbus/testing/private_bus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

namespace ksdbus {
namespace {

using ::testing::HasSubstr;
using ksstd::testing::CapturingLog;
using ksstd::testing::WaitUntil;

constexpr int kCallTimeoutMs = 5000;
constexpr const char* kEchoPath = "/com/kestrune/Echo";
constexpr const char* kEchoInterface = "com.kestrune.Echo";

const DBusVTable& Lib() { return DBusVTable::Instance(); }

ConnectionPtr NonNullConnection(const std::shared_ptr<Connection>& connection) {
  return ConnectionPtr(ksstd::i_promise_i_checked_for_null, std::shared_ptr<IConnection>(connection));
}

Variant WithTag(Variant value, uint32_t tag) { return Variant(std::move(value), tag); }

// Closes the descriptors that reading a message handed over.
void CloseReceivedFds(const Variant& value) {
  if (value.GetTypeTag() == kTagUnixFd) {
    ::close(VariantCast<int32_t>(value));
  } else if (value.GetStorageIndex() == 12) {
    for (const Variant& element : VariantCast<VariantArray>(value)) {
      CloseReceivedFds(element);
    }
  }
}

ino_t InodeOf(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 ? info.st_ino : 0;
}

// Dispatches a connection until stopped, as an I/O handler would.
class DispatchPump {
 public:
  explicit DispatchPump(DBusConnection* connection)
      : m_Thread([this, connection] {
          while (!m_Stop.load() && Lib().dbus_connection_read_write_dispatch(connection, 10)) {
          }
        }) {}
  ~DispatchPump() {
    m_Stop.store(true);
    m_Thread.join();
  }
  DispatchPump(const DispatchPump&) = delete;
  DispatchPump& operator=(const DispatchPump&) = delete;

  std::thread::id GetId() const { return m_Thread.get_id(); }

 private:
  std::atomic<bool> m_Stop{false};
  std::thread m_Thread;
};

// The service's object: "Echo" answers with what `respond` makes of the
// arguments (by default the arguments as read), "Notify" is only counted,
// "Hold" is taken and never answered; anything else is left to libdbus,
// which answers UnknownMethod.
class EchoObject : public SignalFunctorBase {
 public:
  using Responder = std::function<VariantArray(const VariantArray&)>;

  explicit EchoObject(const std::shared_ptr<Connection>& server)
      : SignalFunctorBase(Interface(NonNullConnection(server), "", kEchoPath, kEchoInterface), ""),
        m_Server(server.get()) {}

  DBusHandlerResult HandleMessage(DBusMessage* message) override {
    const char* member = nullptr;
    for (const char* candidate : {"Echo", "Notify", "Hold"}) {
      if (Lib().dbus_message_is_method_call(message, kEchoInterface, candidate)) {
        member = candidate;
      }
    }
    if (member == nullptr) {
      return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    VariantArray arguments;
    DBusMessageIter iterator;
    if (Lib().dbus_message_iter_init(message, &iterator)) {
      while (Lib().dbus_message_iter_get_arg_type(&iterator) != DBUS_TYPE_INVALID) {
        arguments.push_back(ReadVariant(&iterator));
        Lib().dbus_message_iter_next(&iterator);
      }
    }
    Responder respond;
    {
      std::lock_guard lock(m_Mutex);
      m_Received.push_back({member, arguments});
      respond = m_Respond;
    }
    if (std::string(member) == "Echo") {
      m_Server->SendMessage(Lib().dbus_message_new_method_return(message), respond ? respond(arguments) : arguments);
    }
    for (const Variant& argument : arguments) {
      CloseReceivedFds(argument);
    }
    return DBUS_HANDLER_RESULT_HANDLED;
  }
  DBusHandlerResult Handle(const VariantArray&) override { return DBUS_HANDLER_RESULT_NOT_YET_HANDLED; }

  void SetResponder(Responder respond) {
    std::lock_guard lock(m_Mutex);
    m_Respond = std::move(respond);
  }
  size_t Count(const std::string& member) const {
    std::lock_guard lock(m_Mutex);
    return std::count_if(m_Received.begin(), m_Received.end(), [&](const auto& r) { return r.first == member; });
  }
  VariantArray Last() const {
    std::lock_guard lock(m_Mutex);
    return m_Received.empty() ? VariantArray() : m_Received.back().second;
  }

 private:
  Connection* m_Server;
  mutable std::mutex m_Mutex;
  std::vector<std::pair<std::string, VariantArray>> m_Received;
  Responder m_Respond;
};

// What one asynchronous answer delivered, and on which thread.
struct Answer {
  std::mutex mutex;
  int calls = 0;
  Variant value;
  bool isError = false;
  std::thread::id thread;

  AnswerCallback Callback() {
    return [this](const Variant& v, bool e) {
      std::lock_guard lock(mutex);
      ++calls;
      value = v;
      isError = e;
      thread = std::this_thread::get_id();
    };
  }
  int Calls() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

class DBusConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(IsDBusAvailable()) << "libdbus-1.so.3 is installed by scripts/setup";
    m_Server = Connection::Create();
    ASSERT_TRUE(m_Server && m_Server->Connect(m_Bus.GetAddress()));
    m_Echo = std::make_unique<EchoObject>(m_Server);
    ASSERT_TRUE(m_Server->RegisterObjectPath(m_Echo.get()));
    m_ServerPump = std::make_unique<DispatchPump>(m_Server->GetRawConnection());
    m_Client = Connect();
  }
  void TearDown() override {
    m_ClientPump.reset();
    m_ServerPump.reset();
    if (m_Server) {
      m_Server->UnregisterObjectPath(kEchoPath);
    }
    m_Client.reset();
    m_Echo.reset();
    m_Server.reset();
  }

  std::shared_ptr<Connection> Connect(std::unique_ptr<IAsyncCallbackPolicy> policy = nullptr) {
    std::shared_ptr<Connection> connection = Connection::Create(std::move(policy));
    EXPECT_TRUE(connection && connection->Connect(m_Bus.GetAddress()));
    return connection;
  }
  void PumpClient() { m_ClientPump = std::make_unique<DispatchPump>(m_Client->GetRawConnection()); }

  Variant CallEcho(const std::string& method, const VariantArray& arguments) {
    return m_Client->Call(m_Server->GetUniqueName(), kEchoPath, kEchoInterface, method, arguments, kCallTimeoutMs,
                          true);
  }
  void CallEchoAsync(const std::string& method, const VariantArray& arguments, const AnswerCallback& callback,
                     int timeoutMs = kCallTimeoutMs) {
    m_Client->CallAsync(m_Server->GetUniqueName(), kEchoPath, kEchoInterface, method, callback, arguments, timeoutMs);
  }

  testing::PrivateBus m_Bus;
  std::shared_ptr<Connection> m_Server;
  std::unique_ptr<EchoObject> m_Echo;
  std::unique_ptr<DispatchPump> m_ServerPump;
  std::shared_ptr<Connection> m_Client;
  std::unique_ptr<DispatchPump> m_ClientPump;
};

TEST_F(DBusConnectionTest, ConnectsWithAUniqueNameAndListsTheBusNames) {
  EXPECT_TRUE(m_Client->IsConnected());
  EXPECT_EQ(m_Client->GetAddress(), m_Bus.GetAddress());
  EXPECT_THAT(m_Client->GetUniqueName(), ::testing::StartsWith(":"));
  EXPECT_NE(m_Client->GetUniqueName(), m_Server->GetUniqueName());

  const std::vector<std::string> names = m_Client->ListNames();
  EXPECT_THAT(names, ::testing::IsSupersetOf({std::string("org.freedesktop.DBus"), m_Client->GetUniqueName(),
                                              m_Server->GetUniqueName()}));
  EXPECT_THAT(m_Client->ListActivatableNames(), ::testing::Contains("org.freedesktop.DBus"));
}

TEST_F(DBusConnectionTest, RequestNameOwnsANameOnceAndRefusesOthers) {
  CapturingLog log;
  EXPECT_TRUE(m_Server->RequestName("com.kestrune.EchoService"));
  EXPECT_TRUE(m_Server->RequestName("com.kestrune.EchoService"));  // already the owner
  EXPECT_THAT(m_Client->ListNames(), ::testing::Contains("com.kestrune.EchoService"));

  // Without queueing, another owner is told the name exists (3).
  EXPECT_FALSE(m_Client->RequestName("com.kestrune.EchoService"));
  EXPECT_TRUE(log.Contains(L"RequestName: 3 ", kslogging::Error));

  // The well-known name reaches the same object.
  EXPECT_EQ(m_Client->Call("com.kestrune.EchoService", kEchoPath, kEchoInterface, "Echo", {Variant("hi")},
                           kCallTimeoutMs, true),
            Variant("hi"));
}

TEST_F(DBusConnectionTest, ConnectFailuresReturnFalse) {
  CapturingLog log;
  auto connection = Connection::Create();
  ASSERT_TRUE(connection);
  EXPECT_FALSE(connection->Connect("unix:path=/nonexistent/ks-dbus-socket"));
  EXPECT_FALSE(connection->IsConnected());
  EXPECT_TRUE(log.Contains(L"DBus: unable to open bus unix:path=/nonexistent/ks-dbus-socket (err=", kslogging::Error));

  // A connected connection does not open a second one.
  EXPECT_FALSE(m_Client->Connect(m_Bus.GetAddress()));
  EXPECT_TRUE(m_Client->IsConnected());
}

TEST_F(DBusConnectionTest, ConnectSessionBusFollowsTheEnvironment) {
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;

  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  {
    CapturingLog log;
    EXPECT_FALSE(Connection::Create()->ConnectSessionBus());
    EXPECT_TRUE(log.Lines().empty());
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", m_Bus.GetAddress().c_str(), 1);
  auto connection = Connection::Create();
  EXPECT_TRUE(connection->ConnectSessionBus());
  EXPECT_EQ(connection->GetAddress(), m_Bus.GetAddress());

  if (previous) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", previous->c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

TEST_F(DBusConnectionTest, BlockingCallCarriesTypedArgumentsBothWays) {
  const Variant sent = WithTag(
      Variant(VariantArray{
          Variant(true), Variant(uint8_t{7}), Variant(int16_t{-7}), Variant(uint16_t{7}), Variant(int32_t{-70000}),
          Variant(uint32_t{70000}), Variant(int64_t{-7000000000}), Variant(uint64_t{7000000000}), Variant(0.25),
          Variant("text"), Variant(ObjectPath("/a/b")), Variant(Signature("a(si)")), WithTag(Variant("boxed"), kTagVariant),
          WithTag(Variant(VariantArray{Variant("x"), Variant("y")}), kTagArray),
          WithTag(Variant(VariantMap{{"k", WithTag(Variant(uint32_t{1}), kTagVariant)}}), kTagDictionary),
          WithTag(Variant(VariantArray{Variant(int32_t{1}), Variant("one")}), kTagStruct)}),
      kTagStruct);
  // How a reader sees it: containers under their default tags, variants
  // unwrapped.
  const Variant read(VariantArray{
      Variant(true), Variant(uint8_t{7}), Variant(int16_t{-7}), Variant(uint16_t{7}), Variant(int32_t{-70000}),
      Variant(uint32_t{70000}), Variant(int64_t{-7000000000}), Variant(uint64_t{7000000000}), Variant(0.25),
      Variant("text"), Variant(ObjectPath("/a/b")), Variant(Signature("a(si)")), Variant("boxed"),
      Variant(VariantArray{Variant("x"), Variant("y")}), Variant(VariantMap{{"k", Variant(uint32_t{1})}}),
      Variant(VariantArray{Variant(int32_t{1}), Variant("one")})});

  m_Echo->SetResponder([&](const VariantArray&) { return VariantArray{sent}; });
  const Variant answer = CallEcho("Echo", {sent});
  EXPECT_EQ(m_Echo->Last(), VariantArray{read}) << m_Echo->Last().at(0).ToDebugString();
  EXPECT_EQ(answer, read) << answer.ToDebugString();
}

TEST_F(DBusConnectionTest, UnixFdReachesTheOtherSideAndComesBack) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::atomic<ino_t> serverSaw{0};
  m_Echo->SetResponder([&](const VariantArray& arguments) {
    serverSaw = InodeOf(VariantCast<int32_t>(arguments.at(0)));
    return arguments;
  });
  const Variant answer = CallEcho("Echo", {WithTag(Variant(int32_t{fds[0]}), kTagUnixFd)});
  ASSERT_EQ(answer.GetTypeTag(), kTagUnixFd);
  const int received = VariantCast<int32_t>(answer);
  EXPECT_EQ(serverSaw.load(), InodeOf(fds[0]));
  EXPECT_EQ(InodeOf(received), InodeOf(fds[0]));
  EXPECT_NE(received, fds[0]);
  ::close(received);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST_F(DBusConnectionTest, OnlyTheFirstReplyValueIsReturned) {
  EXPECT_EQ(CallEcho("Echo", {Variant(int32_t{1}), Variant("second")}), Variant(int32_t{1}));
  EXPECT_FALSE(CallEcho("Echo", {}).IsValid());

  PumpClient();
  Answer answer;
  CallEchoAsync("Echo", {Variant("first"), Variant(int32_t{2})}, answer.Callback());
  ASSERT_TRUE(WaitUntil([&] { return answer.Calls() == 1; }));
  EXPECT_EQ(answer.value, Variant("first"));
  EXPECT_FALSE(answer.isError);
}

TEST_F(DBusConnectionTest, AsyncAnswerRunsOnceOnTheDispatchingThread) {
  PumpClient();
  Answer answer;
  CallEchoAsync("Echo", {Variant(uint32_t{42})}, answer.Callback());
  ASSERT_TRUE(WaitUntil([&] { return answer.Calls() == 1; }));
  EXPECT_EQ(answer.value, Variant(uint32_t{42}));
  EXPECT_FALSE(answer.isError);
  EXPECT_EQ(answer.thread, m_ClientPump->GetId());
  // A later reply to another call must not reach this callback again.
  EXPECT_EQ(CallEcho("Echo", {Variant(uint32_t{1})}), Variant(uint32_t{1}));
  EXPECT_EQ(answer.Calls(), 1);
}

TEST_F(DBusConnectionTest, PolicyDeliversAnswersOnItsPool) {
  std::mutex mutex;
  std::vector<std::thread::id> poolThreads;
  std::shared_ptr<ksasyncwrapper::IIOServiceImpl> pool = ksasyncwrapper::BasicIOService::Create(
      1,
      [&](uint64_t) {
        std::lock_guard lock(mutex);
        poolThreads.push_back(std::this_thread::get_id());
      },
      "");
  m_ClientPump.reset();
  m_Client = Connect(std::make_unique<IOServiceCallbackPolicy>(pool));
  PumpClient();

  Answer answer;
  CallEchoAsync("Echo", {Variant("pooled")}, answer.Callback());
  ASSERT_TRUE(WaitUntil([&] { return answer.Calls() == 1; }));
  EXPECT_EQ(answer.value, Variant("pooled"));
  {
    std::lock_guard lock(mutex);
    EXPECT_THAT(poolThreads, ::testing::ElementsAre(answer.thread));
  }
  // The connection owns the policy, which stops the pool when it goes.
  m_ClientPump.reset();
  m_Client.reset();
  EXPECT_TRUE(pool->IsStopped());
}

TEST_F(DBusConnectionTest, UnknownMethodGivesTheBusErrorText) {
  CapturingLog log;
  try {
    CallEcho("Nope", {Variant("x")});
    FAIL() << "no exception";
  } catch (const MethodCallError& e) {
    EXPECT_THAT(e.what(), HasSubstr("DBus: 'org.freedesktop.DBus.Error.UnknownMethod' ("));
    EXPECT_THAT(e.what(), HasSubstr(") when calling 'com.kestrune.Echo.Nope' on '/com/kestrune/Echo'"));
  }

  PumpClient();
  Answer answer;
  CallEchoAsync("Nope", {}, answer.Callback());
  ASSERT_TRUE(WaitUntil([&] { return answer.Calls() == 1; }));
  EXPECT_TRUE(answer.isError);
  EXPECT_EQ(answer.value.GetTypeTag(), kTagString);  // the error's message
  EXPECT_TRUE(log.Contains(L"ksdbus::Connection::HandleAsyncReply: Message Type is of error.", kslogging::Error));
}

// A failure that was not logged (Error filtered out) must not make the next
// call fail: every libdbus call starts with a clean error record.
TEST_F(DBusConnectionTest, FailuresDoNotLeakIntoLaterCalls) {
  CapturingLog log(kslogging::Critical);
  EXPECT_FALSE(m_Client->RequestName("not a bus name"));
  EXPECT_FALSE(m_Client->StartServiceByName("com.kestrune.Missing"));
  EXPECT_THROW(CallEcho("Nope", {}), MethodCallError);
  EXPECT_FALSE(m_Server->RegisterObjectPath(m_Echo.get()));  // already registered
  EXPECT_TRUE(log.Lines().empty());

  EXPECT_EQ(CallEcho("Echo", {Variant("still fine")}), Variant("still fine"));
  EXPECT_FALSE(m_Client->ListNames().empty());

  // The last failure stays readable for diagnostics until it is reset.
  EXPECT_THAT(m_Client->GetErrorString(false), HasSubstr("org.freedesktop.DBus.Error.UnknownMethod"));
  EXPECT_THAT(m_Client->GetErrorString(true), HasSubstr("org.freedesktop.DBus.Error.UnknownMethod"));
  EXPECT_EQ(m_Client->GetErrorString(false),
            "[DBusError: Unknown DBus Error (Possibly the connection or called method is not valid anymore.) ]");
}

TEST_F(DBusConnectionTest, ArgumentsThatCannotBeWrittenFailTheCall) {
  CapturingLog log;
  // A list under the variant tag would wrap itself without end.
  EXPECT_THROW(CallEcho("Echo", {Variant(VariantArray{Variant(int32_t{1})})}), MethodCallError);
  EXPECT_TRUE(log.Contains(L"A list cannot be written as a variant.", kslogging::Error));
  EXPECT_TRUE(log.Contains(L"ksdbus::Connection::Call: Unable to append arguments.", kslogging::Error));

  EXPECT_THROW(CallEchoAsync("Echo", {WithTag(Variant(VariantArray{}), kTagArray)}, [](const Variant&, bool) {}),
               MethodCallError);
  EXPECT_TRUE(log.Contains(L"ksdbus::Connection::CallAsync: Unable to append arguments.", kslogging::Error));

  // Storage that does not fit its tag is a cast error.
  EXPECT_THROW(CallEcho("Echo", {Variant(VariantMap{})}), BadVariantCastException);
  EXPECT_EQ(m_Echo->Count("Echo"), 0u);
}

TEST_F(DBusConnectionTest, MalformedNamesAndMissingConnectionsThrowInsteadOfAborting) {
  CapturingLog log;
  EXPECT_THROW(m_Client->Call(m_Server->GetUniqueName(), "no-slash", kEchoInterface, "Echo", {}, 1000, true),
               MethodCallError);
  EXPECT_THROW(m_Client->Call(m_Server->GetUniqueName(), kEchoPath, kEchoInterface, "Bad.Member", {}, 1000, true),
               MethodCallError);
  EXPECT_TRUE(log.Contains(L"DBus: Unable to create message on no-slash calling com.kestrune.Echo.Echo (",
                           kslogging::Error));

  auto idle = Connection::Create();
  try {
    idle->Call("org.freedesktop.DBus", "/", "org.freedesktop.DBus", "ListNames", {}, 1000, true);
    FAIL() << "no exception";
  } catch (const MethodCallError& e) {
    EXPECT_THAT(e.what(), HasSubstr("org.freedesktop.DBus.Error.Disconnected"));
  }
  EXPECT_TRUE(idle->ListNames().empty());
  EXPECT_FALSE(idle->UnregisterObjectPath(kEchoPath));
  EXPECT_FALSE(idle->RegisterObjectPath(m_Echo.get()));
  idle->SendMessage(Lib().dbus_message_new_signal("/x", "com.kestrune.X", "Y"), {});
}

TEST_F(DBusConnectionTest, OneWayCallReturnsAtOnceAndIsDelivered) {
  const Variant result = m_Client->Call(m_Server->GetUniqueName(), kEchoPath, kEchoInterface, "Notify",
                                        {Variant("fire")}, kCallTimeoutMs, false);
  EXPECT_EQ(result.GetTypeTag(), kTagInvalid);
  ASSERT_TRUE(WaitUntil([&] { return m_Echo->Count("Notify") == 1; }));
  EXPECT_EQ(m_Echo->Last(), VariantArray{Variant("fire")});
}

TEST_F(DBusConnectionTest, ObjectPathsRegisterOnceAndUnregister) {
  CapturingLog log;
  EXPECT_FALSE(m_Server->RegisterObjectPath(nullptr));
  EXPECT_FALSE(m_Server->RegisterObjectPath(m_Echo.get()));
  EXPECT_TRUE(log.Contains(L"DBus: unable to register object path /com/kestrune/Echo - ", kslogging::Error));

  EXPECT_TRUE(m_Server->UnregisterObjectPath(kEchoPath));
  EXPECT_THROW(CallEcho("Echo", {Variant("gone")}), MethodCallError);
  EXPECT_EQ(m_Echo->Count("Echo"), 0u);
  EXPECT_TRUE(m_Server->RegisterObjectPath(m_Echo.get()));
  EXPECT_EQ(CallEcho("Echo", {Variant("back")}), Variant("back"));
}

// libdbus does not answer calls still pending when a connection is closed;
// their callbacks, and whatever those hold, are released with the call.
TEST_F(DBusConnectionTest, PendingAsyncCallIsReleasedWhenTheConnectionGoes) {
  auto token = std::make_shared<int>(0);
  std::atomic<int> calls{0};
  CallEchoAsync("Hold", {}, [token, &calls](const Variant&, bool) { ++calls; }, 60000);
  ASSERT_TRUE(WaitUntil([&] { return m_Echo->Count("Hold") == 1; }));
  EXPECT_EQ(token.use_count(), 2);
  m_Client.reset();
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_EQ(calls.load(), 0);
}

class Recorder {
 public:
  SignalFunctorGenericMultiple::Function Record() {
    return [this](const VariantArray& arguments) {
      std::lock_guard lock(m_Mutex);
      m_Calls.push_back(arguments);
    };
  }
  size_t Count() const {
    std::lock_guard lock(m_Mutex);
    return m_Calls.size();
  }
  VariantArray At(size_t index) const {
    std::lock_guard lock(m_Mutex);
    return m_Calls.at(index);
  }

 private:
  mutable std::mutex m_Mutex;
  std::vector<VariantArray> m_Calls;
};

TEST_F(DBusConnectionTest, SignalsReachAttachedHandlersUntilDetached) {
  PumpClient();
  const Interface source(NonNullConnection(m_Client), m_Server->GetUniqueName(), kEchoPath, kEchoInterface);
  Recorder pings;
  Recorder syncs;
  auto ping = std::make_unique<SignalFunctorGenericMultiple>(source, "Ping", pings.Record());
  SignalFunctorBase* pingHandler = ping.get();
  ASSERT_TRUE(m_Client->AttachSignal(std::move(ping)));
  auto sync = std::make_unique<SignalFunctorGenericMultiple>(source, "Sync", syncs.Record());
  SignalFunctorBase* syncHandler = sync.get();
  ASSERT_TRUE(m_Client->AttachSignal(std::move(sync)));

  auto emit = [&](const char* member, const VariantArray& arguments) {
    m_Server->SendMessage(Lib().dbus_message_new_signal(kEchoPath, kEchoInterface, member), arguments);
  };
  emit("Ping", {Variant("hello"), Variant(uint32_t{7})});
  ASSERT_TRUE(WaitUntil([&] { return pings.Count() == 1; }));
  EXPECT_EQ(pings.At(0), (VariantArray{Variant("hello"), Variant(uint32_t{7})}));

  EXPECT_TRUE(m_Client->DetachSignal("Ping", kEchoPath, kEchoInterface, pingHandler));
  // The bus keeps one sender's messages in order: once Sync is seen, a Ping
  // sent before it would have been seen too.
  emit("Ping", {Variant("late")});
  emit("Sync", {});
  ASSERT_TRUE(WaitUntil([&] { return syncs.Count() == 1; }));
  EXPECT_EQ(pings.Count(), 1u);

  // A handler that is no longer attached is refused, not handed to libdbus.
  CapturingLog log;
  EXPECT_FALSE(m_Client->DetachSignal("Ping", kEchoPath, kEchoInterface, pingHandler));
  EXPECT_TRUE(log.Contains(L"handler not attached", kslogging::Error));
  EXPECT_TRUE(m_Client->DetachSignal("Sync", kEchoPath, kEchoInterface, syncHandler));
}

TEST_F(DBusConnectionTest, AttachSignalRefusesNullHandlersAndIdleConnections) {
  CapturingLog log;
  EXPECT_FALSE(m_Client->AttachSignal(nullptr));
  auto idle = Connection::Create();
  EXPECT_FALSE(idle->AttachSignal(std::make_unique<SignalFunctorGenericMultiple>(
      Interface(NonNullConnection(idle), "x.y", "/x", "x.y"), "Z", [](const VariantArray&) {})));
  EXPECT_TRUE(log.Lines().empty());
}

}  // namespace
}  // namespace ksdbus

namespace ksdbus {
namespace {

std::shared_ptr<ksasyncwrapper::IIOServiceImpl> OneThreadPool() {
  return ksasyncwrapper::BasicIOService::Create(1, [](uint64_t) {}, "");
}

TEST(DBusCallbackPolicyTest, AnswersRunOnThePoolAndAThrowingCallbackDoesNotStopIt) {
  auto pool = OneThreadPool();
  IOServiceCallbackPolicy policy(pool);
  std::atomic<int> calls{0};
  AnswerCallback answer = policy.CreateAnswerCallback([&](const Variant& value, bool isError) {
    ++calls;
    if (isError) {
      throw std::runtime_error("callback failed");
    }
    EXPECT_EQ(value, Variant("ok"));
  });
  CapturingLog log;
  answer(Variant("bad"), true);
  answer(Variant("ok"), false);
  ASSERT_TRUE(WaitUntil([&] { return calls.load() == 2; }));
  ASSERT_TRUE(WaitUntil([&] { return log.Contains(L"answer callback failed: callback failed", kslogging::Error); }));
}

TEST(DBusCallbackPolicyTest, AnswersAfterThePoolIsGoneAreDropped) {
  std::atomic<int> calls{0};
  AnswerCallback answer;
  {
    IOServiceCallbackPolicy policy(OneThreadPool());
    answer = policy.CreateAnswerCallback([&](const Variant&, bool) { ++calls; });
  }
  answer(Variant(1), false);
  EXPECT_EQ(calls.load(), 0);
}

// The last holder of a connection may drop it inside an answer, on the
// policy's own pool, which cannot join its own worker.
TEST(DBusCallbackPolicyTest, PolicyMayEndInsideItsOwnAnswer) {
  auto pool = OneThreadPool();
  auto policy = std::make_unique<IOServiceCallbackPolicy>(pool);
  std::atomic<bool> done{false};
  AnswerCallback answer = policy->CreateAnswerCallback([&](const Variant&, bool) {
    policy.reset();
    done = true;
  });
  answer(Variant(1), false);
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
  ASSERT_TRUE(WaitUntil([&] { return pool->IsStopped(); }));
}

}  // namespace
}  // namespace ksdbus
