#include "base/logging.h"

#include "base/logging_entry_points.h"
#include "base/string_conversion.h"

#include <boost/format.hpp>
#include <boost/system/error_code.hpp>

#include <cwchar>

namespace kslogging {

namespace {

// Filled by the back end during start-up, before other threads log; read
// without a lock. Each wrapper loads an entry once, so it never calls a
// pointer it did not test.
LoggingEntryPoints g_entries;

std::wstring ErrorText(const std::wstring& text, const std::string& message, int value) {
  // Error texts come from the system and may be in any encoding: keep what decodes.
  return text + L" errorcode: " + ksstd::Utf8ToWide(message) + L"(" + std::to_wstring(value) + L")";
}

std::wstring ExceptionText(const std::wstring& text, const std::exception& exception) {
  return text + L" exception: " + ksstd::Utf8ToWide(exception.what());
}

// Index of the bracket that opens the group closed at `close`, or npos.
std::size_t MatchingOpen(std::string_view s, std::size_t close, char open, char closing) {
  int depth = 0;
  for (std::size_t i = close + 1; i-- > 0;) {
    if (s[i] == closing) {
      ++depth;
    } else if (s[i] == open) {
      if (--depth == 0) {
        return i;
      }
    }
  }
  return std::string_view::npos;
}

}  // namespace

void InstallEntryPoints(const LoggingEntryPoints& entries) { g_entries = entries; }

const wchar_t* LogLevelName(LogLevel level) {
  if (level >= Critical) return L"Critical";
  if (level >= Error) return L"Error";
  if (level >= Warning) return L"Warning";
  if (level >= Info) return L"Info";
  if (level >= Verbose) return L"Verbose";
  if (level >= Debug) return L"Debug";
  if (level < 0) return L"Logging deactivated";
  return L"LogAll";
}

const wchar_t* LogLevelMarker(LogLevel level) {
  switch (level) {
    case Debug:
      return L"++ ";
    case Verbose:
      return L"+  ";
    case Warning:
      return L"!  ";
    case Error:
      return L"!! ";
    case Critical:
      return L"!!!";
    default:
      return L"   ";
  }
}

int GetLogLevel() {
  const auto entry = g_entries.getLogLevel;
  return entry != nullptr ? entry() : 0;
}

void SetLogLevel(int level) {
  if (const auto entry = g_entries.setLogLevel) entry(level);
}

void WriteLog(const std::wstring& message, int level) {
  if (const auto entry = g_entries.writeLog) entry(message, level);
}

void WriteLogThrottled(int level, const boost::uuids::uuid& key, const std::wstring& message) {
  if (const auto entry = g_entries.writeLogThrottled) entry(level, key, message);
}

void SetLoggingEnabled(bool on) {
  if (const auto entry = g_entries.setLoggingEnabled) entry(on);
}

std::wstring GetLogDirectory() {
  const auto entry = g_entries.getLogDirectory;
  return entry != nullptr ? entry() : std::wstring();
}

void SetLogDirectory(const std::wstring& directory) {
  if (const auto entry = g_entries.setLogDirectory) entry(directory);
}

void SetLoggingPaused(bool paused) {
  if (const auto entry = g_entries.setLoggingPaused) entry(paused);
}

void SetLogLineMark(int mark) {
  if (const auto entry = g_entries.setLogLineMark) entry(mark);
}

void SetStartupInfo(const std::shared_ptr<IStartupInfo>& provider) {
  if (const auto entry = g_entries.setStartupInfo) entry(provider);
}

void StopLogRotation() {
  if (const auto entry = g_entries.stopLogRotation) entry();
}

void WriteLogWFormat(const boost::wformat& format, int level) { WriteLog(format.str(), level); }

void WriteLogFormat(const boost::format& format, int level) {
  WriteLog(ksstd::Utf8ToWideChecked(format.str(), false), level);
}

void WriteLogUtf8(const std::string& message, int level) {
  WriteLog(ksstd::Utf8ToWideChecked(message, false), level);
}

void WriteLogThrottled(int level, const boost::uuids::uuid& key, const boost::wformat& format) {
  WriteLogThrottled(level, key, format.str());
}

void WriteLogSystemError(const std::wstring& text, const std::error_code& error) {
  WriteLog(ErrorText(text, error.message(), error.value()), Error);
}

void WriteLogErrorCode(const std::wstring& text, const boost::system::error_code& error) {
  WriteLog(ErrorText(text, error.message(), error.value()), Error);
}

void WriteLogSystemErrorAt(const boost::wformat& text, const std::error_code& error) {
  WriteLogSystemError(text.str(), error);
}

void WriteLogErrorCodeAt(const boost::wformat& text, const boost::system::error_code& error) {
  WriteLogErrorCode(text.str(), error);
}

void WriteLogException(const std::wstring& text, const std::exception& exception) {
  WriteLog(ExceptionText(text, exception), Error);
}

void WriteLogExceptionAt(const boost::wformat& text, const std::exception& exception) {
  WriteLogException(text.str(), exception);
}

std::wstring PrettyFunctionName(std::string_view s) {
  // 1. A lambda's own suffix; one at the very start is left alone.
  bool lambda = false;
  constexpr std::string_view kLambda = "::<lambda";
  const std::size_t lambdaAt = s.find(kLambda);
  if (lambdaAt != std::string_view::npos && lambdaAt > 0) {
    s = s.substr(0, lambdaAt);
    lambda = true;
  }
  // 2. A template suffix such as " [with T = int]".
  if (!s.empty() && s.back() == ']') {
    const std::size_t open = MatchingOpen(s, s.size() - 1, '[', ']');
    if (open != std::string_view::npos) {
      s = s.substr(0, open);
    }
  }
  // 3. The parameter list and whatever follows it (" const", " noexcept").
  const std::size_t close = s.rfind(')');
  if (close != std::string_view::npos) {
    const std::size_t open = MatchingOpen(s, close, '(', ')');
    if (open != std::string_view::npos) {
      s = s.substr(0, open);
    }
  }
  // 4. The return type: everything up to the last blank outside <...> and (...).
  constexpr std::string_view kOperator = "operator";
  for (std::size_t i = s.size(); i-- > 0;) {
    const char c = s[i];
    if (c == '>') {
      if (i >= kOperator.size() && s.substr(i - kOperator.size(), kOperator.size()) == kOperator) {
        i -= kOperator.size();
        continue;
      }
      const std::size_t open = MatchingOpen(s, i, '<', '>');
      if (open == std::string_view::npos) {
        break;
      }
      i = open;
    } else if (c == ')') {
      const std::size_t open = MatchingOpen(s, i, '(', ')');
      if (open == std::string_view::npos) {
        break;
      }
      i = open;
    } else if (c == ' ') {
      s = s.substr(i + 1);
      break;
    }
  }
  std::wstring name = ksstd::Utf8ToWide(std::string(s));
  if (lambda) {
    name += L"::lambda";
  }
  return name;
}

std::wstring HexDump(const void* data, std::size_t length) {
  constexpr std::size_t kPerLine = 16;
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::wstring text;
  if (bytes == nullptr) {
    return text;
  }
  wchar_t number[32];
  std::wstring characters;
  for (std::size_t i = 0; i < length; ++i) {
    const std::size_t column = i % kPerLine;
    if (column == 0) {
      std::swprintf(number, sizeof number / sizeof number[0], L"%04zx  ", i);
      text += number;
      characters.clear();
    }
    std::swprintf(number, sizeof number / sizeof number[0], L"%02x ", static_cast<unsigned>(bytes[i]));
    text += number;
    characters.push_back(bytes[i] < 32 || bytes[i] > 127 ? L'.' : static_cast<wchar_t>(bytes[i]));
    if (column == kPerLine - 1 || i + 1 == length) {
      text.append(3 * (kPerLine - 1 - column), L' ');
      text.append(10, L' ');
      text += characters;
      text += L'\n';
    }
  }
  return text;
}

std::wstring FormatKeyValueTable(const KeyValueTable& entries) {
  constexpr std::size_t kKeyWidth = 20;
  std::wstring text = L"\n";
  for (const auto& [key, value] : entries) {
    text += key;
    if (key.size() < kKeyWidth) {
      text.append(kKeyWidth - key.size(), L' ');
    }
    text += value;
    text += L'\n';
  }
  return text;
}

void WriteKeyValueTable(const KeyValueTable& entries) {
  const int previous = GetLogLevel();
  SetLogLevel(Info);
  WriteLog(FormatKeyValueTable(entries), Info);
  SetLogLevel(previous);
}

}  // namespace kslogging
