#pragma once

// The default interaction settings of a meeting: a mode and seven values,
// exchanged as command parameters 191 (mode) to 198 (values A to G), or as
// a command nested in one byte-array parameter. Only in mode 2 can single
// values be changed. No lock: one thread uses an instance at a time.

#include "wire/bcommand.h"

#include <cstdint>
#include <string>

namespace ksclientbase {

class CInteractionDefaults {
 public:
  // Mode 0: A = G = 2, the others 0; any other mode: all seven values 1.
  explicit CInteractionDefaults(std::uint32_t mode);
  // All fields 0, then ReadFromCommand.
  explicit CInteractionDefaults(const ksbcommand::BCommand& command);
  // All fields 0, then ReadNested.
  CInteractionDefaults(std::uint8_t parameter, const ksbcommand::BCommand& command);
  virtual ~CInteractionDefaults() = default;
  CInteractionDefaults(const CInteractionDefaults&) = default;
  CInteractionDefaults& operator=(const CInteractionDefaults&) = default;

  std::uint32_t GetMode() const { return m_Mode; }
  std::uint32_t GetValueA() const { return m_ValueA; }
  std::uint32_t GetValueB() const { return m_ValueB; }
  std::uint32_t GetValueC() const { return m_ValueC; }
  std::uint32_t GetValueD() const { return m_ValueD; }
  std::uint32_t GetValueE() const { return m_ValueE; }
  std::uint32_t GetValueF() const { return m_ValueF; }
  std::uint32_t GetValueG() const { return m_ValueG; }

  // Each changes its value only in mode 2.
  void SetValueA(std::uint32_t value);
  void SetValueB(std::uint32_t value);
  void SetValueC(std::uint32_t value);
  void SetValueD(std::uint32_t value);
  void SetValueE(std::uint32_t value);
  void SetValueF(std::uint32_t value);
  void SetValueG(std::uint32_t value);

  // Parameters 191 to 198 as unsigned 32-bit values.
  void WriteToCommand(ksbcommand::BCommand& command) const;
  // Starts from mode 0 with all values 1; each of 191 to 198 that is present
  // as a 4-byte value overwrites its field.
  void ReadFromCommand(const ksbcommand::BCommand& command);
  // The command held as bytes in parameter; keeps the object as it was when
  // the parameter is absent or its bytes are not exactly one command.
  void ReadNested(std::uint8_t parameter, const ksbcommand::BCommand& command);
  // A command of type 11, class 6, with 101 = 3 and 100 = 239 and the
  // fields, serialised into parameter of target.
  void WriteNested(std::uint8_t parameter, ksbcommand::BCommand& target) const;

  // "CInteractionDefaults = (mode) [ C,A,F,E,G,B,D]".
  std::wstring ToString() const;

 private:
  CInteractionDefaults() = default;
  void SetDefaults(std::uint32_t mode);
  void SetIfChangeable(std::uint32_t& field, std::uint32_t value);

  std::uint32_t m_Mode = 0;
  std::uint32_t m_ValueA = 0;
  std::uint32_t m_ValueB = 0;
  std::uint32_t m_ValueC = 0;
  std::uint32_t m_ValueD = 0;
  std::uint32_t m_ValueE = 0;
  std::uint32_t m_ValueF = 0;
  std::uint32_t m_ValueG = 0;
};

}  // namespace ksclientbase
