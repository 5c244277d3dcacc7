#pragma once

// Command-backed property records and the value serialisers they use.
//
// A property record keeps its whole state in one BCommand with a fixed type
// and class: each property is one parameter, written through a typed setter
// and read through a getter that never throws for a malformed value (it gives
// the property's default instead). The record's command is its wire form, so
// a record is sent as it is, rebuilt from a received command, or nested as
// one parameter of another command.
//
// The free serialisers below are also used on their own by code that lays
// integers, 64-bit vectors and length-prefixed containers into parameters.

#include "base/byte_array.h"
#include "base/exception.h"
#include "wire/bcommand.h"

#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace ksbcommand {

namespace BCommandBasedPropertyImpl {

// Always engaged: 4 bytes up to 4294967295, otherwise 8 bytes. A negative
// value is written as its low 32 bits.
std::optional<ksstd::ByteArrayTuple> SerializeInteger(int64_t value);
// 8 bytes: signed, empty when negative; 4 bytes: unsigned; else empty.
std::optional<int64_t> DeserializeInteger(const ksstd::ByteArrayTuple& bytes);
std::optional<ksstd::ByteArrayTuple> SerializeUInt32(uint32_t value);
// Empty for anything but a non-zero value that fits 32 bits.
std::optional<uint32_t> DeserializeNonZeroUInt32(const ksstd::ByteArrayTuple& bytes);

// 8 bytes per element; an empty vector gives an empty value.
std::optional<ksstd::ByteArrayTuple> SerializeVector(const std::vector<uint64_t>& values);
// Whole 8-byte groups (trailing 1 to 7 bytes ignored); empty result when any
// group is negative as a signed value.
std::optional<std::vector<uint64_t>> DeserializeVector(const ksstd::ByteArrayTuple& bytes);
// The same layout, every group taken as unsigned.
std::vector<uint64_t> DeserializeUnsignedVector(const ksstd::ByteArrayTuple& bytes);

// Property value readers that throw ksstd::CException on a wrong size.
// A nil UUID for any length but 16.
boost::uuids::uuid DeserializeExactUuid(const ksstd::ByteArrayTuple& bytes);

}  // namespace BCommandBasedPropertyImpl

namespace Serialization {

template <typename T>
struct IsPair : std::false_type {};
template <typename A, typename B>
struct IsPair<std::pair<A, B>> : std::true_type {};
template <typename T>
inline constexpr bool IsPairV = IsPair<std::remove_cv_t<T>>::value;

// True for containers whose elements are laid as fixed-width plain bytes
// rather than through an element serialiser.
template <typename Container>
inline constexpr bool HasValueTypePOD =
    std::is_trivially_copyable_v<typename Container::value_type> &&
    std::is_standard_layout_v<typename Container::value_type>;

namespace detail {
// Length of K (u32) | K | length of V (u32) | V. Throws ksstd::CException
// when a part does not fit a 32-bit length.
ksstd::ByteArrayTuple JoinPair(const ksstd::ByteArrayTuple& key, const ksstd::ByteArrayTuple& value);
// Checks the pair layout of `bytes` without wrap-around and returns the
// key's and the value's byte ranges as copies. Throws ksstd::CException
// "DeserializePair(): buffer size does not fit". The key is handed to
// `onKey` before the value length is checked, so the key reader's own
// exception comes first.
ksstd::ByteArrayTuple SplitPair(const ksstd::ByteArrayTuple& bytes,
                                const std::function<void(const ksstd::ByteArrayTuple&)>& onKey);
}  // namespace detail

// A function object (pair) -> byte-array tuple holding copies of the two
// element serialisers. Works for std::pair<const K, V> map elements too.
template <typename KeySerializer, typename ValueSerializer>
auto MakePairSerializer(KeySerializer keySerializer, ValueSerializer valueSerializer) {
  return [keySerializer = std::move(keySerializer),
          valueSerializer = std::move(valueSerializer)](const auto& pair) -> ksstd::ByteArrayTuple {
    return detail::JoinPair(keySerializer(pair.first), valueSerializer(pair.second));
  };
}

// A function object (byte-array tuple) -> std::pair<Key, Value>.
template <typename KeyDeserializer, typename ValueDeserializer>
auto MakePairDeserializer(KeyDeserializer keyDeserializer, ValueDeserializer valueDeserializer) {
  return [keyDeserializer = std::move(keyDeserializer), valueDeserializer = std::move(valueDeserializer)](
             const ksstd::ByteArrayTuple& bytes) {
    using Key = std::decay_t<std::invoke_result_t<const KeyDeserializer&, const ksstd::ByteArrayTuple&>>;
    using Value = std::decay_t<std::invoke_result_t<const ValueDeserializer&, const ksstd::ByteArrayTuple&>>;
    std::optional<Key> key;
    const ksstd::ByteArrayTuple valueBytes =
        detail::SplitPair(bytes, [&](const ksstd::ByteArrayTuple& keyBytes) { key.emplace(keyDeserializer(keyBytes)); });
    Value value = valueDeserializer(valueBytes);
    return std::pair<Key, Value>(std::move(*key), std::move(value));
  };
}

}  // namespace Serialization

