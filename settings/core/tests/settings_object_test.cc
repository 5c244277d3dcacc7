#include "settings/core/settings_object.h"

#include "base/testing/capturing_log.h"
#include "base/uuid_text.h"
#include "settings/core/settings_converter.h"
#include "settings/core/testing/fake_storage.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kssettings {
namespace {

using testing::FakeStorage;

constexpr PropertyFlags kMachineInt = 0x200000001;
constexpr PropertyFlags kMachineBool = 0x1000000001;
constexpr PropertyFlags kMachineString = 0x800000001;

std::shared_ptr<SettingsDomainBase> MakeDomain(
    int32_t type, uint32_t priority, const char* uuid,
    std::vector<std::pair<std::wstring, PropertyValue>> values, std::string name = "policy") {
  auto domain = std::make_shared<SettingsDomainBase>(type, std::move(name), priority,
                                                     ksstd::ParseUuidString(uuid));
  for (auto& [key, value] : values) {
    domain->SetValue(key, value);
  }
  return domain;
}

constexpr char kUuid1[] = "11111111-1111-1111-1111-111111111111";
constexpr char kUuid2[] = "22222222-2222-2222-2222-222222222222";

class SettingsTest : public ::testing::Test {
 protected:
  explicit SettingsTest(PropertyFlags kind = 1)
      : settings_(L"test", kind, {}, false, SettingsEdition::Default, nullptr) {}

  void Set(const std::wstring& key, PropertyValue value) {
    settings_.SetPropertyValueInternal(key, value, false, PropertyChangedBy::User);
  }

