#include "agent/framework/jumpgate/testing/fake_secure_network.h"
#include "agent/framework/opt_out_manager.h"
#include "agent/framework/statistics/statistics_factory.h"
#include "agent/framework/statistics_configuration.h"
#include "settings/clientbase/secure_network_provider.h"
#include "wire/bcommand.h"

#include <gtest/gtest.h>

namespace ksvornickstatistics {
namespace factoryTest {

TEST(StatisticsFactoryTest, TheGeneralStatisticCarriesCodeAndValue) {
  const ksbcommand::BCommand command = MakeGeneralStatisticCommand(34, 4000000000u);
  EXPECT_EQ(command.GetCommandType(), 23);
  EXPECT_EQ(command.GetCommandClass(), 1);
  EXPECT_EQ(command.GetParamInt(1), std::make_tuple(std::uint64_t{4}, 34));
  EXPECT_EQ(command.GetParamUInt(3), std::make_tuple(std::uint64_t{4}, 4000000000u));
}

TEST(StatisticsFactoryTest, TheOptOutManagerNeedsTheProcessSecureNetwork) {
  const auto configuration = CreateStatisticsConfiguration(nullptr, nullptr);
  ASSERT_NE(configuration, nullptr);
  ksclientbase::SetSecureNetworkProvider({});
  EXPECT_EQ(CreateOptOutManager(configuration, nullptr, nullptr), nullptr);

  const auto network = std::make_shared<ksvornick::testing::FakeSecureNetwork>();
  ksclientbase::SetSecureNetworkProvider([network] { return network; });
  EXPECT_NE(CreateOptOutManager(configuration, nullptr, nullptr), nullptr);
  ksclientbase::SetSecureNetworkProvider({});
}

}  // namespace factoryTest
}  // namespace ksvornickstatistics