namespace ByteArrayHelper {

namespace detail {
// Throws the "length could not be read" / "is larger than bytes left" errors
// of ByteArrayTupleToVector.
[[noreturn]] void ThrowLengthNotReadable(uint64_t bytesLeft);
[[noreturn]] void ThrowLengthTooLarge(uint64_t length, uint64_t bytesLeft);
uint32_t ReadLength(const unsigned char* p);
}  // namespace detail

// Walks length-prefixed elements (u32 length | bytes), hands each element's
// own copy to `deserializer` and inserts the result at the end of
// `container` (for a map the first occurrence of a key wins). Returns the
// bytes consumed. On a malformed value it throws ksstd::CException and
// leaves `container` as it was; the element deserialiser's own exceptions
// pass through unchanged.
template <typename Deserializer, typename Container>
uint64_t ByteArrayTupleToVector(const ksstd::ByteArrayTuple& bytes, const Deserializer& deserializer,
                                Container& container) {
  const unsigned char* data = ksstd::ByteArrayTupleData(bytes);
  const uint64_t end = data == nullptr ? 0 : ksstd::ByteArrayTupleSize(bytes);
  Container work(container);
  uint64_t p = 0;
  while (p < end) {
    if (end - p < 4) {
      detail::ThrowLengthNotReadable(end - p);
    }
    const uint64_t length = detail::ReadLength(data + p);
    p += 4;
    if (length > end - p) {
      detail::ThrowLengthTooLarge(length, end - p);
    }
    const ksstd::ByteArrayTuple element = ksstd::ByteArrayTupleFromBuffer(data + p, length);
    work.insert(work.end(), deserializer(element));
    p += length;
  }
  container = std::move(work);
  return p;
}

}  // namespace ByteArrayHelper

namespace BCommandBasedPropertyImpl {

namespace detail {
// u32 length | bytes for each part, concatenated; empty for no parts.
// Throws ksstd::CException when a part does not fit a 32-bit length.
ksstd::ByteArrayTuple JoinLengthPrefixed(const std::vector<ksstd::ByteArrayTuple>& parts);
}  // namespace detail

// Each element in iteration order (ascending keys for a map) as
// u32 length | element bytes. An empty container gives an empty value.
template <typename Container, typename ElementSerializer>
  requires(!Serialization::HasValueTypePOD<Container>)
ksstd::ByteArrayTuple SerializeContainer(const Container& container, const ElementSerializer& serializer) {
  std::vector<ksstd::ByteArrayTuple> parts;
  parts.reserve(container.size());
  for (const auto& element : container) {
    parts.push_back(serializer(element));
  }
  return detail::JoinLengthPrefixed(parts);
}

// The reverse of SerializeContainer; throws ksstd::CException on a malformed
// value (see ByteArrayHelper::ByteArrayTupleToVector).
template <typename Container, typename ElementDeserializer>
Container DeserializeContainer(const ksstd::ByteArrayTuple& bytes, const ElementDeserializer& deserializer) {
  Container container;
  ByteArrayHelper::ByteArrayTupleToVector(bytes, deserializer, container);
  return container;
}

}  // namespace BCommandBasedPropertyImpl

// The base of every command-backed property record. Derived records declare
// HasX/GetX/SetX per property on top of the protected accessors.
class BCommandBasedProperty {
 public:
  // A fresh command of that type and class with no further parameters.
  BCommandBasedProperty(uint8_t commandType, uint8_t commandClass);
  // A copy of a received command, whatever its type.
  explicit BCommandBasedProperty(const BCommand& command);
  explicit BCommandBasedProperty(BCommand&& command);

  BCommandBasedProperty(const BCommandBasedProperty& other);
  BCommandBasedProperty(BCommandBasedProperty&& other) noexcept;
  BCommandBasedProperty& operator=(const BCommandBasedProperty& other);
  BCommandBasedProperty& operator=(BCommandBasedProperty&& other) noexcept;
  virtual ~BCommandBasedProperty();

  // The record as a command (a copy).
  BCommand GetCommand() const;
  const BCommand& Command() const { return m_Command; }
  // The command's wire form.
  ksstd::ByteArrayTuple ToByteArray() const;

