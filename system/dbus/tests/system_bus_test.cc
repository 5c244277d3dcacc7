// The I/O handler, interface objects, signal handlers and the shared system
// bus, against a private dbus-daemon per test. A second connection on the
// same bus plays the remote service: it registers an object that answers
// org.freedesktop.DBus.Properties and emits the signals.

#include "system/dbus/connection.h"
#include "system/dbus/dbus_exceptions.h"
#include "system/dbus/dbus_interface.h"
#include "system/dbus/dbus_message_args.h"
#include "system/dbus/dbus_vtable.h"
#include "system/dbus/io_handler.h"
#include "system/dbus/signal_handlers.h"
#include "system/dbus/system_bus.h"
#include "system/dbus/testing/private_bus.h"

#include "base/logging.h"
#include "base/testing/capturing_log.h"
#include "base/testing/wait_until.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace ksdbus {
namespace {

using ksstd::testing::CapturingLog;
using ksstd::testing::WaitUntil;

constexpr int kTimeoutMs = 5000;
constexpr const char* kObjectPath = "/com/kestrune/Test";
constexpr const char* kObjectInterface = "com.kestrune.Test";

ConnectionPtr NonNull(const std::shared_ptr<Connection>& connection) {
  return ConnectionPtr(ksstd::i_promise_i_checked_for_null, std::shared_ptr<IConnection>(connection));
}

// The remote side's object: answers Get and GetAll of its one interface;
// anything else is left unhandled, which libdbus answers with an
// UnknownMethod error.
class FakePropertiesObject : public SignalFunctorBase {
 public:
  FakePropertiesObject(const ConnectionPtr& connection, VariantMap properties, bool getAllAsText = false)
      : SignalFunctorBase(Interface(connection, "", kObjectPath, kObjectInterface), ""),
        m_Properties(std::move(properties)),
        m_GetAllAsText(getAllAsText) {}

  DBusHandlerResult HandleMessage(DBusMessage* message) override {
    const DBusVTable& vt = DBusVTable::Instance();
    const bool get = vt.dbus_message_is_method_call(message, kPropertiesInterface, "Get");
    const bool getAll = vt.dbus_message_is_method_call(message, kPropertiesInterface, "GetAll");
    if (!get && !getAll) {
      return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    VariantArray arguments;
    DBusMessageIter iterator;
    if (vt.dbus_message_iter_init(message, &iterator)) {
      while (vt.dbus_message_iter_get_arg_type(&iterator) != DBUS_TYPE_INVALID) {
        arguments.push_back(ReadVariant(&iterator));
        vt.dbus_message_iter_next(&iterator);
      }
    }
    if (arguments.empty() || arguments[0] != Variant(kObjectInterface)) {
      return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    Variant answer;
    if (get) {
      auto found = arguments.size() == 2 ? m_Properties.find(VariantCast<std::string>(arguments[1]))
                                         : m_Properties.end();
      if (found == m_Properties.end()) {
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
      }
      answer = Variant(found->second, kTagVariant);
    } else if (m_GetAllAsText) {
      answer = Variant("not a map");
    } else {
      VariantMap wrapped;
      for (const auto& [name, value] : m_Properties) {
        wrapped.emplace(name, Variant(value, kTagVariant));
      }
      answer = Variant(Variant(std::move(wrapped)), kTagDictionary);
    }
    GetInterface().GetConnection()->SendMessage(vt.dbus_message_new_method_return(message), {answer});
    return DBUS_HANDLER_RESULT_HANDLED;
  }
  DBusHandlerResult Handle(const VariantArray&) override { return DBUS_HANDLER_RESULT_NOT_YET_HANDLED; }

 private:
  VariantMap m_Properties;
  bool m_GetAllAsText;
};

// Collects what a handler receives, from whichever thread it runs on.
struct Received {
  std::mutex mutex;
  std::vector<VariantArray> calls;
  std::thread::id thread;

  void Add(const VariantArray& arguments) {
    std::lock_guard lock(mutex);
    calls.push_back(arguments);
    thread = std::this_thread::get_id();
  }
  size_t Count() {
    std::lock_guard lock(mutex);
    return calls.size();
  }
  VariantArray At(size_t index) {
    std::lock_guard lock(mutex);
    return calls.at(index);
  }
};

class DBusIOTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(IsDBusAvailable());
    m_Server = Connect();
    m_ServerIO = IOHandler::Create(NonNull(m_Server));
  }
  void TearDown() override {
    m_ServerIO.reset();
    m_Server.reset();
  }

