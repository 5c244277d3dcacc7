#include "net/httptext/text_helpers.h"

#include "base/string_conversion.h"

#include <boost/url/encode.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <cstdio>
#include <limits>
#include <locale>

namespace kshttp {

std::string FormatSessionCodeUtf8(std::uint32_t code) {
  char text[24];
  std::snprintf(text, sizeof text, "s%02u-%03u-%03u", static_cast<unsigned>(code / 1000000),
                static_cast<unsigned>(code % 1000000 / 1000), static_cast<unsigned>(code % 1000));
  return text;
}

std::wstring FormatSessionCode(std::uint32_t code) {
  const std::string text = FormatSessionCodeUtf8(code);
  return std::wstring(text.begin(), text.end());
}

std::uint32_t ParseSessionCode(const std::wstring& text, bool prefixOptional) {
  if (text.empty()) {
    return 0;
  }
  const std::locale global;
  std::wstring lowered;
  lowered.reserve(text.size());
  for (const wchar_t c : text) {
    lowered += std::tolower(c, global);
  }
  std::wstring rest;
  if (lowered.front() == L's') {
    for (std::size_t i = 1; i < lowered.size(); ++i) {
      if (lowered[i] != L'-') {
        rest += lowered[i];
      }
    }
  } else if (prefixOptional) {
    rest = lowered;
  } else {
    return 0;
  }
  std::erase(rest, L' ');
  std::size_t position = 0;
  if (position < rest.size() && rest[position] == L'+') {
    ++position;
  }
  if (position == rest.size()) {
    return 0;
  }
  std::uint64_t value = 0;
  for (; position < rest.size(); ++position) {
    // ASCII digits only: a locale's idea of digits (other scripts' digits)
    // must not sneak in.
    const wchar_t c = rest[position];
    if (c < L'0' || c > L'9') {
      return 0;
    }
    value = value * 10 + static_cast<std::uint64_t>(c - L'0');
    if (value > std::numeric_limits<std::uint32_t>::max()) {
      return 0;
    }
  }
  return static_cast<std::uint32_t>(value);
}

std::uint32_t ParseSessionCodeUtf8(const std::string& text, bool prefixOptional) {
  return ParseSessionCode(ksstd::Utf8ToWideChecked(text, false), prefixOptional);
}

std::string PercentEncode(const std::string& text) {
  return boost::urls::encode(text, boost::urls::unreserved_chars);
}

std::string PercentDecode(const std::string& text) {
  const auto valid = boost::urls::make_pct_string_view(text);
  if (!valid) {
    return text;
  }
  return valid->decode();
}

}  // namespace kshttp
