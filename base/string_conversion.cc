#include "base/string_conversion.h"

#include <boost/locale/encoding_utf.hpp>

#include <cwchar>
#include <limits>

namespace ksstd {

namespace {

class StringConversionErrorCategoryImpl final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "string conversion error"; }
  std::string message(int value) const override {
    switch (value) {
      case 0:
        return "success";
      case 1:
        return "boost::locale::conv::conversion_error";
      default:
        return "unknown error value in StringConversionErrorCategory::message";
    }
  }
};

// Decodes with Boost.Locale's per-code-point decoder and drops invalid
// sequences. Unlike utf_to_utf's skip method, decoding resumes one unit after
// the start of a bad sequence, so a valid character that merely follows a
// cut-off sequence (0xE2 'A', or a high surrogate before 'A') is kept rather
// than swallowed with it. The units that were part of the bad sequence are
// continuation units and are dropped on their own.
template <typename CharOut, typename CharIn>
std::basic_string<CharOut> ConvertSkippingInvalid(const CharIn* begin, const CharIn* end) {
  namespace utf = boost::locale::utf;
  std::basic_string<CharOut> result;
  result.reserve(static_cast<std::size_t>(end - begin));
  auto out = std::back_inserter(result);
  const CharIn* p = begin;
  while (p != end) {
    const CharIn* start = p;
    const utf::code_point c = utf::utf_traits<CharIn>::decode(p, end);
    if (c == utf::illegal || c == utf::incomplete) {
      p = start + 1;
      continue;
    }
    utf::utf_traits<CharOut>::encode(c, out);
  }
  return result;
}

template <typename CharOut, typename CharIn>
std::basic_string<CharOut> ConvertSkippingInvalid(const std::basic_string<CharIn>& text) {
  return ConvertSkippingInvalid<CharOut>(text.data(), text.data() + text.size());
}

// Stop first; on a conversion error record it and fall back to skipping.
template <typename CharOut, typename CharIn>
std::basic_string<CharOut> ConvertChecked(const std::basic_string<CharIn>& text, bool acceptInvalid) {
  boost::system::error_code error;
  std::basic_string<CharOut> result;
  try {
    result = boost::locale::conv::utf_to_utf<CharOut>(text, boost::locale::conv::stop);
  } catch (const boost::locale::conv::conversion_error&) {
    error = MakeStringConversionError(1);
    result = ConvertSkippingInvalid<CharOut>(text);
  }
  if (!error || acceptInvalid) {
    return result;
  }
  return {};
}

