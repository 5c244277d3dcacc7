#include "ipc/error_categories.h"

#include "ipc/devicemanagement_errors.h"
#include "ipc/rcommand_errors.h"
#include "ipc/securenetwork_errors.h"

#include <boost/date_time/posix_time/posix_time_duration.hpp>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/testing/capturing_log.h"
#include "ipc/secure_network_context.h"

namespace {

struct MessageCase {
  const boost::system::error_category* category;
  int value;
  const char* message;
};

std::ostream& operator<<(std::ostream& out, const MessageCase& c) {
  return out << c.category->name() << "/" << c.value;
}

const boost::system::error_category& Async() { return kssecurenetwork::GetAsyncMessagingErrorCategory(); }
const boost::system::error_category& Network() { return kssecurenetwork::SecureNetworkErrorCode::GetErrorCategory(); }
const boost::system::error_category& Transport() { return kssecurenetwork::GetTransportErrorCategory(); }
const boost::system::error_category& Managed() { return ksproviderapi::ManagedDeviceV1::GetErrorCategory(); }
const boost::system::error_category& RCommand() { return ksrcmd::GetErrorCategory(); }

// Every text is compared: peers and logs see these words, and a slip in
// one entry would otherwise go unnoticed. The gaps of each table check the
// fallback texts.
const MessageCase kMessages[] = {
    {&Async(), 1, "WrongData"},
    {&Async(), 2, "Invalid parameters"},
    {&Async(), 0, "unknown error"},
    {&Async(), 3, "unknown error"},
    {&Network(), 0, "Success"},
    {&Network(), 1, "Wrong data"},
    {&Network(), 2, "Invalid parameters"},
    {&Network(), 3, "Could not connect"},
    {&Network(), 4, "Invalid response"},
    {&Network(), 5, "Connection error"},
    {&Network(), 6, "Connection reset"},
    {&Network(), 7, "Connection not found"},
    {&Network(), 8, "Timeout"},
    {&Network(), 9, "Authentication failed"},
    {&Network(), 10, "unknown error 10"},
    {&Network(), 11, "Provider error"},
    {&Network(), 12, "Internal error"},
    {&Network(), 13, "Shutdown"},
    {&Network(), 14, "Revoked certificate"},
    {&Network(), 15, "Unkown certificate"},
    {&Network(), 16, "Certificate expired"},
    {&Network(), 17, "CA mismatch"},
    {&Network(), 18, "Invalid request"},
    {&Network(), 19, "unknown error 19"},
    {&Network(), -3, "unknown error -3"},
    {&Transport(), 0, "unknown error 0"},
    {&Transport(), 1, "UnknownError in Transport"},
    {&Transport(), 2, "Wrong Packet Type"},
    {&Transport(), 3, "Invalid Data"},
    {&Transport(), 4, "Failed to Send"},
    {&Transport(), 5, "unknown error 5"},
    {&Managed(), 0, "Success"},
    {&Managed(), 1, "DatabaseError"},
    {&Managed(), 2, "Request data was invalid"},
    {&Managed(), 3, "Permission denied"},
    {&Managed(), 4, "Invalid parameter"},
    {&Managed(), 5, "Request conflicted with existing data"},
    {&Managed(), 6, "custom error"},
    {&Managed(), 7, "Internal server error"},
    {&Managed(), 8, "Invalid response"},
    {&Managed(), 9, "unknown error 9"},
    {&Managed(), 10, "Wrong Password"},
    {&Managed(), 11, "Already Managed Device"},
    {&Managed(), 12, "Bruteforce Protection"},
    {&Managed(), 13, "unknown error 13"},
    {&Managed(), 14, "Authentication failed"},
    {&Managed(), 15, "Unhandled"},
    {&Managed(), 16, "IPC not available"},
    {&Managed(), 17, "No manager"},
    {&Managed(), 18, "Not Connected"},
    {&Managed(), 19, "Nimbleway not activated"},
    {&Managed(), 20, "IoT endpoints maximum number reached"},
    {&Managed(), 21, "Administrator verification required"},
    {&Managed(), 22, "unknown error 22"},
    {&RCommand(), 0, "Success"},
    {&RCommand(), 1, "Timeout"},
    {&RCommand(), 2, "No route"},
    {&RCommand(), 3, "Cancel"},
    {&RCommand(), 4, "Command not handled by receiver"},
    {&RCommand(), 5, "Unknown error"},
    {&RCommand(), 6, "No Keepalive"},
    {&RCommand(), 7, "Unknown error 7"},
};

class CategoryMessageTest : public ::testing::TestWithParam<MessageCase> {};

TEST_P(CategoryMessageTest, MessageMatchesTable) {
  const MessageCase& c = GetParam();
  EXPECT_EQ(c.category->message(c.value), c.message);
  // The library's default rule: every value but 0 is a failure.
  EXPECT_EQ(c.category->failed(c.value), c.value != 0);
}

INSTANTIATE_TEST_SUITE_P(AllCategories, CategoryMessageTest, ::testing::ValuesIn(kMessages));

TEST(ErrorCategoryTest, NamesAndMakersPairWithTheSingleInstances) {
  EXPECT_STREQ(Async().name(), "AsyncMessaging");
  EXPECT_STREQ(Network().name(), "SecureNetwork");
  EXPECT_STREQ(Transport().name(), "SecureNetworkTransport");
  EXPECT_STREQ(Managed().name(), "ManagedDevice");
  EXPECT_STREQ(RCommand().name(), "RCommand");

  // Codes made in different places compare equal only through the one
  // instance of each category.
  const boost::system::error_code async = kssecurenetwork::AsyncMessagingError::InvalidParameters;
  EXPECT_EQ(async, boost::system::error_code(2, Async()));
  EXPECT_EQ(kssecurenetwork::make_error_code(kssecurenetwork::TransportError::FailedToSend),
            boost::system::error_code(4, Transport()));
  EXPECT_EQ(kssecurenetwork::SecureNetworkErrorCode::make_error_code(18),
            kssecurenetwork::SecureNetworkErrorCode::InvalidRequest);
  EXPECT_EQ(ksproviderapi::ManagedDeviceV1::make_error_code(12),
            ksproviderapi::ManagedDeviceV1::BruteforceProtection);
  EXPECT_EQ(ksrcmd::make_error_code(6), ksrcmd::NoKeepalive);
  // Same value, different category: not the same error.
  EXPECT_NE(ksrcmd::make_error_code(1), kssecurenetwork::SecureNetworkErrorCode::make_error_code(1));
  EXPECT_FALSE(ksrcmd::make_error_code(ksrcmd::Success).failed());
}

TEST(RemoteCommandResultTest, WireResultsConvertToRCommandCodes) {
  struct Case {
    uint32_t result;
    int rcommand;
  };
  const Case cases[] = {{1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 5}, {6, 4},
                        {7, 5}, {8, 6}, {0, 5}, {9, 5}, {0xFFFFFFFF, 5}};
  for (const Case& c : cases) {
    const boost::system::error_code code = ksrcmd::ToRCommandError(c.result);
    EXPECT_EQ(&code.category(), &RCommand()) << c.result;
    EXPECT_EQ(code.value(), c.rcommand) << c.result;
  }
}

TEST(RemoteCommandResultTest, CodesConvertBackToWireResults) {
  struct Case {
    boost::system::error_code code;
    uint32_t result;
  };
  const Case cases[] = {
      {ksrcmd::make_error_code(0), 1},
      {ksrcmd::make_error_code(1), 2},
      {ksrcmd::make_error_code(2), 3},
      {ksrcmd::make_error_code(3), 4},
      {ksrcmd::make_error_code(4), 6},
      {ksrcmd::make_error_code(5), 5},
      {ksrcmd::make_error_code(6), 8},
      {ksrcmd::make_error_code(7), 0},
      {boost::system::error_code(), 1},
      {boost::system::error_code(0, boost::system::system_category()), 1},
      {boost::system::error_code(5, boost::system::system_category()), 0},
      // Success of any other category is not a remote-command answer.
      {boost::system::error_code(0, boost::system::generic_category()), 0},
      {kssecurenetwork::SecureNetworkErrorCode::make_error_code(0), 0},
      {kssecurenetwork::SecureNetworkErrorCode::make_error_code(1), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ksrcmd::ToRemoteCommandResult(c.code), c.result) << c.code.category().name() << "/" << c.code.value();
  }
}

TEST(CategoryNameLookupTest, FindsOwnAndStandardCategories) {
  const std::vector<const boost::system::error_category*> known = {
      &Async(), &Network(), &Transport(), &Managed(), &RCommand(), &boost::system::system_category(),
      &boost::system::generic_category()};
  for (const auto* category : known) {
    EXPECT_EQ(&ksclientbase::GetErrorCategoryByName(category->name()), category) << category->name();
    const boost::system::error_code code = ksclientbase::MakeErrorCode(category->name(), 7);
    EXPECT_EQ(&code.category(), category) << category->name();
    EXPECT_EQ(code.value(), 7);
  }
}

TEST(CategoryNameLookupTest, UnknownNameThrows) {
  for (const std::string name : {"NoSuchCategory", "", "rcommand", "RCommand ", "System"}) {
    try {
      ksclientbase::GetErrorCategoryByName(name);
      ADD_FAILURE() << "no exception for \"" << name << "\"";
    } catch (const ksclientbase::CategoryParseError& e) {
      EXPECT_EQ(std::string(e.what()), "Unknown error_category " + name);
    }
    EXPECT_THROW(ksclientbase::MakeErrorCode(name, 1), ksclientbase::CategoryParseError) << name;
  }
}

class OtherCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "OtherSubsystem"; }
  std::string message(int) const override { return "other"; }
};

