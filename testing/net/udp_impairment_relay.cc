#include "testing/net/udp_impairment_relay.h"

#include "testing/net/relay_loop.h"

#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace ksnettest {

namespace {

using detail::Clock;

constexpr std::size_t kMaxUdpPayload = 65535;
// Datagrams read per socket and round, so that a flood on one socket does
// not starve the timers and the other sockets.
constexpr int kReadsPerRound = 64;

struct UdpDatagram {
  std::vector<char> bytes;
  detail::SocketAddress client;  // whose mapping it belongs to
};

struct UdpHeld {
  Clock::time_point deadline;
  UdpDatagram datagram;
};

struct UdpMapping {
  detail::SocketAddress client;
  ksstd::FileDescriptor socket;
  std::uint16_t port = 0;
};

struct UdpAtomicCounters {
  std::atomic<std::uint64_t> seen{0}, forwarded{0}, dropped{0}, oversize{0}, truncated{0}, duplicated{0},
      delayed{0}, reordered{0};
};

// A uniform double in [0, 1) from the top 53 bits: the same on every
// standard library, unlike std::uniform_real_distribution.
double UniformDraw(std::mt19937_64& generator) {
  return static_cast<double>(generator() >> 11) * 0x1.0p-53;
}

void CheckImpairmentProbability(double p, const char* name) {
  if (!(p >= 0.0 && p <= 1.0)) {
    throw std::invalid_argument(std::string(name) + " must lie in [0, 1]");
  }
}

void ValidateImpairment(const UdpImpairment& impairment) {
  CheckImpairmentProbability(impairment.lossProbability, "lossProbability");
  CheckImpairmentProbability(impairment.reorderProbability, "reorderProbability");
  CheckImpairmentProbability(impairment.duplicateProbability, "duplicateProbability");
  if (impairment.burstLoss) {
    CheckImpairmentProbability(impairment.burstLoss->goodToBad, "burstLoss.goodToBad");
    CheckImpairmentProbability(impairment.burstLoss->badToGood, "burstLoss.badToGood");
    CheckImpairmentProbability(impairment.burstLoss->lossInGood, "burstLoss.lossInGood");
    CheckImpairmentProbability(impairment.burstLoss->lossInBad, "burstLoss.lossInBad");
  }
}

}  // namespace

struct UdpImpairmentRelay::Impl {
  // One direction's impairment and what is on its way.
  struct Path {
    UdpImpairment impairment;
    std::mt19937_64 generator;
    bool burstBad = false;
    // Due time and arrival order, so that equal delays keep the order.
    std::map<std::pair<Clock::time_point, std::uint64_t>, std::pair<UdpDatagram, bool>> scheduled;
    std::deque<UdpHeld> held;
    UdpAtomicCounters counters;
  };

  detail::LoopControl control;
  const std::uint64_t seed;
  detail::SocketAddress target;
  ksstd::FileDescriptor clientSide;
  std::uint16_t clientPort = 0;

  // Loop thread only, except through RunOnLoop.
  std::vector<UdpMapping> mappings;
  std::array<Path, 2> paths;
  std::uint64_t sequence = 0;
  std::vector<char> buffer = std::vector<char>(kMaxUdpPayload + 1);

  std::atomic<std::uint16_t> sourcePort{0};
  std::thread thread;

  Impl(const std::string& host, std::uint16_t port, std::uint64_t relaySeed)
      : seed(relaySeed), target(detail::Resolve(host, port, SOCK_DGRAM)) {
    for (std::size_t i = 0; i < paths.size(); ++i) {
      // Directions draw from generators of their own, so that the pattern
      // of one does not depend on how the two interleave.
      std::seed_seq sequenceSeed{static_cast<std::uint32_t>(relaySeed), static_cast<std::uint32_t>(relaySeed >> 32),
                                 static_cast<std::uint32_t>(i)};
      paths[i].generator.seed(sequenceSeed);
    }
    clientSide = detail::BoundSocket(detail::Loopback(AF_INET, 0), SOCK_DGRAM, false);
    detail::EnlargeBuffers(clientSide.Get());
    clientPort = detail::LocalPort(clientSide.Get());
    thread = std::thread([this] { Run(); });
  }

  ~Impl() {
    control.RequestStop();
    thread.join();
  }

  ksstd::FileDescriptor NewSourceSocket(std::uint16_t& port) {
    ksstd::FileDescriptor socket = detail::BoundSocket(detail::Loopback(target.Family(), 0), SOCK_DGRAM, false);
    detail::EnlargeBuffers(socket.Get());
    port = detail::LocalPort(socket.Get());
    return socket;
  }

  UdpMapping& MappingFor(const detail::SocketAddress& client) {
    for (UdpMapping& mapping : mappings) {
      if (mapping.client == client) {
        return mapping;
      }
    }
    UdpMapping mapping;
    mapping.client = client;
    mapping.socket = NewSourceSocket(mapping.port);
    sourcePort.store(mapping.port);
    mappings.push_back(std::move(mapping));
    return mappings.back();
  }

