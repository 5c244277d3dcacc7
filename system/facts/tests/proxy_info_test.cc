#include "system/facts/proxy_info.h"
#include "system/facts/server_endpoints.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <tuple>

namespace ksnetworkutils {
namespace {

TEST(ProxyEntry, ConfiguredWhenItNamesAProxyOrARelay) {
  const ProxyRelay relay{L"127.0.0.1", 5939};
  struct Case {
    std::int32_t type;
    std::wstring host;
    std::optional<ProxyRelay> relay;
    bool configured;
  };
  const Case cases[] = {
      {kProxyTypeConfigured, L"proxy", std::nullopt, true},
      {kProxyTypeDisabled, L"proxy", std::nullopt, false},
      {kProxyTypeDisabled, L"", relay, true},
      {kProxyTypeAutomaticDetection, L"", std::nullopt, false},
      {kProxyTypeAutomaticDetection, L"wpad-proxy", std::nullopt, true},
      {kProxyTypeNone, L"", std::nullopt, false},
  };
  for (const Case& c : cases) {
    const ProxyEntry entry = MakeProxyEntry(c.type, MakeProxyInfo(c.host, 8080, std::nullopt, std::nullopt, c.relay));
    const std::optional<ProxyEntry> configured = GetConfiguredProxy(entry);
    ASSERT_EQ(configured.has_value(), c.configured) << c.type << " " << c.host;
    if (configured) {
      EXPECT_EQ(configured->type, c.type);
      EXPECT_EQ(configured->relay, c.relay);
    }
  }
}

TEST(ProxyInfo, TextFormNeverShowsThePassword) {
  struct Case {
    ProxyInfo info;
    std::wstring text;
  };
  const Case cases[] = {
      {MakeProxyInfo(L"proxy", 8080, L"alice", L"s3cret"), L"proxy:8080, user= alice"},
      {MakeProxyInfo(L"proxy", 8080, std::nullopt, L"s3cret"), L"proxy:8080, user=--"},
      {MakeProxyInfo(L"2001:db8::1", 3128, L""), L"[2001:db8::1]:3128, user= "},
      {ProxyInfo(), L":0, user=--"},
  };
  for (const Case& c : cases) {
    std::wostringstream out;
    ProxyInfoToStream(out, c.info);
    EXPECT_EQ(out.str(), c.text);
    EXPECT_EQ(ProxyInfoToString(c.info), c.text);
  }
}

TEST(ProxyInfo, EqualityIgnoresRelayTypeAndFlag) {
  const ProxyInfo base = MakeProxyInfo(L"proxy", 8080, L"alice", L"pw", ProxyRelay{L"127.0.0.1", 1});
  ProxyInfo otherRelay = base;
  otherRelay.relay = ProxyRelay{L"127.0.0.1", 2};
  EXPECT_TRUE(ProxyInfoEquals(base, otherRelay));
  otherRelay.relay.reset();
  EXPECT_TRUE(ProxyInfoEquals(base, otherRelay));
  ProxyEntry entry = MakeProxyEntry(kProxyTypeConfigured, base);
  entry.credentialsFlag = true;
  EXPECT_TRUE(ProxyInfoEquals(entry, MakeProxyEntry(kProxyTypeDisabled, base)));

  const auto differs = [&base](auto change) {
    ProxyInfo changed = base;
    change(changed);
    return !ProxyInfoEquals(base, changed);
  };
  EXPECT_TRUE(differs([](ProxyInfo& p) { p.host = L"other"; }));
  EXPECT_TRUE(differs([](ProxyInfo& p) { p.port = 3128; }));
  EXPECT_TRUE(differs([](ProxyInfo& p) { p.user.reset(); }));
  EXPECT_TRUE(differs([](ProxyInfo& p) { p.password = L"PW"; }));
  EXPECT_TRUE(differs([](ProxyInfo& p) { p.password.reset(); }));
  EXPECT_TRUE(ProxyInfoEquals(ProxyInfo(), ProxyInfo()));
}

TEST(ProxyInfo, MakeAndReset) {
  ProxyInfo info = MakeProxyInfo(L"proxy", 8080, L"alice", L"pw", ProxyRelay{L"127.0.0.1", 5938});
  ProxyEntry entry = MakeProxyEntry(kProxyTypeConfigured, info);
  EXPECT_EQ(entry.host, L"proxy");
  EXPECT_EQ(entry.password, L"pw");
  EXPECT_FALSE(entry.credentialsFlag);
  ResetProxyInfo(info);
  EXPECT_EQ(info.host, L"");
  EXPECT_EQ(info.port, 0);
  EXPECT_FALSE(info.user || info.password || info.relay);

  const LoopbackEndpoint loopback = MakeLoopbackEndpoint(5939);
  EXPECT_EQ(loopback.host, L"127.0.0.1");
  EXPECT_EQ(loopback.port, 5939);
}

TEST(ProxyEntry, Presets) {
  const std::tuple<const ProxyEntry*, std::int32_t> presets[] = {
      {&ProxyPresetNone(), -1}, {&ProxyPresetDisabled(), 0}, {&ProxyPresetAutomaticDetection(), 1}};
  for (const auto& [preset, type] : presets) {
    EXPECT_EQ(preset->type, type);
    EXPECT_TRUE(ProxyInfoEquals(*preset, ProxyInfo()));
    EXPECT_FALSE(preset->relay);
    EXPECT_FALSE(GetConfiguredProxy(*preset));
  }
  EXPECT_EQ(&ProxyPresetNone(), &ProxyPresetNone());
}

TEST(ProxySettings, RegistersTheFiveKeysInOrder) {
  struct Recorder : kssystem::ISettingsKeyRegistration {
    void RegisterBoolSetting(const std::wstring& key, bool value, std::uint64_t flags) override {
      keys.push_back({key, value ? L"true" : L"false", flags});
    }
    void RegisterIntSetting(const std::wstring& key, std::int32_t value, std::uint64_t flags) override {
      keys.push_back({key, std::to_wstring(value), flags});
    }
    void RegisterTextSetting(const std::wstring& key, const std::wstring& value, std::uint64_t flags) override {
      keys.push_back({key, L"'" + value + L"'", flags});
    }
    std::vector<std::tuple<std::wstring, std::wstring, std::uint64_t>> keys;
  } recorder;
  RegisterProxySettings(recorder);
  const std::vector<std::tuple<std::wstring, std::wstring, std::uint64_t>> expected = {
      {L"NetworkAvail", L"true", 0x104000060c},
      {L"ProxyUsername", L"''", 0x84000090d},
      {L"Proxy_Type", L"0", 0x22000090d},
      {L"Proxy_IP", L"''", 0x82000090d},
      {L"ProxyPasswordAES", L"''", 0x884000090d},
  };
  EXPECT_EQ(recorder.keys, expected);
}

}  // namespace
}  // namespace ksnetworkutils

