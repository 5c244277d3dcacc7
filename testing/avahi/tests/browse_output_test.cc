#include "testing/avahi/private_avahi.h"

#include <gtest/gtest.h>

namespace ksavahi::testing {
namespace {

TEST(BrowseOutputTest, ResolvedLinesAreParsedWithEscapesUndone) {
  const std::string output =
      "+;lo;IPv4;Test\\032Svc;_kstest._tcp;local\n"
      "=;lo;IPv4;Test\\032Svc;_kstest._tcp;local;host.local;127.0.0.1;0;\"b=two\" \"a=1\"\n"
      "=;lo;IPv4;Dot\\.And\\\\Slash;_kstest._tcp;local;host.local;127.0.0.1;8080;"
      "\"q=say \\\"hi\\\"\" \"semi=a;b\" \"empty=\"\n"
      "=;lo;IPv4;NoTxt;_kstest._tcp;local;host.local;127.0.0.1;1;\n"
      "=;lo;IPv4;BadPort;_kstest._tcp;local;host.local;127.0.0.1;x;\n"
      "=;truncated;line\n";
  const std::vector<BrowsedService> services = ParseBrowseOutput(output);
  ASSERT_EQ(services.size(), 3u);

  EXPECT_EQ(services[0].name, "Test Svc");
  EXPECT_EQ(services[0].interfaceName, "lo");
  EXPECT_EQ(services[0].protocol, "IPv4");
  EXPECT_EQ(services[0].type, "_kstest._tcp");
  EXPECT_EQ(services[0].domain, "local");
  EXPECT_EQ(services[0].hostName, "host.local");
  EXPECT_EQ(services[0].address, "127.0.0.1");
  EXPECT_EQ(services[0].port, 0);
  EXPECT_EQ(services[0].txt, (std::vector<std::string>{"b=two", "a=1"}));

  EXPECT_EQ(services[1].name, "Dot.And\\Slash");
  EXPECT_EQ(services[1].port, 8080);
  EXPECT_EQ(services[1].txt, (std::vector<std::string>{"q=say \"hi\"", "semi=a;b", "empty="}));

  EXPECT_EQ(services[2].name, "NoTxt");
  EXPECT_TRUE(services[2].txt.empty());
}

}  // namespace
}  // namespace ksavahi::testing
