#pragma once

// Text conversions between UTF-8, UTF-16 and wide (UTF-32) strings, and the
// small text encodings used throughout (Base64, hexadecimal, integers).
// All functions are pure and never throw.

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <string>

namespace ksstd {

// Error category "string conversion error": 0 "success",
// 1 "boost::locale::conv::conversion_error".
const boost::system::error_category& StringConversionErrorCategory();
boost::system::error_code MakeStringConversionError(int value);

// Lenient conversions: invalid sequences are dropped.
std::wstring Utf8ToWide(const std::string& text);
std::wstring Utf8ToWide(const char* text);
std::string WideToUtf8(const std::wstring& text);
std::u16string WStringToUtf16(const std::wstring& text);
std::wstring Utf16ToWString(const std::u16string& text);

// Strict conversions: invalid input yields an empty string unless
// acceptInvalid is set, in which case invalid sequences are dropped.
std::wstring Utf8ToWideChecked(const std::string& text, bool acceptInvalid);
std::string WideToUtf8Checked(const std::wstring& text, bool acceptInvalid);

// Base64 alphabets: 0 standard ("+/"), 1 URL- and file-name-safe ("-_").
enum Base64Alphabet : int { kBase64Standard = 0, kBase64UrlSafe = 1 };
std::string Base64Encode(const void* data, std::size_t length, int alphabet, bool pad);
std::wstring Base64EncodeW(const void* data, std::size_t length, int alphabet, bool pad);
// Accepts both alphabets and white space; stops at '=' or the first unusable
// character and returns what was decoded before it.
std::string Base64Decode(const std::string& text);
std::string Base64DecodeW(const std::wstring& text);

// "0x" and two lower-case digits per byte (from the last byte when reversed);
// empty for no bytes.
std::wstring ToHexString(const void* data, std::size_t length, bool reverse);

// Optional sign and decimal digits only, within the type's range; otherwise
// the default. A text that is only a sign gives 0.
int32_t StringToInt(const std::string& text, int32_t defaultValue);
int32_t WStringToInt(const std::wstring& text, int32_t defaultValue);
uint32_t WStringToUInt(const std::wstring& text, uint32_t defaultValue);
std::wstring ToWString(int64_t value);

}  // namespace ksstd
