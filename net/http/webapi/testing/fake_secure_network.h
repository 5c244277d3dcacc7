#pragma once

// A secure network that records what is sent and lets the test answer each
// send when it wants (or twice, or never).

#include "ipc/secure_network_ipc.h"

#include <memory>
#include <mutex>
#include <vector>

namespace kswebapi::testing {

class FakeSecureNetwork : public kssecurenetwork::ISecureNetwork {
 public:
  struct Sent {
    kspalliskid::PalliskID target;
    ksbcommand::BCommand command;
    SendCallback callback;
  };

  void SendBCommandToPalliskID(const kspalliskid::PalliskID& target, const ksbcommand::BCommand& command,
                               SendCallback callback) override {
    std::lock_guard lock(m_Mutex);
    sent.push_back(Sent{target, command, std::move(callback)});
  }
  void SendToPalliskIDWithContext(const kspalliskid::PalliskID&, kssecurenetwork::Commands::PayloadType,
                                  const ksstd::ByteArrayTuple&, SendCallback,
                                  const kssecurenetwork::Context&) override {}
  std::shared_ptr<kssecurenetwork::CallbackRegistration> RegisterCommandClassCallback(uint8_t,
                                                                                      DataCallback) override {
    return nullptr;
  }
  std::shared_ptr<kssecurenetwork::CallbackRegistration> RegisterSenderCallback(const kspalliskid::PalliskID&,
                                                                                DataCallback) override {
    return nullptr;
  }

  // Answers send `index` (its callback stays, so it can be answered again).
  void Answer(std::size_t index, const boost::system::error_code& error, const ksbcommand::BCommand& answer) {
    SendCallback callback;
    {
      std::lock_guard lock(m_Mutex);
      callback = sent.at(index).callback;
    }
    callback(error, answer);
  }
  void Answer(std::size_t index, const ksbcommand::BCommand& answer) { Answer(index, {}, answer); }

  std::vector<Sent> sent;

 private:
  std::mutex m_Mutex;
};

}  // namespace kswebapi::testing
