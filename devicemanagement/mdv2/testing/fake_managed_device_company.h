#pragma once

// Answers company-ID queries from a settable value, at once or when the test
// releases them, and lets the test raise the change notification.

#include "devicemanagement/mdv2/managed_device_company.h"

#include <deque>
#include <mutex>
#include <utility>

namespace MDv2::testing {

class FakeManagedDeviceCompany : public IManagedDeviceCompany {
 public:
  ksstd::SignalConnection SubscribeChanged(std::function<void()> handler) override {
    return m_Changed.Connect(std::move(handler));
  }

  void GetCompanyId(std::function<void(const CompanyIdAnswer&)> answer) override {
    CompanyIdAnswer current;
    {
      std::lock_guard lock(m_Mutex);
      ++queries;
      if (m_Deferred) {
        m_Pending.push_back(std::move(answer));
        return;
      }
      current = m_Answer;
    }
    answer(current);
  }

  // A company of 0 reads as "no company".
  void SetCompany(CompanyId company) {
    std::lock_guard lock(m_Mutex);
    m_Answer = {company != 0 ? kCompanyIdPresent : 0, company};
  }
  void SetAnswer(CompanyIdAnswer answer) {
    std::lock_guard lock(m_Mutex);
    m_Answer = answer;
  }
  void SetDeferred(bool deferred) {
    std::lock_guard lock(m_Mutex);
    m_Deferred = deferred;
  }
  // Answers the oldest deferred query with the current value.
  bool AnswerOne() {
    std::function<void(const CompanyIdAnswer&)> answer;
    CompanyIdAnswer current;
    {
      std::lock_guard lock(m_Mutex);
      if (m_Pending.empty()) {
        return false;
      }
      answer = std::move(m_Pending.front());
      m_Pending.pop_front();
      current = m_Answer;
    }
    answer(current);
    return true;
  }
  void RaiseChanged() { m_Changed(); }

  int queries = 0;

 private:
  std::mutex m_Mutex;
  CompanyIdAnswer m_Answer;
  bool m_Deferred = false;
  std::deque<std::function<void(const CompanyIdAnswer&)>> m_Pending;
  ksstd::DirectSignal<std::function<void()>> m_Changed;
};

}  // namespace MDv2::testing
