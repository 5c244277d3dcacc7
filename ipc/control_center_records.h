#pragma once

// The records that the device-management control center of the daemon and
// the other processes exchange inside class-1 type-71 commands: a command
// forwarded to a registered handler (with where it came from) and the
// device-management account of a manager. Both are plain values; neither
// ever throws to its user: malformed input is logged and reads as zero or
// empty.

#include "base/byte_array.h"
#include "wire/bcommand.h"

#include <boost/uuid/uuid.hpp>

#include <array>
#include <cstdint>
#include <memory>

namespace ksencrypt {
class CryptoKeyRSA;
class CryptoKeyMAC;
}  // namespace ksencrypt

namespace ksclientbase::DeviceManagement {

// The key operations the control-center code needs. This library does not
// link the cryptography library, so the process installs an implementation
// at start-up (ipc/control_center_crypto.h has the one over ksencrypt);
// until then every key operation fails and is logged like a malformed key.
// Every operation throws (a std::exception) on failure.
class IControlCenterCrypto {
 public:
  virtual ~IControlCenterCrypto() = default;
  // An exported RSA key (key blob format 0).
  virtual std::shared_ptr<ksencrypt::CryptoKeyRSA> ImportRSAKey(const ksstd::ByteArrayTuple& exported) = 0;
  // The exported form of a MAC key.
  virtual std::shared_ptr<ksencrypt::CryptoKeyMAC> ImportMACKey(const ksstd::ByteArrayTuple& exported) = 0;
  virtual ksstd::ByteArrayTuple ExportMACKey(const ksencrypt::CryptoKeyMAC& key) = 0;
  // An encrypted managed-device packet: the AES key, RSA-encrypted to
  // `accountKey`, then the payload sealed with AES-GCM under that key.
  virtual ksstd::ByteArrayTuple DecryptPacket(const std::shared_ptr<ksencrypt::CryptoKeyRSA>& accountKey,
                                              const ksstd::ByteArrayTuple& encryptedAesKey,
                                              const ksstd::ByteArrayTuple& encryptedPayload) = 0;
};

// Process-wide; the cryptography library's operations unless replaced (a
// null replacement restores them).
void SetControlCenterCrypto(std::shared_ptr<IControlCenterCrypto> crypto);
std::shared_ptr<IControlCenterCrypto> GetControlCenterCrypto();

// A command that the daemon forwards to a registered handler, with its
// origin. Serialised as a type-1 class-17 command; the parameter of each
// field is given beside it.
struct ControlCenterCallbackData {
  ControlCenterCallbackData() = default;
  // Every field zero or empty, then Deserialize.
  explicit ControlCenterCallbackData(const ksstd::ByteArrayTuple& bytes);

  ksstd::ByteArrayTuple Serialize() const;
  // False (logged at Error) when the bytes or an embedded command do not
  // parse; the fields read before the failure keep their values and an
  // embedded command that does not parse stays empty.
  bool Deserialize(const ksstd::ByteArrayTuple& bytes);

  int64_t senderDeviceID = 0;                     // 1, compact integer
  std::shared_ptr<ksbcommand::BCommand> command;  // 2, only when set
  int32_t value3 = 0;                             // 3
  int32_t value11 = 0;                            // 11
  std::shared_ptr<ksbcommand::BCommand> innerCommand;  // 4, only when set
  boost::uuids::uuid identifier{};                // 5
  uint32_t senderType = 0;                        // 6
  uint32_t accountID = 0;                         // 7
  uint32_t sessionID = 0;                         // 8
  int64_t targetDeviceID = 0;                     // 9, compact integer
  std::array<uint8_t, 4> value10{};               // 10, exactly 4 bytes or zero
};

// The device-management account of a manager, kept in the command form in
// which it travels (type 1, class 17).
class DeviceManagerAccountInfo {
 public:
  // An empty account.
  DeviceManagerAccountInfo();
  // Bytes that are not exactly one command give an empty account (logged).
  explicit DeviceManagerAccountInfo(const ksstd::ByteArrayTuple& bytes);
  // Copies duplicate the command.
  DeviceManagerAccountInfo(const DeviceManagerAccountInfo& other);
  DeviceManagerAccountInfo& operator=(const DeviceManagerAccountInfo& other);
  ~DeviceManagerAccountInfo();

  int32_t GetAccountID() const;
  int32_t GetSessionID() const;
  boost::uuids::uuid GetAccountUUID() const;
  // 0 when absent or malformed.
  int64_t GetDeviceID() const;
  void SetDeviceID(int64_t deviceID);
  ksstd::ByteArrayTuple GetParam8() const;
  ksstd::ByteArrayTuple GetParam9() const;

  // Empty when absent or when the key does not import (logged).
  std::shared_ptr<ksencrypt::CryptoKeyRSA> GetSignatureKey() const;
  std::shared_ptr<ksencrypt::CryptoKeyMAC> GetMdConnection() const;
  // Stores the exported key; a null key or one that does not export stores
  // nothing (logged).
  void SetMdConnection(const std::shared_ptr<ksencrypt::CryptoKeyMAC>& macKey);

  ksstd::ByteArrayTuple Serialize() const;
  const ksbcommand::BCommand& GetCommand() const { return *m_Command; }

 private:
  std::unique_ptr<ksbcommand::BCommand> m_Command;
};

}  // namespace ksclientbase::DeviceManagement
