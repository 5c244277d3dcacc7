#include "agent/startup/wizard/text_console.h"

#include "base/log_format.h"
#include "base/string_conversion.h"
#include "settings/clientbase/process_control.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <locale>

namespace ksviewlayer::ConfigurationWizard {

namespace {

// A shutdown that comes without a wake-up (a signal the handler only
// recorded) is noticed within this time.
constexpr long kShutdownPollMicroseconds = 200 * 1000;

std::size_t CharacterCount(const std::string& text) {
  std::size_t count = 0;
  for (const char c : text) {
    // UTF-8 continuation bytes do not start a character.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      ++count;
    }
  }
  return count;
}

std::string Pad(const std::string& line, int fillMode, std::size_t width) {
  const std::size_t length = CharacterCount(line);
  if (width == 0 || length >= width) {
    return line;
  }
  const std::string padding(width - length, ' ');
  switch (fillMode) {
    case TextConsole::kPadAfter:
      return line + padding;
    case TextConsole::kPadBefore:
      return padding + line;
    default:
      return line;
  }
}

}  // namespace

TextConsole::TextConsole() : TextConsole(Options{}) {}

TextConsole::TextConsole(Options options)
    : m_Options(std::move(options)), m_Out(m_Options.out != nullptr ? *m_Options.out : std::cout) {}

TextConsole::~TextConsole() {
  if (m_WakeRead >= 0) {
    ::close(m_WakeRead);
  }
  if (m_WakeWrite >= 0) {
    ::close(m_WakeWrite);
  }
}

void TextConsole::PrintNewLines(int count) {
  for (int i = 0; i < count; ++i) {
    m_Out << '\n';
  }
  m_Out.flush();
}

void TextConsole::PrintLine(const std::string& text) { m_Out << text << '\n' << std::flush; }

std::string TextConsole::WrapText(const std::string& text, int fillMode) const {
  return WrapTextToWidth(text, fillMode, GetTerminalWidth());
}

std::string TextConsole::WrapTextToWidth(const std::string& text, int fillMode, std::size_t width) {
  std::string result;
  std::string line;
  std::string word;
  auto endWord = [&] {
    if (word.empty()) {
      return;
    }
    if (line.empty()) {
      line = std::move(word);
    } else if (width != 0 && CharacterCount(line) + 1 + CharacterCount(word) > width) {
      result += Pad(line, fillMode, width);
      result += '\n';
      line = std::move(word);
    } else {
      line += ' ';
      line += word;
    }
    word.clear();
  };
  for (const char c : text) {
    switch (c) {
      case ' ':
      case '\t':
        endWord();
        break;
      case '\n':
        endWord();
        result += Pad(line, fillMode, width);
        result += '\n';
        line.clear();
        break;
      case '\r':
        break;
      default:
        word += c;
        break;
    }
  }
  endWord();
  result += line;
  return result;
}

std::string TextConsole::ToLower(const std::string& text) {
  std::wstring wide = ksstd::Utf8ToWide(text);
  std::use_facet<std::ctype<wchar_t>>(std::locale()).tolower(wide.data(), wide.data() + wide.size());
  return ksstd::WideToUtf8(wide);
}

std::string TextConsole::Prompt(const std::string& text, const std::optional<std::string>& defaultAnswer) {
  std::string question = text;
  if (const std::size_t at = question.find("%1%"); at != std::string::npos) {
    question.replace(at, 3, defaultAnswer ? "[" + *defaultAnswer + "] " : std::string());
  }
  // The blank after the question would be dropped with the other white
  // space of the text: it is added after wrapping.
  m_Out << WrapText(question, kPadAfter) << ' ';
  std::string answer = ReadLine();
  if (answer.empty() && defaultAnswer) {
    return *defaultAnswer;
  }
  return answer;
}

bool TextConsole::EnsureWakePipe() {
  std::lock_guard lock(m_PipeMutex);
  if (m_WakeRead >= 0) {
    return true;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    kslogging::Log(kslogging::Error, L"TextConsole::ReadLine: pipe failed %1%", std::strerror(errno));
    return false;
  }
  m_WakeRead = fds[0];
  m_WakeWrite = fds[1];
  return true;
}

void TextConsole::Wake() {
  if (!EnsureWakePipe()) {
    return;
  }
  std::lock_guard lock(m_PipeMutex);
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = ::write(m_WakeWrite, &byte, 1);
}

std::string TextConsole::ReadLine() {
  m_Out.flush();
  std::lock_guard consoleLock(m_ConsoleMutex);
  if (!EnsureWakePipe()) {
    return std::string();
  }
  const auto shutdownRequested = [this] {
    return m_Options.shutdownRequested ? m_Options.shutdownRequested() : kssystem::IsShutdownRequested();
  };
  std::string line;
  for (;;) {
    if (m_InputEnded || shutdownRequested()) {
      return std::string();
    }
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(m_Options.inputFd, &readable);
    FD_SET(m_WakeRead, &readable);
    timeval poll{0, kShutdownPollMicroseconds};
    const int ready = ::select(std::max(m_Options.inputFd, m_WakeRead) + 1, &readable, nullptr, nullptr, &poll);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      kslogging::Log(kslogging::Error, L"TextConsole: Error in reading from stdin: %1% %2%", ready, errno);
      return line;
    }
    if (FD_ISSET(m_WakeRead, &readable)) {
      char drained[16];
      while (::read(m_WakeRead, drained, sizeof(drained)) > 0) {
      }
      return std::string();
    }
    if (!FD_ISSET(m_Options.inputFd, &readable)) {
      continue;
    }
    char byte = 0;
    const ssize_t got = ::read(m_Options.inputFd, &byte, 1);
    if (got <= 0) {
      if (got < 0 && errno == EINTR) {
        continue;
      }
      kslogging::Log(kslogging::Error, L"TextConsole: Error in reading from stdin: %1% %2%", got,
                     got < 0 ? errno : 0);
      m_InputEnded = true;
      return line;
    }
    if (byte == '\n') {
      return line;
    }
    // A line longer than any answer is cut, not grown without limit.
    if (line.size() < 4096) {
      line += byte;
    }
  }
}

bool TextConsole::AskYesNo(const std::string& question, const std::string& yesWord, const std::string& noWord) {
  for (;;) {
    if (IsCancelled()) {
      return false;
    }
    const std::string answer = ToLower(Prompt(question));
    if (!noWord.empty() && answer == noWord) {
      PrintNewLines(1);
      return false;
    }
    if (!yesWord.empty() && answer == yesWord) {
      break;
    }
  }
  return !IsCancelled();
}

bool TextConsole::IsCancelled() const {
  if (m_InputEnded) {
    return true;
  }
  return m_Options.shutdownRequested ? m_Options.shutdownRequested() : kssystem::IsShutdownRequested();
}

std::size_t TextConsole::GetTerminalWidth() const {
  winsize size{};
  if (m_Options.outputFd < 0 || ::ioctl(m_Options.outputFd, TIOCGWINSZ, &size) != 0) {
    return 0;
  }
  return size.ws_col;
}

}  // namespace ksviewlayer::ConfigurationWizard
