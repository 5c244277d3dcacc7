#include "agent/startup/assignment/testing/assignment_test_doubles.h"
#include "agent/startup/wizard/eula_app.h"
#include "agent/startup/wizard/eula_models.h"
#include "agent/startup/wizard/eula_texts.h"
#include "agent/startup/wizard/eula_view.h"
#include "agent/startup/wizard/text_console.h"
#include "settings/clientbase/process_control.h"
#include "system/strings/string_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace cw = ksviewlayer::ConfigurationWizard;
namespace texts = cw::EulaTexts;
using ksassignmenttesting::MakeDeviceSettings;
using ksassignmenttesting::SetBool;

// ---------------------------------------------------------------------------
// Word wrapping

TEST(WrapTextTest, WrapsPadsAndNormalisesWhiteSpace) {
  const struct {
    const char* name;
    std::string text;
    int mode;
    std::size_t width;
    std::string expected;
  } cases[] = {
      {"no terminal: as it is, runs of blanks made one", "one  two\tthree\r\nfour", cw::TextConsole::kPadAfter, 0,
       "one two three\nfour"},
      {"wrapped before the word that does not fit", "aaa bbb ccc", cw::TextConsole::kNoPadding, 7, "aaa bbb\nccc"},
      {"padded after", "aaa bbb ccc", cw::TextConsole::kPadAfter, 8, "aaa bbb \nccc"},
      {"padded before", "aaa bbb ccc", cw::TextConsole::kPadBefore, 8, " aaa bbb\nccc"},
      {"line feeds end lines", "a\n\nb", cw::TextConsole::kPadAfter, 3, "a  \n   \nb"},
      {"a long word stays whole", "abcdefghij k", cw::TextConsole::kPadAfter, 4, "abcdefghij\nk"},
      {"characters, not bytes", "\xc3\xa4\xc3\xa4\xc3\xa4 x", cw::TextConsole::kPadAfter, 5,
       "\xc3\xa4\xc3\xa4\xc3\xa4 x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, cw::TextConsole::WrapTextToWidth(c.text, c.mode, c.width)) << c.name;
  }
}

// ---------------------------------------------------------------------------
// The console over a pipe

class ConsoleInput {
 public:
  ConsoleInput() {
    int fds[2];
    EXPECT_EQ(0, ::pipe2(fds, O_CLOEXEC));
    m_Read = fds[0];
    m_Write = fds[1];
  }
  ConsoleInput(const ConsoleInput&) = delete;
  ConsoleInput& operator=(const ConsoleInput&) = delete;
  ~ConsoleInput() {
    CloseWriteEnd();
    ::close(m_Read);
  }
  void Type(const std::string& text) {
    if (text.empty()) {
      return;
    }
    ASSERT_EQ(static_cast<ssize_t>(text.size()), ::write(m_Write, text.data(), text.size()));
  }
  void CloseWriteEnd() {
    if (m_Write >= 0) {
      ::close(m_Write);
      m_Write = -1;
    }
  }
  std::shared_ptr<cw::TextConsole> MakeConsole(std::ostream& out, std::function<bool()> shutdown = [] { return false; }) {
    cw::TextConsole::Options options;
    options.inputFd = m_Read;
    options.out = &out;
    options.outputFd = -1;
    options.shutdownRequested = std::move(shutdown);
    return std::make_shared<cw::TextConsole>(options);
  }

 private:
  int m_Read = -1;
  int m_Write = -1;
};

TEST(TextConsoleTest, AskYesNoComparesWithoutCaseAndAsksAgain) {
  ConsoleInput input;
  std::ostringstream out;
  auto console = input.MakeConsole(out);
  input.Type("YES\n");
  EXPECT_TRUE(console->AskYesNo("Go?", "yes", "no"));
  EXPECT_EQ("Go? ", out.str());

  out.str("");
  input.Type("maybe\n\nNo\n");
  EXPECT_FALSE(console->AskYesNo("Go?", "yes", "no"));
  EXPECT_EQ("Go? Go? Go? \n", out.str());
}

TEST(TextConsoleTest, PromptOffersItsDefault) {
  ConsoleInput input;
  std::ostringstream out;
  auto console = input.MakeConsole(out);
  input.Type("\nown\n");
  EXPECT_EQ("blue", console->Prompt("Colour %1%?", std::string("blue")));
  EXPECT_EQ("own", console->Prompt("Colour %1%?"));
  EXPECT_EQ("Colour [blue] ? Colour ? ", out.str());
}

TEST(TextConsoleTest, EndOfInputCancelsInsteadOfAskingForEver) {
  ConsoleInput input;
  std::ostringstream out;
  auto console = input.MakeConsole(out);
  input.Type("mayb");
  input.CloseWriteEnd();
  EXPECT_FALSE(console->AskYesNo("Go?", "yes", "no"));
  EXPECT_TRUE(console->IsCancelled());
}

TEST(TextConsoleTest, WakeAndShutdownEndAPendingRead) {
  ConsoleInput input;
  std::ostringstream out;
  std::atomic<bool> shutdown{false};
  auto console = input.MakeConsole(out, [&] { return shutdown.load(); });
  std::thread waker([&] { console->Wake(); });
  EXPECT_EQ("", console->ReadLine());
  waker.join();

  std::thread stopper([&] { shutdown = true; });
  EXPECT_FALSE(console->AskYesNo("Go?", "yes", "no"));
  stopper.join();
}

// ---------------------------------------------------------------------------
// Models

class EulaTextsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ksshared::StringTable::Replace({
        {texts::kYesWord, "Yes"},
        {texts::kNoWord, "No"},
        {texts::kIntroduction, "INTRO"},
        {texts::kFirstQuestion, "Confirm points?"},
        {texts::kAcceptQuestion, "Accept? %1%/%2%"},
        {texts::kConfirmQuestion, "Agreed?"},
        {4804, "POINT-A"},
        {4806, "POINT-B"},
        {4809, "POINT-C"},
        {texts::kAlreadyAccepted, "ALREADY"},
        {texts::kAgreementFileNote, "See %1%."},
        {texts::kAgreementMissing, "MISSING[%1%|%2%|%3%]"},
        {5297, "m1"},
        {5298, "m2"},
        {4914, "m3"},
    });
    char pattern[] = "/tmp/ks_eula_XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(pattern));
    m_Dir = pattern;
  }
  void TearDown() override {
    ksshared::StringTable::Clear();
    std::filesystem::remove_all(m_Dir);
  }
  std::filesystem::path WriteAgreement(const std::string& text) {
    const std::filesystem::path path = m_Dir / "copyright";
    std::ofstream(path) << text;
    return path;
  }

  std::filesystem::path m_Dir;
};

