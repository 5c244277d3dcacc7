#pragma once

// Text forms shared across subsystems: the session code users see
// ("s12-345-678") and percent-encoding of URL components. Pure functions,
// safe on any thread.

#include <cstdint>
#include <string>

namespace kshttp {

// "s" + code / 1000000 (at least two digits) + "-" + the thousands (three
// digits) + "-" + the last three digits, zero-filled: 12345678 gives
// "s12-345-678", 4294967295 gives "s4294-967-295".
std::wstring FormatSessionCode(std::uint32_t code);
std::string FormatSessionCodeUtf8(std::uint32_t code);

// The code a text names, 0 when it names none. The text is lower-cased
// first. With a leading "s" every "-" goes; without one the text is a code
// only when `prefixOptional` is set, and then its dashes stay (so they make
// it invalid). Blanks (" ") are removed. What is left must be an optional
// "+" and ASCII decimal digits within 32 bits.
std::uint32_t ParseSessionCode(const std::wstring& text, bool prefixOptional);
// Invalid UTF-8 names no code.
std::uint32_t ParseSessionCodeUtf8(const std::string& text, bool prefixOptional);

// Every byte outside the unreserved set of RFC 3986 (ASCII letters, digits,
// "-", ".", "_", "~") becomes "%" and two upper-case hexadecimal digits.
std::string PercentEncode(const std::string& text);
// Replaces each "%" and the two hexadecimal digits after it by the byte
// they denote; "+" stays. A text with a "%" not followed by two hexadecimal
// digits is not percent-encoding and comes back unchanged.
std::string PercentDecode(const std::string& text);

}  // namespace kshttp
