#include "agent/framework/jump_gate_enrollment.h"
#include "agent/framework/jumpgate/testing/fake_secure_network.h"
#include "agent/framework/ks_network.h"
#include "base/testing/capturing_log.h"
#include "devicemanagement/mdv2/testing/fake_managed_device_company.h"
#include "settings/core/settings_object.h"
#include "wire/bcommand.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

namespace ksvornick {
namespace enrollmentTest {

namespace flags = kssettings::flags;
using testing::FakeSecureNetwork;

constexpr wchar_t kEnrolled[] = L"AccessGatewayEnrolled";
constexpr wchar_t kConfigAllocated[] = L"AccessGatewayConfigDataAllocated";
constexpr wchar_t kEndpointAllocated[] = L"AccessGatewayEndpointDataAllocated";

class JumpGateEnrollmentTest : public ::testing::Test {
 protected:
  JumpGateEnrollmentTest() {
    for (const wchar_t* key : {L"Is_Logged_In", kEnrolled, kConfigAllocated, kEndpointAllocated}) {
      m_Settings->RegisterProperty(key, false, flags::kMachineSettings | flags::kKindBool);
    }
    m_StateConnection = m_Enrollment->SubscribeEnrollmentState(
        [this](std::int32_t oldState, std::int32_t newState) { m_States.emplace_back(oldState, newState); });
  }

  void Set(const wchar_t* key, bool value) {
    m_Settings->SetPropertyValueInternal(key, value, true, kssettings::PropertyChangedBy::Logic);
  }
  bool Get(const wchar_t* key) { return m_Settings->GetBool(key); }
  // (type, company parameter) of each request sent so far.
  std::vector<std::pair<int, std::optional<std::uint32_t>>> Requests() {
    std::vector<std::pair<int, std::optional<std::uint32_t>>> result;
    for (const auto& sent : m_Network->SentCommands()) {
      EXPECT_EQ(sent.target.value, 53u);
      EXPECT_EQ(sent.command.GetCommandClass(), 148);
      const auto [length, company] = sent.command.GetParamUInt(1);
      result.emplace_back(sent.command.GetCommandType(),
                          length != 0 ? std::optional<std::uint32_t>(company) : std::nullopt);
    }
    return result;
  }
  void EnrollFor(std::uint32_t company) {
    m_Device->SetCompany(company);
    Set(L"Is_Logged_In", true);
    m_Enrollment->Start(m_Device);
    m_Network->AnswerWithResult(0);
  }

  ksstd::testing::CapturingLog m_Log;
  std::shared_ptr<kssettings::Settings> m_Settings = std::make_shared<kssettings::Settings>(
      L"test", kssettings::kMachineSettingsKind, std::vector<kssettings::ISettingsConverterPtr>{}, false,
      kssettings::SettingsEdition::Default, nullptr);
  std::shared_ptr<FakeSecureNetwork> m_Network = std::make_shared<FakeSecureNetwork>();
  std::shared_ptr<MDv2::testing::FakeManagedDeviceCompany> m_Device =
      std::make_shared<MDv2::testing::FakeManagedDeviceCompany>();
  std::shared_ptr<JumpGateEnrollment> m_Enrollment = JumpGateEnrollment::Create(m_Network, m_Settings);
  std::vector<std::pair<std::int32_t, std::int32_t>> m_States;
  ksstd::SignalConnection m_StateConnection;
};

using RequestList = std::vector<std::pair<int, std::optional<std::uint32_t>>>;

TEST_F(JumpGateEnrollmentTest, ACompanyIsEnrolledOnceAndRecorded) {
  EnrollFor(1234);
  EXPECT_EQ(Requests(), (RequestList{{1, 1234}}));
  const auto sent = m_Network->SentCommands();
  const ksstd::ByteArrayTuple raw = sent[0].command.GetParam(1);
  ASSERT_EQ(raw.get<0>(), 4u);
  const auto* bytes = raw.get<1>().get();
  EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + 4), (std::vector<unsigned char>{0xd2, 0x04, 0, 0}));

  EXPECT_EQ(m_Enrollment->GetCompanyIdProperty().Get(), 1234u);
  EXPECT_TRUE(Get(kEnrolled));
  EXPECT_TRUE(Get(kConfigAllocated));
  EXPECT_TRUE(Get(kEndpointAllocated));
  EXPECT_EQ(m_States, (std::vector<std::pair<std::int32_t, std::int32_t>>{{0, 1234}}));
  EXPECT_TRUE(m_Log.Contains(L"JumpGateEnrollment::Enroll: company ID [1234] - Device is enrolled as JumpGate",
                             kslogging::Info));

