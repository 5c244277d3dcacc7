#pragma once

// What the carrier base tests share: a command handler built on fakes, and a
// fixture that runs a scripted carrier on a fake session with manual strands,
// fake timers and a manual millisecond clock.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "base/testing/capturing_log.h"
#include "base/testing/fake_timer_factory.h"
#include "base/testing/manual_dispatcher.h"
#include "net/transport/asio_statistics.h"
#include "net/transport/carrier.h"
#include "net/transport/connection_container.h"
#include "net/transport/connection_manager.h"
#include "net/transport/process_command_handler.h"
#include "net/transport/testing/fake_carrier.h"
#include "net/transport/testing/fake_remote_session.h"
#include "net/transport/testing/fake_router_command_relay.h"

namespace ksasiolib::testing {

class FakeServicesCommandHandler : public ProcessCommandHandlerBase {
 public:
  explicit FakeServicesCommandHandler(IRemoteSession* owner)
      : ProcessCommandHandlerBase(owner, nullptr, std::make_shared<CAsioStatistics>(),
                                  Services{std::make_shared<FakeRouterCommandRelayFactory>(),
                                           std::make_shared<FakeRCmdAckMap>(),
                                           std::make_shared<ksstd::testing::ManualDispatcher>(),
                                           [] { return int64_t{0}; }}) {}
};

template <typename Handler>
class ScriptedCarrierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session->strand = strand;
    session->handler = &handler;
    session->sessionId = 42;
    session->clientId = 1234;
  }
  void TearDown() override {
    // Ending releases what holds the carrier (queued handlers, timer waits).
    if (carrier) {
      carrier->EndCarrier(true, nullptr);
    }
    Run();
    timers->RunReady();
    Run();
  }

  std::shared_ptr<ScriptedCarrier> MakeCarrier() {
    CarrierArgs args;
    args.session = session;
    args.strand = strand;
    args.timerFactory = &timerFactory;
    args.statistics = &statistics;
    args.ioService = io;
    args.tickSource = std::make_shared<ManualTickCount>(now);
    auto made = std::make_shared<ScriptedCarrier>(args);
    made->SetConnectionContainer(std::make_shared<ConnectionContainer>(1, timerFactory));
    return made;
  }

  // Runs the strand and the I/O service until both are idle.
  void Run() {
    while (strand->Pending() > 0 || io->Pending() > 0) {
      strand->RunAll();
      io->RunAll();
    }
  }
  void Advance(std::chrono::milliseconds step) {
    *now += static_cast<uint64_t>(step.count());
    timers->Advance(step);
    Run();
  }

  ksstd::testing::CapturingLog log;
  std::shared_ptr<ksstd::testing::ManualDispatcher> strand = std::make_shared<ksstd::testing::ManualDispatcher>();
  std::shared_ptr<ksstd::testing::ManualDispatcher> io = std::make_shared<ksstd::testing::ManualDispatcher>();
  std::shared_ptr<ksstd::testing::FakeTimerQueue> timers = std::make_shared<ksstd::testing::FakeTimerQueue>();
  ksstd::testing::FakeSteadyTimerFactory timerFactory{timers};
  std::shared_ptr<std::atomic<uint64_t>> now = std::make_shared<std::atomic<uint64_t>>(5000);
  CAsioStatistics statistics;
  ConnectionManager registry{statistics};
  std::shared_ptr<FakeRemoteSession> session = std::make_shared<FakeRemoteSession>();
  Handler handler{session.get()};
  std::shared_ptr<ScriptedCarrier> carrier;
};

}  // namespace ksasiolib::testing
