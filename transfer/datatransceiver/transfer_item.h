#pragma once

// What status reporting uses of the data transceiver: the item of a running
// transfer and the message types of status texts.

#include <cstdint>
#include <optional>
#include <string>

namespace ksdatatransceiver {

// The message type of a status text.
enum MessageType : std::int32_t {
  MessageType_Information = 0,
  MessageType_Warning = 1,
  MessageType_Error = 2,
};

// The item of a running transfer. Sizes in bytes.
class TransferItem {
 public:
  // A set resume offset makes the state kStateResuming.
  static constexpr std::int32_t kStateResuming = 2;

  virtual ~TransferItem() = default;
  // The file being transferred (UTF-8); empty when there is none.
  virtual std::optional<std::string> GetCurrentFileName() const = 0;
  virtual std::uint64_t GetTotalSize() const = 0;
  virtual std::uint64_t GetTransmittedSize() const = 0;
  virtual std::uint64_t GetResumeOffset() const = 0;
  virtual std::int32_t GetState() const = 0;
  // Total size minus resume offset; 0 in state 1 or when the offset exceeds
  // the total.
  virtual std::uint64_t GetSizeToTransfer() const = 0;
};

}  // namespace ksdatatransceiver
