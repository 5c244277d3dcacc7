#pragma once

// A UDP relay on loopback that impairs the datagrams between a test's client
// and a target as a lossy, jittery path behind a NAT would: loss (random and
// in bursts), delay and jitter, reordering, duplication, a size limit, and a
// source port the target sees that the test can change.
//
//   ksnettest::UdpImpairmentRelay relay("127.0.0.1", server.Port(), seed);
//   ksnettest::UdpImpairment lossy;
//   lossy.lossProbability = 0.2;
//   relay.SetImpairment(lossy);              // both directions
//   client.SendTo("127.0.0.1", relay.ClientPort(), ...);
//   relay.RebindSource();                    // the NAT mapping changes
//
// Every client address (host and port) that sends to ClientPort() gets a
// mapping of its own: a socket on a loopback port of the relay's choice
// from which its datagrams go to the target. Whatever arrives on that socket
// goes back to the client from ClientPort() (a full-cone mapping).
//
// Every random choice comes from one std::mt19937_64 per direction, seeded
// from the seed given, and each datagram takes the same number of draws
// whatever is decided for it. So a run that sends the same datagrams with
// the same seed and settings meets the same losses, delays, duplicates and
// reorderings, whatever the timing: print the seed of a failing run to
// replay it.
//
// The relay works on a thread of its own. The controls may be called from
// any thread (one caller at a time) and apply to every datagram read after
// they return. The destructor stops the thread and drops what is queued.
// Constructing throws std::runtime_error when the target does not resolve
// or no socket can be made; SetImpairment throws std::invalid_argument for
// a probability outside [0, 1].

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace ksnettest {

enum class UdpDirection { kToTarget, kToClient };

enum class OversizeAction {
  kDrop,      // datagrams above the limit are lost
  kTruncate,  // they go on cut to the limit
};

// Gilbert-Elliott burst loss: a two-state chain moved once per datagram,
// before its loss is decided. The mean burst lasts 1 / badToGood datagrams.
struct BurstLoss {
  double goodToBad = 0.0;   // chance of entering the bad state
  double badToGood = 1.0;   // chance of leaving it
  double lossInGood = 0.0;  // loss probability in each state
  double lossInBad = 1.0;
};

struct UdpImpairment {
  // Independent of the burst model; a datagram is lost when either says so.
  double lossProbability = 0.0;
  std::optional<BurstLoss> burstLoss;

  // Each datagram waits delay + uniform(-jitter, +jitter), at least 0; with
  // jitter, datagrams sent close together overtake each other.
  std::chrono::milliseconds delay{0};
  std::chrono::milliseconds jitter{0};

  // A datagram picked for reordering is held back when due, until the next
  // datagram of its direction has gone out, then follows it (or goes out
  // alone after `reorderHold` when none comes).
  double reorderProbability = 0.0;
  std::chrono::milliseconds reorderHold{200};

  // A copy follows the datagram, with a delay of its own.
  double duplicateProbability = 0.0;

  // Payload bytes; 65535 is no limit.
  std::size_t maxDatagramSize = 65535;
  OversizeAction oversize = OversizeAction::kDrop;
};

class UdpImpairmentRelay {
 public:
  struct Counters {
    std::uint64_t seen = 0;        // datagrams read
    std::uint64_t forwarded = 0;   // sent, copies included; never below what arrived
    std::uint64_t dropped = 0;     // lost, or too large with kDrop
    std::uint64_t oversize = 0;    // above the size limit (dropped or cut)
    std::uint64_t truncated = 0;
    std::uint64_t duplicated = 0;  // copies made
    std::uint64_t delayed = 0;     // held for a while, or for reordering
    std::uint64_t reordered = 0;   // picked for reordering
  };

  // Without impairment until SetImpairment.
  UdpImpairmentRelay(const std::string& targetHost, std::uint16_t targetPort, std::uint64_t seed);
  ~UdpImpairmentRelay();
  UdpImpairmentRelay(const UdpImpairmentRelay&) = delete;
  UdpImpairmentRelay& operator=(const UdpImpairmentRelay&) = delete;

  std::uint64_t Seed() const;

  // Where clients send: 127.0.0.1 and this port.
  std::uint16_t ClientPort() const;

  // The port the target sees datagrams of the most recently mapped client
  // come from; 0 before any client sent.
  std::uint16_t SourcePort() const;

  // Gives every mapping a new socket on a new port, as a NAT that forgot
  // its mappings would; replies to the old ports are lost from now on.
  // Returns the new SourcePort().
  std::uint16_t RebindSource();

  void SetImpairment(UdpDirection direction, const UdpImpairment& impairment);
  void SetImpairment(const UdpImpairment& impairment);  // both directions

  Counters GetCounters(UdpDirection direction) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_Impl;
};

}  // namespace ksnettest
