#include "settings/core/settings_domain.h"

#include "base/testing/capturing_log.h"
#include "base/uuid_text.h"
#include "settings/core/settings_object.h"
#include "settings/core/testing/fake_storage.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kssettings {
namespace {

using testing::FakeStorage;

constexpr PropertyFlags kBoolMachineFlags = 0x1000000001;
constexpr PropertyFlags kUserBool = 0x1000000002;
constexpr PropertyFlags kMachineTwin = 0x40400000001;

boost::uuids::uuid Uuid(const char* text) { return ksstd::ParseUuidString(text); }

TEST(SettingsDomainBaseTest, Dump) {
  auto domain = std::make_shared<SettingsDomainBase>(
      Enforced, "Policy \xc3\xa9t\xc3\xa9", 7, Uuid("00112233-4455-6677-8899-aabbccddeeff"));
  domain->SetValue(L"B", PropertyValue(int32_t{2}));
  domain->SetValue(L"A", PropertyValue(L"x"));
  domain->SetValue(L"AB", PropertyValue(true));
  const std::wstring header =
      L"UUID:\t\t00112233-4455-6677-8899-aabbccddeeff\n"
      L"Name:\t\tPolicy \u00e9t\u00e9\n"
      L"Priority:\t7\n"
      L"Type:\t\tEnforced\n";
  EXPECT_EQ(domain->Dump(false, nullptr), header);
  EXPECT_EQ(domain->Dump(true, nullptr),
            header + L"\t\t\tA: x\n\t\t\tAB: 1\n\t\t\tB: 2\n");
  EXPECT_EQ(domain->Dump(true, [](const std::wstring& k) { return k != L"AB"; }),
            header + L"\t\t\tA: x\n\t\t\tB: 2\n");
}

TEST(SettingsDomainBaseTest, DumpOddHeaders) {
  // Priority -1 prints unsigned; an unknown type prints nothing after the tag;
  // an invalid UTF-8 name prints empty.
  SettingsDomainBase domain(7, "bad\xff", static_cast<uint32_t>(-1), boost::uuids::uuid{});
  domain.SetValue(L"K", PropertyValue(int64_t{5}));
  EXPECT_EQ(domain.Dump(true, nullptr),
            L"UUID:\t\t00000000-0000-0000-0000-000000000000\n"
            L"Name:\t\t\n"
            L"Priority:\t4294967295\n"
            L"Type:\t\t\t\t\tK: 5\n");
}

TEST(SettingsDomainBaseTest, ValuesAndEnumeration) {
  SettingsDomainBase domain(Defaults, "d", 0, boost::uuids::uuid{});
  EXPECT_TRUE(domain.IsEmpty());
  EXPECT_FALSE(domain.GetValue(L"missing").IsDefined());
  domain.SetValue(L"b", PropertyValue(int32_t{1}));
  domain.SetValue(L"a", PropertyValue(int32_t{2}));
  domain.SetValue(L"b", PropertyValue(int32_t{3}));
  EXPECT_FALSE(domain.IsEmpty());
  EXPECT_EQ(domain.GetValue(L"b"), PropertyValue(int32_t{3}));
  for (bool takeLock : {true, false}) {
    std::vector<std::wstring> keys;
    domain.EnumerateValues([&](const std::wstring& k, const PropertyValue&) { keys.push_back(k); },
                           takeLock);
    EXPECT_EQ(keys, (std::vector<std::wstring>{L"a", L"b"}));
  }
  EXPECT_THROW(domain.EnumerateValues(nullptr, true), std::bad_function_call);
}

TEST(SettingsDomainPersistentTest, IdentityDumpAndChangedBy) {
  SettingsDomainPersistent domain(nullptr, 1, false, SettingsEdition::Default);
  EXPECT_EQ(domain.GetName(), "Persistent Domain");
  EXPECT_EQ(domain.GetType(), Persistent);
  EXPECT_EQ(domain.GetPriority(), 0u);
  EXPECT_EQ(domain.GetUuid(), boost::uuids::uuid{});
  EXPECT_EQ(domain.GetSettingsKind(), 1u);
  const std::wstring header =
      L"UUID:\t\t00000000-0000-0000-0000-000000000000\n"
      L"Name:\t\tPersistent Domain\n"
      L"Priority:\t0\n"
      L"Type:\t\tPersistent\n";
  EXPECT_EQ(domain.Dump(false, nullptr), header);
  EXPECT_EQ(domain.GetChangedBy(L"K"), PropertyChangedBy::User);

  // No target storage: held in memory only, with the changed-by record.
  domain.SetPropInternal(L"K", kBoolMachineFlags, PropertyValue(true), PropertyValue(false),
                         PropertyValue(false), false, 1, 1, nullptr, PropertyChangedBy::Logic);
  domain.SetChangedBy(L"J", PropertyChangedBy::User);
  EXPECT_EQ(domain.GetChangedBy(L"K"), PropertyChangedBy::Logic);
  EXPECT_EQ(domain.GetValue(L"K"), PropertyValue(true));
  // Records follow even a dump without values.
  EXPECT_EQ(domain.Dump(false, nullptr),
            header + L"\t\t\tJ: PropertyChangedBy::User\n\t\t\tK: PropertyChangedBy::Logic\n");
  EXPECT_EQ(domain.Dump(true, [](const std::wstring& k) { return k == L"K"; }),
            header + L"\t\t\tK: 1\n\t\t\tK: PropertyChangedBy::Logic\n");
}

// The write-through rules of one set, each case on a fresh domain and storage.
TEST(SettingsDomainPersistentTest, WriteThroughRules) {
  struct Case {
    const char* name;
    PropertyFlags domainKind = 1;
    bool privileged = false;
    SettingsEdition edition = SettingsEdition::Default;
    PropertyFlags flags = kBoolMachineFlags;
    std::wstring key = L"K";
    PropertyValue value{};
    PropertyValue current{};
    PropertyValue defaultValue = PropertyValue(false);
    bool keepOut = false;
    unsigned defaultsCount = 1;
    int32_t targetType = 1;
    std::function<void(FakeStorage&)> prepareBase = nullptr;  // base storage present when set
    std::vector<std::wstring> writes{};
  };
  const Case cases[] = {
      {.name = "differs from default: saved", .value = PropertyValue(true),
       .current = PropertyValue(false), .writes = {L"Save:K"}},
      {.name = "back to default: deleted", .value = PropertyValue(false),
       .current = PropertyValue(true), .writes = {L"Delete:K"}},
      {.name = "default with a second defaults domain: saved", .value = PropertyValue(false),
       .current = PropertyValue(true), .defaultsCount = 2, .writes = {L"Save:K"}},
      {.name = "unchanged: nothing written", .value = PropertyValue(true),
       .current = PropertyValue(true), .writes = {}},
      {.name = "unchanged but overridden default: saved", .value = PropertyValue(true),
       .current = PropertyValue(true), .defaultsCount = 2, .writes = {L"Save:K"}},
      {.name = "keep out of storage", .value = PropertyValue(true),
       .current = PropertyValue(false), .keepOut = true, .writes = {}},
      {.name = "memory-only flag", .flags = kBoolMachineFlags | 0x20, .value = PropertyValue(true),
       .current = PropertyValue(false), .writes = {}},
      {.name = "other settings kind", .flags = kUserBool, .value = PropertyValue(true),
       .current = PropertyValue(false), .writes = {}},
      {.name = "no storage form", .flags = 0x9000000001, .value = PropertyValue(true),
       .current = PropertyValue(false), .writes = {}},
      {.name = "edition 2 writes nothing", .edition = SettingsEdition::Edition2,
       .flags = kBoolMachineFlags | 0x800, .value = PropertyValue(true),
       .current = PropertyValue(false), .writes = {}},
      {.name = "user settings in a privileged process", .domainKind = 2, .privileged = true,
       .flags = kUserBool, .value = PropertyValue(true), .current = PropertyValue(false),
       .writes = {}},
      {.name = "machine settings in a privileged process", .privileged = true,
       .value = PropertyValue(true), .current = PropertyValue(false), .writes = {L"Save:K"}},
      {.name = "other storage repeats the machine file: deleted", .value = PropertyValue(true),
       .current = PropertyValue(false), .targetType = 2,
       .prepareBase = [](FakeStorage& s) { s.Put(L"K", PropertyValue(int32_t{1}), "Int"); },
       .writes = {L"Delete:K"}},
      {.name = "other storage, machine file differs: saved", .value = PropertyValue(true),
       .current = PropertyValue(false), .targetType = 2,
       .prepareBase = [](FakeStorage& s) { s.Put(L"K", PropertyValue(int32_t{0}), "Int"); },
       .writes = {L"Save:K"}},
      {.name = "twin in range: both saved", .flags = kMachineTwin, .key = L"T_64",
       .value = PropertyValue(int64_t{5}), .current = PropertyValue(int64_t{0}),
       .defaultValue = PropertyValue(int64_t{0}), .writes = {L"Save:T_64", L"Save:T"}},
      {.name = "twin out of range: twin deleted", .flags = kMachineTwin, .key = L"T_64",
       .value = PropertyValue(int64_t{1} << 40), .current = PropertyValue(int64_t{0}),
       .defaultValue = PropertyValue(int64_t{0}), .writes = {L"Save:T_64", L"Delete:T"}},
      {.name = "twin back to default: both deleted", .flags = kMachineTwin, .key = L"T_64",
       .value = PropertyValue(int64_t{0}), .current = PropertyValue(int64_t{5}),
       .defaultValue = PropertyValue(int64_t{0}), .writes = {L"Delete:T_64", L"Delete:T"}},
      {.name = "twin flag without suffix", .flags = kMachineTwin, .key = L"T",
       .value = PropertyValue(int64_t{5}), .current = PropertyValue(int64_t{0}),
       .defaultValue = PropertyValue(int64_t{0}), .writes = {L"Save:T"}},
  };
  for (const Case& c : cases) {
    std::shared_ptr<FakeStorage> base;
    if (c.prepareBase) {
      base = std::make_shared<FakeStorage>(1);
      c.prepareBase(*base);
    }
    SettingsDomainPersistent domain(base, c.domainKind, c.privileged, c.edition);
    auto target = std::make_shared<FakeStorage>(c.targetType);
    domain.SetPropInternal(c.key, c.flags, c.value, c.current, c.defaultValue, c.keepOut,
                           c.defaultsCount, c.domainKind, target, PropertyChangedBy::Logic);
    EXPECT_EQ(target->Writes(), c.writes) << c.name;
    // Whatever the storage did, memory holds the value and the record.
    EXPECT_EQ(domain.GetValue(c.key), c.value) << c.name;
    EXPECT_EQ(domain.GetChangedBy(c.key), PropertyChangedBy::Logic) << c.name;
  }
}

TEST(SettingsDomainPersistentTest, StoredForms) {
  const struct {
    PropertyFlags flags;
    PropertyValue value{};
    const char* operation;
    PropertyValue stored;
  } cases[] = {
      {0x1000000001, PropertyValue(true), "Int", PropertyValue(int32_t{1})},
      {0x200000001, PropertyValue(int32_t{-4}), "Int", PropertyValue(int32_t{-4})},
      {0x100000001, PropertyValue(2.5), "Double", PropertyValue(2.5)},
      {0x800000001, PropertyValue(L"s"), "String", PropertyValue(L"s")},
      {0x10800000001, PropertyValue(L"s"), "CryptedString", PropertyValue(L"s")},
      {0x20800000001, PropertyValue(L"s"), "ProtectedString", PropertyValue(L"s")},
      {0x5000000001, PropertyValue(TBoolVector{true}), "BoolVector",
       PropertyValue(TBoolVector{true})},
      {0x14400000001, PropertyValue(TInt64Vector{1}), "CryptedInt64Vector",
       PropertyValue(TInt64Vector{1})},
  };
  for (const auto& c : cases) {
    SettingsDomainPersistent domain(nullptr, 1, false, SettingsEdition::Default);
    auto target = std::make_shared<FakeStorage>(1);
    domain.SetPropInternal(L"K", c.flags, c.value, PropertyValue(), PropertyValue(), false, 1, 1,
                           target, PropertyChangedBy::User);
    EXPECT_EQ(target->Operation(L"K"), c.operation) << std::hex << c.flags;
    EXPECT_EQ(target->Value(L"K"), c.stored) << std::hex << c.flags;
  }
}

TEST(SettingsDomainPersistentTest, StorageFailureKeepsValueInMemory) {
  ksstd::testing::CapturingLog log;
  SettingsDomainPersistent domain(nullptr, 1, false, SettingsEdition::Default);
  auto target = std::make_shared<FakeStorage>(1);
  target->FailWrites(true);
  domain.SetPropInternal(L"K", kBoolMachineFlags, PropertyValue(true), PropertyValue(false),
                         PropertyValue(false), false, 1, 1, target, PropertyChangedBy::Logic);
  EXPECT_TRUE(log.Contains(
      L"SettingsDomainPersistent::SetPropInternal() save to storage exception: fake save failure",
      kslogging::Error));
  EXPECT_EQ(domain.GetValue(L"K"), PropertyValue(true));
  domain.SetPropInternal(L"K", kBoolMachineFlags, PropertyValue(false), PropertyValue(true),
                         PropertyValue(false), false, 1, 1, target, PropertyChangedBy::Logic);
  EXPECT_TRUE(log.Contains(
      L"SettingsDomainPersistent::SetPropInternal() DeleteValue exception: fake delete failure",
      kslogging::Error));
  EXPECT_EQ(domain.GetValue(L"K"), PropertyValue(false));
}

TEST(SettingsDomainPersistentTest, MistypedValueIsRefusedWithoutThrowing) {
  ksstd::testing::CapturingLog log;
  SettingsDomainPersistent domain(nullptr, 1, false, SettingsEdition::Default);
  auto target = std::make_shared<FakeStorage>(1);
  EXPECT_NO_THROW(domain.SetPropInternal(L"K", kBoolMachineFlags, PropertyValue(L"true"),
                                         PropertyValue(false), PropertyValue(false), false, 1, 1,
                                         target, PropertyChangedBy::Logic));
  EXPECT_TRUE(target->Writes().empty());
  EXPECT_FALSE(domain.GetValue(L"K").IsDefined());
  EXPECT_TRUE(domain.Dump(false, nullptr).find(L"K:") == std::wstring::npos);
  EXPECT_TRUE(log.Contains(L"refused value of kind string for property 'K'", kslogging::Error));
}

// Loading goes through a property handler, which supplies the registered
// properties and their verify-on-load functions.
class LoadTest : public ::testing::Test {
 protected:
  std::unique_ptr<PropertyHandler> MakeHandler(PropertyFlags kind, SettingsEdition edition) {
    return std::make_unique<PropertyHandler>(nullptr, kind, false, edition);
  }
  std::shared_ptr<FakeStorage> storage_ = std::make_shared<FakeStorage>(1);
};

TEST_F(LoadTest, SelectsPropertiesByFlagsKindAndEdition) {
  const struct {
    const char* name;
    PropertyFlags flags;
    SettingsEdition edition;
    PropertyFlags exclusion;
    bool loaded;
  } cases[] = {
      {"plain", 0x200000001, SettingsEdition::Default, 0, true},
      {"other kind", 0x200000002, SettingsEdition::Default, 0, false},
      {"never loaded", 0x200000041, SettingsEdition::Default, 0, false},
      {"excluded", 0x200000081, SettingsEdition::Default, 0x80, false},
      {"exclusion needs every bit", 0x200000081, SettingsEdition::Default, 0x180, true},
      {"edition 2 without its bit", 0x200000001, SettingsEdition::Edition2, 0, false},
      {"edition 2 with its bit", 0x200000801, SettingsEdition::Edition2, 0, true},
      {"edition 3 without its bit", 0x200000801, SettingsEdition::Edition3, 0, false},
      {"edition 3 with its bit", 0x200004001, SettingsEdition::Edition3, 0, true},
      {"no storage form", 0x1, SettingsEdition::Default, 0, false},
  };
  storage_->Put(L"K", PropertyValue(int32_t{9}), "Int");
  for (const auto& c : cases) {
    auto handler = MakeHandler(1, c.edition);
    handler->RegisterProperty(L"K", PropertyValue(int32_t{0}), c.flags);
    EXPECT_TRUE(handler->LoadFromStorage(storage_, c.exclusion)) << c.name;
    EXPECT_EQ(handler->GetPersistentDomain().GetValue(L"K").IsDefined(), c.loaded) << c.name;
    EXPECT_EQ(handler->GetPersistentDomain().GetStorage(), storage_) << c.name;
  }
  EXPECT_EQ(storage_->EndLoadCount(), static_cast<int>(std::size(cases)));
}

TEST_F(LoadTest, ValuesByFormAndTwinFallback) {
  storage_->Put(L"Flag", PropertyValue(int32_t{7}), "Int");
  storage_->Put(L"Secret", PropertyValue(L"pw"), "CryptedString");
  storage_->Put(L"Old", PropertyValue(int32_t{-3}), "Int");
  storage_->Put(L"New", PropertyValue(int32_t{-3}), "Int");
  storage_->Put(L"New_64", PropertyValue(int64_t{1} << 40), "Int64");
  auto handler = MakeHandler(1, SettingsEdition::Default);
  handler->RegisterProperty(L"Flag", PropertyValue(false), kBoolMachineFlags);
  handler->RegisterProperty(L"Secret", PropertyValue(L""), 0x10800000001);
  handler->RegisterProperty(L"Old_64", PropertyValue(int64_t{0}), kMachineTwin);
  handler->RegisterProperty(L"New_64", PropertyValue(int64_t{0}), kMachineTwin);
  handler->RegisterProperty(L"Missing", PropertyValue(int32_t{1}), 0x200000001);
  ASSERT_TRUE(handler->LoadFromStorage(storage_, 0));
  SettingsDomainPersistent& domain = handler->GetPersistentDomain();
  EXPECT_EQ(domain.GetValue(L"Flag"), PropertyValue(true));
  EXPECT_EQ(domain.GetValue(L"Secret"), PropertyValue(L"pw"));
  EXPECT_EQ(domain.GetValue(L"Old_64"), PropertyValue(int64_t{-3}));
  EXPECT_EQ(domain.GetValue(L"New_64"), PropertyValue(int64_t{1} << 40));
  EXPECT_FALSE(domain.GetValue(L"Missing").IsDefined());
  // Loading records nobody as having changed anything.
  EXPECT_EQ(domain.Dump(false, nullptr).find(L"PropertyChangedBy"), std::wstring::npos);
}

TEST_F(LoadTest, FailedLoadIsLoggedAndLoadingGoesOn) {
  ksstd::testing::CapturingLog log;
  storage_->Put(L"K", PropertyValue(int32_t{9}), "Int");
  storage_->FailLoad(true);
  auto handler = MakeHandler(1, SettingsEdition::Default);
  handler->RegisterProperty(L"K", PropertyValue(int32_t{0}), 0x200000001);
  EXPECT_TRUE(handler->LoadFromStorage(storage_, 0));
  EXPECT_TRUE(log.Contains(
      L"SettingsDomainPersistent::LoadFromStorage() load from storage exception: fake load failure",
      kslogging::Error));
  EXPECT_EQ(handler->GetPersistentDomain().GetValue(L"K"), PropertyValue(int32_t{9}));
}

TEST_F(LoadTest, NullStorage) {
  auto handler = MakeHandler(1, SettingsEdition::Default);
  handler->SetStorage(storage_);
  EXPECT_FALSE(handler->LoadFromStorage(nullptr, 0));
  EXPECT_EQ(handler->GetPersistentDomain().GetStorage(), nullptr);
}

}  // namespace
}  // namespace kssettings
