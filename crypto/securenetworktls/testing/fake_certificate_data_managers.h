#pragma once

// Certificate and verify data managers for tests: every request waits until
// the test answers it (from any thread). An answer to a request whose
// connection was dropped reaches nobody, as with the real managers.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "base/result.h"
#include "base/signal.h"
#include "crypto/securenetworktls/certificate_data_manager.h"

namespace kssecurenetworktls::testing {

// One pending request per Signal; answering emits it outside the lock.
template <typename Value>
class PendingAnswers {
 public:
  using Callback = std::function<void(ksresult::Result<Value>)>;

  ksstd::SignalConnection Add(Callback callback) {
    auto signal = std::make_unique<Signal>();
    ksstd::SignalConnection connection = signal->Connect(std::move(callback));
    std::lock_guard lock(m_Mutex);
    ++m_Requests;
    m_Pending.push_back(std::move(signal));
    return connection;
  }

  // Answers the oldest waiting request. False when none waits.
  bool AnswerOldest(ksresult::Result<Value> answer) {
    std::unique_ptr<Signal> signal;
    {
      std::lock_guard lock(m_Mutex);
      if (m_Pending.empty()) {
        return false;
      }
      signal = std::move(m_Pending.front());
      m_Pending.pop_front();
    }
    (*signal)(std::move(answer));
    return true;
  }

  std::size_t Waiting() const {
    std::lock_guard lock(m_Mutex);
    return m_Pending.size();
  }

  std::size_t Requests() const {
    std::lock_guard lock(m_Mutex);
    return m_Requests;
  }

 private:
  using Signal = ksstd::DirectSignal<Callback>;

  mutable std::mutex m_Mutex;
  std::deque<std::unique_ptr<Signal>> m_Pending;
  std::size_t m_Requests = 0;
};

class FakeCertificateDataManager : public Certificate::ICertificateDataManager {
 public:
  ksstd::SignalConnection CallbackWithCertificateData(
      std::function<void(ksresult::Result<Certificate::ChainAndKey>)> callback) override {
    return answers.Add(std::move(callback));
  }

  PendingAnswers<Certificate::ChainAndKey> answers;
};

class FakeVerifyDataManager : public Certificate::IVerifyDataManager {
 public:
  ksstd::SignalConnection CallbackWithVerifyData(
      std::function<void(ksresult::Result<Certificate::VerifyData>)> callback) override {
    return answers.Add(std::move(callback));
  }

  PendingAnswers<Certificate::VerifyData> answers;
};

}  // namespace kssecurenetworktls::testing
