#include "net/transport/carrier_container.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/testing/capturing_log.h"
#include "base/testing/fake_timer_factory.h"
#include "net/transport/carrier_deactivation_state.h"
#include "net/transport/carrier_reestablisher.h"
#include "net/transport/ccommand.h"
#include "net/transport/command_type.h"
#include "net/transport/testing/fake_carrier.h"
#include "net/transport/testing/fake_remote_session.h"
#include "net/transport/testing/queue_strand.h"

namespace ksasiolib {
namespace {

using ksnetworkprotocol::CarrierType;
using ksnetworkprotocol::tCarrierSwitch;
using ksstd::testing::FakeSteadyTimerFactory;
using ksstd::testing::FakeTimerQueue;
using testing::FakeCarrier;
using testing::FakeRemoteSession;
using testing::QueueStrand;
using std::chrono::seconds;

constexpr uint32_t kRequest = 1;
constexpr uint32_t kFinished = 2;
constexpr uint32_t kRejected = 3;

struct SwitchMessage {
  CarrierType carrier;
  uint32_t state;
  bool operator==(const SwitchMessage&) const = default;
};

std::ostream& operator<<(std::ostream& out, const SwitchMessage& message) {
  return out << "{carrier " << static_cast<uint32_t>(message.carrier) << ", state " << message.state << "}";
}

// Records what the container hands it.
class RecordingState final : public CarrierDeactivationState {
 public:
  using CarrierDeactivationState::CarrierDeactivationState;
  void DiscloseStateToCarrier(const std::shared_ptr<ICarrier>& successor) override {
    disclosedTo.push_back(successor);
  }
  void ProcessRemoteDeactivationState(const CCommand& command) override { remoteReports.push_back(command.GetType()); }
  void Clear() override { ++clears; }

  std::vector<std::shared_ptr<ICarrier>> disclosedTo;
  std::vector<uint16_t> remoteReports;
  int clears = 0;
};

std::shared_ptr<RecordingState> UdpState(CarrierType type, int32_t closeKind, bool created = true) {
  auto state = std::make_shared<RecordingState>(type);
  state->SetCloseKind(closeKind);
  state->SetCreationFlag(created);
  return state;
}

class CarrierContainerTest : public ::testing::Test {
 protected:
  CarrierContainerTest() { MakeContainer(true); }
  // Work still queued holds the session, which holds the strand.
  ~CarrierContainerTest() override {
    container.reset();
    strand->RunAll();
  }

  void MakeContainer(bool reestablish) {
    container.reset();
    session->strand = strand;
    container = std::make_unique<CarrierContainer>(*session, std::make_unique<FakeSteadyTimerFactory>(timers),
                                                   reestablish);
    changed = container->ConnectActiveCarrierChanged([this](CarrierType type) { changes.push_back(type); });
  }

  // A carrier the session and the container both know.
  std::shared_ptr<FakeCarrier> Add(CarrierType type) {
    auto carrier = session->AddCarrier(type);
    container->InsertCarrier(carrier);
    return carrier;
  }

  // Removes the carrier as the session does when it has ended, and runs the
  // strand until the removal completed.
  std::shared_ptr<ICarrier> Lose(CarrierType type, std::shared_ptr<CarrierDeactivationState> state) {
    std::shared_ptr<ICarrier> removed;
    int calls = 0;
    strand->RunOnStrand([&] {
      container->Remove(type, std::move(state), [&](const std::shared_ptr<ICarrier>& carrier) {
        removed = carrier;
        ++calls;
      });
    });
    EXPECT_EQ(calls, 1);
    session->carriers.erase(type);
    return removed;
  }

  void Receive(CarrierType carrier, uint32_t state) {
    tCarrierSwitch message;
    message.carrier = carrier;
    message.state = state;
    container->ProcessCarrierSwitch(message);
    strand->RunAll();
  }

  std::vector<SwitchMessage> SwitchMessages() const {
    std::vector<SwitchMessage> result;
    for (const auto& sent : session->sent) {
      if (sent.command.GetType() != CMD_CARRIER_SWITCH) {
        continue;
      }
      EXPECT_EQ(sent.carrier, CarrierType::Router);
      const auto [length, bytes] = sent.command.GetData();
      const auto message = tCarrierSwitch::Parse(bytes, length);
      EXPECT_TRUE(message.has_value());
      if (message) {
        result.push_back({message->carrier, message->state});
      }
    }
    return result;
  }

  // Runs SetPrimaryCarrier on the strand; the result once it completed.
  std::vector<bool> SwitchTo(CarrierType type) {
    auto results = std::make_shared<std::vector<bool>>();
    strand->RunOnStrand([&] { container->SetPrimaryCarrier(type, [results](bool ok) { results->push_back(ok); }); });
    return *results;
  }

  void Advance(seconds step) {
    timers->Advance(step);
    strand->RunAll();
  }

