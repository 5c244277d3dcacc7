#include "settings/storage/string_storage.h"

#include <boost/lexical_cast/try_lexical_convert.hpp>
#include <boost/tokenizer.hpp>

#include <cstdio>
#include <string_view>

#include "base/log_format.h"
#include "base/logging.h"
#include "base/string_conversion.h"

namespace kssettings {

namespace valuetext {

namespace {

std::wstring CutAtZero(std::wstring text) {
  const auto zero = text.find(L'\0');
  if (zero != std::wstring::npos) {
    text.resize(zero);
  }
  return text;
}

// Strict UTF-8 of a stored text; invalid input gives the empty string.
std::wstring FromUtf8Strict(const std::string& text) {
  return CutAtZero(ksstd::Utf8ToWideChecked(text, false));
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <typename T>
std::optional<T> LexicalParse(const std::string& text) {
  T value{};
  if (!boost::conversion::try_lexical_convert(text, value)) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::string IntToText(std::int64_t value) { return std::to_string(value); }

std::string DoubleToText(double value) {
  char buffer[40];
  const int length = std::snprintf(buffer, sizeof buffer, "%.*g", 17, value);
  return std::string(buffer, length > 0 ? static_cast<std::size_t>(length) : 0);
}

std::string BytesToHex(const TByteArrayPtrTuple& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const unsigned char* data = ksstd::ByteArrayTupleData(bytes);
  if (data == nullptr) {
    return {};
  }
  const unsigned long size = ksstd::ByteArrayTupleSize(bytes);
  std::string text;
  text.reserve(2 * size);
  for (unsigned long i = 0; i < size; ++i) {
    text.push_back(kDigits[data[i] >> 4]);
    text.push_back(kDigits[data[i] & 0x0F]);
  }
  return text;
}

TByteArrayPtrTuple HexToBytes(const std::string& text) {
  const unsigned long size = text.size() / 2;
  if (size == 0) {
    return TByteArrayPtrTuple{0, nullptr};
  }
  TByteArrayPtrTuple bytes = ksstd::CreateByteArrayTuple(size);
  unsigned char* out = ksstd::ByteArrayTupleData(bytes);
  for (unsigned long i = 0; i < size; ++i) {
    const int high = HexDigit(text[2 * i]);
    const int low = HexDigit(text[2 * i + 1]);
    out[i] = high < 0 || low < 0 ? 0 : static_cast<unsigned char>(high * 16 + low);
  }
  return bytes;
}

std::string QuoteString(const std::wstring& value) {
  std::string utf8 = ksstd::WideToUtf8Checked(value, false);
  const auto zero = utf8.find('\0');
  if (zero != std::string::npos) {
    utf8.resize(zero);
  }
  std::string quoted;
  quoted.reserve(utf8.size() + 2);
  quoted.push_back('"');
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const char c = utf8[i];
    switch (c) {
      case '\\':
        quoted += "\\\\";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '"':
        quoted += "\\\"";
        break;
      case '\r':
        // CR LF becomes one line break; a lone CR cannot be stored.
        if (i + 1 < utf8.size() && utf8[i + 1] == '\n') {
          quoted += "\\n";
          ++i;
        }
        break;
      default:
        quoted.push_back(c);
    }
  }
  quoted.push_back('"');
  return quoted;
}

std::wstring UnescapeString(const std::string& text) {
  std::string plain;
  plain.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      const char next = text[i + 1];
      const char replacement = next == '"' ? '"' : next == '\\' ? '\\' : next == 'n' ? '\n' : next == 'r' ? '\r' : 0;
      if (replacement != 0) {
        plain.push_back(replacement);
        ++i;
        continue;
      }
    }
    plain.push_back(text[i]);
  }
  return FromUtf8Strict(plain);
}

std::optional<std::int32_t> ParseInt32(const std::string& text) { return LexicalParse<std::int32_t>(text); }
std::optional<std::int64_t> ParseInt64(const std::string& text) { return LexicalParse<std::int64_t>(text); }
std::optional<double> ParseDouble(const std::string& text) { return LexicalParse<double>(text); }
std::optional<bool> ParseBool(const std::string& text) { return LexicalParse<bool>(text); }

bool SplitVectorText(const std::string& text, std::vector<std::string>& tokens, std::string& error) {
  tokens.clear();
  using Separator = boost::escaped_list_separator<char>;
  boost::tokenizer<Separator> tokenizer(text, Separator('\\', ' ', '"'));
  try {
    for (auto it = tokenizer.begin(); it != tokenizer.end(); ++it) {
      tokens.push_back(*it);
    }
  } catch (const boost::escaped_list_error& e) {
    error = e.what();
    return false;
  }
  return true;
}

}  // namespace valuetext

namespace {

template <typename T, typename Parse>
std::optional<T> LoadScalar(IStorage& storage, const std::wstring& name, Parse parse) {
  const StoredText stored = storage.LoadRawValue(name);
  if (stored.flags == 0) {
    return std::nullopt;
  }
  auto value = parse(stored.text);
  if (!value) {
    kslogging::Log(kslogging::Error, L"StorageStringBased: LoadScalar %1% failed", name);
  }
  return value;
}

template <typename T, typename Parse>
std::optional<std::vector<T>> ConvertTokens(const std::optional<std::vector<std::string>>& tokens,
                                            const std::wstring& name, const wchar_t* failure, Parse parse) {
  if (!tokens) {
    return std::nullopt;
  }
  std::vector<T> values;
  values.reserve(tokens->size());
  for (const std::string& token : *tokens) {
    auto value = parse(token);
    if (!value) {
      kslogging::Log(kslogging::Error, failure, name);
      return std::nullopt;
    }
    values.push_back(*value);
  }
  return values;
}

template <typename Range, typename Format>
std::string JoinWithBlanks(const Range& values, Format format) {
  std::string text;
  bool first = true;
  for (const auto& value : values) {
    if (!first) {
      text.push_back(' ');
    }
    first = false;
    text += format(value);
  }
  return text;
}

}  // namespace

void StorageStringBased::SaveInt(const std::wstring& name, int32_t value) {
  SaveRawValue(name, valuetext::IntToText(value), flags::kKindInt);
}

std::optional<int32_t> StorageStringBased::LoadInt(const std::wstring& name) {
  return LoadScalar<int32_t>(*this, name, valuetext::ParseInt32);
}

void StorageStringBased::SaveInt64(const std::wstring& name, int64_t value) {
  SaveRawValue(name, valuetext::IntToText(value), flags::kKindInt64);
}

std::optional<int64_t> StorageStringBased::LoadInt64(const std::wstring& name) {
  return LoadScalar<int64_t>(*this, name, valuetext::ParseInt64);
}

void StorageStringBased::SaveDouble(const std::wstring& name, double value) {
  SaveRawValue(name, valuetext::DoubleToText(value), flags::kKindDouble);
}

std::optional<double> StorageStringBased::LoadDouble(const std::wstring& name) {
  return LoadScalar<double>(*this, name, valuetext::ParseDouble);
}

void StorageStringBased::SaveString(const std::wstring& name, const std::wstring& value) {
  SaveRawValue(name, valuetext::QuoteString(value), flags::kKindString);
}

std::optional<std::wstring> StorageStringBased::LoadString(const std::wstring& name) {
  const StoredText stored = LoadRawValue(name);
  if (stored.flags == 0) {
    return std::nullopt;
  }
  std::string inner;
  if (!QuotesStrings()) {
    inner = stored.text;
  } else if (stored.text.size() >= 3 && stored.text.front() == '"' && stored.text.back() == '"') {
    inner = stored.text.substr(1, stored.text.size() - 2);
  }
  return valuetext::UnescapeString(inner);
}

void StorageStringBased::SaveByteArray(const std::wstring& name, const TByteArrayPtrTuple& value) {
  SaveRawValue(name, valuetext::BytesToHex(value), flags::kKindByteArray);
}

std::optional<TByteArrayPtrTuple> StorageStringBased::LoadByteArray(const std::wstring& name) {
  const StoredText stored = LoadRawValue(name);
  if (stored.flags == 0) {
    return std::nullopt;
  }
  return valuetext::HexToBytes(stored.text);
}

void StorageStringBased::SaveStringVector(const std::wstring& name, const TStringVector& value) {
  SaveRawValue(name, JoinWithBlanks(value, valuetext::QuoteString), flags::kKindString);
}

void StorageStringBased::SaveIntVector(const std::wstring& name, const TIntVector& value) {
  SaveRawValue(name, JoinWithBlanks(value, valuetext::IntToText), flags::kKindInt);
}

void StorageStringBased::SaveInt64Vector(const std::wstring& name, const TInt64Vector& value) {
  SaveRawValue(name, JoinWithBlanks(value, valuetext::IntToText), flags::kKindInt64);
}

void StorageStringBased::SaveBoolVector(const std::wstring& name, const TBoolVector& value) {
  SaveRawValue(name, JoinWithBlanks(value, [](bool b) { return std::string(b ? "1" : "0"); }), flags::kKindBool);
}

void StorageStringBased::SaveBinaryVector(const std::wstring& name, const TByteArrayVector& value) {
  // An empty element at either end would leave the text empty or with a
  // blank at its edge, which the settings file trims away: the element (or,
  // where the file refuses such a text, the whole value) would be lost. Two
  // double quotes split into the same empty token and survive the trim.
  std::string text;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (i != 0) {
      text.push_back(' ');
    }
    std::string element = valuetext::BytesToHex(value[i]);
    if (element.empty() && (i == 0 || i + 1 == value.size())) {
      element = "\"\"";
    }
    text += element;
  }
  SaveRawValue(name, text, flags::kKindByteArray);
}

