#include "ipc/ipc_secret.h"

#include "base/exception.h"
#include "base/file_descriptor.h"
#include "base/log_format.h"
#include "ipc/daemon_runtime_info.h"

#include <cryptopp/osrng.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <string>
#include <system_error>

namespace ksinterprocessbase {

namespace {

using ksstd::FileDescriptor;

// As ls would show the permission bits' octal form, e.g. "0644".
std::wstring FileModeText(mode_t mode) {
  wchar_t text[8];
  std::swprintf(text, std::size(text), L"%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::optional<IpcSecret> ParseSecret(const std::array<uint8_t, kIpcSecretFileSize>& bytes) {
  IpcSecret secret;
  std::copy_n(bytes.begin(), 16, secret.id.begin());
  secret.serviceKey.assign(bytes.begin() + 16, bytes.begin() + 16 + kIpcSecretKeySize);
  secret.clientKey.assign(bytes.begin() + 16 + kIpcSecretKeySize, bytes.end());
  // An all-zero UUID is what a truncated or zero-filled file would give.
  if (secret.id.is_nil()) {
    return std::nullopt;
  }
  return secret;
}

// Reads the file without following a symbolic link (nor hanging on a FIFO);
// the size is checked before anything is read, so a large or growing file is
// never loaded. With `ownOnly` the file must also be private to this
// process's user (owner, mode 0600), else error is EPERM: a secret others
// could read, or that someone else wrote, is no secret of the daemon's.
std::optional<IpcSecret> ReadSecretFile(const std::filesystem::path& path, int& error, bool ownOnly) {
  error = 0;
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.Get() < 0) {
    error = errno;
    return std::nullopt;
  }
  struct stat info {};
  if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::size_t>(info.st_size) != kIpcSecretFileSize) {
    error = EINVAL;
    return std::nullopt;
  }
  if (ownOnly && (info.st_uid != ::geteuid() || (info.st_mode & 07777) != (S_IRUSR | S_IWUSR))) {
    kslogging::Log(kslogging::Warning,
                   L"IPC secret file %1% is not private to the daemon (owner %2%, mode %3%), replacing it",
                   path.wstring(), static_cast<uint32_t>(info.st_uid), FileModeText(info.st_mode));
    error = EPERM;
    return std::nullopt;
  }
  std::array<uint8_t, kIpcSecretFileSize> bytes{};
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd.Get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      error = n < 0 ? errno : EINVAL;
      return std::nullopt;
    }
    done += static_cast<std::size_t>(n);
  }
  std::optional<IpcSecret> secret = ParseSecret(bytes);
  std::fill(bytes.begin(), bytes.end(), 0);
  if (!secret) {
    error = EINVAL;
  }
  return secret;
}

[[noreturn]] void ThrowSystemError(const std::string& what, int error) {
  throw ksstd::CException(what + ": " + std::generic_category().message(error));
}

// A 0600 temporary file in the same folder, flushed to disk, then renamed
// over the final name: a crash leaves either no secret or a whole one, and
// the secret is never readable by anyone else, not even for a moment.
void WriteSecretFile(const std::filesystem::path& path, const IpcSecret& secret) {
  std::array<uint8_t, kIpcSecretFileSize> bytes{};
  std::copy(secret.id.begin(), secret.id.end(), bytes.begin());
  std::copy(secret.serviceKey.begin(), secret.serviceKey.end(), bytes.begin() + 16);
  std::copy(secret.clientKey.begin(), secret.clientKey.end(),
            bytes.begin() + 16 + kIpcSecretKeySize);

  std::string temporary = path.string() + ".XXXXXX";
  // mkstemp creates the file with mode 0600 and O_EXCL.
  FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (fd.Get() < 0) {
    const int error = errno;
    std::fill(bytes.begin(), bytes.end(), 0);
    ThrowSystemError("cannot create IPC secret file", error);
  }
  auto fail = [&](const char* what) {
    const int error = errno;
    std::fill(bytes.begin(), bytes.end(), 0);
    ::unlink(temporary.c_str());
    ThrowSystemError(what, error);
  };
  if (::fchmod(fd.Get(), S_IRUSR | S_IWUSR) != 0) {
    fail("cannot set the IPC secret file's mode");
  }
  if (!ksstd::WriteAll(fd.Get(), bytes.data(), bytes.size())) {
    fail("cannot write the IPC secret file");
  }
  std::fill(bytes.begin(), bytes.end(), 0);
  if (::fsync(fd.Get()) != 0) {
    fail("cannot flush the IPC secret file");
  }
  if (::close(fd.Release()) != 0) {
    fail("cannot close the IPC secret file");
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    fail("cannot rename the IPC secret file");
  }
  // The rename itself must survive a power cut, or the daemon would make a
  // new secret that running clients do not know.
  FileDescriptor directory(
      ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.Get() >= 0) {
    ::fsync(directory.Get());
  }
}

}  // namespace

ksprocessconnector::CustomIpcSecret ToCustomIpcSecret(const IpcSecret& secret) {
  ksprocessconnector::CustomIpcSecret result;
  result.id = secret.id;
  result.serviceKey = ksstd::ByteArrayTupleFromVector(secret.serviceKey);
  result.clientKey = ksstd::ByteArrayTupleFromVector(secret.clientKey);
  return result;
}

std::filesystem::path GetIpcSecretPath(const std::filesystem::path& libraryDirectory) {
  return libraryDirectory / kIpcSecretFileName;
}

IpcSecret GenerateIpcSecret() {
  std::array<uint8_t, kIpcSecretFileSize> bytes{};
  std::optional<IpcSecret> secret;
  while (!secret) {
    CryptoPP::OS_GenerateRandomBlock(false, bytes.data(), bytes.size());
    // Mark the UUID as a random version-4 UUID, like every other one we make.
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
    secret = ParseSecret(bytes);
  }
  std::fill(bytes.begin(), bytes.end(), 0);
  return *secret;
}

IpcSecret LoadOrCreateIpcSecret(const std::filesystem::path& libraryDirectory) {
  const std::filesystem::path path = GetIpcSecretPath(libraryDirectory);
  int error = 0;
  if (std::optional<IpcSecret> existing = ReadSecretFile(path, error, true)) {
    return *existing;
  }
  if (error != ENOENT && error != EPERM) {
    kslogging::Log(kslogging::Warning,
                   L"IPC secret file %1% is not usable (%2%), creating a new one",
                   path.wstring(), error);
  }
  // Not writable by others, whatever the umask: whoever can write to the
  // folder can swap the secret. A failure shows when the file is written.
  ksstd::CreateDirectories(libraryDirectory, 0755);
  IpcSecret secret = GenerateIpcSecret();
  WriteSecretFile(path, secret);
  kslogging::Log(kslogging::Info, L"Created IPC secret file %1%", path.wstring());
  return secret;
}

std::optional<IpcSecret> ReadIpcSecret(const std::filesystem::path& libraryDirectory) {
  int error = 0;
  return ReadSecretFile(GetIpcSecretPath(libraryDirectory), error, false);
}

}  // namespace ksinterprocessbase
