#include "base/uuid_text.h"

#include "base/string_conversion.h"

#include <boost/uuid/nil_generator.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/string_generator.hpp>

#include <exception>
#include <memory>

namespace ksstd {

namespace {

template <typename StringT>
boost::uuids::uuid ParseUuid(const StringT& text) {
  if (text.empty()) {
    return boost::uuids::nil_uuid();
  }
  try {
    return boost::uuids::string_generator()(text);
  } catch (const std::exception&) {
    return boost::uuids::nil_uuid();
  }
}

}  // namespace

std::wstring UuidToString(const boost::uuids::uuid& value, int32_t format) {
  static constexpr wchar_t kDigits[] = L"0123456789abcdef";
  const bool braces = format == kUuidBraced;
  const bool dashes = format != kUuidDigitsOnly;
  std::wstring text;
  text.reserve(38);
  if (braces) {
    text.push_back(L'{');
  }
  for (std::size_t i = 0; i < value.size(); ++i) {
    text.push_back(kDigits[value.data[i] >> 4]);
    text.push_back(kDigits[value.data[i] & 0x0F]);
    if (dashes && (i == 3 || i == 5 || i == 7 || i == 9)) {
      text.push_back(L'-');
    }
  }
  if (braces) {
    text.push_back(L'}');
  }
  return text;
}

std::string UuidToUtf8String(const boost::uuids::uuid& value, int32_t format) {
  return WideToUtf8(UuidToString(value, format));
}

boost::uuids::uuid ParseUuidString(const std::string& text) { return ParseUuid(text); }

boost::uuids::uuid ParseUuidWString(const std::wstring& text) { return ParseUuid(text); }

boost::uuids::uuid CreateRandomUuid() {
  boost::uuids::random_generator generator;
  return generator();
}

std::wstring CreateRandomUuidWString(int32_t format) { return UuidToString(CreateRandomUuid(), format); }

std::string CreateRandomUuidString(int32_t format) { return UuidToUtf8String(CreateRandomUuid(), format); }

boost::uuids::uuid CreateRandomUuidPerThread() {
  constexpr unsigned kReseedAfter = 1'000'000;
  struct PerThread {
    std::unique_ptr<boost::uuids::random_generator_mt19937> generator;
    unsigned produced = 0;
  };
  thread_local PerThread state;
  if (!state.generator || state.produced >= kReseedAfter) {
    // The generator seeds itself from the system when it is constructed.
    state.generator = std::make_unique<boost::uuids::random_generator_mt19937>();
    state.produced = 0;
  }
  ++state.produced;
  return (*state.generator)();
}

}  // namespace ksstd
