#pragma once

// Records the commands sent over the secure network and lets the test answer
// each one (or fail it) when it chooses.

#include "ipc/secure_network_ipc.h"

#include <boost/system/errc.hpp>

#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace ksvornick::testing {

class FakeSecureNetwork : public kssecurenetwork::ISecureNetwork {
 public:
  struct Sent {
    kspalliskid::PalliskID target;
    ksbcommand::BCommand command;
  };

  void SendBCommandToPalliskID(const kspalliskid::PalliskID& target, const ksbcommand::BCommand& command,
                               SendCallback callback) override {
    std::lock_guard lock(m_Mutex);
    m_Sent.push_back({target, command});
    m_Waiting.push_back(std::move(callback));
  }
  void SendToPalliskIDWithContext(const kspalliskid::PalliskID&, kssecurenetwork::Commands::PayloadType,
                                  const ksstd::ByteArrayTuple&, SendCallback callback,
                                  const kssecurenetwork::Context&) override {
    callback(boost::system::errc::make_error_code(boost::system::errc::not_supported), ksbcommand::BCommand());
  }
  std::shared_ptr<kssecurenetwork::CallbackRegistration> RegisterCommandClassCallback(uint8_t,
                                                                                      DataCallback) override {
    return nullptr;
  }
  std::shared_ptr<kssecurenetwork::CallbackRegistration> RegisterSenderCallback(const kspalliskid::PalliskID&,
                                                                                DataCallback) override {
    return nullptr;
  }

  std::vector<Sent> SentCommands() const {
    std::lock_guard lock(m_Mutex);
    return m_Sent;
  }
  std::size_t Waiting() const {
    std::lock_guard lock(m_Mutex);
    return m_Waiting.size();
  }
  // Answers the oldest waiting send with a result in parameter 1.
  void AnswerWithResult(uint32_t result) {
    ksbcommand::BCommand answer(1, 0);
    answer.SetParamUInt(1, result);
    Answer({}, answer);
  }
  void Answer(const boost::system::error_code& error, const ksbcommand::BCommand& answer) {
    SendCallback callback;
    {
      std::lock_guard lock(m_Mutex);
      if (m_Waiting.empty()) {
        return;
      }
      callback = std::move(m_Waiting.front());
      m_Waiting.pop_front();
    }
    callback(error, answer);
  }
  void Fail() { Answer(boost::system::errc::make_error_code(boost::system::errc::timed_out), ksbcommand::BCommand()); }

 private:
  mutable std::mutex m_Mutex;
  std::vector<Sent> m_Sent;
  std::deque<SendCallback> m_Waiting;
};

}  // namespace ksvornick::testing