TEST(CategoryNameLookupTest, RegisteredCategoryIsFound) {
  static const OtherCategory other;
  EXPECT_THROW(ksclientbase::MakeErrorCode("OtherSubsystem", 3), ksclientbase::CategoryParseError);
  ksclientbase::RegisterErrorCategory(other);
  ksclientbase::RegisterErrorCategory(other);
  const boost::system::error_code code = ksclientbase::MakeErrorCode("OtherSubsystem", 3);
  EXPECT_EQ(&code.category(), &other);
  EXPECT_EQ(code.value(), 3);
}

TEST(AcknowledgementErrorCodeTest, UnknownCategoryIsAFailureNeverSuccess) {
  ksstd::testing::CapturingLog log;
  struct Case {
    const char* name;
    int value;
    boost::system::error_code expected;
  };
  const boost::system::error_code invalidResponse =
      kssecurenetwork::SecureNetworkErrorCode::InvalidResponse;
  const Case cases[] = {
      {"RCommand", 0, ksrcmd::make_error_code(0)},
      {"SecureNetwork", 8, kssecurenetwork::SecureNetworkErrorCode::make_error_code(8)},
      {"system", 0, boost::system::error_code()},
      {"FutureCategory", 0, invalidResponse},
      {"FutureCategory", 5, invalidResponse},
      {"", 0, invalidResponse},
  };
  for (const Case& c : cases) {
    log.Clear();
    const boost::system::error_code code = kssecurenetwork::AcknowledgementErrorCode(c.name, c.value);
    EXPECT_EQ(code, c.expected) << c.name << "/" << c.value;
    const bool unknown = c.expected == invalidResponse;
    EXPECT_EQ(log.Contains(L"SecureNetwork::HandleAcknowledge exception: Unknown error_category", 300), unknown)
        << c.name;
  }
}

