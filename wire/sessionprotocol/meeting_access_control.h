#pragma once

// A meeting participant's access control: eight access bytes, one per
// meeting right, and the mode that says whether they are one of the two
// presets or a custom set. A plain copyable value.
//
// Wire form: a command of type 16 whose one-byte parameters 100 to 107 hold
// bytes 0 to 7, serialised and stored as a byte-array parameter of the
// carrying command.

#include <array>
#include <cstdint>

namespace ksbcommand {
class BCommand;
}

namespace ksrouterapi::MeetingCommands {

class AccessControl {
 public:
  static constexpr std::size_t kAccessCount = 8;
  using AccessBytes = std::array<std::uint8_t, kAccessCount>;

  // Modes 0 and 1 are the presets, 2 a custom set. ReadFromBCommand passes
  // through 3 while it reads.
  static constexpr std::uint8_t kModeNone = 0;
  static constexpr std::uint8_t kModeDefault = 1;
  static constexpr std::uint8_t kModeCustom = 2;

  static constexpr std::uint8_t kWireCommandType = 16;
  static constexpr std::uint8_t kFirstAccessParam = 100;

  // The mode and its preset: all zeros for 0, 0,1,1,1,1,1,1,0 for 1, all ones
  // for any other mode.
  explicit AccessControl(std::uint8_t mode = kModeNone);
  // What ReadFromBCommand makes of the parameter.
  AccessControl(std::uint8_t paramId, const ksbcommand::BCommand& command);

  static AccessBytes Preset(std::uint8_t mode);

  std::uint8_t GetMode() const { return m_Mode; }
  const AccessBytes& GetAccessBytes() const { return m_Access; }

  // 0 for an index outside 0 to 7.
  std::uint8_t GetAccess(std::int32_t index) const;
  // Indices outside 0 to 7 are ignored.
  void SetAccess(std::int32_t index, std::uint8_t value);

  // Compares the bytes only, not the mode.
  bool Equals(const AccessControl& other) const { return m_Access == other.m_Access; }

  // A custom set whose bytes equal a preset takes that preset's mode; other
  // modes stay.
  void Normalize();

  void WriteToBCommand(std::uint8_t paramId, ksbcommand::BCommand& target) const;
  // Ends in mode 2, normalised. Without the parameter, or when its bytes do
  // not parse (logged), the bytes are all ones; otherwise each of the
  // parameters 100 to 107 that is present with one byte sets its byte, and
  // the others stay 1.
  void ReadFromBCommand(std::uint8_t paramId, const ksbcommand::BCommand& command);

 private:
  std::uint8_t m_Mode = kModeNone;
  AccessBytes m_Access{};
};

}  // namespace ksrouterapi::MeetingCommands