  std::shared_ptr<Connection> Connect(std::unique_ptr<IAsyncCallbackPolicy> policy = nullptr) {
    auto connection = policy ? Connection::Create(std::move(policy)) : Connection::Create();
    EXPECT_TRUE(connection && connection->Connect(m_Bus.GetAddress()));
    return connection;
  }

  // Sends a signal from the server; the bus delivers one sender's messages
  // in order, so a signal sent last arrives after every earlier one.
  void EmitSignal(const std::string& path, const std::string& interfaceName, const std::string& member,
                  const VariantArray& arguments) {
    DBusMessage* message = ::dbus_message_new_signal(path.c_str(), interfaceName.c_str(), member.c_str());
    ASSERT_NE(message, nullptr);
    m_Server->SendMessage(message, arguments);
  }

  Interface ServedObject(const std::shared_ptr<Connection>& client) const {
    return Interface(NonNull(client), m_Server->GetUniqueName(), kObjectPath, kObjectInterface);
  }

  CapturingLog m_Log;
  testing::PrivateBus m_Bus;
  std::shared_ptr<Connection> m_Server;
  std::unique_ptr<IOHandler> m_ServerIO;
};

TEST_F(DBusIOTest, AsyncAnswerArrivesOnTheObserverWithoutPumping) {
  auto client = Connect();
  auto io = IOHandler::Create(NonNull(client));

  Received received;
  client->CallAsync(
      "org.freedesktop.DBus", "/", "org.freedesktop.DBus", "ListNames",
      [&](const Variant& value, bool isError) {
        EXPECT_FALSE(isError);
        received.Add({value});
      },
      {}, kTimeoutMs);

  ASSERT_TRUE(WaitUntil([&] { return received.Count() == 1; }));
  EXPECT_NE(received.thread, std::this_thread::get_id());
  const auto names = VariantCast<VariantArray>(received.At(0).at(0));
  EXPECT_THAT(names, ::testing::Contains(Variant(client->GetUniqueName())));
}

TEST_F(DBusIOTest, SignalsReachOnlyTheHandlerOfTheirPathAndMember) {
  auto client = Connect();
  auto io = IOHandler::Create(NonNull(client));
  auto received = std::make_shared<Received>();
  ASSERT_TRUE(client->AttachSignal(std::make_unique<SignalFunctorGenericMultiple>(
      Interface(NonNull(client), "", kObjectPath, kObjectInterface), "Changed",
      [received](const VariantArray& arguments) { received->Add(arguments); })));

  // Each of the first three differs in one thing and must be passed over.
  EmitSignal("/com/kestrune/Other", kObjectInterface, "Changed", {Variant("other path")});
  EmitSignal(kObjectPath, kObjectInterface, "Renamed", {Variant("other member")});
  EmitSignal(kObjectPath, "com.kestrune.OtherInterface", "Changed", {Variant("other interface")});
  EmitSignal(kObjectPath, kObjectInterface, "Changed", {Variant("match"), Variant(uint32_t{7})});

  // Messages are dispatched in the order sent, so the first three have been
  // handled (or passed over) once the last one is in.
  ASSERT_TRUE(WaitUntil([&] { return received->Count() >= 1; }));
  ASSERT_EQ(received->Count(), 1u);
  EXPECT_EQ(received->At(0), (VariantArray{Variant("match"), Variant(uint32_t{7})}));
}

struct Watchdog {
  std::atomic<uint32_t> state{0};
  std::atomic<int> calls{0};
  std::mutex mutex;
  VariantArray changed;