  std::uint16_t Rebind() {
    for (UdpMapping& mapping : mappings) {
      mapping.socket = NewSourceSocket(mapping.port);
    }
    if (!mappings.empty()) {
      sourcePort.store(mappings.back().port);
    }
    return sourcePort.load();
  }

  void Run() {
    std::vector<pollfd> fds;
    while (!control.StopRequested()) {
      Clock::time_point now = Clock::now();
      SendDue(now);
      Clock::time_point deadline = Clock::time_point::max();
      for (const Path& path : paths) {
        if (!path.scheduled.empty()) {
          deadline = std::min(deadline, path.scheduled.begin()->first.first);
        }
        for (const UdpHeld& held : path.held) {
          deadline = std::min(deadline, held.deadline);
        }
      }
      fds.clear();
      fds.push_back({control.WakeFd(), POLLIN, 0});
      fds.push_back({clientSide.Get(), POLLIN, 0});
      for (const UdpMapping& mapping : mappings) {
        fds.push_back({mapping.socket.Get(), POLLIN, 0});
      }
      const int ready = ::poll(fds.data(), fds.size(), detail::PollTimeout(now, deadline));
      if (ready < 0 && errno != EINTR) {
        detail::ThrowErrno("poll");
      }
      const std::size_t mappingCount = mappings.size();
      control.RunPending();
      if (ready <= 0) {
        continue;
      }
      now = Clock::now();
      if (fds[1].revents != 0) {
        ReadClientSide(now);
      }
      // A rebind replaced the sockets polled; their datagrams wait a round.
      for (std::size_t i = 0; i < mappingCount; ++i) {
        if (fds[2 + i].revents != 0 && mappings[i].socket.Get() == fds[2 + i].fd) {
          ReadMapping(i, now);
        }
      }
    }
  }

  void ReadClientSide(Clock::time_point now) {
    for (int i = 0; i < kReadsPerRound; ++i) {
      detail::SocketAddress from;
      from.length = sizeof from.storage;
      const ssize_t count = ::recvfrom(clientSide.Get(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&from.storage), &from.length);
      if (count < 0) {
        return;
      }
      MappingFor(from);
      Impair(UdpDirection::kToTarget, UdpDatagram{{buffer.data(), buffer.data() + count}, from}, now);
    }
  }

