#pragma once

// Test doubles for the configuration controller: a secure network that
// records what is sent and lets the test answer, and a dispatcher whose
// posted work runs only when the test says so.

#include "base/dispatcher.h"
#include "base/signal.h"
#include "base/testing/manual_dispatcher.h"
#include "wire/bcommand.h"
#include "settings/configuration/configuration_controller.h"

#include <deque>
#include <initializer_list>
#include <string>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace ksconfiguration::testing {

using ManualDispatcher = ksstd::testing::ManualDispatcher;

class FakeConfigurationNetwork final : public IConfigurationNetwork {
 public:
  struct Sent {
    kspalliskid::PalliskID target;
    ksbcommand::BCommand command;
    ReplyCallback onReply;
  };

  void SendBCommandToPalliskID(kspalliskid::PalliskID target, const ksbcommand::BCommand& command,
                               ReplyCallback onReply) override {
    std::lock_guard lock(m_Mutex);
    m_Sent.push_back(Sent{target, command, std::move(onReply)});
  }

  ksstd::SignalConnection RegisterForReceivedCommands(uint8_t commandClass, ReceiveCallback callback) override {
    std::lock_guard lock(m_Mutex);
    auto& signal = m_Receivers[commandClass];
    if (!signal) {
      signal = std::make_shared<ReceiveSignal>();
    }
    return signal->Connect(std::move(callback));
  }

  // Delivers a received command to the callbacks of its class.
  void Receive(uint8_t commandClass, const ReceivedNetworkCommand& item) {
    std::shared_ptr<ReceiveSignal> signal;
    {
      std::lock_guard lock(m_Mutex);
      auto it = m_Receivers.find(commandClass);
      if (it == m_Receivers.end()) {
        return;
      }
      signal = it->second;
    }
    (*signal)(item);
  }

  std::vector<Sent> TakeSent() {
    std::lock_guard lock(m_Mutex);
    return std::exchange(m_Sent, {});
  }

 private:
  using ReceiveSignal = ksstd::DirectSignal<ReceiveCallback>;

  std::mutex m_Mutex;
  std::vector<Sent> m_Sent;
  std::map<uint8_t, std::shared_ptr<ReceiveSignal>> m_Receivers;
};

// The feature list of a request or registration: 32-bit little-endian IDs.
inline std::vector<uint32_t> ReadFeatureList(const ksbcommand::BCommand& command, uint8_t id) {
  std::vector<uint32_t> features;
  const ksbcommand::ParamValue* param = command.FindParam(id);
  if (param == nullptr) {
    return features;
  }
  for (uint64_t i = 0; i + 4 <= param->Length(); i += 4) {
    const unsigned char* p = param->Data() + i;
    features.push_back(uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24);
  }
  return features;
}

// A provider reply of class 37, type 2: feature ID -> its settings.
inline ksbcommand::BCommand MakeConfigurationReply(const std::map<uint32_t, FeatureSettings>& features,
                                                   int32_t result = 0) {
  std::vector<ksstd::ByteArrayTuple> elements;
  for (const auto& [feature, settings] : features) {
    ksbcommand::BCommand element;
    element.SetParamInt(1, static_cast<int32_t>(feature));
    element.SetParamVectorOfByteArray(2, settings);
    elements.push_back(element.Serialize());
  }
  ksbcommand::BCommand reply(2, 37);
  reply.SetParamInt(1, result);
  reply.SetParamVectorOfByteArray(2, elements);
  return reply;
}

inline FeatureSettings Items(std::initializer_list<std::string> texts) {
  FeatureSettings items;
  for (const std::string& text : texts) {
    items.push_back(ksstd::ByteArrayTupleFromBuffer(text.data(), text.size()));
  }
  return items;
}

inline std::vector<std::string> Texts(const FeatureSettings& items) {
  std::vector<std::string> texts;
  for (const auto& item : items) {
    texts.emplace_back(reinterpret_cast<const char*>(ksstd::ByteArrayTupleData(item)), ksstd::ByteArrayTupleSize(item));
  }
  return texts;
}

}  // namespace ksconfiguration::testing
