#include "crypto/securenetworktls/device_id.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "crypto/securenetworktls/error.h"

namespace kssecurenetworktls::Certificate {
namespace {

const std::string kClient = "." + std::string(kClientDomain);
const std::string kServer = "." + std::string(kServerDomain);
// The domain with its first letter in upper case: names compare exactly.
std::string UpperFirst(std::string dotDomain) {
  dotDomain[1] = static_cast<char>(dotDomain[1] - 'a' + 'A');
  return dotDomain;
}

constexpr std::int64_t kMaxId = std::numeric_limits<std::int64_t>::max();

TEST(DeviceIdTest, NumberDecidesKindAndDomainOfTheName) {
  struct Case {
    std::int64_t number;
    PalliskIDKind kind;
    std::string fqdn;
  };
  const Case cases[] = {
      {1, PalliskIDKind::Server, "1" + kServer},
      {99999, PalliskIDKind::Server, "99999" + kServer},
      {100000, PalliskIDKind::Client, "100000" + kClient},
      {kMaxId, PalliskIDKind::Client, std::to_string(kMaxId) + kClient},
  };
  for (const Case& c : cases) {
    const PalliskIDName id = PalliskIDName::FromNumber(c.number);
    EXPECT_EQ(id.kind, c.kind) << c.number;
    EXPECT_EQ(PalliskIDToFqdn(id), c.fqdn);
    auto parsed = PalliskIDFromFqdn(c.fqdn);
    ASSERT_TRUE(parsed) << c.fqdn << ": " << parsed.GetError();
    EXPECT_EQ(parsed.Value(), id);
  }
  // A kind outside the two writes no domain rather than a wrong one.
  EXPECT_EQ(PalliskIDToFqdn(PalliskIDName{static_cast<PalliskIDKind>(7), 5}), "5.");
}

TEST(DeviceIdTest, KindOfAParsedNameComesFromItsDomain) {
  auto server = PalliskIDFromFqdn("123456" + kServer);
  ASSERT_TRUE(server);
  EXPECT_EQ(server.Value(), (PalliskIDName{PalliskIDKind::Server, 123456}));
  auto client = PalliskIDFromFqdn("5" + kClient);
  ASSERT_TRUE(client);
  EXPECT_EQ(client.Value(), (PalliskIDName{PalliskIDKind::Client, 5}));
}

TEST(DeviceIdTest, RefusesNamesThatAreNoDeviceId) {
  const std::string parse = "failed to parse FQDN: ";
  const std::string zero = "leading zero on FQDN: ";
  const std::string domain = "non-matching domain on FQDN: ";
  struct Case {
    std::string fqdn;
    std::string prefix;
  };
  const Case cases[] = {
      {"-5" + kClient, parse},
      {"-0" + kClient, parse},
      {"-9223372036854775808" + kClient, parse},
      {"+5" + kClient, parse},
      {" 5" + kClient, parse},
      {"", parse},
      {kClient, parse},
      {"9223372036854775808" + kClient, parse},
      {"99999999999999999999999" + kServer, parse},
      {"0123" + kClient, zero},
      {"0" + kServer, zero},
      {"00" + kServer, zero},
      {"12", domain},
      {"12.", domain},
      {"12" + kClient + ".", domain},
      {"12" + kClient + "x", domain},
      {"12." + kClient, domain},
      {"12 " + kClient, domain},
      {"12x" + kClient, domain},
      {"12" + std::string(kClientDomain), domain},
      {"12" + UpperFirst(kClient), domain},
      {"12" + kClient.substr(0, kClient.size() - 1), domain},
      {std::string("12") + kClient + '\0', domain},
  };
  for (const Case& c : cases) {
    auto parsed = PalliskIDFromFqdn(c.fqdn);
    ASSERT_FALSE(parsed) << "'" << c.fqdn << "' parsed as " << parsed.Value().number;
    EXPECT_EQ(parsed.GetError().Code(), make_error_code(ErrorCode::PalliskIDParsingError)) << c.fqdn;
    EXPECT_EQ(parsed.GetError().Message(), c.prefix + c.fqdn);
  }
}

}  // namespace
}  // namespace kssecurenetworktls::Certificate