bool IsBase64Blank(unsigned int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// 0..63 for a symbol of either alphabet, -1 otherwise.
int Base64Value(unsigned int c) {
  if (c >= 'A' && c <= 'Z') return static_cast<int>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<int>(c - 'a') + 26;
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0') + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

template <typename CharT>
std::string Base64DecodeImpl(const std::basic_string<CharT>& text) {
  std::string result;
  result.reserve(text.size() / 4 * 3 + 2);
  unsigned int group = 0;
  int count = 0;
  for (CharT ch : text) {
    // Compare code points, never a sign-extended or truncated char.
    const auto c = static_cast<unsigned int>(static_cast<std::make_unsigned_t<CharT>>(ch));
    if (IsBase64Blank(c)) {
      continue;
    }
    const int value = Base64Value(c);
    if (value < 0) {
      break;  // '=' or an unusable character ends the data
    }
    group = (group << 6) | static_cast<unsigned int>(value);
    if (++count == 4) {
      result.push_back(static_cast<char>((group >> 16) & 0xFF));
      result.push_back(static_cast<char>((group >> 8) & 0xFF));
      result.push_back(static_cast<char>(group & 0xFF));
      group = 0;
      count = 0;
    }
  }
  if (count == 2) {
    result.push_back(static_cast<char>((group >> 4) & 0xFF));
  } else if (count == 3) {
    result.push_back(static_cast<char>((group >> 10) & 0xFF));
    result.push_back(static_cast<char>((group >> 2) & 0xFF));
  }
  return result;
}

template <typename CharT>
std::basic_string<CharT> Base64EncodeImpl(const void* data, std::size_t length, int alphabet, bool pad) {
  static constexpr char kStandard[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static constexpr char kUrlSafe[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const char* symbols = alphabet == kBase64UrlSafe ? kUrlSafe : kStandard;
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::basic_string<CharT> result;
  if (bytes == nullptr || length == 0) {
    return result;
  }
  result.reserve((length + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    const unsigned int group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    result.push_back(static_cast<CharT>(symbols[(group >> 18) & 0x3F]));
    result.push_back(static_cast<CharT>(symbols[(group >> 12) & 0x3F]));
    result.push_back(static_cast<CharT>(symbols[(group >> 6) & 0x3F]));
    result.push_back(static_cast<CharT>(symbols[group & 0x3F]));
  }
  const std::size_t rest = length - i;
  if (rest == 1) {
    const unsigned int group = bytes[i] << 16;
    result.push_back(static_cast<CharT>(symbols[(group >> 18) & 0x3F]));
    result.push_back(static_cast<CharT>(symbols[(group >> 12) & 0x3F]));
    if (pad) {
      result.push_back(static_cast<CharT>('='));
      result.push_back(static_cast<CharT>('='));
    }
  } else if (rest == 2) {
    const unsigned int group = (bytes[i] << 16) | (bytes[i + 1] << 8);
    result.push_back(static_cast<CharT>(symbols[(group >> 18) & 0x3F]));
    result.push_back(static_cast<CharT>(symbols[(group >> 12) & 0x3F]));
    result.push_back(static_cast<CharT>(symbols[(group >> 6) & 0x3F]));
    if (pad) {
      result.push_back(static_cast<CharT>('='));
    }
  }
  return result;
}

// Sign and decimal digits only; false for anything else or out of [min, max].
template <typename CharT>
bool ParseDecimal(const std::basic_string<CharT>& text, int64_t min, int64_t max, int64_t& value) {
  if (text.empty()) {
    return false;
  }
  std::size_t i = 0;
  bool negative = false;
  if (text[0] == CharT('+') || text[0] == CharT('-')) {
    negative = text[0] == CharT('-');
    i = 1;
  }
  int64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    const CharT c = text[i];
    if (c < CharT('0') || c > CharT('9')) {
      return false;
    }
    magnitude = magnitude * 10 + (c - CharT('0'));
    // Both bounds are 32-bit, so stopping past 2^32 keeps the sum far from overflow.
    if (magnitude > (int64_t{1} << 32)) {
      return false;
    }
  }
  value = negative ? -magnitude : magnitude;
  return value >= min && value <= max;
}

}  // namespace

const boost::system::error_category& StringConversionErrorCategory() {
  static const StringConversionErrorCategoryImpl category;
  return category;
}

boost::system::error_code MakeStringConversionError(int value) {
  return boost::system::error_code(value, StringConversionErrorCategory());
}

std::wstring Utf8ToWide(const std::string& text) { return ConvertSkippingInvalid<wchar_t>(text); }

std::wstring Utf8ToWide(const char* text) {
  if (text == nullptr) {
    return {};
  }
  return ConvertSkippingInvalid<wchar_t>(text, text + std::char_traits<char>::length(text));
}

std::string WideToUtf8(const std::wstring& text) { return ConvertSkippingInvalid<char>(text); }

std::u16string WStringToUtf16(const std::wstring& text) { return ConvertSkippingInvalid<char16_t>(text); }

std::wstring Utf16ToWString(const std::u16string& text) { return ConvertSkippingInvalid<wchar_t>(text); }

std::wstring Utf8ToWideChecked(const std::string& text, bool acceptInvalid) {
  return ConvertChecked<wchar_t>(text, acceptInvalid);
}

std::string WideToUtf8Checked(const std::wstring& text, bool acceptInvalid) {
  return ConvertChecked<char>(text, acceptInvalid);
}

std::string Base64Encode(const void* data, std::size_t length, int alphabet, bool pad) {
  return Base64EncodeImpl<char>(data, length, alphabet, pad);
}

std::wstring Base64EncodeW(const void* data, std::size_t length, int alphabet, bool pad) {
  return Base64EncodeImpl<wchar_t>(data, length, alphabet, pad);
}

std::string Base64Decode(const std::string& text) { return Base64DecodeImpl(text); }

std::string Base64DecodeW(const std::wstring& text) { return Base64DecodeImpl(text); }

std::wstring ToHexString(const void* data, std::size_t length, bool reverse) {
  static constexpr wchar_t kDigits[] = L"0123456789abcdef";
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (bytes == nullptr || length == 0) {
    return {};
  }
  std::wstring result;
  result.reserve(2 + 2 * length);
  result += L"0x";
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char b = reverse ? bytes[length - 1 - i] : bytes[i];
    result.push_back(kDigits[b >> 4]);
    result.push_back(kDigits[b & 0x0F]);
  }
  return result;
}

int32_t StringToInt(const std::string& text, int32_t defaultValue) {
  int64_t value = 0;
  if (!ParseDecimal(text, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), value)) {
    return defaultValue;
  }
  return static_cast<int32_t>(value);
}

int32_t WStringToInt(const std::wstring& text, int32_t defaultValue) {
  int64_t value = 0;
  if (!ParseDecimal(text, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), value)) {
    return defaultValue;
  }
  return static_cast<int32_t>(value);
}

uint32_t WStringToUInt(const std::wstring& text, uint32_t defaultValue) {
  if (!text.empty() && text[0] == L'-') {
    return defaultValue;
  }
  int64_t value = 0;
  if (!ParseDecimal(text, 0, std::numeric_limits<uint32_t>::max(), value)) {
    return defaultValue;
  }
  return static_cast<uint32_t>(value);
}

std::wstring ToWString(int64_t value) { return std::to_wstring(value); }

}  // namespace ksstd
