#include "ipc/privilege_handling.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "base/file_descriptor.h"
#include "base/log_format.h"

namespace ksinterprocessbase::PrivilegeHandling {

namespace {

using ksbcommand::BCommand;
using ksclientbase::BCommandCallback;
using Result = AdminVerificationClient::AdminVerificationResult;

constexpr int kStatusRead = 0;
constexpr int kStatusUnreadable = 1;

bool IsControl(const BCommand& command, uint8_t type) {
  return command.GetCommandClass() == kControlCommandClass && command.GetCommandType() == type;
}

using ksstd::FileDescriptor;

bool ReadWholeFile(const std::string& path, ksstd::ByteArrayTuple& out) {
  // O_NONBLOCK keeps the open itself from hanging on a FIFO; the type check
  // below then refuses it.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.Get() < 0) {
    return false;
  }
  struct stat info {};
  if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
      static_cast<unsigned long long>(info.st_size) > kMaxSecretFileSize) {
    return false;
  }
  // The size is only a hint: read up to one byte past the bound so that a file
  // grown since fstat is noticed instead of silently cut.
  std::string bytes(kMaxSecretFileSize + 1, '\0');
  std::size_t total = 0;
  while (total < bytes.size()) {
    const ssize_t n = ::read(fd.Get(), bytes.data() + total, bytes.size() - total);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    if (n == 0) {
      break;
    }
    total += static_cast<std::size_t>(n);
  }
  if (total > kMaxSecretFileSize) {
    return false;
  }
  if (total == 0) {
    ksstd::InitEmptyByteArrayTuple(out);
  } else {
    out = ksstd::ByteArrayTupleFromBuffer(bytes.data(), static_cast<unsigned long>(total));
  }
  return true;
}

// One verification: lives in the callbacks of its two requests.
struct Verification {
  std::weak_ptr<IInterProcessBase> ipc;
  uint32_t processType = 0;
  std::shared_ptr<const IAdminVerificationSecretReader> reader;
  AdminVerificationClient::ResultCallback callback;

  void Finish(Result result) const {
    if (callback) {
      callback(processType, result);
    }
  }
};

void LogError(const wchar_t* text) { kslogging::Log(kslogging::Error, text); }

void OnChallengeSolutionResponse(const std::shared_ptr<Verification>& state, const BCommand& answer,
                                 BCommandCallback::CallbackResult callbackResult) {
  if (callbackResult != BCommandCallback::OK) {
    kslogging::Log(kslogging::Error, L"AdminVerificationClient: CommunicationError: %1%",
                   static_cast<int32_t>(callbackResult));
    state->Finish(AdminVerificationClient::CommunicationError);
    return;
  }
  if (!IsControl(answer, kControlChallengeSolutionResponse)) {
    LogError(L"AdminVerificationClient: ProtocolViolation: Invalid response");
    state->Finish(AdminVerificationClient::ProtocolViolation);
    return;
  }
  const auto [length, code] = answer.GetParamInt(1);
  if (length == 0) {
    LogError(L"AdminVerificationClient: ProtocolViolation: Missing result code");
    state->Finish(AdminVerificationClient::ProtocolViolation);
    return;
  }
  switch (code) {
    case kSolutionAccepted:
      state->Finish(AdminVerificationClient::Verified);
      return;
    case kSolutionRejected:
      state->Finish(AdminVerificationClient::SecretRejected);
      return;
    default:
      kslogging::Log(kslogging::Error, L"AdminVerificationClient: ProtocolViolation: Unknown result code: %1%", code);
      state->Finish(AdminVerificationClient::ProtocolViolation);
      return;
  }
}

void SendSolution(const std::shared_ptr<Verification>& state, const std::shared_ptr<IInterProcessBase>& ipc, int status,
                  const ksstd::ByteArrayTuple& secret) {
  if (status != kStatusRead) {
    state->Finish(AdminVerificationClient::SecretUnreadable);
    return;
  }
  BCommand solution(kControlChallengeSolution, kControlCommandClass);
  solution.SetParamBytesOrEmpty(1, ksstd::ByteArrayTupleData(secret), ksstd::ByteArrayTupleSize(secret));
  ipc->SendCommand(
      solution, state->processType,
      [state](const BCommand& answer, BCommandCallback::CallbackResult result) {
        OnChallengeSolutionResponse(state, answer, result);
      },
      AdminVerificationClient::kResponseTimeoutSeconds, false, IInterProcessBase::kNoAdminVerification);
}