TEST_F(EulaTextsTest, AgreementTextOrItsReplacement) {
  const std::filesystem::path file = WriteAgreement("THE AGREEMENT");
  EXPECT_EQ("THE AGREEMENT\n\nSee " + file.string() + ".", cw::ClientIotResourceModel(file).GetEulaText());
  WriteAgreement("");
  EXPECT_EQ("MISSING[m1|m2|m3]", cw::ClientIotResourceModel(file).GetEulaText());
  EXPECT_EQ("MISSING[m1|m2|m3]", cw::ClientIotResourceModel(m_Dir / "absent").GetEulaText());
  EXPECT_EQ("MISSING[m1|m2|m3]", cw::ClientIotResourceModel("").GetEulaText());
}

TEST(EulaModelTest, AcceptSetsTheSettingOnce) {
  auto settings = MakeDeviceSettings();
  ksterminalconfigwizardbase::ConfigurationWizardEulaModel model(settings);
  EXPECT_EQ(cw::IEulaModel::kNotAccepted, model.GetState());
  EXPECT_EQ(1, model.Accept());
  EXPECT_TRUE(settings->GetBool(L"EulaAccepted"));
  EXPECT_EQ(cw::IEulaModel::kAccepted, model.GetState());
  EXPECT_EQ(0, model.Accept());
}

// ---------------------------------------------------------------------------
// The wizard

class EulaWizardTest : public EulaTextsTest {
 protected:
  void SetUp() override {
    EulaTextsTest::SetUp();
    agreement = WriteAgreement("THE AGREEMENT");
  }
  std::int32_t Run(bool assumeYes, const std::string& answers) {
    input.Type(answers);
    input.CloseWriteEnd();
    auto console = input.MakeConsole(out);
    return kseulaappshared::RunEulaWizard(assumeYes, std::make_shared<cw::ClientIotResourceModel>(agreement),
                                          settings, console,
                                          [this](std::int32_t code) { shutdownRequests.push_back(code); });
  }
  bool Accepted() { return settings->GetBool(L"EulaAccepted"); }

  ConsoleInput input;
  std::ostringstream out;
  std::shared_ptr<kssettings::Settings> settings = MakeDeviceSettings();
  std::filesystem::path agreement;
  std::vector<std::int32_t> shutdownRequests;
};

TEST_F(EulaWizardTest, AlreadyAcceptedPrintsNothing) {
  SetBool(*settings, L"EulaAccepted", true);
  for (const bool assumeYes : {false, true}) {
    EXPECT_EQ(0, Run(assumeYes, ""));
  }
  EXPECT_EQ("", out.str());
}

TEST_F(EulaWizardTest, AssumeYesAcceptsSilently) {
  EXPECT_EQ(0, Run(true, ""));
  EXPECT_TRUE(Accepted());
  EXPECT_EQ("", out.str());
  EXPECT_TRUE(shutdownRequests.empty());
}

