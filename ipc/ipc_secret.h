#pragma once

// The local IPC secret. The daemon creates it once, at its first start, in a
// file of its library directory that only root can read; both ends of the
// IPC authentication prove knowledge of it, so a local process that cannot
// read the file cannot talk to the daemon.
//
// File form (80 bytes): the secret's UUID (16), the service key (32), the
// client key (32). The UUID travels in the first authentication message so
// that the service knows which keys the client means.

#include "ipc/process_connector.h"

#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace ksinterprocessbase {

struct IpcSecret {
  boost::uuids::uuid id{};
  std::vector<uint8_t> serviceKey;
  std::vector<uint8_t> clientKey;
};

inline constexpr std::size_t kIpcSecretKeySize = 32;
inline constexpr std::size_t kIpcSecretFileSize = 16 + 2 * kIpcSecretKeySize;
inline constexpr const char* kIpcSecretFileName = "ipc.secret";
// Random bytes each side of the handshake sends for the other to prove.
inline constexpr std::size_t kIpcChallengeSize = 16;

// The form the IPC handshake and the connectors carry.
ksprocessconnector::CustomIpcSecret ToCustomIpcSecret(const IpcSecret& secret);

std::filesystem::path GetIpcSecretPath(const std::filesystem::path& libraryDirectory);

// A fresh secret from the system's random source.
IpcSecret GenerateIpcSecret();

// The daemon's side: reads the secret file, or, when there is none, creates
// a new one with mode 0600 (and the missing folders with mode 0755, whatever
// the umask). A file that is not a valid secret file, not a regular file
// (a symbolic link is not followed), not owned by the daemon's user or not
// of mode 0600 is logged and replaced by a fresh secret. Throws
// ksstd::CException when the file can neither be read nor written.
IpcSecret LoadOrCreateIpcSecret(const std::filesystem::path& libraryDirectory);

// A client's side: the secret, or nothing when the file is missing,
// unreadable for this process or malformed.
std::optional<IpcSecret> ReadIpcSecret(const std::filesystem::path& libraryDirectory);

}  // namespace ksinterprocessbase