namespace ksserverenv {
namespace {

class FixedEndpoints : public IServerEndpoints {
 public:
  explicit FixedEndpoints(std::string name) : m_Name(std::move(name)) {}
  std::string GetEnvironmentName() const override { return m_Name; }
  std::string GetHost(std::int32_t kind) const override { return kind == 6 ? "api." + m_Name + ".example" : ""; }
  std::string GetRouterHostTemplate() const override { return "router%1%." + m_Name + ".example"; }

 private:
  std::string m_Name;
};

TEST(ServerEndpoints, HandsOutWhatTheSettingsLayerMadeCurrent) {
  EXPECT_EQ(CreateServerEndpoints(), nullptr);

  auto current = std::make_shared<const FixedEndpoints>("global");
  SetServerEndpointsFactory([&current] { return std::atomic_load(&current); });
  const auto first = CreateServerEndpoints();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetHost(6), "api.global.example");

  // A snapshot keeps its deployment when another becomes current.
  std::atomic_store(&current, std::make_shared<const FixedEndpoints>("staging"));
  EXPECT_EQ(first->GetEnvironmentName(), "global");
  EXPECT_EQ(CreateServerEndpoints()->GetEnvironmentName(), "staging");

  SetServerEndpointsFactory(nullptr);
  EXPECT_EQ(CreateServerEndpoints(), nullptr);
}

}  // namespace
}  // namespace ksserverenv