TEST(SecureNetworkContextTest, KeysHaveDistinctIdsAndValuesStayApart) {
  const kssecurenetwork::ContextKey<int> first;
  const kssecurenetwork::ContextKey<int> second;
  std::set<uint64_t> ids = {first.GetId(), second.GetId(), kssecurenetwork::CustomTimeoutKey.GetId()};
  EXPECT_EQ(ids.size(), 3u);

  kssecurenetwork::Context context;
  EXPECT_FALSE(context.HasValue(first));
  context.SetValue(first, 1);
  context.SetValue(second, 2);
  context.SetValue(kssecurenetwork::CustomTimeoutKey, boost::posix_time::time_duration(boost::posix_time::seconds(3)));
  ASSERT_NE(context.GetValue(first), nullptr);
  EXPECT_EQ(*context.GetValue(first), 1);
  EXPECT_EQ(*context.GetValue(second), 2);
  EXPECT_EQ(context.GetValue(kssecurenetwork::CustomTimeoutKey)->total_seconds(), 3);

  context.RemoveValue(first);
  EXPECT_FALSE(context.HasValue(first));
  EXPECT_EQ(context.GetValue(first), nullptr);
  EXPECT_TRUE(context.HasValue(second));
  context.RemoveValue(first);  // nothing left under the ID: no effect
  EXPECT_TRUE(context.HasValue(kssecurenetwork::CustomTimeoutKey));
}

}  // namespace
