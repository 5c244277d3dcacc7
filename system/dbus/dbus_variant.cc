#include "system/dbus/dbus_variant.h"

#include "system/dbus/dbus_exceptions.h"

#include <cstring>
#include <sstream>

namespace ksdbus {

namespace {

constexpr char kTagCodes[] = "bynqiuxtdsogvraeah";

template <typename T>
VariantStorage Store(T value) {
  return VariantStorage(std::in_place_type<typename detail::StorageOf<T>::Type>,
                        std::in_place, std::move(value));
}

}  // namespace

Variant::Variant() : m_Value(std::in_place_type<bool>, false), m_Tag(kTagInvalid) {}
Variant::Variant(bool value) : m_Value(std::in_place_type<bool>, value), m_Tag(kTagBoolean) {}
Variant::Variant(uint8_t value) : m_Value(std::in_place_type<uint8_t>, value), m_Tag(kTagByte) {}
Variant::Variant(int16_t value) : m_Value(std::in_place_type<int16_t>, value), m_Tag(kTagInt16) {}
Variant::Variant(uint16_t value) : m_Value(std::in_place_type<uint16_t>, value), m_Tag(kTagUInt16) {}
Variant::Variant(int32_t value) : m_Value(std::in_place_type<int32_t>, value), m_Tag(kTagInt32) {}
Variant::Variant(uint32_t value) : m_Value(std::in_place_type<uint32_t>, value), m_Tag(kTagUInt32) {}
Variant::Variant(int64_t value) : m_Value(std::in_place_type<int64_t>, value), m_Tag(kTagInt64) {}
Variant::Variant(uint64_t value) : m_Value(std::in_place_type<uint64_t>, value), m_Tag(kTagUInt64) {}
Variant::Variant(double value) : m_Value(std::in_place_type<double>, value), m_Tag(kTagDouble) {}
Variant::Variant(std::string value) : m_Value(std::in_place_type<std::string>, std::move(value)), m_Tag(kTagString) {}
Variant::Variant(const char* value) : Variant(std::string(value != nullptr ? value : "")) {}
Variant::Variant(ObjectPath value)
    : m_Value(std::in_place_type<ObjectPath>, std::move(value)), m_Tag(kTagObjectPath) {}
Variant::Variant(Signature value) : m_Value(std::in_place_type<Signature>, std::move(value)), m_Tag(kTagSignature) {}
Variant::Variant(VariantArray value) : m_Value(Store(std::move(value))), m_Tag(kTagVariant) {}
Variant::Variant(DictEntry value) : m_Value(Store(std::move(value))), m_Tag(kTagStruct) {}
Variant::Variant(VariantMap value) : m_Value(Store(std::move(value))), m_Tag(kTagArray) {}
Variant::Variant(const Variant& value, uint32_t tag) : m_Value(value.m_Value), m_Tag(tag) {}
Variant::Variant(Variant&& value, uint32_t tag) : m_Value(std::move(value.m_Value)), m_Tag(tag) {}

Variant::Variant(const Variant&) = default;
Variant::Variant(Variant&&) noexcept = default;
Variant& Variant::operator=(const Variant&) = default;
Variant& Variant::operator=(Variant&&) noexcept = default;
Variant::~Variant() = default;

bool Variant::operator==(const Variant& other) const { return m_Tag == other.m_Tag && m_Value == other.m_Value; }

namespace {

void AppendDebug(std::ostringstream& out, const Variant& value);

struct DebugVisitor {
  std::ostringstream& out;
  void operator()(bool v) const { out << (v ? "true" : "false"); }
  void operator()(uint8_t v) const { out << static_cast<unsigned>(v); }
  void operator()(double v) const { out << v; }
  void operator()(const std::string& v) const { out << '"' << v << '"'; }
  void operator()(const detail::Boxed<VariantArray>& v) const {
    out << '[';
    bool first = true;
    for (const Variant& element : v.Get()) {
      out << (first ? "" : ", ");
      first = false;
      AppendDebug(out, element);
    }
    out << ']';
  }
  void operator()(const detail::Boxed<DictEntry>& v) const {
    out << '{' << '"' << v.Get().first << "\": ";
    AppendDebug(out, v.Get().second);
    out << '}';
  }
  void operator()(const detail::Boxed<VariantMap>& v) const {
    out << '{';
    bool first = true;
    for (const auto& [key, element] : v.Get()) {
      out << (first ? "\"" : ", \"") << key << "\": ";
      first = false;
      AppendDebug(out, element);
    }
    out << '}';
  }
  template <typename T>
  void operator()(const T& v) const {
    out << v;
  }
};

void AppendDebug(std::ostringstream& out, const Variant& value) {
  if (!value.IsValid()) {
    out << "<invalid>";
    return;
  }
  const char code = TypeTagToCode(value.GetTypeTag());
  out << (value.GetTypeTag() == kTagDictionary ? "a{}" : std::string(1, code));
  std::visit(DebugVisitor{out}, value.GetStorage());
}

}  // namespace

std::string Variant::ToDebugString() const {
  std::ostringstream out;
  AppendDebug(out, *this);
  return out.str();
}

char TypeTagToCode(uint32_t tag) { return tag < kTagInvalid ? kTagCodes[tag] : '\0'; }

uint32_t TypeCodeToTag(int code) {
  switch (code) {
    case 'a': return kTagArray;
    case 'b': return kTagBoolean;
    case 'd': return kTagDouble;
    case 'e': return kTagDictionary;
    case 'g': return kTagSignature;
    case 'h': return kTagUnixFd;
    case 'i': return kTagInt32;
    case 'n': return kTagInt16;
    case 'o': return kTagObjectPath;
    case 'q': return kTagUInt16;
    case 'r': return kTagStruct;
    case 's': return kTagString;
    case 't': return kTagUInt64;
    case 'u': return kTagUInt32;
    case 'v': return kTagVariant;
    case 'x': return kTagInt64;
    case 'y': return kTagByte;
    default: return kTagInvalid;
  }
}

std::string TypeTagToSignature(uint32_t tag) {
  if (tag >= kTagInvalid || tag == kTagDictionary) {
    return std::string();
  }
  return std::string(1, kTagCodes[tag]);
}

namespace detail {

void ThrowBadCast(const Variant& value, const char* typeName) {
  throw BadVariantCastException(TypeTagToCode(value.GetTypeTag()), typeName);
}

}  // namespace detail

}  // namespace ksdbus
