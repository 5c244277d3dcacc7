#include "settings/clientbase/secure_network_provider.h"

#include "ipc/secure_network_ipc.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

class FakeSecureNetwork : public kssecurenetwork::ISecureNetwork {
 public:
  void SendBCommandToPalliskID(const kspalliskid::PalliskID&, const ksbcommand::BCommand&, SendCallback) override {}
  void SendToPalliskIDWithContext(const kspalliskid::PalliskID&, kssecurenetwork::Commands::PayloadType,
                                  const ksstd::ByteArrayTuple&, SendCallback,
                                  const kssecurenetwork::Context&) override {}
  std::shared_ptr<kssecurenetwork::CallbackRegistration> RegisterCommandClassCallback(uint8_t,
                                                                                      DataCallback) override {
    return nullptr;
  }
  std::shared_ptr<kssecurenetwork::CallbackRegistration> RegisterSenderCallback(const kspalliskid::PalliskID&,
                                                                                DataCallback) override {
    return nullptr;
  }
};

class SecureNetworkProviderTest : public ::testing::Test {
 protected:
  void TearDown() override { ksclientbase::SetSecureNetworkProvider(nullptr); }
};

TEST_F(SecureNetworkProviderTest, FailsWithoutProvider) {
  ksclientbase::SetSecureNetworkProvider(nullptr);
  EXPECT_THROW(ksclientbase::GetSecureNetwork(), std::bad_function_call);
}

TEST_F(SecureNetworkProviderTest, LastInstallationWinsAndReleasesThePrevious) {
  auto first = std::make_shared<FakeSecureNetwork>();
  auto second = std::make_shared<FakeSecureNetwork>();
  std::weak_ptr<FakeSecureNetwork> firstWeak = first;

  ksclientbase::SetSecureNetworkProvider([keep = std::move(first)] { return keep; });
  EXPECT_EQ(firstWeak.lock(), ksclientbase::GetSecureNetwork());

  ksclientbase::SetSecureNetworkProvider([second] { return second; });
  EXPECT_EQ(second, ksclientbase::GetSecureNetwork());
  EXPECT_TRUE(firstWeak.expired());
}

class FakeAccount : public kschat::IAccount {
 public:
  explicit FakeAccount(std::uint32_t id) : m_Id(id) {}
  std::uint32_t GetAccountID() const override { return m_Id; }

 private:
  std::uint32_t m_Id;
};

TEST(AccountAccessFunctionsTest, AgentWithoutAccountAnswersNone) {
  const auto access = kschatsupport::MakeAccountAccessFunctions(nullptr);
  EXPECT_FALSE(access->GetAccountGetter().has_value());

  std::uint32_t id = 99;
  EXPECT_FALSE(access->TryGetAccountID(id));
  EXPECT_EQ(99u, id);

  std::shared_ptr<kschat::IAccount> account = std::make_shared<FakeAccount>(1);
  EXPECT_FALSE(access->TryGetAccountObject(account));
  EXPECT_EQ(nullptr, account);
}

TEST(AccountAccessFunctionsTest, GetterAnswersByTheAccountItReturns) {
  struct Case {
    const char* name;
    std::shared_ptr<kschat::IAccount> account;
    bool hasId;
    bool hasObject;
  };
  const Case cases[] = {
      {"signed in", std::make_shared<FakeAccount>(5), true, true},
      {"account without ID", std::make_shared<FakeAccount>(0), false, true},
      {"signed out", nullptr, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto access = kschatsupport::MakeAccountAccessFunctions([&c] { return c.account; });
    const auto getter = access->GetAccountGetter();
    ASSERT_TRUE(getter.has_value());
    EXPECT_EQ(c.account, (*getter)());

    std::uint32_t id = 0;
    EXPECT_EQ(c.hasId, access->TryGetAccountID(id));
    EXPECT_EQ(c.hasId ? 5u : 0u, id);

    std::shared_ptr<kschat::IAccount> object;
    EXPECT_EQ(c.hasObject, access->TryGetAccountObject(object));
    EXPECT_EQ(c.hasObject ? c.account : nullptr, object);
  }
}

}  // namespace
