#pragma once

// A transfer item for tests whose values the test sets; the derived values
// follow the data transceiver's rules.

#include "transfer/datatransceiver/transfer_item.h"

namespace ksdatatransceiver::testing {

class FakeTransferItem final : public TransferItem {
 public:
  std::optional<std::string> GetCurrentFileName() const override { return fileName; }
  std::uint64_t GetTotalSize() const override { return totalSize; }
  std::uint64_t GetTransmittedSize() const override { return transmitted; }
  std::uint64_t GetResumeOffset() const override { return resumeOffset; }
  std::int32_t GetState() const override {
    if (state) {
      return *state;
    }
    return resumeOffset != 0 ? kStateResuming : 0;
  }
  std::uint64_t GetSizeToTransfer() const override {
    if (GetState() == 1 || resumeOffset > totalSize) {
      return 0;
    }
    return totalSize - resumeOffset;
  }

  std::optional<std::string> fileName;
  std::uint64_t totalSize = 0;
  std::uint64_t transmitted = 0;
  std::uint64_t resumeOffset = 0;
  // Overrides the state derived from the resume offset.
  std::optional<std::int32_t> state;
};

}  // namespace ksdatatransceiver::testing