  void ReadMapping(std::size_t index, Clock::time_point now) {
    for (int i = 0; i < kReadsPerRound; ++i) {
      const ssize_t count = ::recv(mappings[index].socket.Get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (count < 0) {
        return;
      }
      Impair(UdpDirection::kToClient, UdpDatagram{{buffer.data(), buffer.data() + count}, mappings[index].client},
             now);
    }
  }

  static Clock::duration Jittered(const UdpImpairment& impairment, double draw) {
    const double jitter = std::chrono::duration<double, std::micro>(impairment.jitter).count() * (2.0 * draw - 1.0);
    const double total = std::chrono::duration<double, std::micro>(impairment.delay).count() + jitter;
    return std::chrono::microseconds(static_cast<std::int64_t>(std::max(0.0, total)));
  }

  void Impair(UdpDirection direction, UdpDatagram&& datagram, Clock::time_point now) {
    Path& path = paths[static_cast<std::size_t>(direction)];
    const UdpImpairment& impairment = path.impairment;
    UdpAtomicCounters& counters = path.counters;
    counters.seen.fetch_add(1);

    // Always the same draws, in the same order, whatever they decide.
    const double lossDraw = UniformDraw(path.generator);
    const double burstMoveDraw = UniformDraw(path.generator);
    const double burstLossDraw = UniformDraw(path.generator);
    const double delayDraw = UniformDraw(path.generator);
    const double reorderDraw = UniformDraw(path.generator);
    const double duplicateDraw = UniformDraw(path.generator);
    const double copyDelayDraw = UniformDraw(path.generator);

    if (datagram.bytes.size() > impairment.maxDatagramSize) {
      counters.oversize.fetch_add(1);
      if (impairment.oversize == OversizeAction::kDrop) {
        counters.dropped.fetch_add(1);
        return;
      }
      datagram.bytes.resize(impairment.maxDatagramSize);
      counters.truncated.fetch_add(1);
    }

    bool lost = lossDraw < impairment.lossProbability;
    if (impairment.burstLoss) {
      const BurstLoss& burst = *impairment.burstLoss;
      path.burstBad = path.burstBad ? !(burstMoveDraw < burst.badToGood) : burstMoveDraw < burst.goodToBad;
      lost = lost || burstLossDraw < (path.burstBad ? burst.lossInBad : burst.lossInGood);
    } else {
      path.burstBad = false;
    }
    if (lost) {
      counters.dropped.fetch_add(1);
      return;
    }

    const Clock::duration delay = Jittered(impairment, delayDraw);
    const bool reorder = reorderDraw < impairment.reorderProbability;
    if (delay > Clock::duration::zero() || reorder) {
      counters.delayed.fetch_add(1);
    }
    if (reorder) {
      counters.reordered.fetch_add(1);
    }
    if (duplicateDraw < impairment.duplicateProbability) {
      counters.duplicated.fetch_add(1);
      // The copy's delay is drawn apart, so with jitter it may come first;
      // only the original may be held back for reordering.
      path.scheduled.emplace(std::pair{now + Jittered(impairment, copyDelayDraw), sequence++},
                             std::pair{datagram, false});
    }
    path.scheduled.emplace(std::pair{now + delay, sequence++}, std::pair{std::move(datagram), reorder});
  }

  void Send(UdpDirection direction, const UdpDatagram& datagram) {
    Path& path = paths[static_cast<std::size_t>(direction)];
    // Counted before it is sent, so that a test that has received a
    // datagram finds it counted; taken back if sending fails.
    path.counters.forwarded.fetch_add(1);
    ssize_t sent = -1;
    if (direction == UdpDirection::kToTarget) {
      for (const UdpMapping& mapping : mappings) {
        if (mapping.client == datagram.client) {
          sent = ::sendto(mapping.socket.Get(), datagram.bytes.data(), datagram.bytes.size(), MSG_DONTWAIT,
                          target.Get(), target.length);
          break;
        }
      }
    } else {
      sent = ::sendto(clientSide.Get(), datagram.bytes.data(), datagram.bytes.size(), MSG_DONTWAIT,
                      datagram.client.Get(), datagram.client.length);
    }
    if (sent < 0) {
      path.counters.forwarded.fetch_sub(1);
    }
  }

  void SendDue(Clock::time_point now) {
    for (std::size_t i = 0; i < paths.size(); ++i) {
      const auto direction = static_cast<UdpDirection>(i);
      Path& path = paths[i];
      while (!path.scheduled.empty() && path.scheduled.begin()->first.first <= now) {
        auto node = path.scheduled.extract(path.scheduled.begin());
        auto& [datagram, hold] = node.mapped();
        if (hold) {
          path.held.push_back(UdpHeld{now + path.impairment.reorderHold, std::move(datagram)});
          continue;
        }
        Send(direction, datagram);
        // Whatever was held back follows the first datagram that overtook it.
        while (!path.held.empty()) {
          Send(direction, path.held.front().datagram);
          path.held.pop_front();
        }
      }
      while (!path.held.empty() && path.held.front().deadline <= now) {
        Send(direction, path.held.front().datagram);
        path.held.pop_front();
      }
    }
  }
};

UdpImpairmentRelay::UdpImpairmentRelay(const std::string& targetHost, std::uint16_t targetPort, std::uint64_t seed)
    : m_Impl(std::make_unique<Impl>(targetHost, targetPort, seed)) {}

UdpImpairmentRelay::~UdpImpairmentRelay() = default;

std::uint64_t UdpImpairmentRelay::Seed() const {
  return m_Impl->seed;
}

std::uint16_t UdpImpairmentRelay::ClientPort() const {
  return m_Impl->clientPort;
}

std::uint16_t UdpImpairmentRelay::SourcePort() const {
  return m_Impl->sourcePort.load();
}

std::uint16_t UdpImpairmentRelay::RebindSource() {
  std::uint16_t port = 0;
  m_Impl->control.RunOnLoop([this, &port] { port = m_Impl->Rebind(); });
  return port;
}

void UdpImpairmentRelay::SetImpairment(UdpDirection direction, const UdpImpairment& impairment) {
  ValidateImpairment(impairment);
  m_Impl->control.RunOnLoop(
      [this, direction, &impairment] { m_Impl->paths[static_cast<std::size_t>(direction)].impairment = impairment; });
}

void UdpImpairmentRelay::SetImpairment(const UdpImpairment& impairment) {
  SetImpairment(UdpDirection::kToTarget, impairment);
  SetImpairment(UdpDirection::kToClient, impairment);
}

UdpImpairmentRelay::Counters UdpImpairmentRelay::GetCounters(UdpDirection direction) const {
  const UdpAtomicCounters& c = m_Impl->paths[static_cast<std::size_t>(direction)].counters;
  Counters counters;
  counters.seen = c.seen.load();
  counters.forwarded = c.forwarded.load();
  counters.dropped = c.dropped.load();
  counters.oversize = c.oversize.load();
  counters.truncated = c.truncated.load();
  counters.duplicated = c.duplicated.load();
  counters.delayed = c.delayed.load();
  counters.reordered = c.reordered.load();
  return counters;
}

}  // namespace ksnettest