TEST_F(EulaWizardTest, NoToTheFirstQuestionSkipsTheConfirmations) {
  EXPECT_EQ(0, Run(false, "no\nYes\n"));
  EXPECT_TRUE(Accepted());
  EXPECT_THAT(out.str(), HasSubstr("INTRO\nConfirm points? (yes/no) \n\nTHE AGREEMENT\n\nSee "));
  EXPECT_THAT(out.str(), HasSubstr("Accept? yes/no "));
  EXPECT_THAT(out.str(), Not(HasSubstr("POINT-A")));
  EXPECT_TRUE(shutdownRequests.empty());
}

TEST_F(EulaWizardTest, EveryConfirmationIsAsked) {
  EXPECT_EQ(0, Run(false, "yes\nyes\nyes\nyes\nyes\n"));
  EXPECT_TRUE(Accepted());
  EXPECT_THAT(out.str(), HasSubstr("POINT-A\nAgreed? (yes/no) \nPOINT-B\nAgreed? (yes/no) \nPOINT-C\nAgreed?"));
}

TEST_F(EulaTextsTest, DecliningLeavesTheSettingAndEndsTheProcessWithZero) {
  const struct {
    const char* name;
    std::string answers;
  } cases[] = {
      {"no at the acceptance question", "no\nno\n"},
      {"no at the second confirmation", "yes\nyes\nyes\nno\n"},
      {"input ends during the dialogue", "yes\n"},
  };
  for (const auto& c : cases) {
    ConsoleInput input;
    std::ostringstream out;
    auto settings = MakeDeviceSettings();
    std::vector<std::int32_t> shutdownRequests;
    input.Type(c.answers);
    input.CloseWriteEnd();
    EXPECT_EQ(0, kseulaappshared::RunEulaWizard(
                     false, std::make_shared<cw::ClientIotResourceModel>(WriteAgreement("THE AGREEMENT")), settings,
                     input.MakeConsole(out), [&](std::int32_t code) { shutdownRequests.push_back(code); }))
        << c.name;
    EXPECT_FALSE(settings->GetBool(L"EulaAccepted")) << c.name;
    EXPECT_EQ(std::vector<std::int32_t>{0}, shutdownRequests) << c.name;
  }
}

TEST_F(EulaWizardTest, EmptyAgreementShowsTheReplacement) {
  agreement = WriteAgreement("");
  EXPECT_EQ(0, Run(false, "no\nyes\n"));
  EXPECT_THAT(out.str(), HasSubstr("MISSING[m1|m2|m3]"));
}

// ---------------------------------------------------------------------------
// The command's set-up failures

class EulaCommandTest : public ::testing::Test {
 protected:
  std::int32_t Run(bool daemonRunning, bool resources, std::shared_ptr<kssettings::ISettings> settings) {
    kseulaappshared::EulaAppEnvironment environment;
    environment.err = &err;
    environment.manageProcessResources = false;
    environment.loadResources = [resources](const ksversion::BuildVersion&) {
      return resources ? std::wstring(L"en") : std::wstring();
    };
    environment.addRuntimeInfo = [daemonRunning](const ksvornick::SetupContext& constructed) {
      // No connection: the daemon's port never shows.
      return constructed.WithRuntimeInfoReader(std::make_shared<ksassignmenttesting::FakeRuntimeReader>(daemonRunning, 0))
          .WithIpcPortWait([](std::chrono::milliseconds) {});
    };
    environment.requireUserSettings = [settings](ksvornick::SetupContext&) { return settings; };
    environment.requireStandaloneSettings = [settings](ksvornick::SetupContext&) { return settings; };
    environment.eulaFile = "/nonexistent/copyright";
    return kseulaappshared::ExecuteEulaApp(true, nullptr, ksversion::BuildVersion(), nullptr,
                                           std::make_shared<ksclientbase::ProcessControlFacade>(), environment);
  }
  std::ostringstream err;
};

TEST_F(EulaCommandTest, SetUpFailuresEndWithOne) {
  EXPECT_EQ(1, Run(false, false, MakeDeviceSettings()));
  EXPECT_EQ("Failed to load resources, aborting.\n", err.str());

  err.str("");
  EXPECT_EQ(1, Run(false, true, nullptr));
  EXPECT_EQ("ERROR: unable to load machine-wide settings\n", err.str());

  err.str("");
  EXPECT_EQ(1, Run(true, true, MakeDeviceSettings()));
  EXPECT_EQ("ERROR: Failed to establish IPC connection: IPC port not available.\n", err.str());
}

TEST_F(EulaCommandTest, StandaloneSettingsTakeTheAcceptance) {
  auto settings = MakeDeviceSettings();
  EXPECT_EQ(0, Run(false, true, settings));
  EXPECT_TRUE(settings->GetBool(L"EulaAccepted"));
  EXPECT_EQ("", err.str());
}

}  // namespace
