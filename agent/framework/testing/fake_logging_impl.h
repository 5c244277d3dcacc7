#pragma once

// A logger that writes nothing and only notes, in a journal shared with the
// test, the calls the daemon's core makes of it ("logger level 0",
// "logger state 1", "logger settings", "logger stop rotation").

#include "agent/framework/testing/fake_vornick_factory.h"
#include "base/applog/logging_impl.h"

#include <memory>
#include <string>
#include <utility>

namespace ksvornick::testing {

class FakeLoggingImpl final : public ksapplog::ILoggingImpl {
 public:
  explicit FakeLoggingImpl(std::shared_ptr<Journal> journal) : m_Journal(std::move(journal)) {}

  ksapplog::LogConfiguration& GetConfiguration() override { return m_Configuration; }
  void Shutdown() override {}
  void SetSettings(std::shared_ptr<ksapplog::ILogSettings> settings) override {
    m_Journal->Add(settings ? "logger settings" : "logger settings none");
    m_Settings = std::move(settings);
  }
  void SetStartupInfo(std::shared_ptr<kslogging::IStartupInfo>) override {}
  void SetState(int state) override { m_Journal->Add("logger state " + std::to_string(state)); }
  bool IsEnabled() const override { return true; }
  void SetLogDirectory(const std::wstring&) override {}
  void SetFileNames(const std::wstring&, const std::wstring&, const std::wstring&) override {}
  void SetFilter(ksapplog::LogFilter) override {}
  void SetLogLevel(int level) override { m_Journal->Add("logger level " + std::to_string(level)); }
  int GetLogLevel() const override { return 0; }
  bool IsPaused() const override { return false; }
  void SetPaused(bool) override {}
  void SetLineMark(std::uint32_t) override {}
  void SetTag(const std::wstring&) override {}
  void Write(int, const std::wstring&, const std::wstring&, bool, std::uint64_t) override {}
  void WriteThrottled(int, const boost::uuids::uuid&, const std::wstring&) override {}
  void WriteStartupInfo() override {}
  std::wstring GetCurrentLogFile() const override { return {}; }
  void EnableSizeCheck() override {}
  void StopRotation() override { m_Journal->Add("logger stop rotation"); }
  void SetOpenFlag(int) override {}
  void AddSink(ksapplog::LogSink) override {}
  void Start(std::shared_ptr<ksapplog::ILoggingImpl>) override {}
  std::wstring GetLogDirectory() const override { return {}; }

  // The log settings the logger was given last.
  std::shared_ptr<ksapplog::ILogSettings> m_Settings;

 private:
  const std::shared_ptr<Journal> m_Journal;
  ksapplog::LogConfiguration m_Configuration;
};

}  // namespace ksvornick::testing
