#pragma once

// A session manager for tests: one recorded session record per session ID
// the test adds; every change to a record is written down, in order, as
// "what=value" text.

#include "agent/framework/session_manager_interface.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ksvornick::testing {

class RecordingConnectRecord : public ISessionConnectRecord {
 public:
  explicit RecordingConnectRecord(uint32_t participantValue) : m_ParticipantValue(participantValue) {}

  void SetAddressDerivedIdentity(bool derived) override { Add("derived=" + std::to_string(derived)); }
  uint32_t GetParticipantValue() const override {
    std::lock_guard lock(m_Mutex);
    return m_ParticipantValue;
  }
  void SetParticipantValue(uint32_t value) override {
    {
      std::lock_guard lock(m_Mutex);
      m_ParticipantValue = value;
    }
    Add("value=" + std::to_string(value));
  }
  void SetMyParticipantIdentifier(int64_t ownDeviceId, uint32_t participantValue) override {
    Add("identity=" + std::to_string(ownDeviceId) + "/" + std::to_string(participantValue));
  }
  void SetFirstDescriptiveText(const std::wstring& text) override { Add("text1=" + Narrow(text)); }
  void SetSecondDescriptiveText(const std::wstring& text) override { Add("text2=" + Narrow(text)); }

  std::vector<std::string> Changes() const {
    std::lock_guard lock(m_Mutex);
    return m_Changes;
  }

 private:
  // Test texts are ASCII.
  static std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }
  void Add(std::string change) {
    std::lock_guard lock(m_Mutex);
    m_Changes.push_back(std::move(change));
  }

  mutable std::mutex m_Mutex;
  uint32_t m_ParticipantValue;
  std::vector<std::string> m_Changes;
};

class FakeSessionManager : public ISessionManager {
 public:
  std::shared_ptr<RecordingConnectRecord> AddSession(uint32_t sessionId, uint32_t participantValue) {
    auto record = std::make_shared<RecordingConnectRecord>(participantValue);
    std::lock_guard lock(m_Mutex);
    m_Records[sessionId] = record;
    return record;
  }

  std::shared_ptr<ISessionConnectRecord> GetConnectParam(uint32_t sessionId) override {
    std::lock_guard lock(m_Mutex);
    auto it = m_Records.find(sessionId);
    return it != m_Records.end() ? it->second : nullptr;
  }

 private:
  std::mutex m_Mutex;
  std::map<uint32_t, std::shared_ptr<RecordingConnectRecord>> m_Records;
};

}  // namespace ksvornick::testing