void OnVerificationRequestResponse(const std::shared_ptr<Verification>& state, const BCommand& answer,
                                   BCommandCallback::CallbackResult callbackResult) {
  if (callbackResult != BCommandCallback::OK) {
    kslogging::Log(kslogging::Error, L"AdminVerificationClient: CommunicationError: %1%",
                   static_cast<int32_t>(callbackResult));
    state->Finish(AdminVerificationClient::CommunicationError);
    return;
  }
  if (!IsControl(answer, kControlVerificationRequestResponse)) {
    LogError(L"AdminVerificationClient: ProtocolViolation: Invalid response");
    state->Finish(AdminVerificationClient::ProtocolViolation);
    return;
  }
  // Kept alive until the solution is handed to it, however long the reader takes.
  std::shared_ptr<IInterProcessBase> ipc = state->ipc.lock();
  if (!ipc) {
    LogError(L"AdminVerificationClient: CommunicationError: IPC not available");
    state->Finish(AdminVerificationClient::CommunicationError);
    return;
  }
  const auto [codeLength, code] = answer.GetParamInt(1);
  if (codeLength == 0) {
    kslogging::Log(kslogging::Error, L"AdminVerificationClient: ProtocolViolation: Missing required parameter %1%", 1);
    state->Finish(AdminVerificationClient::ProtocolViolation);
    return;
  }
  switch (code) {
    case kSecretWritten: {
      auto [pathLength, path] = answer.GetParamRawString(2);
      // A narrow string may arrive with its terminator; a path stops at the first NUL anyway.
      path = path.substr(0, path.find('\0'));
      if (pathLength == 0 || path.empty()) {
        kslogging::Log(kslogging::Error, L"AdminVerificationClient: ProtocolViolation: Missing required parameter %1%",
                       2);
        state->Finish(AdminVerificationClient::ProtocolViolation);
        return;
      }
      state->reader->ReadSecret(
          path, [state, ipc](int status, ksstd::ByteArrayTuple secret) { SendSolution(state, ipc, status, secret); });
      return;
    }
    case kSecretWriteFailed:
      LogError(L"AdminVerificationClient: Server failed to transfer secret");
      state->Finish(AdminVerificationClient::TransferFailed);
      return;
    case kProofNotNeeded:
      state->Finish(AdminVerificationClient::NotRequired);
      return;
    case kSecretTransferRefused:
      LogError(L"AdminVerificationClient: Server denied secret transfer");
      state->Finish(AdminVerificationClient::TransferDenied);
      return;
    default:
      kslogging::Log(kslogging::Error,
                     L"AdminVerificationClient: ProtocolViolation: Unknown VerificationRequest ResultCode: %1%", code);
      state->Finish(AdminVerificationClient::ProtocolViolation);
      return;
  }
}

}  // namespace

// ---------------------------------------------------------------------------

void AdminVerificationSecretReaderFile::ReadSecret(
    const std::string& path, std::function<void(int status, ksstd::ByteArrayTuple secret)> callback) const {
  ksstd::ByteArrayTuple secret;
  ksstd::InitEmptyByteArrayTuple(secret);
  if (ReadWholeFile(path, secret)) {
    callback(kStatusRead, secret);
  } else {
    ksstd::ByteArrayTuple empty;
    ksstd::InitEmptyByteArrayTuple(empty);
    callback(kStatusUnreadable, empty);
  }
}

// ---------------------------------------------------------------------------

AdminVerificationClient::AdminVerificationClient(std::shared_ptr<const IAdminVerificationSecretReader> reader)
    : m_Reader(reader ? std::move(reader) : std::make_shared<const AdminVerificationSecretReaderFile>()) {}