  ksstd::testing::CapturingLog log_;
  Settings settings_;
  std::shared_ptr<FakeStorage> storage_ = std::make_shared<FakeStorage>(1);
};

TEST_F(SettingsTest, LayeredResolution) {
  settings_.RegisterProperty(L"A", PropertyValue(int32_t{0}), kMachineInt);
  EXPECT_EQ(settings_.GetValue(L"A"), PropertyValue(int32_t{0}));
  EXPECT_FALSE(settings_.HasOverriddenDefault(L"A"));

  settings_.AddDomain(MakeDomain(Defaults, 5, kUuid1, {{L"A", int32_t{1}}}));
  EXPECT_EQ(settings_.GetValue(L"A"), PropertyValue(int32_t{1}));
  EXPECT_EQ(settings_.GetDefaultValue(L"A"), PropertyValue(int32_t{1}));
  EXPECT_TRUE(settings_.HasOverriddenDefault(L"A"));

  Set(L"A", int32_t{2});
  EXPECT_EQ(settings_.GetInt(L"A"), 2);
  EXPECT_EQ(settings_.GetDefaultValue(L"A"), PropertyValue(int32_t{1}));

  EXPECT_FALSE(settings_.HasEnforcedDomains());
  settings_.AddDomain(MakeDomain(Enforced, 0, kUuid2, {{L"A", int32_t{3}}}));
  EXPECT_TRUE(settings_.HasEnforcedDomains());
  EXPECT_TRUE(settings_.IsPropertyEnforced(L"A"));
  EXPECT_EQ(settings_.GetInt(L"A"), 3);

  int calls = 0;
  auto c = settings_.RegisterObserverForProperty(
      L"A", [&](const std::wstring&, const PropertyValue&) { ++calls; }, PropertyTrigger::OnChange);
  Set(L"A", int32_t{4});
  EXPECT_TRUE(log_.Contains(L"PropertyHandler tried to change enforced property 'A'",
                            kslogging::Error));
  EXPECT_EQ(settings_.GetInt(L"A"), 3);
  EXPECT_EQ(calls, 0);

  // Lifting the policy uncovers the persisted value, not the attempted one.
  settings_.RemoveDomains(ksstd::ParseUuidString(kUuid2));
  EXPECT_EQ(settings_.GetInt(L"A"), 2);
  EXPECT_FALSE(settings_.IsPropertyEnforced(L"A"));
}

TEST_F(SettingsTest, DomainPriorityWithinLayer) {
  settings_.RegisterProperty(L"A", PropertyValue(int32_t{0}), kMachineInt);
  settings_.AddDomains({MakeDomain(Enforced, 5, kUuid1, {{L"A", int32_t{5}}}),
                        MakeDomain(Enforced, static_cast<uint32_t>(-1), kUuid2,
                                   {{L"A", int32_t{-1}}}),
                        MakeDomain(Enforced, 9, kUuid1, {{L"A", int32_t{9}}})});
  // -1 is the highest unsigned priority.
  EXPECT_EQ(settings_.GetInt(L"A"), -1);
  settings_.RemoveDomains(ksstd::ParseUuidString(kUuid2));
  EXPECT_EQ(settings_.GetInt(L"A"), 9);
}

TEST_F(SettingsTest, ObserversGetThePreviousValueAfterEverySet) {
  settings_.RegisterProperty(L"A", PropertyValue(int32_t{0}), kMachineInt);
  std::vector<PropertyValue> seen;
  std::vector<int32_t> seenNow;
  auto c = settings_.RegisterObserverForProperty(
      L"A",
      [&](const std::wstring& key, const PropertyValue& value) {
        seen.push_back(value);
        // Locks are released: reading back gives the new value.
        seenNow.push_back(settings_.GetInt(key));
      },
      PropertyTrigger::OnChange);
  Set(L"A", int32_t{1});
  Set(L"A", int32_t{2});
  Set(L"A", int32_t{2});
  EXPECT_EQ(seen, (std::vector<PropertyValue>{int32_t{0}, int32_t{1}, int32_t{2}}));
  EXPECT_EQ(seenNow, (std::vector<int32_t>{1, 2, 2}));
  c.Disconnect();
  Set(L"A", int32_t{3});
  EXPECT_EQ(seen.size(), 3u);
}

TEST_F(SettingsTest, ObserverCanSetAnotherKeyFromItsCallback) {
  settings_.RegisterProperty(L"A", PropertyValue(int32_t{0}), kMachineInt);
  settings_.RegisterProperty(L"B", PropertyValue(int32_t{0}), kMachineInt);
  auto c = settings_.RegisterIntObserverForProperty(
      L"A", [&](const std::wstring&, int32_t) { Set(L"B", settings_.GetInt(L"A") * 10); },
      PropertyTrigger::OnChange);
  Set(L"A", int32_t{4});
  EXPECT_EQ(settings_.GetInt(L"B"), 40);
}

TEST_F(SettingsTest, OnlyTheFirstTypedSignalWithObserversIsEmitted) {
  settings_.RegisterProperty(L"I", PropertyValue(int32_t{0}), kMachineInt);
  settings_.RegisterProperty(L"S", PropertyValue(L"a"), kMachineString);
  std::vector<std::string> calls;
  auto i1 = settings_.RegisterIntObserverForProperty(
      L"I", [&](const std::wstring&, int32_t) { calls.push_back("int"); },
      PropertyTrigger::OnChange);
  auto i2 = settings_.RegisterBoolObserverForProperty(
      L"I", [&](const std::wstring&, bool) { calls.push_back("bool"); },
      PropertyTrigger::OnChange);
  auto i3 = settings_.RegisterSimpleObserverForProperty(
      L"I", [&] { calls.push_back("simple"); }, PropertyTrigger::OnChange);
  Set(L"I", int32_t{1});
  EXPECT_EQ(calls, (std::vector<std::string>{"int", "simple"}));

  // The int signal has observers first, but the value is a string: no typed
  // signal at all.
  calls.clear();
  auto s1 = settings_.RegisterIntObserverForProperty(
      L"S", [&](const std::wstring&, int32_t) { calls.push_back("int"); },
      PropertyTrigger::OnChange);
  auto s2 = settings_.RegisterStringObserverForProperty(
      L"S", [&](const std::wstring&, const std::wstring&) { calls.push_back("string"); },
      PropertyTrigger::OnChange);
  auto s3 = settings_.RegisterSimpleObserverForProperty(
      L"S", [&] { calls.push_back("simple"); }, PropertyTrigger::OnChange);
  Set(L"S", L"b");
  EXPECT_EQ(calls, (std::vector<std::string>{"simple"}));
}

TEST_F(SettingsTest, ImmediateTrigger) {
  settings_.RegisterProperty(L"A", PropertyValue(int32_t{7}), kMachineInt);
  settings_.RegisterProperty(L"B", PropertyValue(true), kMachineBool);
  settings_.AddDomain(MakeDomain(Enforced, 0, kUuid1, {{L"B", false}}));
  std::vector<std::wstring> calls;
  auto c1 = settings_.RegisterIntObserverForProperty(
      L"A", [&](const std::wstring& k, int32_t v) { calls.push_back(k + std::to_wstring(v)); },
      PropertyTrigger::Immediately);
  auto c2 = settings_.RegisterBoolObserverForProperty(
      L"B", [&](const std::wstring& k, bool v) { calls.push_back(k + (v ? L"t" : L"f")); },
      PropertyTrigger::Immediately);
  auto c3 = settings_.RegisterEnforcedObserverForProperty(
      L"B", [&](const std::wstring& k, bool v) { calls.push_back(k + (v ? L"E" : L"e")); },
      PropertyTrigger::Immediately);
  // An unregistered key is reported once, and never again.
  auto c4 = settings_.RegisterObserverForProperty(
      L"U", [&](const std::wstring& k, const PropertyValue& v) {
        calls.push_back(k + (v.IsDefined() ? L"+" : L"-"));
      },
      PropertyTrigger::Immediately);
  EXPECT_EQ(calls, (std::vector<std::wstring>{L"A7", L"Bf", L"BE", L"U-"}));

  // The immediate call goes to the new observer alone.
  calls.clear();
  auto c5 = settings_.RegisterIntObserverForProperty(
      L"A", [&](const std::wstring&, int32_t) { calls.push_back(L"second"); },
      PropertyTrigger::Immediately);
  EXPECT_EQ(calls, (std::vector<std::wstring>{L"second"}));

  calls.clear();
  Set(L"U", int32_t{1});
  EXPECT_TRUE(calls.empty());
  // Held in memory, nobody told, nothing written.
  EXPECT_EQ(settings_.GetValue(L"U"), PropertyValue(int32_t{1}));
}

TEST_F(SettingsTest, RegisteringAgainDropsObserversAndVerifyFunctions) {
  settings_.RegisterProperty(L"A", PropertyValue(int32_t{0}), kMachineInt);
  int calls = 0;
  auto c = settings_.RegisterSimpleObserverForProperty(L"A", [&] { ++calls; },
                                                       PropertyTrigger::OnChange);
  settings_.SetVerifyFunctionForProperty(
      L"A", [](const PropertyValue&, const PropertyValue&) { return std::nullopt; });
  settings_.RegisterProperty(L"A", PropertyValue(int32_t{5}), kMachineInt);
  EXPECT_EQ(settings_.GetDefaultValue(L"A"), PropertyValue(int32_t{5}));
  Set(L"A", int32_t{1});
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(settings_.GetInt(L"A"), 1);
}

TEST_F(SettingsTest, TypedGettersNeverThrow) {
  settings_.RegisterProperty(L"Str", PropertyValue(L"s"), kMachineString);
  settings_.RegisterProperty(L"Neg", PropertyValue(int32_t{-1}), kMachineInt);
  settings_.RegisterProperty(L"Neg64", PropertyValue(int64_t{-1}), 0x400000001);
  settings_.RegisterProperty(L"Vec", PropertyValue(TIntVector{1, 2}), 0x4200000001);
  EXPECT_EQ(settings_.GetUInt(L"Neg"), 0xFFFFFFFFu);
  EXPECT_EQ(settings_.GetUInt64(L"Neg64"), 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(settings_.GetIntVector(L"Vec"), (TIntVector{1, 2}));

  const struct {
    std::function<bool()> readsEmpty;
    const wchar_t* message;
  } cases[] = {
      {[&] { return settings_.GetString(L"Neg").empty(); }, L"GetString failed for Neg"},
      {[&] { return settings_.GetInt(L"Str") == 0; }, L"GetInt failed for Str"},
      {[&] { return settings_.GetUInt(L"Missing") == 0; }, L"GetInt failed for Missing"},
      {[&] { return settings_.GetInt64(L"Neg") == 0; }, L"GetInt64 failed for Neg"},
      {[&] { return settings_.GetUInt64(L"Str") == 0; }, L"GetInt64 failed for Str"},
      {[&] { return settings_.GetDouble(L"Neg") == 0.0; }, L"GetDouble failed for Neg"},
      {[&] { return !settings_.GetBool(L"Neg"); }, L"GetBool failed for Neg"},
      {[&] {
         auto bytes = settings_.GetByteArrayPtrTuple(L"Str");
         return ksstd::ByteArrayTupleSize(bytes) == 0 && !ksstd::ByteArrayTupleData(bytes);
       },
       L"GetByteArrayPtrTuple failed for Str"},
  };
  for (const auto& c : cases) {
    log_.Clear();
    EXPECT_TRUE(c.readsEmpty()) << c.message;
    EXPECT_TRUE(log_.Contains(c.message, kslogging::Error)) << c.message;
  }
  // Vector getters read empty silently.
  log_.Clear();
  EXPECT_TRUE(settings_.GetIntVector(L"Str").empty());
  EXPECT_TRUE(settings_.GetInt64Vector(L"Missing").empty());
  EXPECT_TRUE(settings_.GetStringVector(L"Vec").empty());
  EXPECT_TRUE(settings_.GetBoolVector(L"Vec").empty());
  EXPECT_TRUE(settings_.GetByteArrayVector(L"Vec").empty());
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(SettingsTest, MistypedValuesAreRefused) {
  settings_.RegisterProperty(L"A", PropertyValue(int32_t{0}), kMachineInt);
  settings_.LoadFromStorage(storage_, 0);
  int calls = 0;
  auto c = settings_.RegisterSimpleObserverForProperty(L"A", [&] { ++calls; },
                                                       PropertyTrigger::OnChange);
  const PropertyValue wrong[] = {PropertyValue(true), PropertyValue(int64_t{1}),
                                 PropertyValue(L"1"), PropertyValue()};
  for (const auto& value : wrong) {
    log_.Clear();
    EXPECT_NO_THROW(Set(L"A", value));
    EXPECT_NO_THROW(settings_.ApplyPropertyChange(L"A", PropertyValue(), value));
    EXPECT_TRUE(log_.Contains(L"refused for property 'A' of kind int32", kslogging::Error));
  }
  // A verify function that hands back another kind is refused as well.
  settings_.SetVerifyFunctionForProperty(
      L"A", [](const PropertyValue&, const PropertyValue&) { return PropertyValue(L"x"); });
  EXPECT_NO_THROW(Set(L"A", int32_t{1}));
  EXPECT_EQ(settings_.GetValue(L"A"), PropertyValue(int32_t{0}));
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(storage_->Writes().empty());
}

TEST_F(SettingsTest, VerifyFunctions) {
  settings_.RegisterProperty(L"A", PropertyValue(int32_t{0}), kMachineInt);
  std::vector<PropertyValue> currents;
  settings_.SetVerifyFunctionForProperty(
      L"A",
      [&](const PropertyValue& current, const PropertyValue& proposed)
          -> std::optional<PropertyValue> {
        currents.push_back(current);
        const int32_t v = proposed.Get<int32_t>();
        if (v < 0) return std::nullopt;
        return PropertyValue(std::min(v, 100));
      });
  Set(L"A", int32_t{500});
  EXPECT_EQ(settings_.GetInt(L"A"), 100);
  Set(L"A", int32_t{-5});
  EXPECT_EQ(settings_.GetInt(L"A"), 100);
  EXPECT_TRUE(log_.Contains(
      L"PropertyHandler::SetPropertyValueInStorage: verify function on property 'A' prevents "
      L"setting new value",
      kslogging::Info));
  EXPECT_EQ(currents, (std::vector<PropertyValue>{int32_t{0}, int32_t{100}}));

  // A second function is a programming error, yet replaces the first.
  EXPECT_THROW(settings_.SetVerifyFunctionForProperty(
                   L"A", [](const PropertyValue&, const PropertyValue& p) { return p; }),
               std::logic_error);
  EXPECT_TRUE(log_.Contains(
      L"PropertyHandler::SetVerifyFunctionForProperty: verify function already set for property A",
      kslogging::Error));
  Set(L"A", int32_t{-5});
  EXPECT_EQ(settings_.GetInt(L"A"), -5);
  // Clearing and installing again is allowed.
  settings_.SetVerifyFunctionForProperty(L"A", nullptr);
  EXPECT_NO_THROW(settings_.SetVerifyFunctionForProperty(
      L"A", [](const PropertyValue&, const PropertyValue& p) { return p; }));
}

TEST_F(SettingsTest, LoadAppliesVerifyOnLoadAndNotifiesDefaults) {
  storage_->Put(L"Keep", PropertyValue(int32_t{5}), "Int");
  storage_->Put(L"Clamp", PropertyValue(int32_t{500}), "Int");
  storage_->Put(L"Drop", PropertyValue(int32_t{5}), "Int");
  settings_.RegisterProperty(L"Keep", PropertyValue(int32_t{0}), kMachineInt);
  settings_.RegisterProperty(L"Clamp", PropertyValue(int32_t{0}), kMachineInt);
  settings_.RegisterProperty(L"Drop", PropertyValue(int32_t{1}), kMachineInt);
  settings_.SetVerifyOnLoadFunctionForProperty(
      L"Clamp", [](const PropertyValue&) { return PropertyValue(int32_t{100}); });
  settings_.SetVerifyOnLoadFunctionForProperty(
      L"Drop", [](const PropertyValue&) { return std::nullopt; });
  EXPECT_THROW(settings_.SetVerifyOnLoadFunctionForProperty(
                   L"Drop", [](const PropertyValue& v) { return v; }),
               std::logic_error);
  EXPECT_TRUE(log_.Contains(L"PropertyHandler::SetVerifyOnLoadFunctionForProperty: verify "
                            L"function already set for property Drop"));
  settings_.SetVerifyOnLoadFunctionForProperty(L"Drop", nullptr);
  settings_.SetVerifyOnLoadFunctionForProperty(
      L"Drop", [](const PropertyValue&) { return std::nullopt; });
  storage_->Put(L"Retyped", PropertyValue(int32_t{5}), "Int");
  settings_.RegisterProperty(L"Retyped", PropertyValue(int32_t{1}), kMachineInt);
  settings_.SetVerifyOnLoadFunctionForProperty(
      L"Retyped", [](const PropertyValue&) { return PropertyValue(L"five"); });

  std::vector<std::wstring> notified;
  auto c = settings_.RegisterObserverForProperty(
      L"Keep",
      [&](const std::wstring& k, const PropertyValue& v) {
        notified.push_back(k + L"=" + PropertyValueToDumpText(v));
      },
      PropertyTrigger::OnChange);
  EXPECT_FALSE(settings_.IsLoaded());
  EXPECT_TRUE(settings_.LoadFromStorage(storage_, 0x80));
  EXPECT_TRUE(settings_.IsLoaded());
  EXPECT_EQ(settings_.GetInt(L"Keep"), 5);
  EXPECT_EQ(settings_.GetInt(L"Clamp"), 100);
  EXPECT_EQ(settings_.GetInt(L"Drop"), 1);
  EXPECT_EQ(settings_.GetInt(L"Retyped"), 1);
  EXPECT_TRUE(log_.Contains(L"refused value of kind string for property 'Retyped'",
                            kslogging::Error));
  // Observers learn of the load with the registered default.
  EXPECT_EQ(notified, (std::vector<std::wstring>{L"Keep=0"}));

  // Later changes go to the loaded storage.
  Set(L"Drop", int32_t{3});
  EXPECT_EQ(storage_->Value(L"Drop"), PropertyValue(int32_t{3}));
  Set(L"Keep", int32_t{0});
  EXPECT_FALSE(storage_->Has(L"Keep"));
  // An unregistered key stays out of the storage.
  Set(L"Unknown", int32_t{1});
  EXPECT_FALSE(storage_->Has(L"Unknown"));
}

TEST_F(SettingsTest, SetInGivenStorageAndKeepOut) {
  settings_.RegisterProperty(L"A", PropertyValue(int32_t{0}), kMachineInt);
  settings_.SetStorage(storage_);
  settings_.SetPropertyValueInternal(L"A", int32_t{1}, true, PropertyChangedBy::Logic);
  EXPECT_FALSE(storage_->Has(L"A"));
  EXPECT_EQ(settings_.GetInt(L"A"), 1);

  auto other = std::make_shared<FakeStorage>(1);
  settings_.SetPropertyValueInStorage(L"A", int32_t{2}, false, 1, other,
                                      PropertyChangedBy::Logic);
  EXPECT_EQ(other->Value(L"A"), PropertyValue(int32_t{2}));
  EXPECT_FALSE(storage_->Has(L"A"));
  EXPECT_EQ(settings_.GetHandler().GetPersistentDomain().GetChangedBy(L"A"),
            PropertyChangedBy::Logic);

  // ApplyPropertyChange ignores an empty key.
  settings_.ApplyPropertyChange(L"", PropertyValue(), int32_t{9});
  EXPECT_FALSE(settings_.GetValue(L"").IsDefined());
}

TEST_F(SettingsTest, AddUpdateAndRemoveDomainsNotifyChangedKeysOnce) {
  settings_.RegisterProperty(L"A", PropertyValue(int32_t{0}), kMachineInt);
  settings_.RegisterProperty(L"B", PropertyValue(int32_t{0}), kMachineInt);
  std::vector<std::wstring> events;
  auto record = [&](const std::wstring& k, const PropertyValue& v) {
    events.push_back(k + L"<-" + PropertyValueToDumpText(v));
  };
  auto ca = settings_.RegisterObserverForProperty(L"A", record, PropertyTrigger::OnChange);
  auto cb = settings_.RegisterObserverForProperty(L"B", record, PropertyTrigger::OnChange);
  auto ce = settings_.RegisterEnforcedObserverForProperty(
      L"A", [&](const std::wstring& k, bool was) { events.push_back(k + (was ? L" was" : L" wasn't") + L" enforced"); },
      PropertyTrigger::OnChange);

  // An empty domain is not added, but the line is logged.
  settings_.AddDomain(MakeDomain(Enforced, 0, kUuid1, {}));
  EXPECT_TRUE(log_.Contains(L"PropertyHandler::AddDomains: MachineSettings", kslogging::Info));
  EXPECT_FALSE(settings_.HasEnforcedDomains());
  EXPECT_TRUE(events.empty());

  settings_.AddDomain(MakeDomain(Enforced, 0, kUuid1, {{L"A", int32_t{1}}, {L"B", int32_t{0}}}));
  EXPECT_EQ(events, (std::vector<std::wstring>{L"A<-0", L"A wasn't enforced"}));

  events.clear();
  settings_.UpdateDomains({MakeDomain(Enforced, 0, kUuid1, {{L"A", int32_t{1}}, {L"B", int32_t{2}}})});
  EXPECT_TRUE(log_.Contains(L"PropertyHandler::UpdateDomains: MachineSettings", kslogging::Info));
  EXPECT_EQ(events, (std::vector<std::wstring>{L"B<-0"}));
  EXPECT_EQ(settings_.GetInt(L"B"), 2);

  events.clear();
  settings_.RemoveDomains(ksstd::ParseUuidString(kUuid1));
  EXPECT_TRUE(log_.Contains(L"PropertyHandler::RemoveDomains: MachineSettings", kslogging::Info));
  EXPECT_EQ(events, (std::vector<std::wstring>{L"A<-1", L"A was enforced", L"B<-2"}));
  EXPECT_FALSE(settings_.HasEnforcedDomains());
}

TEST_F(SettingsTest, CustomDomainNameAndPersistentDomainsNotAdded) {
  EXPECT_EQ(settings_.GetCustomDomainName(), "");
  settings_.AddDomain(MakeDomain(Enforced, 0, kUuid1, {{L"A", int32_t{1}}}, "Company policy"));
  EXPECT_EQ(settings_.GetCustomDomainName(), "Company policy");
  settings_.AddDomain(MakeDomain(Defaults, 3, kUuid2, {{L"A", int32_t{1}}}, "Server env"));
  EXPECT_EQ(settings_.GetCustomDomainName(), "Server env");

  settings_.AddDomain(MakeDomain(Persistent, 9, kUuid2, {{L"P", int32_t{1}}}));
  EXPECT_FALSE(settings_.GetValue(L"P").IsDefined());
}

TEST_F(SettingsTest, EnumeratePropertiesAndLegacyInt) {
  settings_.RegisterProperty(L"B", PropertyValue(int32_t{2}), kMachineInt);
  settings_.RegisterProperty(L"A", PropertyValue(true), kMachineBool | 0x20000000);
  settings_.RegisterProperty(L"T_64", PropertyValue(int64_t{0}), 0x40400000001);
  std::vector<std::wstring> seen;
  settings_.EnumerateProperties(
      [&](const std::wstring& k, PropertyFlags f, const PropertyValue& v) {
        seen.push_back(k + L":" + std::to_wstring(f) + L":" + PropertyValueToDumpText(v));
      },
      false);
  // Bits the core does not interpret (here 29) are carried unchanged.
  EXPECT_EQ(seen, (std::vector<std::wstring>{
                      L"A:" + std::to_wstring(kMachineBool | 0x20000000) + L":1",
                      L"B:" + std::to_wstring(kMachineInt) + L":2",
                      L"T_64:" + std::to_wstring(PropertyFlags{0x40400000001}) + L":0"}));
  EXPECT_THROW(settings_.EnumerateProperties(nullptr, false), std::bad_function_call);
  EXPECT_EQ(settings_.GetPropertyFlags(L"None"), 0u);
  EXPECT_FALSE(settings_.IsPropertyRegistered(L"None"));

  EXPECT_EQ(settings_.GetLegacyInt(L"T_64"), 0);
  Set(L"T", int32_t{-3});  // the twin, unregistered, held in memory
  EXPECT_EQ(settings_.GetLegacyInt(L"T_64"), -3);
  EXPECT_EQ(settings_.GetLegacyInt(L"B"), 0);
}

TEST(SettingsKindTest, TypeNames) {
  const struct {
    PropertyFlags kind;
    const wchar_t* name;
  } cases[] = {{1, L"MachineSettings"}, {2, L"UserSettings"}, {4, L"UnknownSettings"}};
  for (const auto& c : cases) {
    Settings settings(L"s", c.kind, {}, false, SettingsEdition::Default, nullptr);
    EXPECT_EQ(settings.GetSettingsTypeName(), c.name);
  }
}

TEST(SettingsConvertTest, FirstNonEmptyConverterWins) {
  struct Table : SettingsConverterBase {
    Table(const char* remote, const wchar_t* local) { AddConversion(remote, local); }
  };
  Settings settings(L"s", 1,
                    {std::make_shared<Table>("X", L"First\\X"),
                     std::make_shared<Table>("X", L"Second\\X"),
                     std::make_shared<Table>("Y", L"Second\\Y")},
                    false, SettingsEdition::Default, nullptr);
  const struct {
    const wchar_t* remote;
    const wchar_t* key;
  } cases[] = {{L"X", L"First\\X"}, {L"Y", L"Second\\Y"}, {L"Z", nullptr}};
  for (const auto& c : cases) {
    for (bool withContext : {false, true}) {
      auto result = withContext ? settings.Convert(c.remote, PropertyValue(true), true, 1)
                                : settings.Convert(c.remote, PropertyValue(true), true);
      if (c.key == nullptr) {
        EXPECT_TRUE(result.empty());
      } else {
        ASSERT_EQ(result.size(), 1u);
        EXPECT_EQ(std::get<0>(result[0]), c.key);
      }
    }
  }
}

TEST_F(SettingsTest, ConcurrentSetsAndReads) {
  settings_.RegisterProperty(L"A", PropertyValue(int32_t{0}), kMachineInt);
  settings_.SetStorage(storage_);
  std::atomic<int> notifications{0};
  auto c = settings_.RegisterIntObserverForProperty(
      L"A", [&](const std::wstring& k, int32_t) {
        settings_.GetInt(k);
        ++notifications;
      },
      PropertyTrigger::OnChange);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        Set(L"A", int32_t{t * 1000 + i + 1});
        if (i % 50 == 0) {
          settings_.UpdateDomains({MakeDomain(Defaults, 1, kUuid1, {{L"A", int32_t{i}}})});
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_GE(notifications.load(), 800);
  EXPECT_EQ(storage_->Value(L"A"), settings_.GetValue(L"A"));
}

}  // namespace
}  // namespace kssettings