  // The same company again: nothing to do.
  m_Device->RaiseChanged();
  EXPECT_EQ(Requests().size(), 1u);
}

TEST_F(JumpGateEnrollmentTest, AnotherCompanyIsPrecededByAnUnenrolment) {
  EnrollFor(1234);
  m_Device->SetCompany(5678);
  m_Device->RaiseChanged();
  EXPECT_EQ(Requests(), (RequestList{{1, 1234}, {25, std::nullopt}, {1, 5678}}));
  EXPECT_TRUE(m_Log.Contains(
      L"JumpGateEnrollment::Enroll: company ID [5678] - Already enrolled for company id [1234], unenrolling",
      kslogging::Warning));
  m_Network->AnswerWithResult(0);  // unenrolled
  m_Network->AnswerWithResult(0);  // enrolled for the new company
  EXPECT_EQ(m_Enrollment->GetCompanyIdProperty().Get(), 5678u);
  EXPECT_TRUE(Get(kEnrolled));
  EXPECT_EQ(m_States, (std::vector<std::pair<std::int32_t, std::int32_t>>{{0, 1234}, {1234, 0}, {0, 5678}}));
}

TEST_F(JumpGateEnrollmentTest, NoCompanyUnenrolsAnEnrolledDeviceOnly) {
  m_Device->SetCompany(0);
  Set(L"Is_Logged_In", true);
  m_Enrollment->Start(m_Device);
  EXPECT_TRUE(Requests().empty());
  EXPECT_TRUE(
      m_Log.Contains(L"JumpGateEnrollment::UnenrollWhenLoggedIn: JumpGate device already unenrolled", kslogging::Info));

  m_Device->SetCompany(77);
  m_Device->RaiseChanged();
  m_Network->AnswerWithResult(0);
  ASSERT_TRUE(Get(kEnrolled));
  m_Device->SetAnswer({1, 77});  // the state says "no company"
  m_Device->RaiseChanged();
  EXPECT_EQ(Requests().back(), (std::pair<int, std::optional<std::uint32_t>>{25, std::nullopt}));
  m_Network->AnswerWithResult(0);
  EXPECT_EQ(m_Enrollment->GetCompanyIdProperty().Get(), 0u);
  EXPECT_FALSE(Get(kEnrolled));
  // The allocations stay recorded.
  EXPECT_TRUE(Get(kConfigAllocated));
  EXPECT_TRUE(Get(kEndpointAllocated));
  EXPECT_TRUE(m_Log.Contains(L"JumpGateEnrollment::Unenroll: Device is unenrolled", kslogging::Info));
}

// Answers that leave the enrolment as it was.
struct EnrollErrorCase {
  const char* name;
  enum { Code, NoResult, Failure } kind;
  std::uint32_t code;
  std::vector<const wchar_t*> logs;
};

void PrintTo(const EnrollErrorCase& c, std::ostream* os) { *os << c.name; }

class JumpGateEnrollmentErrorTest : public JumpGateEnrollmentTest,
                                    public ::testing::WithParamInterface<EnrollErrorCase> {};