  std::shared_ptr<QueueStrand> strand = std::make_shared<QueueStrand>();
  std::shared_ptr<FakeTimerQueue> timers = std::make_shared<FakeTimerQueue>();
  std::shared_ptr<FakeRemoteSession> session = std::make_shared<FakeRemoteSession>();
  std::unique_ptr<CarrierContainer> container;
  ksstd::SignalConnection changed;
  std::vector<CarrierType> changes;
};

// --- wire format and pure queries -------------------------------------------

TEST(CarrierSwitchMessageTest, WireFormatIsTwelveLittleEndianBytes) {
  const tCarrierSwitch defaults;
  EXPECT_EQ(defaults.size, 12);
  EXPECT_EQ(defaults.carrier, CarrierType::None);
  EXPECT_EQ(defaults.state, kFinished);

  tCarrierSwitch message;
  message.carrier = CarrierType::UdpToPartner;
  message.state = kRequest;
  const std::array<unsigned char, 12> expected = {12, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0};
  EXPECT_EQ(message.Serialize(), expected);

  std::array<unsigned char, 13> received = {12, 0, 0xAB, 0xCD, 3, 0, 0, 0, 3, 0, 0, 0, 0xFF};
  const auto parsed = tCarrierSwitch::Parse(received.data(), received.size());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->carrier, CarrierType::UdpToRouter);
  EXPECT_EQ(parsed->state, kRejected);
  EXPECT_FALSE(tCarrierSwitch::Parse(received.data(), 11).has_value());
  EXPECT_FALSE(tCarrierSwitch::Parse(nullptr, 12).has_value());
}

TEST(CarrierContainerResolveTest, BestCarrierFollowsLossTolerance) {
  struct Case {
    CarrierType type;
    bool preferLossy;
    CarrierType expected;
  };
  const Case cases[] = {
      {CarrierType::BestCarrier, true, CarrierType::PreferLossy},
      {CarrierType::BestCarrier, false, CarrierType::PrimaryCarrier},
      {CarrierType::Router, true, CarrierType::Router},
      {CarrierType::PassiveCarrier, false, CarrierType::PassiveCarrier},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CarrierContainer::ResolveBestCarrier(c.type, c.preferLossy), c.expected)
        << static_cast<uint32_t>(c.type) << " " << c.preferLossy;
  }
}

TEST_F(CarrierContainerTest, NewContainerReportsRouterWithoutCarrier) {
  EXPECT_EQ(container->GetActiveCarrier(), CarrierType::Router);
  EXPECT_EQ(container->GetPassiveCarrierType(), CarrierType::UdpToPartner);
  EXPECT_EQ(container->GetWithSpecialSemantics(CarrierType::PrimaryCarrier), nullptr);
  EXPECT_EQ(container->GetCarrier(static_cast<CarrierType>(5)), nullptr);
  EXPECT_EQ(container->GetDeactivationState(CarrierType::PrimaryCarrier), nullptr);
  EXPECT_EQ(container->GetWithSpecialSemantics(CarrierType::Transitioning), nullptr);
  EXPECT_FALSE(container->HasLiveCarrier());
  EXPECT_EQ(container->GetUdpToRouterState(), 0);
  EXPECT_FALSE(container->GetCarrierKind(CarrierType::PrimaryCarrier).has_value());
}

TEST_F(CarrierContainerTest, InsertKeepsThePresentCarrierOfAType) {
  auto first = Add(CarrierType::Router);
  auto second = std::make_shared<FakeCarrier>(CarrierType::Router, L"198.51.100.1");
  container->InsertCarrier(second);
  EXPECT_EQ(container->GetCarrier(CarrierType::Router), first);
  EXPECT_EQ(container->GetCarriers().size(), 1u);
}

TEST_F(CarrierContainerTest, OpenAndLiveCarriersSkipEndingOnesAndUdpToRouter) {
  auto router = Add(CarrierType::Router);
  auto lossy = Add(CarrierType::UdpToRouter);
  EXPECT_TRUE(container->HasLiveCarrier());
  router->ending = true;
  EXPECT_FALSE(container->HasLiveCarrier());
  EXPECT_FALSE(container->IsCarrierOpen(CarrierType::Router));
  EXPECT_EQ(container->GetOpenCarriers(), std::vector<std::shared_ptr<ICarrier>>{lossy});
  EXPECT_EQ(container->GetCarriers().size(), 2u);
}