  void OnState(uint32_t value) {
    state = value;
    ++calls;
  }
  void OnChanged(const VariantArray& arguments) {
    std::lock_guard lock(mutex);
    changed = arguments;
    ++calls;
  }
};

TEST_F(DBusIOTest, TypedFunctorsCallTheirTargetOverTheBus) {
  auto client = Connect();
  auto io = IOHandler::Create(NonNull(client));
  auto watchdog = std::make_shared<Watchdog>();
  const Interface object = ServedObject(client);
  ASSERT_TRUE(client->AttachSignal(
      std::make_unique<SignalFunctor<Watchdog, uint32_t>>(object, "StateChanged", watchdog, &Watchdog::OnState)));
  ASSERT_TRUE(client->AttachSignal(
      std::make_unique<PropertyChangeFunctor<Watchdog>>(object, watchdog, &Watchdog::OnChanged)));

  EmitSignal(kObjectPath, kObjectInterface, "StateChanged", {Variant(uint32_t{70})});
  const VariantArray changed{Variant(kObjectInterface),
                             Variant(Variant(VariantMap{{"Name", Variant(Variant("new"), kTagVariant)}}),
                                     kTagDictionary),
                             Variant(Variant(VariantArray{Variant("Gone")}), kTagArray)};
  EmitSignal(kObjectPath, kPropertiesInterface, "PropertiesChanged", changed);

  ASSERT_TRUE(WaitUntil([&] { return watchdog->calls == 2; }));
  EXPECT_EQ(watchdog->state, 70u);
  std::lock_guard lock(watchdog->mutex);
  ASSERT_EQ(watchdog->changed.size(), 3u);
  EXPECT_EQ(VariantCast<std::string>(watchdog->changed[0]), kObjectInterface);
  EXPECT_EQ(VariantCast<std::string>(VariantCast<VariantMap>(watchdog->changed[1]).at("Name")), "new");
  EXPECT_EQ(VariantCast<VariantArray>(watchdog->changed[2]), VariantArray{Variant("Gone")});
}

TEST_F(DBusIOTest, HandleDecidesWhetherTheSignalWasTaken) {
  auto connection = Connection::Create();
  ASSERT_TRUE(connection);
  const Interface object(NonNull(connection), "", kObjectPath, kObjectInterface);
  auto watchdog = std::make_shared<Watchdog>();
  std::vector<uint32_t> generic;

  SignalFunctorGeneric<uint32_t> withFunction(object, "S", [&](const uint32_t& v) { generic.push_back(v); });
  SignalFunctorGeneric<uint32_t> withoutFunction(object, "S", nullptr);
  SignalFunctor<Watchdog, uint32_t> member(object, "S", watchdog, &Watchdog::OnState);
  SignalFunctorMultiple<Watchdog> multiple(object, "S", watchdog, &Watchdog::OnChanged);
  SignalFunctorGenericMultiple emptyMultiple(object, "S", nullptr);

  const VariantArray number{Variant(uint32_t{5})};
  const VariantArray text{Variant("five")};
  EXPECT_EQ(withFunction.Handle(number), DBUS_HANDLER_RESULT_HANDLED);
  EXPECT_EQ(withFunction.Handle(text), DBUS_HANDLER_RESULT_NOT_YET_HANDLED);
  EXPECT_EQ(withFunction.Handle({}), DBUS_HANDLER_RESULT_NOT_YET_HANDLED);
  EXPECT_EQ(withoutFunction.Handle(number), DBUS_HANDLER_RESULT_NOT_YET_HANDLED);
  EXPECT_EQ(emptyMultiple.Handle(number), DBUS_HANDLER_RESULT_NOT_YET_HANDLED);
  EXPECT_EQ(generic, std::vector<uint32_t>{5});

  EXPECT_EQ(member.Handle({}), DBUS_HANDLER_RESULT_NOT_YET_HANDLED);
  EXPECT_EQ(member.Handle(text), DBUS_HANDLER_RESULT_NOT_YET_HANDLED);
  EXPECT_EQ(watchdog->calls, 0);
  EXPECT_EQ(member.Handle(number), DBUS_HANDLER_RESULT_HANDLED);
  EXPECT_EQ(multiple.Handle({}), DBUS_HANDLER_RESULT_HANDLED);
  EXPECT_EQ(watchdog->calls, 2);
  // Wrong kind twice, and a generic handler given no argument at all.
  EXPECT_EQ(m_Log.Count(L"DBus: Unable to process signal S"), 3u);

  watchdog.reset();
  EXPECT_EQ(member.Handle(number), DBUS_HANDLER_RESULT_NOT_YET_HANDLED);
  EXPECT_EQ(multiple.Handle(number), DBUS_HANDLER_RESULT_NOT_YET_HANDLED);
}

TEST_F(DBusIOTest, InterfaceReadsPropertiesOfARemoteObject) {
  FakePropertiesObject object(NonNull(m_Server),
                              {{"Name", Variant("seat0")}, {"Count", Variant(uint32_t{3})}});
  ASSERT_TRUE(m_Server->RegisterObjectPath(&object));
  auto client = Connect();
  const Interface remote = ServedObject(client);

  EXPECT_EQ(remote.GetProperty("Name", kTimeoutMs), Variant("seat0"));
  EXPECT_EQ(remote.GetProperty("Count", kTimeoutMs), Variant(uint32_t{3}));
  EXPECT_EQ(remote.GetAllProperties(kTimeoutMs),
            (VariantMap{{"Name", Variant("seat0")}, {"Count", Variant(uint32_t{3})}}));
  EXPECT_THROW(remote.GetProperty("Missing", kTimeoutMs), MethodCallError);
  EXPECT_TRUE(m_Server->UnregisterObjectPath(kObjectPath));
}

TEST_F(DBusIOTest, GetAllThrowsForAReplyThatIsNotAMap) {
  FakePropertiesObject object(NonNull(m_Server), {{"Name", Variant("seat0")}}, /*getAllAsText=*/true);
  ASSERT_TRUE(m_Server->RegisterObjectPath(&object));
  auto client = Connect();
  EXPECT_THROW(ServedObject(client).GetAllProperties(kTimeoutMs), BadVariantCastException);
  EXPECT_TRUE(m_Server->UnregisterObjectPath(kObjectPath));
}

TEST_F(DBusIOTest, CheckPropertiesReportsMissingRequiredAndFillsOptional) {
  struct Case {
    const char* name;
    std::vector<std::string> required;
    VariantMap optional;
    bool result;
    VariantMap after;
  };
  const VariantMap present{{"Id", Variant("c1")}, {"Active", Variant(true)}};
  const Case cases[] = {
      {"all present", {"Id", "Active"}, {}, true, present},
      {"optional missing gets default",
       {"Id"},
       {{"Seat", Variant(ObjectPath("/"), kTagObjectPath)}},
       true,
       {{"Id", Variant("c1")}, {"Active", Variant(true)}, {"Seat", Variant(ObjectPath("/"), kTagObjectPath)}}},
      {"optional present keeps value", {}, {{"Active", Variant(false)}}, true, present},
      {"required missing", {"Id", "Remote"}, {}, false, present},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_Log.Clear();
    VariantMap properties = present;
    EXPECT_EQ(CheckProperties(properties, c.required, c.optional), c.result);
    EXPECT_EQ(properties, c.after);
    EXPECT_EQ(m_Log.Contains(L"DBus: expected property Remote not found!", kslogging::Critical), !c.result);
  }
}

TEST_F(DBusIOTest, GetAllOnAnObjectWithoutTheInterfaceThrows) {
  auto client = Connect();
  const Interface nowhere(NonNull(client), m_Server->GetUniqueName(), "/nothing/here", kObjectInterface);
  EXPECT_THROW(nowhere.GetAllProperties(kTimeoutMs), DBusException);
}

TEST_F(DBusIOTest, ShutdownJoinsTheObserverAndNothingIsDispatchedAfterwards) {
  auto client = Connect();
  auto io = IOHandler::Create(NonNull(client));
  auto received = std::make_shared<Received>();
  ASSERT_TRUE(client->AttachSignal(std::make_unique<SignalFunctorGenericMultiple>(
      Interface(NonNull(client), "", kObjectPath, kObjectInterface), "Changed",
      [received](const VariantArray& arguments) { received->Add(arguments); })));
  EmitSignal(kObjectPath, kObjectInterface, "Changed", {Variant("before")});
  ASSERT_TRUE(WaitUntil([&] { return received->Count() == 1; }));

  io->Shutdown();
  EXPECT_FALSE(io->IsRunning());
  EXPECT_TRUE(m_Log.Contains(L"Shutting down DBus IOHandler", kslogging::Info));
  io->Shutdown();  // finds nothing to join
  EXPECT_EQ(m_Log.Count(L"Shutting down DBus IOHandler"), 1u);

  EmitSignal(kObjectPath, kObjectInterface, "Changed", {Variant("after")});
  // The blocking call reads the signal off the socket into the queue, where
  // it stays: nobody dispatches any more.
  client->Call(m_Server->GetUniqueName(), "/", "org.freedesktop.DBus.Peer", "Ping", {}, kTimeoutMs, true);
  EXPECT_EQ(DBusVTable::Instance().dbus_connection_get_dispatch_status(client->GetRawConnection()),
            DBUS_DISPATCH_DATA_REMAINS);
  EXPECT_EQ(received->Count(), 1u);
}

TEST_F(DBusIOTest, ObserverSurvivesTheBusGoingAway) {
  auto client = Connect();
  auto io = IOHandler::Create(NonNull(client));
  // The hang-up reaches the observer, which hands it to libdbus; libdbus
  // then takes the watches back from inside that call.
  m_Bus.Stop();
  ASSERT_TRUE(WaitUntil([&] {
    return ::dbus_connection_get_is_connected(client->GetRawConnection()) == FALSE;
  }));
  io->Shutdown();
  EXPECT_TRUE(m_Log.Contains(L"Shutting down DBus IOHandler", kslogging::Info));
}

TEST_F(DBusIOTest, SignalReadByAnotherThreadsBlockingCallIsDispatchedWithoutWaitingForThePoll) {
  auto client = Connect();
  IOHandlerOptions options;
  options.pollInterval = std::chrono::hours(1);
  auto io = IOHandler::Create(NonNull(client), options);
  auto received = std::make_shared<Received>();
  ASSERT_TRUE(client->AttachSignal(std::make_unique<SignalFunctorGenericMultiple>(
      Interface(NonNull(client), "", kObjectPath, kObjectInterface), "Changed",
      [received](const VariantArray& arguments) { received->Add(arguments); })));

  for (int round = 0; round < 20 && received->Count() == static_cast<size_t>(round); ++round) {
    EmitSignal(kObjectPath, kObjectInterface, "Changed", {Variant(round)});
    // Once the server has its own answer the bus has routed the signal, so
    // the client's blocking call usually reads it off the socket before its
    // answer and leaves it queued; only the observer dispatches it.
    m_Server->Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Peer", "Ping", {},
                   kTimeoutMs, true);
    client->Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Peer", "Ping", {},
                 kTimeoutMs, true);
    ASSERT_TRUE(WaitUntil([&] { return received->Count() == static_cast<size_t>(round) + 1; }))
        << "round " << round;
  }
  EXPECT_EQ(received->Count(), 20u);
}