TEST_P(JumpGateEnrollmentErrorTest, EnrolFailuresAreLoggedAndChangeNothing) {
  const EnrollErrorCase& c = GetParam();
  m_Device->SetCompany(42);
  Set(L"Is_Logged_In", true);
  m_Enrollment->Start(m_Device);
  switch (c.kind) {
    case EnrollErrorCase::Code:
      m_Network->AnswerWithResult(c.code);
      break;
    case EnrollErrorCase::NoResult:
      m_Network->Answer({}, ksbcommand::BCommand(1, 0));
      break;
    case EnrollErrorCase::Failure:
      m_Network->Fail();
      break;
  }
  for (const wchar_t* text : c.logs) {
    EXPECT_TRUE(m_Log.Contains(text, kslogging::Error)) << std::wstring(text);
  }
  EXPECT_EQ(m_Enrollment->GetCompanyIdProperty().Get(), 0u);
  EXPECT_FALSE(Get(kEnrolled));
  EXPECT_TRUE(m_States.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, JumpGateEnrollmentErrorTest,
    ::testing::Values(
        EnrollErrorCase{"Parsing", EnrollErrorCase::Code, 1,
                        {L"JumpGateEnrollment::Enroll: Company ID [42] - Received error: [Command Parsing Failed]"}},
        EnrollErrorCase{"Forbidden", EnrollErrorCase::Code, 4,
                        {L"JumpGateEnrollment::Enroll: Company ID [42] - Received error: [Forbidden]"}},
        EnrollErrorCase{"UnknownCode", EnrollErrorCase::Code, 9,
                        {L"JumpGateEnrollment::EnrollErrorCodeToString: Unexpected error code",
                         L"JumpGateEnrollment::Enroll: Company ID [42] - Received error: [Unexpected error code]"}},
        EnrollErrorCase{"NoResult", EnrollErrorCase::NoResult, 0,
                        {L"JumpGateEnrollment::Enroll: Company ID [42] - Received error: [Unexpected error code]"}},
        EnrollErrorCase{"SendFailed", EnrollErrorCase::Failure, 0,
                        {L"JumpGateEnrollment::Enroll: company ID [42] - Request failed"}}),
    [](const ::testing::TestParamInfo<EnrollErrorCase>& info) { return std::string(info.param.name); });

TEST_F(JumpGateEnrollmentTest, UnenrolFailuresKeepTheEnrolment) {
  EnrollFor(1234);
  m_Device->SetCompany(0);
  m_Device->RaiseChanged();
  m_Network->AnswerWithResult(3);
  EXPECT_TRUE(m_Log.Contains(L"JumpGateEnrollment::Unenroll: Received error with code [3]", kslogging::Error));
  m_Device->RaiseChanged();
  m_Network->Fail();
  EXPECT_TRUE(m_Log.Contains(L"JumpGateEnrollment::Unenroll: Request failed", kslogging::Error));
  EXPECT_EQ(m_Enrollment->GetCompanyIdProperty().Get(), 1234u);
  EXPECT_TRUE(Get(kEnrolled));
}

TEST_F(JumpGateEnrollmentTest, TheDeviceManagementIsFollowedOnlyWhileLoggedIn) {
  m_Device->SetCompany(1234);
  m_Enrollment->Start(m_Device);
  m_Device->RaiseChanged();
  EXPECT_EQ(m_Device->queries, 0);

  Set(L"Is_Logged_In", true);
  EXPECT_EQ(m_Device->queries, 1);
  m_Device->RaiseChanged();
  EXPECT_EQ(m_Device->queries, 2);

  Set(L"Is_Logged_In", false);
  m_Device->RaiseChanged();
  EXPECT_EQ(m_Device->queries, 2);
}

TEST_F(JumpGateEnrollmentTest, TheReducedFormOnlyUnenrolsWhenLoggedIn) {
  Set(kEnrolled, true);
  m_Enrollment->StartUnenrollmentWatch();
  EXPECT_TRUE(m_Log.Contains(L"JumpGateEnrollment::UnenrollWhenLoggedIn: Client is not logged in (online), cannot "
                             L"uneroll the JumpGate",
                             kslogging::Warning));
  EXPECT_TRUE(Requests().empty());
  Set(L"Is_Logged_In", true);
  EXPECT_EQ(Requests(), (RequestList{{25, std::nullopt}}));
}

TEST_F(JumpGateEnrollmentTest, AnswersAfterDestructionAreDropped) {
  m_Device->SetCompany(1234);
  Set(L"Is_Logged_In", true);
  m_Enrollment->Start(m_Device);
  m_StateConnection.Disconnect();
  m_Enrollment.reset();
  m_Network->AnswerWithResult(0);
  EXPECT_FALSE(Get(kEnrolled));
}

// A device-management module that also answers the company query.
class CompanyModule : public MDv2::IManagedDeviceModule, public MDv2::testing::FakeManagedDeviceCompany {};

TEST_F(JumpGateEnrollmentTest, TheCoreModuleIsUsedWhenItReportsTheCompany) {
  Set(L"Is_Logged_In", true);
  m_Enrollment->StartEnrollmentWatch(std::make_shared<MDv2::IManagedDeviceModule>());
  EXPECT_TRUE(m_Log.Contains(L"JumpGate cannot be enrolled", kslogging::Error));
  EXPECT_TRUE(Requests().empty());

  const auto module = std::make_shared<CompanyModule>();
  module->SetCompany(9);
  m_Enrollment->StartEnrollmentWatch(module);
  EXPECT_EQ(Requests(), (RequestList{{1, 9}}));
}

}  // namespace enrollmentTest
}  // namespace ksvornick
