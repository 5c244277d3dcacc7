#pragma once

// The classical file transfer for tests: a feature that keeps the event
// callbacks it was given, so a test can raise its events, and records the
// commands it is handed, answering with `handles`.

#include "transfer/classicalfiletransfer/session_file_transfer.h"
#include "wire/bcommand.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace ksclassicalfiletransfer::testing {

class FakeFileTransferFeature final : public ISessionFeatureClassicalFileTransfer {
 public:
  void SetEventCallbacks(FileTransferEventCallback first_, FileTransferEventCallback second_) override {
    first = std::move(first_);
    second = std::move(second_);
  }
  bool HandleCommand(const std::shared_ptr<ksbcommand::BCommand>& command) override {
    std::lock_guard lock(m_Mutex);
    commands.push_back(command);
    return handles;
  }
  std::vector<std::shared_ptr<ksbcommand::BCommand>> Commands() {
    std::lock_guard lock(m_Mutex);
    return commands;
  }

  FileTransferEventCallback first;
  FileTransferEventCallback second;
  std::atomic<bool> handles{true};

 private:
  std::mutex m_Mutex;
  std::vector<std::shared_ptr<ksbcommand::BCommand>> commands;
};

class FakeSessionFileTransferFactory final : public ISessionFileTransferFactory {
 public:
  std::shared_ptr<ISessionFeatureClassicalFileTransfer> CreateSessionFeature(
      const SessionFileTransferParameters&) override {
    auto feature = std::make_shared<FakeFileTransferFeature>();
    std::lock_guard lock(m_Mutex);
    features.push_back(feature);
    return feature;
  }
  std::mutex m_Mutex;
  std::vector<std::shared_ptr<FakeFileTransferFeature>> features;
};

}  // namespace ksclassicalfiletransfer::testing
