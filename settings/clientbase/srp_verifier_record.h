#pragma once

// The device's SRP identity and the record that keeps a password verifier.
//
// The device never stores its permanent password. It stores the SRP verifier
// made from the password, a random salt and the device's identifier, packed
// into one byte array (all lengths unsigned 32-bit little-endian):
//
//   [V][verifier: V bytes][S][salt: S bytes]      V, S > 0; total 8 + V + S
//
// The record is read back by the authentication of incoming connections, so
// its layout must not change.

#include <functional>
#include <string>
#include <utility>

#include "base/byte_array.h"

namespace kssettings {
class ISettings;
}

namespace ksclientbase {

// First source of the identifier when not empty.
inline constexpr wchar_t kMIDAttractionGUIDKey[] = L"MIDAttractionGUID";
// The identifier in its final, hashed form.
inline constexpr wchar_t kSRPPasswordMachineIdentifierKey[] = L"SRPPasswordMachineIdentifier";

// Written in decimal in front of an identifier source before hashing. The
// system information hashes its own sources the same way to match a stored
// identifier: never change it.
inline constexpr int kSRPIdentifierSchemeVersion = 3;

class CSRPPasswordHelper {
 public:
  // (verifier, salt)
  using VerifierAndSalt = std::pair<TByteArrayPtrTuple, TByteArrayPtrTuple>;
  using HashFunction = std::function<std::wstring(const std::wstring&)>;
  // (stored identifier, hash function) -> the device's system ID, empty when
  // the device has none. Given a stored identifier, the provider returns the
  // source whose hash of "3" + source equals it, else its first source.
  using SystemIdProvider =
      std::function<std::wstring(const std::wstring& storedIdentifier, const HashFunction& hash)>;

  // The device's identifier, derived from (in this order) the attraction
  // GUID, the system ID or a random number, unless no GUID and no system ID
  // exist and an identifier is already stored: that one is returned as it is.
  // A derived identifier is stored under "SRPPasswordMachineIdentifier".
  static std::wstring GetMyIdentifier(kssettings::ISettings& settings);

  // Standard padded Base64 of SHA-512 over the UTF-8 text (88 characters). A
  // text that is not valid Unicode is hashed as the empty text.
  static std::wstring HashIdentifier(const std::wstring& text);

  // The verifier record for the password with a fresh 8-byte salt; empty for
  // an empty password. Derives and stores the identifier in both cases.
  static TByteArrayPtrTuple CreatePasswordVerifierRecord(const std::wstring& password,
                                                         kssettings::ISettings& settings);

  // Throws ksstd::SerializationException when the verifier or the salt is
  // empty or too long for its 32-bit length field.
  static TByteArrayPtrTuple WriteVerifierRecord(const VerifierAndSalt& verifierAndSalt);

  // Throws ksstd::SerializationException for anything but an exact record.
  // The parts are copies: they do not share the record's buffer.
  static VerifierAndSalt ReadVerifierRecord(const TByteArrayPtrTuple& record);

  // Replaces the process-wide system ID source; an empty function restores
  // the built-in one (the machine ID of the operating system). Set it before
  // identifiers are derived on other threads.
  static void SetSystemIdProvider(SystemIdProvider provider);
};

}  // namespace ksclientbase
