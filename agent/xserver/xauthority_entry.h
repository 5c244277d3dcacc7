#pragma once

// One X authority record, written through the X authority library (bound at
// run time: the agent also runs where there is no X at all).
//
// The record's file form is the family as a 16-bit big-endian number, then
// address, display number, authorisation name and authorisation data, each
// as a 16-bit big-endian length and its bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ksx11client {

class XAuthorityEntry {
 public:
  // Local connections to the host named by the address.
  static constexpr std::uint16_t kFamilyLocal = 256;

  XAuthorityEntry(std::uint16_t family, std::string address, std::string number, std::string name,
                  std::vector<unsigned char> data);

  // Whether the X authority library could be loaded.
  static bool IsLibraryAvailable();

  // The record in the file form, made by the library; nothing when the
  // library is missing, a field is longer than 65535 bytes, or the write
  // fails.
  std::optional<std::vector<unsigned char>> Serialize() const;

 private:
  std::uint16_t m_Family;
  std::string m_Address;
  std::string m_Number;
  std::string m_Name;
  std::vector<unsigned char> m_Data;
};

}  // namespace ksx11client