TEST_F(CarrierContainerTest, PreferLossyChoosesBetweenRouterAndUdpToRouter) {
  struct Case {
    const char* name;
    bool haveLossy;
    bool lossyReady;
    bool routerIsSocket;
    bool expectLossy;
  };
  const Case cases[] = {
      {"no UDP carrier", false, false, true, false},
      {"unstable UDP behind a socket carrier", true, false, true, false},
      {"unstable UDP behind an HTTP tunnel", true, false, false, true},
      {"stable UDP", true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session->carriers.clear();
    MakeContainer(true);
    auto router = Add(CarrierType::Router);
    router->socketCarrier = c.routerIsSocket;
    std::shared_ptr<FakeCarrier> lossy;
    if (c.haveLossy) {
      lossy = Add(CarrierType::UdpToRouter);
      lossy->ready = c.lossyReady;
    }
    const auto chosen = container->GetWithSpecialSemantics(CarrierType::PreferLossy);
    EXPECT_EQ(chosen, c.expectLossy ? std::shared_ptr<ICarrier>(lossy) : std::shared_ptr<ICarrier>(router));
  }
}

TEST_F(CarrierContainerTest, PreferLossyRequestsAUdpToRouterCarrierOnce) {
  auto router = Add(CarrierType::Router);
  EXPECT_EQ(container->GetWithSpecialSemantics(CarrierType::PreferLossy), router);
  EXPECT_EQ(container->GetWithSpecialSemantics(CarrierType::PreferLossy), router);
  // Posted, not run inside the lookup.
  EXPECT_TRUE(session->carrierRequests.empty());
  strand->RunAll();
  ASSERT_EQ(session->carrierRequests.size(), 1u);
  EXPECT_EQ(session->carrierRequests[0].type, CarrierType::UdpToRouter);
  EXPECT_TRUE(session->carrierRequests[0].activePartner);
}

TEST_F(CarrierContainerTest, SelectorsResolveAgainstTheActiveCarrier) {
  auto router = Add(CarrierType::Router);
  auto partner = Add(CarrierType::UdpToPartner);
  EXPECT_EQ(container->GetWithSpecialSemantics(CarrierType::PrimaryCarrier), router);
  EXPECT_EQ(container->GetWithSpecialSemantics(CarrierType::BestCarrier), router);
  EXPECT_EQ(container->GetWithSpecialSemantics(CarrierType::PassiveCarrier), partner);
  EXPECT_EQ(SwitchTo(CarrierType::UdpToPartner), std::vector<bool>{true});
  EXPECT_EQ(container->GetWithSpecialSemantics(CarrierType::PrimaryCarrier), partner);
  EXPECT_EQ(container->GetWithSpecialSemantics(CarrierType::PreferLossy), partner);
  EXPECT_EQ(container->GetWithSpecialSemantics(CarrierType::PassiveCarrier), router);
}

TEST_F(CarrierContainerTest, SelectorsThrowWhileASwitchRuns) {
  auto router = Add(CarrierType::Router);
  auto partner = Add(CarrierType::UdpToPartner);
  DeactivationCallback held;
  router->onDeactivate = [&](DeactivationCallback callback) { held = std::move(callback); };
  EXPECT_TRUE(SwitchTo(CarrierType::UdpToPartner).empty());
  EXPECT_EQ(container->GetActiveCarrier(), CarrierType::Transitioning);
  EXPECT_THROW(container->GetWithSpecialSemantics(CarrierType::PrimaryCarrier), CarrierTransistioningException);
  EXPECT_THROW(container->GetWithSpecialSemantics(CarrierType::PreferLossy), CarrierTransistioningException);
  // Concrete types are still answered.
  EXPECT_EQ(container->GetWithSpecialSemantics(CarrierType::Router), router);
  // A second switch is refused while this one runs.
  EXPECT_EQ(SwitchTo(CarrierType::UdpToRouter), std::vector<bool>{false});
  held(std::make_shared<CarrierDeactivationState>(CarrierType::Router));
  strand->RunAll();
  EXPECT_EQ(container->GetActiveCarrier(), CarrierType::UdpToPartner);
}

TEST_F(CarrierContainerTest, CarrierKindOfPrimaryAndPassiveFollowsActiveTime) {
  auto router = Add(CarrierType::Router);
  auto partner = Add(CarrierType::UdpToPartner);
  router->carrierKind = 4;
  partner->carrierKind = 3;
  router->activeSeconds = 30;
  partner->activeSeconds = 30;  // a tie goes to Router
  EXPECT_EQ(container->GetCarrierKind(CarrierType::PrimaryCarrier), 4u);
  EXPECT_EQ(container->GetCarrierKind(CarrierType::PassiveCarrier), 3u);
  partner->activeSeconds = 31;
  EXPECT_EQ(container->GetCarrierKind(CarrierType::PrimaryCarrier), 3u);
  EXPECT_EQ(container->GetCarrierKind(CarrierType::PassiveCarrier), 4u);
}

TEST_F(CarrierContainerTest, UdpToRouterStateReportsHowTheLastOneClosed) {
  EXPECT_EQ(container->GetUdpToRouterState(), 0);
  Add(CarrierType::UdpToRouter);
  EXPECT_EQ(container->GetUdpToRouterState(), 2);
  Lose(CarrierType::UdpToRouter, UdpState(CarrierType::UdpToRouter, 1, false));
  EXPECT_EQ(container->GetUdpToRouterState(), 1);
  Add(CarrierType::UdpToRouter);
  Lose(CarrierType::UdpToRouter, UdpState(CarrierType::UdpToRouter, 2, false));
  EXPECT_EQ(container->GetUdpToRouterState(), 2);
}

// --- switching, this side asks ------------------------------------------------

class CarrierSwitchRequestTest : public CarrierContainerTest {
 protected:
  CarrierSwitchRequestTest() {
    router = Add(CarrierType::Router);
    partner = Add(CarrierType::UdpToPartner);
  }

  void Request(CarrierType type) {
    const std::size_t before = results.size();
    container->RequestCarrierSwitch(type, [this](bool ok) { results.push_back(ok); });
    EXPECT_EQ(results.size(), before) << "posted, not run on the caller's stack";
    strand->RunAll();
  }

  std::shared_ptr<FakeCarrier> router;
  std::shared_ptr<FakeCarrier> partner;
  std::vector<bool> results;
};

TEST_F(CarrierSwitchRequestTest, PartnerAcceptsAndBothSidesSwitch) {
  Request(CarrierType::UdpToPartner);
  EXPECT_EQ(SwitchMessages(), (std::vector<SwitchMessage>{{CarrierType::UdpToPartner, kRequest}}));
  EXPECT_EQ(container->GetActiveCarrier(), CarrierType::Router);

  Receive(CarrierType::UdpToPartner, kFinished);
  EXPECT_EQ(results, std::vector<bool>{true});
  EXPECT_EQ(container->GetActiveCarrier(), CarrierType::UdpToPartner);
  EXPECT_EQ(changes, std::vector<CarrierType>{CarrierType::UdpToPartner});
  EXPECT_EQ(router->deactivations, 1);
  EXPECT_EQ(router->activeTimeStops, 1);
  EXPECT_EQ(partner->activations, 1);
  EXPECT_EQ(session->resendCalls, 1);
  // The handshake is over: the timer does nothing any more.
  Advance(seconds(30));
  EXPECT_EQ(results.size(), 1u);
  EXPECT_EQ(SwitchMessages().size(), 1u);
}

TEST_F(CarrierSwitchRequestTest, PartnerRejectsAndNothingChanges) {
  Request(CarrierType::UdpToPartner);
  Receive(CarrierType::UdpToPartner, kRejected);
  EXPECT_EQ(results, std::vector<bool>{false});
  EXPECT_EQ(container->GetActiveCarrier(), CarrierType::Router);
  EXPECT_EQ(router->deactivations, 0);
  Advance(seconds(30));
  EXPECT_EQ(results.size(), 1u);
  // The request is closed: a new one goes out.
  Request(CarrierType::UdpToPartner);
  EXPECT_EQ(SwitchMessages().size(), 2u);
}

TEST_F(CarrierSwitchRequestTest, UnansweredRequestIsForcedAfterTenSeconds) {
  Request(CarrierType::UdpToPartner);
  Advance(seconds(9));
  EXPECT_TRUE(results.empty());
  Advance(seconds(1));
  EXPECT_EQ(results, std::vector<bool>{true});
  EXPECT_EQ(container->GetActiveCarrier(), CarrierType::UdpToPartner);
  EXPECT_EQ(SwitchMessages(), (std::vector<SwitchMessage>{{CarrierType::UdpToPartner, kRequest},
                                                          {CarrierType::UdpToPartner, kFinished}}));
  EXPECT_EQ(router->deactivations, 1);
  EXPECT_EQ(partner->activations, 1);
}

TEST_F(CarrierSwitchRequestTest, RefusedRequestsCompleteAtOnceWithFalse) {
  Request(CarrierType::UdpToPartner);
  Request(CarrierType::UdpToRouter);  // one is open
  EXPECT_EQ(results, std::vector<bool>{false});
  Receive(CarrierType::UdpToPartner, kRejected);
  container->SetAllowedCarrier(CarrierType::Router);
  Request(CarrierType::UdpToPartner);  // not allowed
  EXPECT_EQ(results, (std::vector<bool>{false, false, false}));
  EXPECT_EQ(SwitchMessages().size(), 1u);
}

TEST_F(CarrierSwitchRequestTest, FailedActivationOnFinishedAsksThePartnerBack) {
  partner->activateResult = false;
  Request(CarrierType::UdpToPartner);
  Receive(CarrierType::UdpToPartner, kFinished);
  EXPECT_EQ(results, std::vector<bool>{false});
  EXPECT_EQ(container->GetActiveCarrier(), CarrierType::Router);
  EXPECT_EQ(SwitchMessages(), (std::vector<SwitchMessage>{{CarrierType::UdpToPartner, kRequest},
                                                          {CarrierType::Router, kRequest}}));
}

TEST_F(CarrierSwitchRequestTest, FinishedForAMissingCarrierFailsTheOpenRequest) {
  ksstd::testing::CapturingLog log;
  Request(CarrierType::UdpToPartner);
  Receive(CarrierType::WebRtcP2P, kFinished);
  EXPECT_EQ(results, std::vector<bool>{false});
  EXPECT_TRUE(log.Contains(L"CarrierContainer.ProcessCarrierSwitchFinished: carrier is NULL!"));
  Advance(seconds(30));  // the timer was cancelled with the request
  EXPECT_EQ(results.size(), 1u);
  EXPECT_EQ(container->GetActiveCarrier(), CarrierType::Router);
}

TEST_F(CarrierSwitchRequestTest, FinishedDuringAnotherSwitchLeavesTheRequestToTheTimer) {
  ksstd::testing::CapturingLog log;
  Request(CarrierType::UdpToPartner);
  DeactivationCallback held;
  router->onDeactivate = [&](DeactivationCallback callback) { held = std::move(callback); };
  container->SwitchToCarrier(CarrierType::UdpToRouter);
  Add(CarrierType::UdpToRouter);
  strand->RunAll();
  ASSERT_EQ(container->GetActiveCarrier(), CarrierType::Transitioning);

  Receive(CarrierType::UdpToRouter, kFinished);
  EXPECT_TRUE(log.Contains(L"server and client are switching to different carriers UdpToRouter and UdpToPartner"));
  EXPECT_EQ(container->GetActiveCarrier(), CarrierType::Transitioning);
  // While the other switch runs, the timeout only waits again.
  Advance(seconds(30));
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(SwitchMessages().size(), 1u);
  held(nullptr);
  strand->RunAll();
  EXPECT_EQ(container->GetActiveCarrier(), CarrierType::UdpToRouter);

  // Then the open request is settled instead of blocking every later one.
  router->onDeactivate = nullptr;
  Advance(seconds(10));
  EXPECT_EQ(results, std::vector<bool>{true});
  EXPECT_EQ(container->GetActiveCarrier(), CarrierType::UdpToPartner);
  EXPECT_EQ(SwitchMessages().back(), (SwitchMessage{CarrierType::UdpToPartner, kFinished}));
}

// --- switching, the partner asks ----------------------------------------------

TEST_F(CarrierContainerTest, PartnerRequestsAreAnswered) {
  struct Case {
    const char* name;
    CarrierType requested;
    bool haveTarget;
    bool activationWorks;
    uint32_t answer;
    CarrierType activeAfter;
    int activations;
  };
  const Case cases[] = {
      {"switch to an existing carrier", CarrierType::UdpToPartner, true, true, kFinished, CarrierType::UdpToPartner, 1},
      {"already active", CarrierType::Router, true, true, kFinished, CarrierType::Router, 0},
      {"no such carrier", CarrierType::UdpToPartner, false, true, kRejected, CarrierType::Router, 0},
      {"activation fails", CarrierType::UdpToPartner, true, false, kRejected, CarrierType::Router, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session->carriers.clear();
    session->sent.clear();
    MakeContainer(true);
    Add(CarrierType::Router);
    std::shared_ptr<FakeCarrier> target = c.requested == CarrierType::Router ? session->carriers[CarrierType::Router]
                                          : c.haveTarget                     ? Add(c.requested)
                                                                             : nullptr;
    if (target) {
      target->activateResult = c.activationWorks;
    }
    Receive(c.requested, kRequest);
    EXPECT_EQ(SwitchMessages(), (std::vector<SwitchMessage>{{c.requested, c.answer}}));
    EXPECT_EQ(container->GetActiveCarrier(), c.activeAfter);
    if (target) {
      EXPECT_EQ(target->activations, c.activations);
    }
  }
}

TEST_F(CarrierContainerTest, CrossingRequestsAreSettledByTheTimeout) {
  Add(CarrierType::Router);
  Add(CarrierType::UdpToPartner);
  container->RequestCarrierSwitch(CarrierType::UdpToPartner, nullptr);
  strand->RunAll();
  Receive(CarrierType::Router, kRequest);
  EXPECT_EQ(SwitchMessages().size(), 1u) << "the partner's request gets no answer";
  Advance(seconds(10));
  EXPECT_EQ(SwitchMessages().back(), (SwitchMessage{CarrierType::UdpToPartner, kFinished}));
  EXPECT_EQ(container->GetActiveCarrier(), CarrierType::UdpToPartner);
}

TEST_F(CarrierContainerTest, UnknownSwitchStateIsLoggedAndIgnored) {
  ksstd::testing::CapturingLog log;
  Add(CarrierType::Router);
  Add(CarrierType::UdpToPartner);
  Receive(CarrierType::UdpToPartner, 7);
  EXPECT_TRUE(log.Contains(L"CarrierContainer.ProcessCarrierSwitch: invalid state 7"));
  EXPECT_TRUE(SwitchMessages().empty());
  EXPECT_EQ(container->GetActiveCarrier(), CarrierType::Router);
}

// --- deactivation states --------------------------------------------------------

TEST_F(CarrierContainerTest, OldCarriersStateIsDisclosedToASuccessorThatTakesItOver) {
  for (bool canTakeOver : {true, false}) {
    SCOPED_TRACE(canTakeOver);
    session->carriers.clear();
    MakeContainer(true);
    auto router = Add(CarrierType::Router);
    auto partner = Add(CarrierType::UdpToPartner);
    partner->canTakeOver = canTakeOver;
    auto state = std::make_shared<RecordingState>(CarrierType::Router);
    router->deactivationState = state;
    EXPECT_EQ(SwitchTo(CarrierType::UdpToPartner), std::vector<bool>{true});
    EXPECT_EQ(state->disclosedTo.size(), canTakeOver ? 1u : 0u);
  }
}

TEST_F(CarrierContainerTest, StateOfALostActiveCarrierGoesToTheNextOne) {
  Add(CarrierType::Router);
  auto lostState = std::make_shared<RecordingState>(CarrierType::Router);
  Lose(CarrierType::Router, lostState);
  EXPECT_EQ(container->GetActiveCarrier(), CarrierType::Router);
  EXPECT_EQ(container->GetDeactivationState(CarrierType::Router), lostState);

  auto partner = Add(CarrierType::UdpToPartner);
  EXPECT_EQ(SwitchTo(CarrierType::UdpToPartner), std::vector<bool>{true});
  EXPECT_EQ(lostState->disclosedTo, std::vector<std::shared_ptr<ICarrier>>{partner});
  // A new carrier of the lost type drops the stored state.
  Add(CarrierType::Router);
  EXPECT_EQ(container->GetDeactivationState(CarrierType::Router), nullptr);
}

TEST_F(CarrierContainerTest, LosingTheActiveRouterMovesToUdpToPartnerBeforeRemovingIt) {
  auto router = Add(CarrierType::Router);
  auto partner = Add(CarrierType::UdpToPartner);
  auto lostState = std::make_shared<RecordingState>(CarrierType::Router);
  std::vector<bool> presentAtSwitch;
  changed = container->ConnectActiveCarrierChanged(
      [&](CarrierType) { presentAtSwitch.push_back(container->GetCarrier(CarrierType::Router) != nullptr); });

  const auto removed = Lose(CarrierType::Router, lostState);
  EXPECT_EQ(removed, router);
  EXPECT_EQ(container->GetActiveCarrier(), CarrierType::UdpToPartner);
  EXPECT_EQ(presentAtSwitch, std::vector<bool>{true});
  EXPECT_EQ(container->GetCarrier(CarrierType::Router), nullptr);
  EXPECT_EQ(lostState->disclosedTo, std::vector<std::shared_ptr<ICarrier>>{partner});
  EXPECT_EQ(partner->activations, 1);
  EXPECT_EQ(router->deactivations, 0) << "the lost carrier's own state is used";
  EXPECT_EQ(SwitchMessages(), (std::vector<SwitchMessage>{{CarrierType::UdpToPartner, kFinished}}));
  EXPECT_EQ(session->resendCalls, 1);
}

TEST_F(CarrierContainerTest, LosingAPassiveCarrierKeepsItsFiguresAndState) {
  Add(CarrierType::Router);
  auto partner = Add(CarrierType::UdpToPartner);
  partner->activeSeconds = 40;
  partner->carrierKind = 3;
  partner->snapshot.receivedBytes = 100;
  partner->snapshot.hasIPv6 = true;
  partner->snapshot.events = {{1, 5}, {2, 7}};
  auto state = UdpState(CarrierType::UdpToPartner, 1, false);
  state->SetCarrierKind(3);
  EXPECT_EQ(Lose(CarrierType::UdpToPartner, state), partner);
  EXPECT_EQ(container->GetActiveCarrier(), CarrierType::Router);
  EXPECT_EQ(partner->activeTimeStops, 1);

  auto second = Add(CarrierType::UdpToPartner);
  second->activeSeconds = 2;
  second->snapshot.receivedBytes = 50;
  second->snapshot.hasIPv4 = true;
  second->snapshot.events = {{2, 1}, {9, 1}};
  EXPECT_EQ(container->GetConnectionSnapshot(CarrierType::UdpToPartner).receivedBytes, 50u) << "live carrier's own";
  Lose(CarrierType::UdpToPartner, UdpState(CarrierType::UdpToPartner, 1, false));

  EXPECT_EQ(container->GetActiveTime(CarrierType::UdpToPartner), 42u);
  EXPECT_EQ(container->GetCarrierKind(CarrierType::UdpToPartner), std::nullopt) << "the second state had no kind";
  const ConnectionSnapshot sum = container->GetConnectionSnapshot(CarrierType::UdpToPartner);
  EXPECT_EQ(sum.receivedBytes, 150u);
  EXPECT_TRUE(sum.hasIPv4);
  EXPECT_TRUE(sum.hasIPv6);
  EXPECT_EQ(sum.events, (std::map<uint32_t, uint64_t>{{1, 5}, {2, 8}, {9, 1}}));
}

TEST_F(CarrierContainerTest, RemoteDeactivationReportReachesTheRightState) {
  ksstd::testing::CapturingLog log;
  const CCommand report(CMD_CARRIER_SWITCH, uint64_t{0});
  // A live carrier is deactivated first; its state gets the report.
  auto partner = Add(CarrierType::UdpToPartner);
  auto liveState = std::make_shared<RecordingState>(CarrierType::UdpToPartner);
  partner->deactivationState = liveState;
  strand->RunOnStrand([&] { container->ProcessRemoteDeactivationState(report, CarrierType::UdpToPartner); });
  EXPECT_EQ(partner->deactivations, 1);
  EXPECT_EQ(liveState->remoteReports.size(), 1u);
  // Without a carrier the stored state gets it.
  auto stored = UdpState(CarrierType::UdpToRouter, 1, false);
  Add(CarrierType::UdpToRouter);
  Lose(CarrierType::UdpToRouter, stored);
  strand->RunOnStrand([&] { container->ProcessRemoteDeactivationState(report, CarrierType::UdpToRouter); });
  EXPECT_EQ(stored->remoteReports.size(), 1u);
  // Neither: logged.
  strand->RunOnStrand([&] { container->ProcessRemoteDeactivationState(report, CarrierType::WebRtcP2P); });
  EXPECT_TRUE(log.Contains(L"no carrier deactivation state for carrier 'WebRtcP2P'"));
}

// --- a switch target that vanished ----------------------------------------------

TEST_F(CarrierContainerTest, SwitchToAVanishedTargetFailsAndFallsBack) {
  struct Case {
    const char* name;
    bool removeTarget;       // gone from the table, else only ending
    bool previousEnding;     // the carrier switched away from ends too
    bool haveUdpToRouter;    // a further open carrier
    CarrierType expected;
  };
  const Case cases[] = {
      {"target removed, old carrier still there", true, false, false, CarrierType::Router},
      {"target ending, old carrier still there", false, false, false, CarrierType::Router},
      {"both gone, another carrier open", true, true, true, CarrierType::UdpToRouter},
      {"nothing left", true, true, false, CarrierType::Router},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session->carriers.clear();
    MakeContainer(true);
    auto router = Add(CarrierType::Router);
    auto partner = Add(CarrierType::UdpToPartner);
    std::shared_ptr<FakeCarrier> lossy = c.haveUdpToRouter ? Add(CarrierType::UdpToRouter) : nullptr;
    DeactivationCallback held;
    router->onDeactivate = [&](DeactivationCallback callback) { held = std::move(callback); };
    auto results = SwitchTo(CarrierType::UdpToPartner);
    ASSERT_TRUE(results.empty());

    if (c.removeTarget) {
      Lose(CarrierType::UdpToPartner, nullptr);
    } else {
      partner->ending = true;
    }
    router->ending = c.previousEnding;
    changes.clear();
    auto state = std::make_shared<RecordingState>(CarrierType::Router);
    strand->RunOnStrand([&] { held(state); });
    // The completion was given to SetPrimaryCarrier inside SwitchTo; read
    // the result from the active carrier and the notifications instead.
    EXPECT_NE(container->GetActiveCarrier(), CarrierType::Transitioning);
    EXPECT_EQ(container->GetActiveCarrier(), c.expected);
    EXPECT_EQ(changes, std::vector<CarrierType>{c.expected});
    EXPECT_EQ(session->resendCalls, 1);
    if (c.expected == CarrierType::Router && !c.previousEnding) {
      EXPECT_EQ(router->activations, 1) << "the old carrier takes up its active time again";
      EXPECT_TRUE(state->disclosedTo.empty()) << "its own state stays with it";
    }
    if (lossy) {
      EXPECT_EQ(lossy->activations, 1);
      EXPECT_EQ(state->disclosedTo, std::vector<std::shared_ptr<ICarrier>>{lossy});
    }
    session->resendCalls = 0;
  }
}

TEST_F(CarrierContainerTest, SwitchToAMissingCarrierLeavesTheActiveOneAlone) {
  auto router = Add(CarrierType::Router);
  EXPECT_EQ(SwitchTo(CarrierType::UdpToPartner), std::vector<bool>{false});
  EXPECT_EQ(router->deactivations, 0);
  EXPECT_EQ(container->GetActiveCarrier(), CarrierType::Router);
  EXPECT_TRUE(changes.empty());
}

TEST_F(CarrierContainerTest, SwitchToAVanishedTargetCompletesOnceWithFalse) {
  auto router = Add(CarrierType::Router);
  Add(CarrierType::UdpToPartner);
  DeactivationCallback held;
  router->onDeactivate = [&](DeactivationCallback callback) { held = std::move(callback); };
  std::vector<bool> results;
  strand->RunOnStrand(
      [&] { container->SetPrimaryCarrier(CarrierType::UdpToPartner, [&](bool ok) { results.push_back(ok); }); });
  Lose(CarrierType::UdpToPartner, nullptr);
  // The carrier reports from its own thread: the completion waits for the strand.
  held(nullptr);
  EXPECT_TRUE(results.empty());
  strand->RunAll();
  EXPECT_EQ(results, std::vector<bool>{false});
  EXPECT_EQ(container->GetActiveCarrier(), CarrierType::Router);
}

TEST_F(CarrierContainerTest, ForcedSwitchToAVanishedTargetFallsBackAndTellsThePartner) {
  auto router = Add(CarrierType::Router);
  auto partner = Add(CarrierType::UdpToPartner);
  std::vector<bool> results;
  container->RequestCarrierSwitch(CarrierType::UdpToPartner, [&](bool ok) { results.push_back(ok); });
  strand->RunAll();
  Lose(CarrierType::UdpToPartner, nullptr);
  Advance(seconds(10));
  EXPECT_EQ(results, std::vector<bool>{false});
  EXPECT_EQ(container->GetActiveCarrier(), CarrierType::Router);
  EXPECT_EQ(SwitchMessages().back(), (SwitchMessage{CarrierType::Router, kFinished}));
  // The handshake is closed: a new request goes out.
  Add(CarrierType::UdpToPartner);
  container->RequestCarrierSwitch(CarrierType::UdpToPartner, nullptr);
  strand->RunAll();
  EXPECT_EQ(SwitchMessages().back(), (SwitchMessage{CarrierType::UdpToPartner, kRequest}));
}

TEST_F(CarrierContainerTest, CarrierReportingAfterTheContainerIsGoneChangesNothing) {
  auto router = Add(CarrierType::Router);
  Add(CarrierType::UdpToPartner);
  DeactivationCallback held;
  router->onDeactivate = [&](DeactivationCallback callback) { held = std::move(callback); };
  SwitchTo(CarrierType::UdpToPartner);
  container.reset();
  held(nullptr);
  strand->RunAll();
  EXPECT_EQ(session->resendCalls, 0);
}

// --- re-establishing lost UDP carriers -------------------------------------------

TEST_F(CarrierContainerTest, LostUdpCarrierIsRequestedAgainAfterGrowingWaits) {
  Add(CarrierType::Router);
  Add(CarrierType::UdpToPartner);
  Lose(CarrierType::UdpToPartner, UdpState(CarrierType::UdpToPartner, 1));
  EXPECT_EQ(container->GetReestablishAttempts(CarrierType::UdpToPartner), 1);

  const int waits[] = {10, 130, 250, 370};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    Advance(seconds(waits[i] - 1));
    EXPECT_EQ(session->carrierRequests.size(), i);
    Advance(seconds(1));
    ASSERT_EQ(session->carrierRequests.size(), i + 1);
    EXPECT_EQ(session->carrierRequests[i].type, CarrierType::UdpToPartner);
    EXPECT_TRUE(session->carrierRequests[i].activePartner);
  }
  EXPECT_EQ(timers->PendingWaits(), 0u) << "four attempts, then it gives up";
  Advance(seconds(3600));
  EXPECT_EQ(session->carrierRequests.size(), 4u);
  EXPECT_EQ(container->GetReestablishAttempts(CarrierType::Router), 0);
}

TEST_F(CarrierContainerTest, OnlyCarriersThisSideCreatedAndThatClosedKnownAreReestablished) {
  struct Case {
    const char* name;
    bool setting;
    bool created;
    int32_t closeKind;
    bool stateGiven;
    int32_t attemptsAfter;
  };
  const Case cases[] = {
      {"setting off", false, true, 1, true, 0},
      {"created by the partner", true, false, 1, true, 0},
      {"unknown close kind", true, true, 0, true, 0},
      {"no state", true, true, 1, false, 0},
      {"re-established", true, true, 1, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session->carriers.clear();
    session->carrierRequests.clear();
    MakeContainer(c.setting);
    Add(CarrierType::UdpToRouter);
    Lose(CarrierType::UdpToRouter, c.stateGiven ? UdpState(CarrierType::UdpToRouter, c.closeKind, c.created) : nullptr);
    EXPECT_EQ(container->GetReestablishAttempts(CarrierType::UdpToRouter), c.attemptsAfter);
    Advance(seconds(10));
    EXPECT_EQ(session->carrierRequests.size(), static_cast<std::size_t>(c.attemptsAfter));
  }
}

TEST_F(CarrierContainerTest, EachLossStartsOneAttemptLaterUntilACleanCloseResets) {
  auto loseOnce = [&](int32_t closeKind) {
    Add(CarrierType::UdpToPartner);
    Lose(CarrierType::UdpToPartner, UdpState(CarrierType::UdpToPartner, closeKind));
    return container->GetReestablishAttempts(CarrierType::UdpToPartner);
  };
  EXPECT_EQ(loseOnce(1), 1);
  EXPECT_EQ(loseOnce(1), 2);
  EXPECT_EQ(loseOnce(1), 3);
  EXPECT_EQ(loseOnce(1), 4);
  EXPECT_EQ(loseOnce(1), 4) << "no fifth re-establisher";
  Advance(seconds(370));
  EXPECT_TRUE(session->carrierRequests.empty()) << "each new carrier stopped the waiting re-establisher";
  EXPECT_EQ(loseOnce(2), 1) << "close kind 2 starts over";
  Advance(seconds(10));
  EXPECT_EQ(session->carrierRequests.size(), 1u);
}

TEST_F(CarrierContainerTest, ReestablisherRequestsNothingWhileACarrierExistsOrTheSessionEnds) {
  for (bool sessionEnding : {false, true}) {
    SCOPED_TRACE(sessionEnding);
    session->carriers.clear();
    session->carrierRequests.clear();
    MakeContainer(true);
    Add(CarrierType::UdpToPartner);
    Lose(CarrierType::UdpToPartner, UdpState(CarrierType::UdpToPartner, 1));
    if (sessionEnding) {
      session->allCarriersEnding = true;
    } else {
      session->AddCarrier(CarrierType::UdpToPartner);  // known to the session, not yet inserted
    }
    Advance(seconds(10));
    EXPECT_TRUE(session->carrierRequests.empty());
    EXPECT_EQ(timers->PendingWaits(), 0u) << "and schedules no further wait";
    session->allCarriersEnding = false;
  }
}

TEST_F(CarrierContainerTest, ShutdownStopsReestablishersAndClearsStates) {
  Add(CarrierType::UdpToPartner);
  auto state = UdpState(CarrierType::UdpToPartner, 1);
  Lose(CarrierType::UdpToPartner, state);
  container->Shutdown();
  Advance(seconds(400));
  EXPECT_TRUE(session->carrierRequests.empty());
  EXPECT_EQ(state->clears, 1);
}

TEST(CarrierReestablisherTest, LastAttemptWaitsOnceAndNoneIsMadeBeyondIt) {
  auto strand = std::make_shared<QueueStrand>();
  auto timers = std::make_shared<FakeTimerQueue>();
  auto session = std::make_shared<FakeRemoteSession>();
  session->strand = strand;
  FakeSteadyTimerFactory factory(timers);
  auto state = UdpState(CarrierType::UdpToRouter, 1);

  EXPECT_EQ(CarrierReestablisher::CreateCarrierReestablisher(4, state, CarrierType::UdpToRouter, *session, factory,
                                                             true),
            nullptr);
  auto last = CarrierReestablisher::CreateCarrierReestablisher(3, state, CarrierType::UdpToRouter, *session, factory,
                                                               true);
  ASSERT_NE(last, nullptr);
  timers->Advance(seconds(369));
  strand->RunAll();
  EXPECT_TRUE(session->carrierRequests.empty());
  timers->Advance(seconds(1));
  strand->RunAll();
  EXPECT_EQ(session->carrierRequests.size(), 1u);
  EXPECT_EQ(timers->PendingWaits(), 0u);
}

TEST(CarrierReestablisherTest, ExpiryQueuedOnTheStrandDoesNothingAfterStop) {
  auto strand = std::make_shared<QueueStrand>();
  auto timers = std::make_shared<FakeTimerQueue>();
  auto session = std::make_shared<FakeRemoteSession>();
  session->strand = strand;
  FakeSteadyTimerFactory factory(timers);
  auto reestablisher = CarrierReestablisher::CreateCarrierReestablisher(
      0, UdpState(CarrierType::UdpToPartner, 1), CarrierType::UdpToPartner, *session, factory, true);
  ASSERT_NE(reestablisher, nullptr);
  timers->Advance(seconds(10));
  ASSERT_EQ(strand->Pending(), 1u);
  reestablisher.reset();
  strand->RunAll();
  EXPECT_TRUE(session->carrierRequests.empty());
}

}  // namespace
}  // namespace ksasiolib
