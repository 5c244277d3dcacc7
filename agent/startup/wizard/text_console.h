#pragma once

// The text console of the configuration wizard: writes to the standard
// output and reads answers line by line from the standard input.
//
// ReadLine waits for the input and for the console's wake-up pipe at once,
// so that Wake() (or a shutdown request) ends a pending read with an empty
// line. The end of the input counts as a cancel: a dialogue must not ask the
// same question for ever when nobody can answer any more.
//
// One console per dialogue; ReadLine holds the console mutex while it
// waits. Wake() may be called from any thread.

#include <atomic>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>

namespace ksviewlayer::ConfigurationWizard {

class TextConsole {
 public:
  // Fill modes of WrapText.
  enum FillMode : int { kPadAfter = 0, kPadBefore = 1, kNoPadding = 2 };

  struct Options {
    int inputFd = 0;
    std::ostream* out = nullptr;  // null: std::cout
    // Where the width comes from (TIOCGWINSZ); -1 means the output is not
    // a terminal.
    int outputFd = 1;
    // A shutdown request of the process; null: kssystem::IsShutdownRequested.
    std::function<bool()> shutdownRequested;
  };

  TextConsole();
  explicit TextConsole(Options options);
  ~TextConsole();
  TextConsole(const TextConsole&) = delete;
  TextConsole& operator=(const TextConsole&) = delete;

  void PrintNewLines(int count);
  void PrintLine(const std::string& text);
  // The text word-wrapped to the console width (see WrapTextToWidth).
  std::string WrapText(const std::string& text, int fillMode) const;
  // "%1%" in the text becomes "[default] " (or nothing); the wrapped text and
  // a space are printed without a line end, then one line is read. An empty
  // line gives the default (empty without one).
  std::string Prompt(const std::string& text, const std::optional<std::string>& defaultAnswer = std::nullopt);
  // One line without its line feed; empty when woken or cancelled.
  std::string ReadLine();
  // Asks until the answer is the yes word (true) or the no word (false),
  // compared without regard to case; false when cancelled.
  bool AskYesNo(const std::string& question, const std::string& yesWord, const std::string& noWord);
  bool IsCancelled() const;
  // Columns of the output terminal; 0 when it is not one.
  std::size_t GetTerminalWidth() const;
  // Ends a pending ReadLine with an empty line.
  void Wake();

  // Words are the runs between space, tab and line feed; a line is ended
  // before a word that would make it longer than `width` and at every line
  // feed of the text; carriage returns are dropped. Lines that end in a line
  // feed are padded with spaces to the width (after the text in kPadAfter,
  // before it in kPadBefore). Width 0: no wrapping, no padding. Widths count
  // characters, not bytes.
  static std::string WrapTextToWidth(const std::string& text, int fillMode, std::size_t width);
  // Lower case in the current locale.
  static std::string ToLower(const std::string& text);

 private:
  bool EnsureWakePipe();

  const Options m_Options;
  std::ostream& m_Out;
  std::mutex m_ConsoleMutex;
  // Guards the pipe's creation; the read end is used under the console mutex.
  mutable std::mutex m_PipeMutex;
  int m_WakeRead = -1;
  int m_WakeWrite = -1;
  std::atomic<bool> m_InputEnded{false};
};

}  // namespace ksviewlayer::ConfigurationWizard