TEST_F(DBusIOTest, ObserverWithoutWatchesEndsPromptlyOnShutdown) {
  // Never connected: no watches, the observer only waits for its wake-up.
  auto disconnected = Connection::Create();
  ASSERT_TRUE(disconnected);
  IOHandlerOptions options;
  options.pollInterval = std::chrono::hours(1);
  auto io = IOHandler::Create(NonNull(disconnected), options);
  EXPECT_TRUE(io->IsRunning());
  io.reset();
  EXPECT_TRUE(m_Log.Contains(L"Shutting down DBus IOHandler", kslogging::Info));
}

TEST_F(DBusIOTest, ObserverStuckInAHandlerIsDetachedAfterTheJoinLimit) {
  auto client = Connect();
  IOHandlerOptions options;
  options.joinLimit = std::chrono::milliseconds(50);
  auto io = IOHandler::Create(NonNull(client), options);

  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;
    bool left = false;
  };
  auto gate = std::make_shared<Gate>();
  ASSERT_TRUE(client->AttachSignal(std::make_unique<SignalFunctorGenericMultiple>(
      Interface(NonNull(client), "", kObjectPath, kObjectInterface), "Block", [gate](const VariantArray&) {
        std::unique_lock lock(gate->mutex);
        gate->entered = true;
        gate->changed.notify_all();
        gate->changed.wait(lock, [&] { return gate->open; });
        gate->left = true;
        gate->changed.notify_all();
      })));
  EmitSignal(kObjectPath, kObjectInterface, "Block", {});
  {
    std::unique_lock lock(gate->mutex);
    ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate->entered; }));
  }

  io->Shutdown();
  EXPECT_TRUE(m_Log.Contains(L"DBus IOHandler failed to join observer thread in time", kslogging::Error));
  EXPECT_FALSE(io->IsRunning());
  io.reset();

  // The detached observer finishes its handler and ends on its own.
  std::unique_lock lock(gate->mutex);
  gate->open = true;
  gate->changed.notify_all();
  EXPECT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate->left; }));
}

