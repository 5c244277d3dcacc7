#pragma once

// Plain setting values as single-line texts. StorageStringBased implements
// the typed operations of IStorage on top of the two raw operations of a
// derived storage (SaveRawValue, LoadRawValue); the text forms themselves
// are free functions in kssettings::valuetext so that other code (and
// benchmarks) can produce and read them without a storage.
//
// Text forms:
//   integers   decimal, classic locale: "-42"
//   doubles    "%.17g": "0.10000000000000001", "1", "nan", "-inf"
//   byte array lower-case hex, two digits per byte: "00ab10"
//   string     UTF-8, escaped (\\ \n \"), in double quotes: "\"a\\nb\""
//   vectors    the element texts joined by single blanks
// Loads never throw because of stored texts: unusable texts are logged and
// load as nothing.

#include "settings/storage/encrypted_value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kssettings {

namespace valuetext {

std::string IntToText(std::int64_t value);
std::string DoubleToText(double value);
std::string BytesToHex(const TByteArrayPtrTuple& bytes);
// length / 2 bytes; a last single digit is ignored and a pair that is not a
// hexadecimal number gives 0. Never fails.
TByteArrayPtrTuple HexToBytes(const std::string& text);

// Strict UTF-8, escaped and quoted. A string holding an invalid code point is
// stored as "" (empty); a string is cut before its first zero character.
std::string QuoteString(const std::wstring& value);
// The text between the quotes, unescaped and read as strict UTF-8 (invalid
// UTF-8 gives the empty string).
std::wstring UnescapeString(const std::string& text);

// The number rules of a boost::lexical_cast from a string.
std::optional<std::int32_t> ParseInt32(const std::string& text);
std::optional<std::int64_t> ParseInt64(const std::string& text);
std::optional<double> ParseDouble(const std::string& text);
std::optional<bool> ParseBool(const std::string& text);

// Splits a vector text at blanks outside double quotes (escapes \n \" \\ and
// "\ "). On a bad escape, the tokens before the failing one are kept in
// `tokens`, `error` gets the reason and false is returned.
bool SplitVectorText(const std::string& text, std::vector<std::string>& tokens, std::string& error);

}  // namespace valuetext

class StorageStringBased : public StorageEncrypted {
 public:
  void SaveInt(const std::wstring& name, int32_t value) override;
  std::optional<int32_t> LoadInt(const std::wstring& name) override;
  void SaveInt64(const std::wstring& name, int64_t value) override;
  std::optional<int64_t> LoadInt64(const std::wstring& name) override;
  void SaveDouble(const std::wstring& name, double value) override;
  std::optional<double> LoadDouble(const std::wstring& name) override;
  void SaveString(const std::wstring& name, const std::wstring& value) override;
  std::optional<std::wstring> LoadString(const std::wstring& name) override;
  void SaveByteArray(const std::wstring& name, const TByteArrayPtrTuple& value) override;
  std::optional<TByteArrayPtrTuple> LoadByteArray(const std::wstring& name) override;

  void SaveStringVector(const std::wstring& name, const TStringVector& value) override;
  void SaveIntVector(const std::wstring& name, const TIntVector& value) override;
  void SaveInt64Vector(const std::wstring& name, const TInt64Vector& value) override;
  void SaveBoolVector(const std::wstring& name, const TBoolVector& value) override;
  void SaveBinaryVector(const std::wstring& name, const TByteArrayVector& value) override;
  std::optional<TStringVector> LoadStringVector(const std::wstring& name) override;
  std::optional<TIntVector> LoadIntVector(const std::wstring& name) override;
  std::optional<TInt64Vector> LoadInt64Vector(const std::wstring& name) override;
  std::optional<TBoolVector> LoadBoolVector(const std::wstring& name) override;
  std::optional<TByteArrayVector> LoadBinaryVector(const std::wstring& name) override;

 private:
  // The stored text split into tokens; nullopt when nothing is stored. A bad
  // escape is logged and the tokens before it are returned.
  std::optional<std::vector<std::string>> LoadTokens(const std::wstring& name);
};

}  // namespace kssettings
