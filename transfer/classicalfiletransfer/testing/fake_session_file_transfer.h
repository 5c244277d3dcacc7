#pragma once

// The classical file transfer for tests: a feature that keeps the event
// callbacks it was given, so a test can raise its events.

#include "transfer/classicalfiletransfer/session_file_transfer.h"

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
  FileTransferEventCallback first;
  FileTransferEventCallback second;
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