 protected:
  bool Has(uint8_t id) const;
  bool Remove(uint8_t id);
  // The parameter's bytes; an empty tuple when absent.
  ksstd::ByteArrayTuple GetBytes(uint8_t id) const;

  // `reader(bytes)` when the parameter is present, `defaultValue` when it is
  // absent or the reader throws ksstd::CException. Other exceptions pass.
  template <typename T, typename Reader>
  T GetDecoded(uint8_t id, const Reader& reader, T defaultValue = T{}) const {
    if (!Has(id)) {
      return defaultValue;
    }
    try {
      return static_cast<T>(reader(GetBytes(id)));
    } catch (const ksstd::CException&) {
      return defaultValue;
    }
  }

  // Stores the bytes (a deep copy), replacing any earlier value. An empty
  // tuple stores a present, empty parameter.
  void SetByteArray(uint8_t id, const ksstd::ByteArrayTuple& value);
  // The raw bytes; empty when absent.
  ksstd::ByteArrayTuple GetByteArray(uint8_t id) const { return GetBytes(id); }

  // 32-bit integers and enumerations: exactly 4 bytes.
  int32_t GetInt32(uint8_t id, int32_t defaultValue = 0) const;
  void SetInt32(uint8_t id, int32_t value);
  template <typename Enum>
  Enum GetEnum(uint8_t id, Enum defaultValue = Enum{}) const {
    return static_cast<Enum>(GetInt32(id, static_cast<int32_t>(defaultValue)));
  }
  template <typename Enum>
  void SetEnum(uint8_t id, Enum value) {
    SetInt32(id, static_cast<int32_t>(value));
  }

  // Exactly 1 byte, any non-zero byte is true.
  bool GetBool(uint8_t id, bool defaultValue = false) const;
  void SetBool(uint8_t id, bool value);

  // Exactly 8 bytes, signed.
  int64_t GetInt64(uint8_t id, int64_t defaultValue = 0) const;
  void SetInt64(uint8_t id, int64_t value);

  // UTF-16 with a terminating zero unit.
  std::wstring GetWString(uint8_t id) const;
  void SetWString(uint8_t id, const std::wstring& value);

  // The bytes as they are, no terminator.
  std::string GetString(uint8_t id) const;
  void SetString(uint8_t id, const std::string& value);

  // 16 bytes; nil for any other length.
  boost::uuids::uuid GetUuid(uint8_t id) const;
  void SetUuid(uint8_t id, const boost::uuids::uuid& value);

  // 4 or 8 bytes (see SerializeInteger / DeserializeInteger).
  std::optional<int64_t> GetCompactInteger(uint8_t id) const;
  void SetCompactInteger(uint8_t id, int64_t value);

  // 8 bytes per element. GetVector is empty when any element is negative as
  // a signed value; GetUnsignedVector takes every element as it is.
  std::vector<uint64_t> GetVector(uint8_t id) const;
  std::vector<uint64_t> GetUnsignedVector(uint8_t id) const;
  void SetVector(uint8_t id, const std::vector<uint64_t>& values);

  // A nested record in the command wire form. Absent: a fresh `Record`;
  // malformed: a `Record` built from the empty command. `Record` needs a
  // default constructor and one from BCommand.
  template <typename Record>
  Record GetRecord(uint8_t id) const {
    if (!Has(id)) {
      return Record{};
    }
    return Record(BCommand::FromByteArray(GetBytes(id)));
  }
  void SetRecord(uint8_t id, const BCommandBasedProperty& record);
  void SetCommandParam(uint8_t id, const BCommand& command);

  // Length-prefixed containers; empty when absent or malformed.
  template <typename Container, typename ElementDeserializer>
  Container GetContainer(uint8_t id, const ElementDeserializer& deserializer) const {
    return GetDecoded<Container>(id, [&](const ksstd::ByteArrayTuple& bytes) {
      return BCommandBasedPropertyImpl::DeserializeContainer<Container>(bytes, deserializer);
    });
  }
  template <typename Container, typename ElementSerializer>
  void SetContainer(uint8_t id, const Container& container, const ElementSerializer& serializer) {
    StoreSerialized(id, BCommandBasedPropertyImpl::SerializeContainer(container, serializer));
  }

  // Stores bytes that a serialiser has just made (shared, not copied).
  void StoreSerialized(uint8_t id, const ksstd::ByteArrayTuple& value);

  BCommand& MutableCommand() { return m_Command; }

 private:
  // Never filled by the record itself; kept so that the record's layout and
  // copies stay what derived records expect.
  std::vector<uint64_t> m_Values;
  BCommand m_Command;
};

}  // namespace ksbcommand