TEST_F(DBusIOTest, HandlerThatDropsItsOwnIOHandlerDoesNotDeadlock) {
  auto client = Connect();
  struct Owner {
    std::mutex mutex;
    std::unique_ptr<IOHandler> io;
    std::atomic<bool> dropped{false};
  };
  auto owner = std::make_shared<Owner>();
  {
    std::lock_guard lock(owner->mutex);
    owner->io = IOHandler::Create(NonNull(client));
  }
  ASSERT_TRUE(client->AttachSignal(std::make_unique<SignalFunctorGenericMultiple>(
      Interface(NonNull(client), "", kObjectPath, kObjectInterface), "Drop", [owner](const VariantArray&) {
        std::unique_ptr<IOHandler> io;
        {
          std::lock_guard lock(owner->mutex);
          io = std::move(owner->io);
        }
        io.reset();  // Shutdown on the observer itself: it can only detach
        owner->dropped = true;
      })));
  EmitSignal(kObjectPath, kObjectInterface, "Drop", {});
  EXPECT_TRUE(WaitUntil([&] { return owner->dropped.load(); }));
}

class SystemBusTest : public DBusIOTest {
 protected:
  void SetUp() override {
    DBusIOTest::SetUp();
    SystemBus::SetAddressOverride(m_Bus.GetAddress());
  }
  void TearDown() override {
    SystemBus::SetAddressOverride(std::nullopt);
    DBusIOTest::TearDown();
  }
};

