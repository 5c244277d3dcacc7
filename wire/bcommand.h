#pragma once

// ksbcommand::BCommand: the one message record of the system. A one-byte
// command type and a set of parameters, each a byte string under a one-byte
// ID, plus a few in-process companions (IPC routing values, an attached
// command, an extension slot) that never travel in the wire form.
//
// Wire form (little-endian):
//   type (1) | count N (1) | N x [ id (1) | length L (4) | L bytes ]
//
// Nearly every file of the program includes this header: keep it light.

#include "base/byte_array.h"

#include <boost/uuid/uuid.hpp>

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace ksbcommand {

namespace Commands {
// The command class carried in parameter 254. A distinct type so that it
// prints as a number rather than as a character.
enum BCommandClass : uint8_t {};
std::ostream& operator<<(std::ostream& out, BCommandClass commandClass);
std::wostream& operator<<(std::wostream& out, BCommandClass commandClass);
}  // namespace Commands

// Reserved parameter IDs.
inline constexpr uint8_t kParamIPC = 247;
inline constexpr uint8_t kParam249 = 249;
inline constexpr uint8_t kParamAnsweredRequestId = 250;
inline constexpr uint8_t kParamCommandClass = 254;
inline constexpr uint8_t kParamRequestId = 255;
// IDs above this one (except the class) are stripped by RemoveReservedParams.
inline constexpr uint8_t kLastUnreservedParam = 237;

// Values of 2^31 bytes or more are never stored.
inline constexpr uint64_t kMaxParamLength = (uint64_t{1} << 31) - 1;

// One parameter's bytes: inline up to 8 bytes (no allocation), otherwise a
// shared immutable buffer or, for the borrowed form, a pointer into memory
// that the setter's caller keeps alive.
class ParamValue {
 public:
  static constexpr uint64_t kInlineSize = 8;

  ParamValue() noexcept = default;
  // A value with its own storage holding a copy of the bytes. Throws
  // ksstd::CException "parameter too long" above kMaxParamLength.
  static ParamValue CopyOf(const void* data, uint64_t length);
  // Shares the tuple's buffer when it holds more than 8 bytes; an empty tuple
  // gives an empty value. Throws "parameter too long" above kMaxParamLength.
  static ParamValue ShareOf(const ksstd::ByteArrayTuple& tuple);
  // Up to 8 bytes are copied inline; longer values only point at the data.
  static ParamValue BorrowOf(const void* data, uint64_t length);

  ParamValue(const ParamValue& other);
  ParamValue(ParamValue&& other) noexcept;
  ParamValue& operator=(const ParamValue& other);
  ParamValue& operator=(ParamValue&& other) noexcept;
  ~ParamValue() = default;

  uint64_t Length() const noexcept { return m_Length; }
  // Null for an empty value.
  const unsigned char* Data() const noexcept {
    if (m_Length == 0) {
      return nullptr;
    }
    if (m_Length <= kInlineSize) {
      return m_Inline;
    }
    return m_Shared ? m_Shared.get() : m_Borrowed;
  }
  bool IsBorrowed() const noexcept { return m_Length > kInlineSize && !m_Shared && m_Borrowed; }
  // The shared buffer (null for inline, borrowed and empty values).
  const std::shared_ptr<unsigned char[]>& SharedBuffer() const noexcept { return m_Shared; }

  friend bool operator==(const ParamValue& a, const ParamValue& b) noexcept;

 private:
  uint64_t m_Length = 0;
  unsigned char m_Inline[kInlineSize] = {};
  std::shared_ptr<unsigned char[]> m_Shared;
  const unsigned char* m_Borrowed = nullptr;
};

using ParamMap = std::map<uint8_t, ParamValue>;

// Routing values of the inter-process layer, attached to a record in process.
class IPCParameter {
 public:
  virtual ~IPCParameter() = default;
  virtual std::unique_ptr<IPCParameter> Clone() const = 0;
};

// Whatever a component wants to hang on a record for its own use. Never
// copied, moved or serialised.
class BCommandExtension {
 public:
  virtual ~BCommandExtension() = default;
};

class BCommand {
 public:
  BCommand();
  explicit BCommand(uint8_t commandType);
  // commandClass 0 stores no class; a non-null request's number (parameter
  // 255, 0 when it has none) goes into parameter 250.
  BCommand(uint8_t commandType, uint8_t commandClass,
           const std::shared_ptr<BCommand>& request = nullptr);
  BCommand(uint8_t commandType, uint8_t commandClass, const BCommand& request);
  // Parses with Deserialize; throws what it throws.
  explicit BCommand(const ksstd::ByteArrayTuple& bytes);

  BCommand(const BCommand& other);
  BCommand(BCommand&& other) noexcept;
  BCommand& operator=(const BCommand& other);
  BCommand& operator=(BCommand&& other) noexcept;
  void MoveAssign(BCommand& other) noexcept;
  virtual ~BCommand();

  // An empty record unless the bytes are exactly one valid record.
  static BCommand FromByteArray(const ksstd::ByteArrayTuple& bytes);
  // Null unless the bytes are exactly one valid record.
  static std::shared_ptr<BCommand> CreateShared(const ksstd::ByteArrayTuple& bytes);

  uint8_t GetCommandType() const { return m_CommandType; }
  // 0 when parameter 254 is absent or not exactly one byte.
  uint8_t GetCommandClass() const;
  void SetCommandClass(uint8_t commandClass);

  bool HasParam(uint8_t id) const { return m_Params.count(id) != 0; }
  bool RemoveParam(uint8_t id) { return m_Params.erase(id) == 1; }
  void RemoveReservedParams();
  void SetParamValue(uint8_t id, ParamValue&& value);
  const ParamMap& GetParams() const { return m_Params; }
  ParamMap CopyParams() const { return m_Params; }
  // Null when the parameter is absent.
  const ParamValue* FindParam(uint8_t id) const;

  IPCParameter* GetIPCParameter() const { return m_IPCParameter.get(); }
  // The owning slot, so that the IPC layer can create the object on first use.
  std::unique_ptr<IPCParameter>& GetIPCParameterSlot() { return m_IPCParameter; }

  const std::shared_ptr<BCommand>& GetAttachedCommand() const { return m_AttachedCommand; }
  void SetAttachedCommand(const BCommand& command);

  BCommandExtension* GetExtension() const { return m_Extension.get(); }
  void SetExtension(std::unique_ptr<BCommandExtension> extension) { m_Extension = std::move(extension); }

  // Compares type and parameters only.
  bool operator==(const BCommand& other) const;

  // ---- wire form ----
  uint64_t GetSerializedSize() const;
  // Throws ksstd::CException when the record holds all 256 IDs: the count on
  // the wire is one byte and could not describe it.
  ksstd::ByteArrayTuple Serialize() const;
  // Writes the wire-form bytes [skip, skip + limit) to dest and returns how
  // many were written. Same refusal as Serialize, before writing anything.
  uint64_t SerializeRange(uint8_t* dest, uint64_t skip, uint64_t limit) const;
  // Strict parsers: throw ksstd::CException on malformed data; trailing bytes
  // are logged, never an error. The record keeps what was parsed before a
  // failure.
  void Deserialize(const uint8_t* data, uint64_t length);
  void DeserializeBuffer(const ksstd::ByteArrayTuple& bytes);
  // Bytes consumed, or 0 on any error. Trailing bytes are not looked at.
  uint32_t TryDeserialize(const uint8_t* data, uint64_t length);
  // True only when exactly the whole tuple is one record.
  bool TryDeserializeAll(const ksstd::ByteArrayTuple& bytes);

  // "CC=<class> CT=<type>"
  std::wstring ToLogString() const;

  // ---- typed setters ----
  // Copies the bytes. Length 0 or no data stores nothing and keeps an
  // existing value; 2^31 bytes or more throw "parameter too long".
  void SetParam(uint8_t id, const void* data, uint64_t length);
  void SetParamByte(uint8_t id, uint8_t value);
  void SetParamBool(uint8_t id, bool value);
  void SetParamInt16(uint8_t id, int16_t value);
  void SetParamUInt16(uint8_t id, uint16_t value);
  void SetParamInt(uint8_t id, int32_t value);
  void SetParamUInt(uint8_t id, uint32_t value);
  void SetParamInt64(uint8_t id, int64_t value);
  void SetParamUInt64(uint8_t id, uint64_t value);
  void SetParamFloat(uint8_t id, float value);
  void SetParamDouble(uint8_t id, double value);
  void SetParamUUID(uint8_t id, const boost::uuids::uuid& value);
  void SetParam249(uint32_t value);
  void SetParamBuffer(uint8_t id, const void* data, std::size_t size);
  void SetParamBuffer(uint8_t id, std::string_view bytes);
  void SetParamBuffer(uint8_t id, std::span<const uint8_t> bytes);
  // UTF-16 with terminator; an empty string stores the two terminator bytes.
  void SetParamString(uint8_t id, const std::wstring& value);
  // Shares the tuple's buffer; an empty tuple stores an empty parameter.
  void SetParamByteArray(uint8_t id, const ksstd::ByteArrayTuple& value);
  // Like SetParamByteArray but with a deep copy of the bytes.
  void SetParamByteArrayTuple(uint8_t id, const ksstd::ByteArrayTuple& value);
  void SetParamBytesOrEmpty(uint8_t id, const void* data, std::size_t size);
  void SetParamBytesOrEmpty(uint8_t id, std::string_view bytes);
  void SetParamEmpty(uint8_t id);
  // Borrows memory above 8 bytes: the caller keeps it alive and unchanged
  // until the record has been serialised or destroyed. Copies of the record
  // own their bytes.
  void SetParamRawString(uint8_t id, const void* data, uint64_t length);
  // 4 bytes up to 2^32 - 1, else 8 bytes.
  void SetParamCompactInteger(uint8_t id, int64_t value);

  // Length-prefixed lists; an empty vector stores nothing.
  void SetParamVectorOfString(uint8_t id, const std::vector<std::wstring>& values);
  void SetParamVectorOfUtf8String(uint8_t id, const std::vector<std::string>& values);
  void SetParamVectorOfInt(uint8_t id, const std::vector<int32_t>& values);
  void SetParamVectorOfUInt(uint8_t id, const std::vector<uint32_t>& values);
  void SetParamVectorOfInt64(uint8_t id, const std::vector<int64_t>& values);
  void SetParamVectorOfUUID(uint8_t id, const std::vector<boost::uuids::uuid>& values);
  void SetParamVectorOfByteArray(uint8_t id, const std::vector<ksstd::ByteArrayTuple>& values);

  // ---- typed getters ----
  // (parameter length, value) when present with exactly the type's width,
  // otherwise (0, zero value).
  std::tuple<uint64_t, uint8_t> GetParamByte(uint8_t id) const;
  std::tuple<uint64_t, bool> GetParamBool(uint8_t id) const;
  std::tuple<uint64_t, int16_t> GetParamInt16(uint8_t id) const;
  std::tuple<uint64_t, uint16_t> GetParamUInt16(uint8_t id) const;
  std::tuple<uint64_t, int32_t> GetParamInt(uint8_t id) const;
  std::tuple<uint64_t, uint32_t> GetParamUInt(uint8_t id) const;
  std::tuple<uint64_t, int64_t> GetParamInt64(uint8_t id) const;
  std::tuple<uint64_t, uint64_t> GetParamUInt64(uint8_t id) const;
  std::tuple<uint64_t, float> GetParamFloat(uint8_t id) const;
  std::tuple<uint64_t, double> GetParamDouble(uint8_t id) const;
  std::tuple<uint64_t, boost::uuids::uuid> GetParamUUID(uint8_t id) const;
  uint32_t GetParam249() const;
  // Shares the record's buffer (inline values are copied); empty when absent
  // and for a borrowed value.
  ksstd::ByteArrayTuple GetParam(uint8_t id) const;
  ksstd::ByteArrayTuple GetParamByteArray(uint8_t id) const;
  std::tuple<uint64_t, std::string> GetParamRawString(uint8_t id) const;
  // The length is in characters, or the parameter's bytes when asked.
  std::tuple<uint64_t, std::wstring> GetParamString(uint8_t id, bool byteLengthInResult = false) const;
  std::optional<uint64_t> GetParamCompactInteger(uint8_t id) const;

  // (bytes consumed, values); malformed content is logged and gives (0, {}).
  std::tuple<uint64_t, std::vector<std::wstring>> GetParamVectorOfString(uint8_t id) const;
  std::tuple<uint64_t, std::vector<std::string>> GetParamVectorOfUtf8String(uint8_t id) const;
  std::tuple<uint64_t, std::vector<ksstd::ByteArrayTuple>> GetParamVectorOfByteArray(uint8_t id) const;
  std::tuple<uint64_t, std::vector<int32_t>> GetParamVectorOfInt(uint8_t id) const;
  std::tuple<uint64_t, std::vector<uint32_t>> GetParamVectorOfUInt(uint8_t id) const;
  std::tuple<uint64_t, std::vector<int64_t>> GetParamVectorOfInt64(uint8_t id) const;
  std::tuple<uint64_t, std::vector<boost::uuids::uuid>> GetParamVectorOfUUID(uint8_t id) const;

  // Element decoders (see ipc/element_codec.h for the others).
  static int64_t DeserializeInteger64(const ksstd::ByteArrayTuple& bytes);
  static bool DeserializeBool(const ksstd::ByteArrayTuple& bytes);

 private:
  void Reset();
  // The 64-bit form of TryDeserialize.
  uint64_t TryDeserializeImpl(const uint8_t* data, uint64_t length);
  uint64_t WriteWireForm(uint8_t* dest, uint64_t skip, uint64_t limit) const;

  uint8_t m_CommandType = 0;
  ParamMap m_Params;
  std::unique_ptr<IPCParameter> m_IPCParameter;
  std::shared_ptr<BCommand> m_AttachedCommand;
  std::unique_ptr<BCommandExtension> m_Extension;
};

// Writes ToLogString(): UTF-8 to narrow streams, as is to wide ones.
std::ostream& operator<<(std::ostream& out, const BCommand& command);
std::wostream& operator<<(std::wostream& out, const BCommand& command);

bool HasCommandType(const std::shared_ptr<BCommand>& command, uint8_t commandType);
bool HasCommandClass(const std::shared_ptr<BCommand>& command, uint8_t commandClass);

// A process-wide request number; never 0.
uint32_t NextRequestId();

// The serialised form of a command for SetParamVectorOfByteArray; a null
// pointer gives an empty tuple.
ksstd::ByteArrayTuple CommandToByteArrayTuple(const BCommand& command);
ksstd::ByteArrayTuple CommandToByteArrayTuple(const std::shared_ptr<BCommand>& command);

namespace detail {
// Tests only: sets the counter behind NextRequestId.
void SetRequestIdCounterForTesting(uint32_t value);
}  // namespace detail

}  // namespace ksbcommand
