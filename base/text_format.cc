#include "base/text_format.h"

#include "base/string_conversion.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace ksstd::textformat {
namespace {

// A parsed printf-style directive (empty for "%1%").
struct Spec {
  bool left = false;
  bool plus = false;
  bool space = false;
  bool zero = false;
  bool alternate = false;
  int width = -1;
  int precision = -1;
  char type = 0;
};

constexpr int kMaxWidth = 4096;  // bounds what a hostile or broken format can make us allocate

template <typename CharT>
bool IsDigit(CharT c) {
  return c >= CharT('0') && c <= CharT('9');
}

// Reads decimal digits at pos; false when there are none. Large values saturate.
template <typename CharT>
bool ReadNumber(std::basic_string_view<CharT> text, std::size_t& pos, int& value) {
  const std::size_t start = pos;
  long long n = 0;
  while (pos < text.size() && IsDigit(text[pos])) {
    n = std::min<long long>(n * 10 + (text[pos] - CharT('0')), kMaxWidth);
    ++pos;
  }
  value = static_cast<int>(n);
  return pos > start;
}

// Parses "[N$][flags][width][.precision][length][type]" from pos. The type
// letter is required unless typeOptional (the "%|...|" form).
template <typename CharT>
bool ParseSpec(std::basic_string_view<CharT> text, std::size_t& pos, Spec& spec, int& argIndex, bool typeOptional) {
  std::size_t p = pos;
  int number = 0;
  const std::size_t numberStart = p;
  if (ReadNumber(text, p, number) && p < text.size() && text[p] == CharT('$')) {
    argIndex = number;
    ++p;
  } else {
    p = numberStart;
  }
  for (; p < text.size(); ++p) {
    const CharT c = text[p];
    if (c == CharT('-')) {
      spec.left = true;
    } else if (c == CharT('+')) {
      spec.plus = true;
    } else if (c == CharT(' ')) {
      spec.space = true;
    } else if (c == CharT('0')) {
      spec.zero = true;
    } else if (c == CharT('#')) {
      spec.alternate = true;
    } else if (c != CharT('\'')) {
      break;
    }
  }
  if (!ReadNumber(text, p, spec.width)) {
    spec.width = -1;
  }
  if (p < text.size() && text[p] == CharT('.')) {
    ++p;
    if (!ReadNumber(text, p, spec.precision)) {
      spec.precision = 0;
    }
  }
  while (p < text.size() &&
         (text[p] == CharT('h') || text[p] == CharT('l') || text[p] == CharT('L') || text[p] == CharT('q') ||
          text[p] == CharT('j') || text[p] == CharT('z') || text[p] == CharT('t'))) {
    ++p;
  }
  if (p < text.size()) {
    constexpr std::string_view kTypes = "diouxXeEfFgGaAcCsSp";
    const CharT c = text[p];
    if (c > 0 && c < 128 && kTypes.find(static_cast<char>(c)) != std::string_view::npos) {
      spec.type = static_cast<char>(c);
      pos = p + 1;
      return true;
    }
  }
  if (typeOptional) {
    pos = p;
    return true;
  }
  return false;
}

template <typename CharT>
void AppendAscii(std::basic_string<CharT>& out, const char* text, std::size_t length) {
  out.append(text, text + length);
}

template <typename CharT>
void AppendWideText(std::basic_string<CharT>& out, std::wstring_view text) {
  if constexpr (std::is_same_v<CharT, wchar_t>) {
    out.append(text);
  } else {
    out += WideToUtf8Checked(std::wstring(text), true);
  }
}

template <typename CharT>
void AppendNarrowText(std::basic_string<CharT>& out, std::string_view text) {
  if constexpr (std::is_same_v<CharT, char>) {
    out.append(text);
  } else {
    out += Utf8ToWideChecked(std::string(text), true);
  }
}

// printf with the directive's flags, width and precision for one number.
template <typename CharT, typename Value>
void AppendPrintf(std::basic_string<CharT>& out, const Spec& spec, const char* length, char type, Value value) {
  char format[32];
  char* f = format;
  *f++ = '%';
  if (spec.left) *f++ = '-';
  if (spec.plus) *f++ = '+';
  if (spec.space) *f++ = ' ';
  if (spec.zero) *f++ = '0';
  if (spec.alternate) *f++ = '#';
  f += std::snprintf(f, format + sizeof(format) - f, "*.*%s%c", length, type);
  (void)f;
  char stackBuffer[128];
  const int width = std::max(spec.width, 0);
  const int needed = std::snprintf(stackBuffer, sizeof(stackBuffer), format, width, spec.precision, value);
  if (needed < 0) {
    return;
  }
  if (static_cast<std::size_t>(needed) < sizeof(stackBuffer)) {
    AppendAscii(out, stackBuffer, static_cast<std::size_t>(needed));
    return;
  }
  std::string buffer(static_cast<std::size_t>(needed) + 1, '\0');
  std::snprintf(buffer.data(), buffer.size(), format, width, spec.precision, value);
  AppendAscii(out, buffer.data(), static_cast<std::size_t>(needed));
}

// Pads a rendered piece that printf did not pad itself.
template <typename CharT>
void Pad(std::basic_string<CharT>& out, std::size_t pieceStart, const Spec& spec) {
  const std::size_t length = out.size() - pieceStart;
  if (spec.width < 0 || length >= static_cast<std::size_t>(spec.width)) {
    return;
  }
  const std::size_t fill = static_cast<std::size_t>(spec.width) - length;
  if (spec.left) {
    out.append(fill, CharT(' '));
  } else {
    out.insert(pieceStart, fill, CharT(' '));
  }
}

template <typename CharT>
void AppendText(std::basic_string<CharT>& out, const Spec& spec, const Arg& arg) {
  const std::size_t start = out.size();
  std::size_t size = arg.size;
  if (spec.precision >= 0) {
    size = std::min(size, static_cast<std::size_t>(spec.precision));
  }
  if (arg.kind == Arg::Kind::kWideText) {
    if (arg.p) AppendWideText(out, std::wstring_view(static_cast<const wchar_t*>(arg.p), size));
  } else {
    if (arg.p) AppendNarrowText(out, std::string_view(static_cast<const char*>(arg.p), size));
  }
  Pad(out, start, spec);
}

template <typename CharT>
void AppendCharacter(std::basic_string<CharT>& out, const Spec& spec, wchar_t c) {
  const std::size_t start = out.size();
  AppendWideText(out, std::wstring_view(&c, 1));
  Pad(out, start, spec);
}

bool IsFloatType(char type) { return type != 0 && std::string_view("eEfFgGaA").find(type) != std::string_view::npos; }

template <typename CharT>
void AppendArg(std::basic_string<CharT>& out, const Spec& spec, const Arg& arg) {
  const char type = spec.type;
  switch (arg.kind) {
    case Arg::Kind::kSigned:
    case Arg::Kind::kUnsigned: {
      if (type == 'c' || type == 'C') {
        AppendCharacter(out, spec, static_cast<wchar_t>(arg.u));
        return;
      }
      char printfType = arg.kind == Arg::Kind::kSigned ? 'd' : 'u';
      if (type == 'x' || type == 'X' || type == 'o') {
        printfType = type;
      }
      if (arg.kind == Arg::Kind::kSigned && printfType == 'd') {
        AppendPrintf(out, spec, "ll", printfType, arg.s);
      } else {
        AppendPrintf(out, spec, "ll", printfType, arg.u);
      }
      return;
    }
    case Arg::Kind::kFloating: {
      Spec floatSpec = spec;
      if (!IsFloatType(type) && floatSpec.precision < 0) {
        floatSpec.precision = 6;  // what a default stream shows
      }
      AppendPrintf(out, floatSpec, "", IsFloatType(type) ? type : 'g', arg.f);
      return;
    }
    case Arg::Kind::kCharacter:
      AppendCharacter(out, spec, arg.c);
      return;
    case Arg::Kind::kWideText:
    case Arg::Kind::kNarrowText:
      AppendText(out, spec, arg);
      return;
    case Arg::Kind::kPointer: {
      const std::size_t start = out.size();
      char buffer[32];
      const int n = std::snprintf(buffer, sizeof(buffer), "%p", arg.p);
      AppendAscii(out, buffer, static_cast<std::size_t>(std::max(n, 0)));
      Pad(out, start, spec);
      return;
    }
    case Arg::Kind::kStreamed: {
      std::wostringstream stream;
      arg.stream(stream, arg.p);
      const std::size_t start = out.size();
      AppendWideText(out, stream.str());
      Pad(out, start, spec);
      return;
    }
  }
}

template <typename CharT>
std::basic_string<CharT> FormatImpl(std::basic_string_view<CharT> format, const Arg* args, std::size_t count) {
  std::basic_string<CharT> out;
  out.reserve(format.size() + 16 * count);
  std::size_t next = 1;  // the argument of the next directive without a number
  std::size_t pos = 0;
  while (pos < format.size()) {
    const std::size_t percent = format.find(CharT('%'), pos);
    if (percent == std::basic_string_view<CharT>::npos) {
      out.append(format.substr(pos));
      break;
    }
    out.append(format.substr(pos, percent - pos));
    pos = percent + 1;
    if (pos >= format.size()) {
      out += CharT('%');
      break;
    }
    if (format[pos] == CharT('%')) {
      out += CharT('%');
      ++pos;
      continue;
    }

    Spec spec;
    int argIndex = -1;  // none given: the next one in turn
    std::size_t end = pos;
    bool parsed = false;
    int number = 0;
    if (ReadNumber(format, end, number) && end < format.size() && format[end] == CharT('%')) {
      argIndex = number;  // "%N%"
      ++end;
      parsed = true;
    } else if (format[pos] == CharT('|')) {
      end = pos + 1;
      parsed = ParseSpec(format, end, spec, argIndex, true) && end < format.size() && format[end] == CharT('|');
      if (parsed) ++end;
    } else {
      end = pos;
      parsed = ParseSpec(format, end, spec, argIndex, false);
    }
    if (!parsed) {
      out += CharT('%');  // not a directive: the text stays as written
      continue;
    }
    const std::size_t index = argIndex >= 0 ? static_cast<std::size_t>(argIndex) : next++;
    if (index == 0 || index > count) {
      out.append(format.substr(percent, end - percent));
    } else {
      AppendArg(out, spec, args[index - 1]);
    }
    pos = end;
  }
  return out;
}

}  // namespace

std::wstring FormatWide(std::wstring_view format, const Arg* args, std::size_t count) {
  return FormatImpl(format, args, count);
}

std::string FormatNarrow(std::string_view format, const Arg* args, std::size_t count) {
  return FormatImpl(format, args, count);
}

}  // namespace ksstd::textformat
