#include "settings/serverenv/server_environment.h"

#include "base/testing/capturing_log.h"
#include "base/testing/temp_dir.h"
#include "settings/storage/settings_file.h"

#include <boost/format/exceptions.hpp>
#include <boost/uuid/nil_generator.hpp>

#include <gtest/gtest.h>

#include <optional>

namespace ksserverenv {
namespace {

using kssettings::PropertyValue;

// A machine settings file in a private directory, opened the way start-up
// opens global.conf.
class MachineFile {
 public:
  std::shared_ptr<kssettings::IStorage> Open() {
    return kssettings::CreateStorageTextfile(kssettings::kStorageMachineSettings, Path(),
                                             kssettings::kAccessReadOnly, L"");
  }
  void WriteLines(const std::string& lines) {
    m_Dir.WriteText("global.conf", std::string(kssettings::StorageTextfileHeader(1)) + "\n\n" + lines);
  }
  std::string Path() const { return m_Dir.PathOf("global.conf"); }

 private:
  ksstd::testing::TempDir m_Dir{"ks-serverenv"};
};

ServerEnvironmentImpl FromFile(MachineFile& file) {
  return ServerEnvironmentImpl(std::make_shared<const ServerEnvironmentInfo>(LoadServerEnvironmentInfo(file.Open())));
}

TEST(ServerEnvironmentTest, DeploymentIsChosenFromTheMachineSettingsFile) {
  struct Case {
    std::optional<std::string> lines;  // nullopt: no file at all
    const char* name;
    const char* displayName;
    std::size_t defaults;
  } const cases[] = {
      {std::nullopt, "global", "Global", 0},
      {"[int32] Always_Online = 1\n", "global", "Global", 0},
      {"[strng] ServerEnvironment = \"STAGING\"\n", "staging", "Staging", 4},
      {"[strng] ServerEnvironment = \"us\"\n", "us", "US", 6},
      {"[strng] ServerEnvironment = \"Vardell\"\n", "vardell", "Vardell", 4},
      {"[strng] ServerEnvironment = \"global\"\n", "global", "Global", 0},
      // No trimming: surrounding blanks are not a deployment name.
      {"[strng] ServerEnvironment = \" staging\"\n", "global", "Global", 0},
      {"[strng] ServerEnvironment = \"production\"\n", "global", "Global", 0},
      {"[strng] ServerEnvironment = \"\"\n", "global", "Global", 0},
  };
  for (const Case& c : cases) {
    MachineFile file;
    if (c.lines) {
      file.WriteLines(*c.lines);
    }
    const ServerEnvironmentImpl env = FromFile(file);
    const std::string label = c.lines.value_or("(no file)");
    EXPECT_EQ(env.GetEnvironmentName(), c.name) << label;
    EXPECT_EQ(env.GetDisplayName(), c.displayName) << label;
    const auto domain = env.CreateDefaultSettingsDomain();
    if (c.defaults == 0) {
      EXPECT_EQ(domain, nullptr) << label;
    } else {
      ASSERT_NE(domain, nullptr) << label;
      std::size_t count = 0;
      domain->EnumerateValues([&](const std::wstring&, const PropertyValue&) { ++count; }, true);
      EXPECT_EQ(count, c.defaults) << label;
    }
  }

  const ServerEnvironmentImpl withoutStorage(
      std::make_shared<const ServerEnvironmentInfo>(LoadServerEnvironmentInfo(nullptr)));
  EXPECT_EQ(withoutStorage.GetEnvironmentName(), "global");
}

TEST(ServerEnvironmentTest, ParseEnvironmentKind) {
  struct Case {
    const char* text;
    EnvironmentKind kind;
  } const cases[] = {
      {"us", US},          {"US", US},           {"Vardell", Vardell}, {"staging", Staging},
      {"sTaGiNg", Staging}, {"global", Global},  {"", Global},        {"us ", Global},
      {"usa", Global},     {"0", Global},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseEnvironmentKind(c.text), c.kind) << c.text;
  }
}

TEST(ServerEnvironmentTest, BuiltInRecordsAreCompleteAndWellFormed) {
  struct Case {
    EnvironmentKind kind;
    const char* name;
    std::size_t webHosts;
    bool us;
    bool routerTemplate;
    std::size_t fileOverrides;
  } const cases[] = {
      {Global, "global", 12, false, false, 0},
      {US, "us", 5, true, true, 1},
      {Vardell, "vardell", 10, false, false, 0},
      {Staging, "staging", 6, false, false, 0},
  };
  for (const Case& c : cases) {
    const ServerEnvironmentImpl env(std::make_shared<const ServerEnvironmentInfo>(GetBuiltInEnvironment(c.kind)));
    SCOPED_TRACE(c.name);
    EXPECT_EQ(env.GetEnvironmentName(), c.name);
    EXPECT_EQ(env.IsUsEnvironment(), c.us);
    EXPECT_EQ(env.IsRegionalEnvironment(), c.us);
    for (int32_t host = ProfilePicture; host <= ScreenSharing; ++host) {
      const std::string name = env.GetHost(static_cast<EnvironmentHost>(host));
      EXPECT_FALSE(name.empty()) << host;
      EXPECT_EQ(name.find_first_of(":/ "), std::string::npos) << name;
    }
    const std::set<std::string> webHosts = env.GetWebHosts();
    EXPECT_EQ(webHosts.size(), c.webHosts);
    const std::string router = env.GetRouterHostTemplate();
    EXPECT_EQ(!router.empty(), c.routerTemplate);
    if (c.routerTemplate) {
      EXPECT_NE(router.find("%1%"), std::string::npos);
    }
    EXPECT_EQ(env.GetFileNameOverrides().size(), c.fileOverrides);

    const std::string one = env.FormatEnvironmentURL(WebLinkOne, {});
    const std::string two = env.FormatEnvironmentURL(WebLinkTwo, {});
    for (const std::string& link : {one, two}) {
      EXPECT_EQ(link.rfind("https://", 0), 0u) << link;
      EXPECT_NE(link.find("/link/?url="), std::string::npos) << link;
    }
    // The regional deployment has a single link page for both kinds.
    EXPECT_EQ(one == two, c.us);
  }
  const auto us = GetBuiltInEnvironment(US).fileNameOverrides;
  EXPECT_EQ(us, (std::map<std::string, std::string>{{"/environment.json", "/environment.native-us.json"}}));
}

TEST(ServerEnvironmentTest, DefaultSettingsDomainOverridesRegisteredDefaults) {
  using Values = std::map<std::wstring, PropertyValue>;
  struct Case {
    EnvironmentKind kind;
    Values expected;
  } const cases[] = {
      {Staging,
       {{L"Trelby_Gateway", int32_t{3}},
        {L"UseTestMasterKeys", true},
        {L"AuthHostUrlPrefix", int32_t{4}},
        {L"ConsoleUrlPrefix", int32_t{1}}}},
      {Vardell,
       {{L"Trelby_Gateway", int32_t{1}},
        {L"UseTestMasterKeys", true},
        {L"AuthHostUrlPrefix", int32_t{1}},
        {L"ConsoleUrlPrefix", int32_t{1}}}},
      {US,
       {{L"Trelby_Gateway", int32_t{16}},
        {L"UseTestMasterKeys", false},
        {L"AuthHostUrlPrefix", int32_t{10}},
        {L"ConsoleUrlPrefix", int32_t{18}},
        {L"ErrorReporting", int32_t{1}},
        {L"HideErrorReportingOption", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const ServerEnvironmentImpl env(std::make_shared<const ServerEnvironmentInfo>(GetBuiltInEnvironment(c.kind)));
    const auto domain = env.CreateDefaultSettingsDomain();
    ASSERT_NE(domain, nullptr);
    EXPECT_EQ(domain->GetName(), "Default Domain ServerEnvironment");
    EXPECT_EQ(domain->GetType(), kssettings::Defaults);
    EXPECT_EQ(domain->GetPriority(), 0xFFFFFFFFu);
    EXPECT_EQ(domain->GetUuid(), boost::uuids::nil_uuid());
    Values held;
    domain->EnumerateValues([&](const std::wstring& key, const PropertyValue& value) { held[key] = value; }, true);
    EXPECT_TRUE(held == c.expected);
    // Each caller gets its own domain to hand to a settings object.
    EXPECT_NE(env.CreateDefaultSettingsDomain(), domain);
  }
}

TEST(ServerEnvironmentTest, FormatEnvironmentURL) {
  ServerEnvironmentInfo info;
  info.urls[WebLinkOne] = "https://www.example.com/link/?url=7";
  info.urls[WebLinkTwo] = "https://www.example.com/%2%/page?id=%1%";
  const ServerEnvironmentImpl env(std::make_shared<const ServerEnvironmentInfo>(info));

  EXPECT_EQ(env.FormatEnvironmentURL(WebLinkOne, {"surplus", "more"}), "https://www.example.com/link/?url=7");
  EXPECT_EQ(env.FormatEnvironmentURL(WebLinkTwo, {"42", "en", "x"}), "https://www.example.com/en/page?id=42");
  EXPECT_THROW(env.FormatEnvironmentURL(WebLinkTwo, {"42"}), boost::io::too_few_args);

  ksstd::testing::CapturingLog log;
  info.urls.erase(WebLinkTwo);
  const ServerEnvironmentImpl partial(std::make_shared<const ServerEnvironmentInfo>(info));
  EXPECT_EQ(partial.FormatEnvironmentURL(WebLinkTwo, {"42"}), "");
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 300);
  EXPECT_EQ(lines[0].message, L"ksserverenv::ServerEnvironmentImpl::FormatEnvironmentURL: URL not specified in environment!");
}

TEST(ServerEnvironmentTest, UnknownHostKindIsEmpty) {
  const ServerEnvironmentImpl env(std::make_shared<const ServerEnvironmentInfo>(GetBuiltInEnvironment(Global)));
  for (int32_t host : {-1, 8, 1000}) {
    EXPECT_EQ(env.GetHost(static_cast<EnvironmentHost>(host)), "") << host;
  }
}

TEST(ServerEnvironmentTest, DeploymentDataFromTheFileReplacesPlaceholders) {
  MachineFile file;
  {
    auto storage = kssettings::CreateStorageTextfile(kssettings::kStorageMachineSettings, file.Path(),
                                                     kssettings::kAccessReadWrite, L"");
    storage->SaveString(L"ServerEnvironment", L"us");
    storage->SaveString(L"ServerEnvironment\\Host_WebApi", L"api.mycloud.test");
    storage->SaveString(L"ServerEnvironment\\Host_Download", L"https://evil.test/x");
    storage->SaveString(L"ServerEnvironment\\RouterHostTemplate", L"r%1%.mycloud.test");
    storage->SaveString(L"ServerEnvironment\\URL_WebLinkOne", L"https://www.mycloud.test/link/?url=%1%");
    storage->SaveString(L"ServerEnvironment\\URL_WebLinkTwo", L"http://www.mycloud.test/plain");
    storage->SaveStringVector(L"ServerEnvironment\\WebHosts", {L"www.mycloud.test", L"account.mycloud.test"});
  }
  ksstd::testing::CapturingLog log;
  const ServerEnvironmentImpl env = FromFile(file);
  const ServerEnvironmentInfo builtIn = GetBuiltInEnvironment(US);

  EXPECT_EQ(env.GetEnvironmentName(), "us");
  EXPECT_EQ(env.GetHost(WebApi), "api.mycloud.test");
  EXPECT_EQ(env.GetHost(Download), builtIn.hosts.at(Download));
  EXPECT_EQ(env.GetRouterHostTemplate(), "r%1%.mycloud.test");
  EXPECT_EQ(env.FormatEnvironmentURL(WebLinkOne, {"5"}), "https://www.mycloud.test/link/?url=5");
  EXPECT_EQ(env.FormatEnvironmentURL(WebLinkTwo, {}), builtIn.urls.at(WebLinkTwo));
  EXPECT_EQ(env.GetWebHosts(), (std::set<std::string>{"www.mycloud.test", "account.mycloud.test"}));
  EXPECT_TRUE(log.Contains(L"ServerEnvironment\\Host_Download", 200));
  EXPECT_TRUE(log.Contains(L"ServerEnvironment\\URL_WebLinkTwo", 200));
}

TEST(ServerEnvironmentTest, DeploymentDataOfTheWrongFormIsIgnored) {
  struct Case {
    const wchar_t* key;
    const wchar_t* value;
  } const cases[] = {
      {L"ServerEnvironment\\Host_WebApi", L"api.example.test/path"},
      {L"ServerEnvironment\\Host_WebApi", L"-api.example.test"},
      {L"ServerEnvironment\\Host_WebApi", L"api example.test"},
      {L"ServerEnvironment\\RouterHostTemplate", L"router.example.test"},
      {L"ServerEnvironment\\RouterHostTemplate", L"router%1%%2%.example.test"},
      {L"ServerEnvironment\\URL_WebLinkOne", L"https://www.example.test/%"},
      {L"ServerEnvironment\\URL_WebLinkOne", L"https://www.example.test/a b"},
  };
  const ServerEnvironmentInfo builtIn = GetBuiltInEnvironment(Global);
  for (const Case& c : cases) {
    MachineFile file;
    {
      auto storage = kssettings::CreateStorageTextfile(kssettings::kStorageMachineSettings, file.Path(),
                                                       kssettings::kAccessReadWrite, L"");
      storage->SaveString(c.key, c.value);
    }
    const ServerEnvironmentInfo info = LoadServerEnvironmentInfo(file.Open());
    EXPECT_EQ(info.hosts, builtIn.hosts) << c.value;
    EXPECT_EQ(info.routerHostTemplate, builtIn.routerHostTemplate) << c.value;
    EXPECT_EQ(info.urls, builtIn.urls) << c.value;
  }
}

// The only test that touches the process-wide choice: under ctest every test
// runs in its own process, and no other test here depends on it.
TEST(ServerEnvironmentTest, SelectionHappensOnceAndSnapshotsKeepTheirDeployment) {
  const auto before = CreateServerEnvironment();
  EXPECT_EQ(before->GetEnvironmentName(), "global");

  MachineFile staging;
  staging.WriteLines("[strng] ServerEnvironment = \"staging\"\n");
  SelectServerEnvironment(staging.Open());
  const auto after = CreateServerEnvironment();
  EXPECT_EQ(after->GetEnvironmentName(), "staging");
  EXPECT_EQ(before->GetEnvironmentName(), "global");

  MachineFile us;
  us.WriteLines("[strng] ServerEnvironment = \"us\"\n");
  SelectServerEnvironment(us.Open());
  SelectServerEnvironment(nullptr);
  EXPECT_EQ(CreateServerEnvironment()->GetEnvironmentName(), "staging");
}

}  // namespace
}  // namespace ksserverenv