void AdminVerificationClient::PerformVerification(const std::shared_ptr<IInterProcessBase>& ipc, uint32_t processType,
                                                  ResultCallback callback) const {
  auto state = std::make_shared<Verification>();
  state->ipc = ipc;
  state->processType = processType;
  state->reader = m_Reader;
  state->callback = std::move(callback);
  if (!ipc) {
    LogError(L"AdminVerificationClient: CommunicationError: IPC not available");
    state->Finish(CommunicationError);
    return;
  }
  BCommand request(kControlVerificationRequest, kControlCommandClass);
  ipc->SendCommand(
      request, processType,
      [state](const BCommand& answer, BCommandCallback::CallbackResult result) {
        OnVerificationRequestResponse(state, answer, result);
      },
      kResponseTimeoutSeconds, false, IInterProcessBase::kNoAdminVerification);
}

// ---------------------------------------------------------------------------

IpcAdminProof::IpcAdminProof(std::shared_ptr<const AdminVerificationClient> client)
    : m_Client(client ? std::move(client) : std::make_shared<const AdminVerificationClient>()) {}

void IpcAdminProof::Attach(const std::weak_ptr<IInterProcessBase>& ipc) {
  std::lock_guard lock(m_Mutex);
  m_Ipc = ipc;
}

void IpcAdminProof::PerformVerification(uint32_t processType, std::function<void(int32_t result)> done) {
  std::shared_ptr<IInterProcessBase> ipc;
  {
    std::lock_guard lock(m_Mutex);
    ipc = m_Ipc.lock();
  }
  m_Client->PerformVerification(
      ipc, processType, [done = std::move(done)](uint32_t, AdminVerificationClient::AdminVerificationResult result) {
        if (done) {
          done(static_cast<int32_t>(result));
        }
      });
}

// ---------------------------------------------------------------------------

AccessDeniedHandler::AccessDeniedHandler(std::shared_ptr<ksclientbase::CommandCallbackRegistry> callbacks,
                                         uint8_t callbackKind)
    : m_Callbacks(std::move(callbacks)), m_CallbackKind(callbackKind) {}

bool AccessDeniedHandler::HandleIpcCommand(const std::shared_ptr<BCommand>& command) {
  if (!command) {
    LogError(L"AccessDeniedHandler: HandleIpcCommand called without command");
    return false;
  }
  if (!IsControl(*command, kControlAccessDenied)) {
    LogError(L"AccessDeniedHandler: HandleIpcCommand called with wrong command");
    return false;
  }
  const auto [length, requestNumber] = command->GetParamInt(1);
  if (length == 0) {
    kslogging::Log(kslogging::Error, L"AccessDeniedHandler: ProtocolViolation: Missing required parameter %1%", 1);
    return true;
  }
  std::shared_ptr<ksclientbase::IBCommandCallback> callback =
      m_Callbacks ? m_Callbacks->Take(m_CallbackKind, static_cast<uint32_t>(requestNumber)) : nullptr;
  if (callback) {
    callback->OnAccessDenied();
  } else {
    kslogging::Log(kslogging::Warning,
                   L"AccessDeniedHandler: Denied command does not have a callback stored (anymore). Command "
                   L"number: %1%",
                   requestNumber);
  }
  return true;
}

// ---------------------------------------------------------------------------

bool WriteAdminVerificationSecretFile(const std::string& path, const ksstd::ByteArrayTuple& secret) {
  std::string temporary = path + ".XXXXXX";
  // mkstemp creates the file 0600 and never opens an existing one.
  FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (fd.Get() < 0) {
    return false;
  }
  bool written = ::fchmod(fd.Get(), S_IRUSR | S_IWUSR) == 0;
  const unsigned char* data = ksstd::ByteArrayTupleData(secret);
  written = written && ksstd::WriteAll(fd.Get(), data, data == nullptr ? 0 : ksstd::ByteArrayTupleSize(secret));
  written = written && ::fsync(fd.Get()) == 0;
  written = ::close(fd.Release()) == 0 && written;
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace ksinterprocessbase::PrivilegeHandling