TEST_F(SystemBusTest, SharesOneConnectionWhileHeldAndBuildsAFreshOneAfterwards) {
  const auto uniqueNameOf = [](const SystemBus& bus) {
    return bus.CreateInterface("org.example", "/", "org.example").GetConnection()->GetUniqueName();
  };
  auto bus = SystemBus::GetInstance();
  ASSERT_TRUE(bus->IsConnected());
  EXPECT_EQ(SystemBus::GetInstance(), bus);
  // The answer threads announce themselves once they run.
  EXPECT_TRUE(WaitUntil([&] { return m_Log.Contains(L"Thread: SystemBusIO0"); }));
  EXPECT_TRUE(WaitUntil([&] { return m_Log.Contains(L"Thread: SystemBusIO1"); }));
  const std::string firstName = uniqueNameOf(*bus);
  EXPECT_THAT(bus->GetServices(), ::testing::Contains(firstName));

  std::weak_ptr<SystemBus> weak = bus;
  bus.reset();
  EXPECT_TRUE(weak.expired());
  auto fresh = SystemBus::GetInstance();
  ASSERT_TRUE(fresh->IsConnected());
  EXPECT_NE(uniqueNameOf(*fresh), firstName);
  EXPECT_TRUE(WaitUntil([&] { return m_Log.Count(L"Thread: SystemBusIO0") == 2; }));
}

