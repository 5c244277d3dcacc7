#pragma once

// An in-memory handshake transport. Two linked ends carry records between a
// client and a server; an unlinked end lets a test inject records and read
// what was sent.
//
// It behaves like the secure network's buffered transport: a send is
// answered at once with success and an empty connection; a receive is
// answered at once when a record is buffered, otherwise when one arrives.
// Records travel to the peer through the `network` dispatcher, so they
// arrive only when the test runs it. A receive whose connection was dropped
// takes nothing: the next record waits for the next receive.
//
// Any thread may use it; completions run outside its mutex.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/dispatcher.h"
#include "base/result.h"
#include "base/signal.h"
#include "crypto/securenetworktls/handshake_transport.h"
#include "crypto/securenetworktls/records.h"

namespace kssecurenetworktls::testing {

class FakeHandshakeTransport final : public Records::IHandshakeTransport,
                                     public std::enable_shared_from_this<FakeHandshakeTransport> {
 public:
  using SendCompletion = std::function<void(ksresult::Error)>;
  using ReceiveCompletion = std::function<void(ksresult::Result<Records::Payload>)>;

  explicit FakeHandshakeTransport(std::shared_ptr<ksstd::IDispatcher> network) : m_Network(std::move(network)) {}

  static void Link(const std::shared_ptr<FakeHandshakeTransport>& a, const std::shared_ptr<FakeHandshakeTransport>& b) {
    std::scoped_lock lock(a->m_Mutex, b->m_Mutex);
    a->m_Peer = b;
    b->m_Peer = a;
  }

  ksstd::SignalConnection SendRecord(const std::vector<unsigned char>& fragment, std::uint8_t contentType,
                                     SendCompletion completion) override {
    Records::Payload payload{fragment, contentType};
    std::function<std::vector<Records::Payload>(Records::Payload)> change;
    std::shared_ptr<FakeHandshakeTransport> peer;
    ksresult::Error failure;
    {
      std::lock_guard lock(m_Mutex);
      sent.push_back(payload);
      if (holdSends) {
        auto signal = std::make_shared<ksstd::DirectSignal<SendCompletion>>();
        ksstd::SignalConnection connection = signal->Connect(std::move(completion));
        m_HeldSends.push_back(std::move(signal));
        return connection;
      }
      failure = sendFailure;
      change = onSend;
      peer = m_Peer.lock();
    }
    if (failure.Code().failed()) {
      completion(failure);
      return {};
    }
    std::vector<Records::Payload> travelling;
    if (change) {
      travelling = change(std::move(payload));
    } else {
      travelling.push_back(std::move(payload));
    }
    if (peer) {
      for (Records::Payload& record : travelling) {
        std::weak_ptr<FakeHandshakeTransport> weakPeer = peer;
        m_Network->Post(ksstd::MakeDispatcherFunction([weakPeer, record = std::move(record)] {
          if (auto target = weakPeer.lock()) {
            target->Deliver(record);
          }
        }));
      }
    }
    completion(ksresult::Error());
    return {};
  }

  ksstd::SignalConnection ReceiveRecord(ReceiveCompletion completion) override {
    std::unique_lock lock(m_Mutex);
    ++receives;
    if (m_Waiting && !m_Waiting->IsEmpty()) {
      // The buffered transport allows one waiting receive only.
      ++overlappingReceives;
    }
    if (!m_Inbox.empty()) {
      ksresult::Result<Records::Payload> record = std::move(m_Inbox.front());
      m_Inbox.pop_front();
      lock.unlock();
      completion(std::move(record));
      return {};
    }
    m_Waiting = std::make_shared<ksstd::DirectSignal<ReceiveCompletion>>();
    return m_Waiting->Connect(std::move(completion));
  }

  // A record, or a transport failure, arriving from the peer.
  void Deliver(ksresult::Result<Records::Payload> record) {
    std::shared_ptr<ksstd::DirectSignal<ReceiveCompletion>> waiting;
    {
      std::lock_guard lock(m_Mutex);
      waiting = std::exchange(m_Waiting, nullptr);
      if (!waiting || waiting->IsEmpty()) {
        m_Inbox.push_back(std::move(record));
        return;
      }
    }
    (*waiting)(std::move(record));
  }

  // Answers every held send with `error`, oldest first.
  void AnswerHeldSends(const ksresult::Error& error) {
    std::deque<std::shared_ptr<ksstd::DirectSignal<SendCompletion>>> held;
    {
      std::lock_guard lock(m_Mutex);
      held.swap(m_HeldSends);
    }
    for (auto& signal : held) {
      (*signal)(error);
    }
  }

  std::size_t Unread() const {
    std::lock_guard lock(m_Mutex);
    return m_Inbox.size();
  }

  // Set before use, or under the test's own ordering.
  // What reaches the peer in place of each sent record: nothing drops it,
  // several deliver them in order. Unset, the record goes as it is.
  std::function<std::vector<Records::Payload>(Records::Payload)> onSend;
  // When failed, every send is answered with it and nothing travels.
  ksresult::Error sendFailure;
  // Sends wait for AnswerHeldSends and nothing travels.
  bool holdSends = false;

  // Every record handed to SendRecord, as handed.
  std::vector<Records::Payload> sent;
  std::size_t receives = 0;
  std::size_t overlappingReceives = 0;

 private:
  mutable std::mutex m_Mutex;
  std::shared_ptr<ksstd::IDispatcher> m_Network;
  std::weak_ptr<FakeHandshakeTransport> m_Peer;
  std::deque<ksresult::Result<Records::Payload>> m_Inbox;
  std::shared_ptr<ksstd::DirectSignal<ReceiveCompletion>> m_Waiting;
  std::deque<std::shared_ptr<ksstd::DirectSignal<SendCompletion>>> m_HeldSends;
};

}  // namespace kssecurenetworktls::testing
