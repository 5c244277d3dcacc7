#pragma once

// The logging front end: free functions that every component calls. They go
// through a process-wide table of entry points that the logging back end
// fills when it starts; until then every write is dropped, GetLogLevel()
// returns 0 and GetLogDirectory() returns an empty string.
//
// Call sites test the level before they build a message:
//   if (kslogging::ShouldLog(kslogging::Info)) { ... build and write ... }
// or use kslogging::Log() from base/log_format.h, which does that for them.

#include <boost/format/format_fwd.hpp>
#include <boost/uuid/uuid.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace boost::system {
class error_code;
}

namespace kslogging {

using LogLevel = int;
inline constexpr LogLevel Debug = 50;
inline constexpr LogLevel Verbose = 70;
inline constexpr LogLevel Info = 100;
inline constexpr LogLevel Warning = 200;
inline constexpr LogLevel Error = 300;
inline constexpr LogLevel Critical = 400;

// "Critical", "Error", ... by range; "Logging deactivated" below 0, "LogAll" for 0..49.
const wchar_t* LogLevelName(LogLevel level);
// Three characters; exact values 50, 70, 200, 300, 400 only, else three blanks.
const wchar_t* LogLevelMarker(LogLevel level);

using KeyValueTable = std::vector<std::pair<std::wstring, std::wstring>>;

// Provider of the start-up information table written at the top of each
// fresh log file.
class IStartupInfo {
 public:
  virtual ~IStartupInfo() = default;
  virtual KeyValueTable GetStartupInfo() const = 0;
};

// Entry-point wrappers.
int GetLogLevel();
void SetLogLevel(int level);
void WriteLog(const std::wstring& message, int level);
void WriteLogThrottled(int level, const boost::uuids::uuid& key, const std::wstring& message);
void SetLoggingEnabled(bool on);
std::wstring GetLogDirectory();
void SetLogDirectory(const std::wstring& directory);
void SetLoggingPaused(bool paused);
void SetLogLineMark(int mark);
void SetStartupInfo(const std::shared_ptr<IStartupInfo>& provider);
void StopLogRotation();

inline bool ShouldLog(LogLevel level) { return GetLogLevel() <= level; }

// Composed writers. None tests the level: callers do.
void WriteLogWFormat(const boost::wformat& format, int level);
void WriteLogFormat(const boost::format& format, int level);
void WriteLogUtf8(const std::string& message, int level);
void WriteLogThrottled(int level, const boost::uuids::uuid& key, const boost::wformat& format);

// Always at level 300: "<text> errorcode: <message>(<value>)".
void WriteLogSystemError(const std::wstring& text, const std::error_code& error);
void WriteLogErrorCode(const std::wstring& text, const boost::system::error_code& error);
void WriteLogSystemErrorAt(const boost::wformat& text, const std::error_code& error);
void WriteLogErrorCodeAt(const boost::wformat& text, const boost::system::error_code& error);
// Always at level 300: "<text> exception: <what()>".
void WriteLogException(const std::wstring& text, const std::exception& exception);
void WriteLogExceptionAt(const boost::wformat& text, const std::exception& exception);

// Shortens a compiler-generated signature to Namespace::Class::Method.
std::wstring PrettyFunctionName(std::string_view signature);
std::wstring HexDump(const void* data, std::size_t length);
std::wstring FormatKeyValueTable(const KeyValueTable& entries);
// Written at Info even when the threshold is above Info.
void WriteKeyValueTable(const KeyValueTable& entries);

}  // namespace kslogging