std::optional<std::vector<std::string>> StorageStringBased::LoadTokens(const std::wstring& name) {
  const StoredText stored = LoadRawValue(name);
  if (stored.flags == 0) {
    return std::nullopt;
  }
  std::vector<std::string> tokens;
  std::string error;
  if (!valuetext::SplitVectorText(stored.text, tokens, error)) {
    kslogging::Log(kslogging::Error, L"StorageStringBased: cannot load all values of property '%1%' - %2%", name,
                   ksstd::Utf8ToWide(error));
  }
  return tokens;
}

std::optional<TStringVector> StorageStringBased::LoadStringVector(const std::wstring& name) {
  auto tokens = LoadTokens(name);
  if (!tokens) {
    return std::nullopt;
  }
  TStringVector values;
  values.reserve(tokens->size());
  for (const std::string& token : *tokens) {
    values.push_back(valuetext::FromUtf8Strict(token));
  }
  return values;
}

std::optional<TIntVector> StorageStringBased::LoadIntVector(const std::wstring& name) {
  return ConvertTokens<int32_t>(LoadTokens(name), name, L"StorageStringBased: LoadIntVector %1% failed",
                                valuetext::ParseInt32);
}

std::optional<TInt64Vector> StorageStringBased::LoadInt64Vector(const std::wstring& name) {
  return ConvertTokens<int64_t>(LoadTokens(name), name, L"StorageStringBased: LoadInt64Vector %1% failed",
                                valuetext::ParseInt64);
}

std::optional<TBoolVector> StorageStringBased::LoadBoolVector(const std::wstring& name) {
  return ConvertTokens<bool>(LoadTokens(name), name, L"StorageStringBased: LoadBoolVector %1% failed",
                             valuetext::ParseBool);
}

std::optional<TByteArrayVector> StorageStringBased::LoadBinaryVector(const std::wstring& name) {
  auto tokens = LoadTokens(name);
  if (!tokens) {
    return std::nullopt;
  }
  TByteArrayVector values;
  values.reserve(tokens->size());
  for (const std::string& token : *tokens) {
    values.push_back(valuetext::HexToBytes(token));
  }
  return values;
}

}  // namespace kssettings
