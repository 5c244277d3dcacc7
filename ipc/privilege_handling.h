#pragma once

// Administrator rights across the local IPC.
//
// A network side that runs as root accepts some commands only from
// processes that proved administrator rights. The proof: the client asks the
// network side to write a fresh secret into a file only an administrator can
// read (VerificationRequest), reads that file and sends its content back
// (ChallengeSolution). The client half lives here, together with the handler
// of the network side's notice that a request was refused (AccessDenied) and
// the writer that the network side uses to put the secret on disk.
//
// Exchange (command class 1):
//   C -> S 142 VerificationRequest
//   S -> C 143 {1: code (0 written, 1 failed, 2 not required, 3 refused),
//               2: path of the secret file, with code 0 only}
//   C -> S 144 ChallengeSolution {1: the file's bytes}
//   S -> C 145 {1: code (0 accepted, 1 rejected)}
//   S -> C 146 AccessDenied {1: request number of the refused command}

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/byte_array.h"
#include "system/clientbase/command_callback_registry.h"
#include "ipc/command_dispatcher.h"
#include "ipc/inter_process_base.h"

namespace ksinterprocessbase::PrivilegeHandling {

inline constexpr uint8_t kControlVerificationRequest = 142;
inline constexpr uint8_t kControlVerificationRequestResponse = 143;
inline constexpr uint8_t kControlChallengeSolution = 144;
inline constexpr uint8_t kControlChallengeSolutionResponse = 145;
inline constexpr uint8_t kControlAccessDenied = 146;

// Codes of VerificationRequest_Response.
inline constexpr int32_t kSecretWritten = 0;
inline constexpr int32_t kSecretWriteFailed = 1;
inline constexpr int32_t kProofNotNeeded = 2;
inline constexpr int32_t kSecretTransferRefused = 3;
// Codes of ChallengeSolution_Response.
inline constexpr int32_t kSolutionAccepted = 0;
inline constexpr int32_t kSolutionRejected = 1;

// A secret file is a handful of random bytes; anything far larger is not one
// and is not read into memory.
inline constexpr std::size_t kMaxSecretFileSize = 64 * 1024;

class IAdminVerificationSecretReader {
 public:
  virtual ~IAdminVerificationSecretReader() = default;
  // status 0 with the secret, or another status with an empty tuple.
  virtual void ReadSecret(const std::string& path,
                          std::function<void(int status, ksstd::ByteArrayTuple secret)> callback) const = 0;
};

// Reads the whole file synchronously. The path comes from the network side,
// but the folder may be writable by others, so a symbolic link at the path is
// refused rather than followed, and only a regular file is read (a FIFO would
// block the IPC receive path forever).
class AdminVerificationSecretReaderFile : public IAdminVerificationSecretReader {
 public:
  void ReadSecret(const std::string& path,
                  std::function<void(int status, ksstd::ByteArrayTuple secret)> callback) const override;
};

class AdminVerificationClient {
 public:
  enum AdminVerificationResult : uint32_t {
    Verified = 0,
    NotRequired = 1,
    TransferFailed = 2,
    TransferDenied = 3,
    SecretUnreadable = 4,
    SecretRejected = 5,
    ProtocolViolation = 6,
    CommunicationError = 7,
  };
  using ResultCallback = std::function<void(uint32_t processType, AdminVerificationResult result)>;

  // Time the network side gets to answer each of the two requests.
  static constexpr uint32_t kResponseTimeoutSeconds = 30;

  // Reads secret files from disk unless another reader is given.
  explicit AdminVerificationClient(std::shared_ptr<const IAdminVerificationSecretReader> reader = nullptr);

  // Runs one proof against the process of the given type; `callback` is
  // called exactly once, synchronously when `ipc` is null, otherwise on the
  // IPC receive path (or wherever the IPC object finishes its callbacks).
  void PerformVerification(const std::shared_ptr<IInterProcessBase>& ipc, uint32_t processType,
                           ResultCallback callback) const;

 private:
  std::shared_ptr<const IAdminVerificationSecretReader> m_Reader;
};

// Plugs the client into an IPC object, which is built before the object it
// proves rights through exists: Attach() is called once the IPC object does.
// Until then, or after it is gone, a proof ends with CommunicationError.
class IpcAdminProof : public IAdminProof {
 public:
  explicit IpcAdminProof(std::shared_ptr<const AdminVerificationClient> client = nullptr);

  void Attach(const std::weak_ptr<IInterProcessBase>& ipc);
  void PerformVerification(uint32_t processType, std::function<void(int32_t result)> done) override;

 private:
  std::shared_ptr<const AdminVerificationClient> m_Client;
  std::mutex m_Mutex;
  std::weak_ptr<IInterProcessBase> m_Ipc;
};

// Finishes the pending callback of a request the network side refused, with
// AccessDenied, so that its sender does not wait for the time-out.
class AccessDeniedHandler : public IIpcCommandHandler {
 public:
  // `callbackKind` is the kind under which the IPC object files its requests.
  AccessDeniedHandler(std::shared_ptr<ksclientbase::CommandCallbackRegistry> callbacks, uint8_t callbackKind);

  // True when the command was a refusal notice, handled or not.
  bool HandleIpcCommand(const std::shared_ptr<ksbcommand::BCommand>& command) override;

 private:
  std::shared_ptr<ksclientbase::CommandCallbackRegistry> m_Callbacks;
  uint8_t m_CallbackKind;
};

// For the network side: puts a secret where only the file's owner (root) can
// read it. The bytes go to a 0600 temporary file in the same folder, which is
// flushed to disk and then renamed over `path`, so a reader never sees a
// partial secret and a link planted at `path` is replaced, not written
// through. False, with nothing left behind, when any step fails.
bool WriteAdminVerificationSecretFile(const std::string& path, const ksstd::ByteArrayTuple& secret);

}  // namespace ksinterprocessbase::PrivilegeHandling
