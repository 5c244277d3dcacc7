#pragma once

// The value of every argument and result of the D-Bus layer: one of fifteen
// storage kinds plus a type tag that says how the value travels on the bus.
//
// A value built from a storage value alone gets the tag of the same number
// as its storage kind (a bool 0, a string 9, a VariantArray 12, a DictEntry
// 13, a VariantMap 14). Struct, array, dictionary-entry, dictionary and file
// descriptor values need an explicit tag:
//
//   Variant(VariantArray{Variant(1), Variant("x")}, kTagStruct)   // (is)
//   Variant(VariantArray{Variant("a"), Variant("b")}, kTagArray)  // as
//   Variant(VariantMap{{"k", Variant(Variant(5), kTagVariant)}}, kTagDictionary)  // a{sv}
//   Variant(int32_t{fd}, kTagUnixFd)                              // h
//
// Values read from a message (ReadVariant) carry the default tag of their
// storage: arrays and structs come back as VariantArray with tag 12, maps
// with 14, dictionary entries with 13, and a bus variant is unwrapped to its
// content. Only the storage kind matters to VariantCast, never the tag.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

namespace ksdbus {

// Type tags. Tag 12 wraps the value in a bus variant whose content is the
// same storage under its default tag.
enum TypeTag : uint32_t {
  kTagBoolean = 0,     // b, storage bool
  kTagByte = 1,        // y, uint8_t
  kTagInt16 = 2,       // n, int16_t
  kTagUInt16 = 3,      // q, uint16_t
  kTagInt32 = 4,       // i, int32_t
  kTagUInt32 = 5,      // u, uint32_t
  kTagInt64 = 6,       // x, int64_t
  kTagUInt64 = 7,      // t, uint64_t
  kTagDouble = 8,      // d, double
  kTagString = 9,      // s, std::string
  kTagObjectPath = 10, // o, ObjectPath
  kTagSignature = 11,  // g, Signature
  kTagVariant = 12,    // v, any storage but a VariantArray
  kTagStruct = 13,     // r, VariantArray
  kTagArray = 14,      // a, VariantArray whose elements share one tag
  kTagDictEntry = 15,  // e, DictEntry
  kTagDictionary = 16, // a{s?}, VariantMap
  kTagUnixFd = 17,     // h, int32_t
  kTagInvalid = 18,    // no value
};

class ObjectPath : public std::string {
 public:
  using std::string::string;
  ObjectPath() = default;
  explicit ObjectPath(std::string text) : std::string(std::move(text)) {}
};

class Signature : public std::string {
 public:
  using std::string::string;
  Signature() = default;
  explicit Signature(std::string text) : std::string(std::move(text)) {}
};

class Variant;
using VariantArray = std::vector<Variant>;
using DictEntry = std::pair<std::string, Variant>;
using VariantMap = std::map<std::string, Variant>;

namespace detail {

// A heap-held value with value semantics, so that the recursive kinds fit
// into the union.
template <typename T>
class Boxed {
 public:
  // Tagged: a plain converting constructor from T would make the standard
  // library's copy checks look into T while Variant is still incomplete.
  Boxed(std::in_place_t, T value) : m_Value(std::make_unique<T>(std::move(value))) {}
  Boxed(const Boxed& other) : m_Value(std::make_unique<T>(*other.m_Value)) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& other) {
    m_Value = std::make_unique<T>(*other.m_Value);
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  ~Boxed() = default;

  const T& Get() const { return *m_Value; }
  bool operator==(const Boxed& other) const { return *m_Value == *other.m_Value; }

 private:
  // Never null, except in a moved-from box that is only destroyed or assigned.
  std::unique_ptr<T> m_Value;
};

}  // namespace detail

// Storage kinds by index 0 to 14.
using VariantStorage =
    std::variant<bool, uint8_t, int16_t, uint16_t, int32_t, uint32_t, int64_t, uint64_t, double, std::string,
                 ObjectPath, Signature, detail::Boxed<VariantArray>, detail::Boxed<DictEntry>,
                 detail::Boxed<VariantMap>>;

class Variant {
 public:
  // The invalid value: storage bool false, tag 18.
  Variant();
  Variant(bool value);
  Variant(uint8_t value);
  Variant(int16_t value);
  Variant(uint16_t value);
  Variant(int32_t value);
  Variant(uint32_t value);
  Variant(int64_t value);
  Variant(uint64_t value);
  Variant(double value);
  Variant(std::string value);
  Variant(const char* value);
  Variant(ObjectPath value);
  Variant(Signature value);
  Variant(VariantArray value);
  Variant(DictEntry value);
  Variant(VariantMap value);
  // The same storage under an explicit tag (struct, array, dictionary, ...).
  Variant(const Variant& value, uint32_t tag);
  Variant(Variant&& value, uint32_t tag);

  Variant(const Variant&);
  Variant(Variant&&) noexcept;
  Variant& operator=(const Variant&);
  Variant& operator=(Variant&&) noexcept;
  ~Variant();

  uint32_t GetTypeTag() const { return m_Tag; }
  std::size_t GetStorageIndex() const { return m_Value.index(); }
  const VariantStorage& GetStorage() const { return m_Value; }
  bool IsValid() const { return m_Tag != kTagInvalid; }

  // Compares storage and tag.
  bool operator==(const Variant& other) const;

  // A readable form for logs and test failures, e.g. `a[s"x", s"y"]`.
  std::string ToDebugString() const;

 private:
  VariantStorage m_Value;
  uint32_t m_Tag;
};

// Tag 0..17 to its bus type code ("bynqiuxtdsogvraeah"); 0 for 18 and above.
char TypeTagToCode(uint32_t tag);
// Bus type code to tag; 18 for codes without one.
uint32_t TypeCodeToTag(int code);
// The contained signature written for a tag: the one-letter code for 0..15
// and 17, empty for 16 and 18.
std::string TypeTagToSignature(uint32_t tag);

namespace detail {

template <typename T>
struct StorageOf {
  using Type = T;
};
template <>
struct StorageOf<VariantArray> {
  using Type = Boxed<VariantArray>;
};
template <>
struct StorageOf<DictEntry> {
  using Type = Boxed<DictEntry>;
};
template <>
struct StorageOf<VariantMap> {
  using Type = Boxed<VariantMap>;
};

template <typename T>
const T& Unbox(const T& value) {
  return value;
}
template <typename T>
const T& Unbox(const Boxed<T>& value) {
  return value.Get();
}

[[noreturn]] void ThrowBadCast(const Variant& value, const char* typeName);

}  // namespace detail

// A copy of the held storage when it is of kind T; otherwise throws
// BadVariantCastException (a DBusException) naming both types.
template <typename T>
T VariantCast(const Variant& value) {
  using Stored = typename detail::StorageOf<T>::Type;
  if (const Stored* held = std::get_if<Stored>(&value.GetStorage())) {
    return detail::Unbox(*held);
  }
  detail::ThrowBadCast(value, typeid(T).name());
}

}  // namespace ksdbus