TEST_F(SystemBusTest, InterfacesReadPropertiesAndSignalsArrive) {
  FakePropertiesObject object(NonNull(m_Server), {{"State", Variant(uint32_t{40})}});
  ASSERT_TRUE(m_Server->RegisterObjectPath(&object));
  auto bus = SystemBus::GetInstance();
  const Interface remote = bus->CreateInterface(m_Server->GetUniqueName(), kObjectPath, kObjectInterface);
  EXPECT_EQ(remote.GetAllProperties(kTimeoutMs), (VariantMap{{"State", Variant(uint32_t{40})}}));

  auto received = std::make_shared<Received>();
  auto handler = std::make_unique<SignalFunctorGenericMultiple>(
      remote, "StateChanged", [received](const VariantArray& arguments) { received->Add(arguments); });
  SignalFunctorBase* attached = handler.get();
  ASSERT_TRUE(bus->AttachSignal(std::move(handler)));
  EmitSignal(kObjectPath, kObjectInterface, "StateChanged", {Variant(uint32_t{70})});
  ASSERT_TRUE(WaitUntil([&] { return received->Count() == 1; }));
  EXPECT_EQ(received->At(0), VariantArray{Variant(uint32_t{70})});
  const std::thread::id observer = received->thread;

  // Answers of asynchronous calls run on the answer pool, not the observer.
  Received answer;
  remote.GetConnection()->CallAsync(
      m_Server->GetUniqueName(), kObjectPath, kPropertiesInterface, "Get",
      [&](const Variant& value, bool isError) {
        EXPECT_FALSE(isError);
        answer.Add({value});
      },
      {Variant(kObjectInterface), Variant("State")}, kTimeoutMs);
  ASSERT_TRUE(WaitUntil([&] { return answer.Count() == 1; }));
  EXPECT_EQ(answer.At(0), VariantArray{Variant(uint32_t{40})});
  EXPECT_NE(answer.thread, observer);
  EXPECT_NE(answer.thread, std::this_thread::get_id());

  EXPECT_TRUE(bus->DetachSignal("StateChanged", remote, attached));
  EXPECT_TRUE(m_Server->UnregisterObjectPath(kObjectPath));
}

TEST_F(SystemBusTest, WithoutABusEveryOperationFailsCleanly) {
  SystemBus::SetAddressOverride("unix:path=/nonexistent/kestrune-test-bus");
  auto bus = SystemBus::GetInstance();
  EXPECT_TRUE(m_Log.Contains(L"SystemBus: Initializing System DBus failed", kslogging::Error));
  EXPECT_FALSE(bus->IsConnected());
  try {
    bus->CreateInterface("org.example.Service", "/org/example", "org.example.Iface");
    ADD_FAILURE() << "no exception";
  } catch (const SystemDBusBadConnection& e) {
    EXPECT_STREQ(e.what(),
                 "SystemBus: Failed to create interface: org.example.Iface Path: /org/example Service: "
                 "org.example.Service");
  }
  try {
    bus->GetServices();
    ADD_FAILURE() << "no exception";
  } catch (const SystemDBusBadConnection& e) {
    EXPECT_STREQ(e.what(), "SystemBus: Failed to retrieve services");
  }
  auto client = Connect();
  EXPECT_FALSE(bus->AttachSignal(std::make_unique<SignalFunctorGenericMultiple>(
      Interface(NonNull(client), "", kObjectPath, kObjectInterface), "Changed", nullptr)));
  EXPECT_FALSE(
      bus->DetachSignal("Changed", Interface(NonNull(client), "", kObjectPath, kObjectInterface), nullptr));
}

}  // namespace
}  // namespace ksdbus
