#include "system/machineid/mid.h"

#include "base/string_conversion.h"
#include "base/testing/capturing_log.h"
#include "system/machineid/mid_handling.h"
#include "system/machineid/mid_handling_factory.h"
#include "system/machineid/testing/fake_mid.h"
#include "system/machineid/tests/python_eval.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ksmid {
namespace {

using ksmid::testing::FakeMID;
using ksmid::testing::FakeMIDHandlingFactory;
using ksmid::testing::FixedMACAddressSelection;
using ksmid::testing::TestMIDHandling;
using ksmidhandling::MACaddress;
using ksmidhandling::testing::PythonLiteral;
using ksmidhandling::testing::PythonOutput;

const MACaddress kMac0({0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e});
const MACaddress kMac1({0xf0, 0xde, 0xf1, 0x00, 0x0a, 0xbc});

// Names outside ASCII and outside the basic plane, so that the hashing sees
// multi-byte UTF-8.
const std::wstring kBaseName = L"Famille \u00e9t\u00e9 \u20ac \U0001F600";
const std::wstring kFirstAlternative = L"Kestrune IoT";

// What hashlib makes of the UTF-8 forms of the texts, one line each.
std::string PythonMd5s(const std::vector<std::wstring>& texts) {
  std::string list;
  for (const std::wstring& text : texts) {
    list += PythonLiteral(text) + ",";
  }
  return PythonOutput("import hashlib\nfor t in [" + list + "]: print(hashlib.md5(t.encode(\"utf-8\")).hexdigest())");
}

std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

TEST(MIDHandlingHash, IsHashlibMd5OfTheUtf8Form) {
  const std::vector<std::wstring> texts = {std::wstring(), L"Kestrune", kBaseName};
  std::wstring hashes;
  for (const std::wstring& text : texts) {
    hashes += (hashes.empty() ? L"" : L"\n") + MIDHandling::HashText(text);
  }
  EXPECT_EQ(hashes, Wide(PythonMd5s(texts)));
  // A lone surrogate has no UTF-8 form: hashed as no bytes.
  EXPECT_EQ(MIDHandling::HashText(std::wstring(1, wchar_t(0xD800))), MIDHandling::HashText(std::wstring()));
}

TEST(MIDHandlingParts, UseTildesForWhatIsMissing) {
  auto selection = std::make_shared<FixedMACAddressSelection>(
      std::map<std::int32_t, MACaddress>{{0, kMac0}, {2, MACaddress()}});
  auto information = CreateMIDInformation(kBaseName, kFirstAlternative, std::nullopt);
  const std::wstring twelveTildes(12, L'~');
  const std::wstring hashTildes(32, L'~');

  struct Case {
    std::int32_t version;
    std::shared_ptr<MACAddressSelection> selection;
    std::wstring macPart;
  };
  const Case cases[] = {
      {0, selection, L"001a2b3c4d5e"},
      {1, selection, twelveTildes},  // no entry for the version
      {2, selection, twelveTildes},  // the zero MAC stored
      {0, nullptr, twelveTildes},
  };
  for (const Case& c : cases) {
    TestMIDHandling handling(c.version, L"p", L"", c.selection, information);
    EXPECT_EQ(handling.GetMACPart(), c.macPart) << "version " << c.version;
  }

  TestMIDHandling named(0, L"p", L"", selection, information);
  EXPECT_EQ(named.GetHashedBaseName(), MIDHandling::HashText(kBaseName));
  EXPECT_EQ(named.GetHashedFirstAlternative(), MIDHandling::HashText(kFirstAlternative));
  EXPECT_EQ(named.GetMACAddressSelection(), selection);

  TestMIDHandling withoutAlternative(0, L"p", L"", selection, CreateMIDInformation(kBaseName, std::nullopt, L"x"));
  EXPECT_EQ(withoutAlternative.GetHashedFirstAlternative(), hashTildes);

  TestMIDHandling unnamed(0, L"p", L"", selection, nullptr);
  EXPECT_EQ(unnamed.GetHashedBaseName(), hashTildes);
  EXPECT_EQ(unnamed.GetHashedFirstAlternative(), hashTildes);
}

// The start-up of the network side: handlings from the registered factory,
// the object published, UpdateMIDs. Every version's MID is held against the
// same layout computed by Python.
TEST(MIDStartUp, ComputesTheMIDOfEveryVersionFromTheFactory) {
  const std::wstring firstText = L"first-text";
  const std::wstring secondText = L"a-second-text-longer-than-thirty-two-characters";
  ksnetwork::RegisterMIDHandlingFactory(std::make_shared<FakeMIDHandlingFactory>(
      std::map<std::int32_t, std::wstring>{{0, firstText}, {1, firstText}, {2, secondText}}, 6144));
  ASSERT_EQ(ksnetwork::GetRegisteredMIDFlags(), 6144);

  auto selection =
      std::make_shared<FixedMACAddressSelection>(std::map<std::int32_t, MACaddress>{{0, kMac0}, {1, kMac1}});
  auto information = CreateMIDInformation(kBaseName, kFirstAlternative, std::nullopt);
  auto mid = std::make_shared<FakeMID>(std::make_pair(2, 2), ksnetwork::GetRegisteredMIDFlags());
  mid->midVersionSetting = 1;
  const auto factory = ksnetwork::GetMIDHandlingFactory();
  for (std::int32_t version : factory->GetMIDVersions()) {
    mid->AddMIDHandling(factory->CreateMIDHandling(version, selection, information));
  }
  EXPECT_EQ(factory->CreateMIDHandling(3, selection, information), nullptr);
  SetMIDInstance(mid);
  mid->UpdateMIDs();

  const std::string expected = PythonOutput(
      "import hashlib\n"
      "def h(s): return hashlib.md5(s.encode(\"utf-8\")).hexdigest()\n"
      "def mid(prefix, own, mac): return prefix + (own + 32 * \"~\")[:32] + mac + \"<\" + h(" +
      PythonLiteral(kFirstAlternative) + ") + h(" + PythonLiteral(kBaseName) +
      ")\n"
      "print(\"|\".join([mid(\"testmid00\", \"first-text\", \"001a2b3c4d5e\"),"
      " mid(\"testmid01\", \"first-text\", \"f0def1000abc\"),"
      " mid(\"testmid02\", \"a-second-text-longer-than-thirty-two-characters\", 12 * \"~\")]))");
  EXPECT_EQ(ksstd::WideToUtf8(MIDHistoryToString(mid->GetMIDHistory())), expected);
  for (const std::wstring& text : mid->GetMIDHistory().GetAllMIDs()) {
    EXPECT_EQ(text.size(), 118u);
  }

  EXPECT_EQ(mid->GetMIDVersion(), 1);
  EXPECT_EQ(mid->GetCurrentMID(), mid->GetMIDHistory().GetMID(1));
  EXPECT_EQ(mid->calls, (std::vector<std::string>{"LoadMIDVersion", "StoreMIDVersion", "WatchClientIC"}));
  EXPECT_EQ(GetSupportedMIDVersion(), 2);
  EXPECT_EQ(GetMaxBetaMIDVersion(), 2);
  EXPECT_EQ(GetMIDFlags(), 6144);

  ReleaseMIDInstance();
  ksnetwork::RegisterMIDHandlingFactory(nullptr);
  EXPECT_EQ(GetMIDInstance(), nullptr);
  EXPECT_EQ(GetMIDFlags(), 0);
  EXPECT_EQ(ksnetwork::GetRegisteredMIDFlags(), 0);
}

TEST(MIDObject, ANewObjectUsesVersionZeroWithTheEmptyMID) {
  FakeMID mid;
  EXPECT_EQ(mid.GetMIDVersion(), 0);
  EXPECT_EQ(mid.GetCurrentMID(), L"");
  EXPECT_EQ(MIDHistoryToString(mid.GetMIDHistory()), L"");
}

TEST(MIDObject, SetMIDVersionFallsBackToZeroAboveTheBetaMaximumAndStores) {
  struct Case {
    std::int32_t requested;
    std::int32_t stored;
  };
  for (const Case c : {Case{3, 0}, Case{2, 2}, Case{1, 1}}) {
    FakeMID mid({2, 2});
    mid.SetMIDVersion(c.requested);
    EXPECT_EQ(mid.GetMIDVersion(), c.stored) << c.requested;
    EXPECT_EQ(mid.midVersionSetting, c.stored) << c.requested;
  }
}

TEST(MIDObject, AMIDVersionWithoutHistoryEntryIsNotFound) {
  FakeMID mid;
  mid.SetMIDVersion(1);
  try {
    mid.GetCurrentMID();
    ADD_FAILURE() << "no MID of version 1 expected";
  } catch (const MIDHistoryNotFoundException& error) {
    EXPECT_STREQ(error.what(), "MIDHistoryNotFoundException");
  }
}

TEST(MIDObject, MaxSupportedVersionIsRaisedByTheBetaSettingUpToTheBetaMaximum) {
  struct Case {
    std::int32_t supported;
    std::int32_t maxBeta;
    std::int32_t betaSetting;
    std::int32_t result;
  };
  const Case cases[] = {
      {2, 2, 0, 2}, {2, 2, -4, 2}, {2, 2, 5, 2}, {2, 2, 1, 2}, {1, 3, 2, 2}, {1, 3, 7, 3},
  };
  for (const Case& c : cases) {
    FakeMID mid({c.supported, c.maxBeta});
    mid.betaVersionSetting = c.betaSetting;
    EXPECT_EQ(mid.GetMaxSupportedMIDVersion(), c.result)
        << "supported " << c.supported << " beta max " << c.maxBeta << " setting " << c.betaSetting;
  }
}

TEST(MIDObject, AClientICChangeRecomputesOnlyVersionZero) {
  auto selection = std::make_shared<FixedMACAddressSelection>(std::map<std::int32_t, MACaddress>{{0, kMac0}});
  auto v0 = std::make_shared<TestMIDHandling>(0, L"testmid00", L"old", selection, nullptr);
  auto v1 = std::make_shared<TestMIDHandling>(1, L"testmid01", L"old", selection, nullptr);
  FakeMID mid;
  mid.AddMIDHandling(v0);
  mid.AddMIDHandling(v1);
  mid.UpdateMIDs();
  const std::wstring oldV1 = mid.GetMIDHistory().GetMID(1);

  v0->SetOwnText(L"new");
  v1->SetOwnText(L"new");
  mid.calls.clear();
  mid.ChangeClientIC();

  EXPECT_EQ(mid.GetMIDHistory().GetMID(0), v0->GetMID());
  EXPECT_EQ(mid.GetMIDHistory().GetMID(1), oldV1);
  EXPECT_EQ(mid.calls, std::vector<std::string>{"StoreMIDVersion"});
}

// Handlings and the settings operations run the code of others, which may
// call back into the object; they must find it unlocked.
TEST(MIDObject, CallsHandlingsAndSettingsWithItsLockReleased) {
  FakeMID mid;
  auto handling = std::make_shared<TestMIDHandling>(0, L"testmid00", L"", nullptr, nullptr);
  int historyReads = 0;
  handling->onGetMID = [&] {
    mid.GetMIDHistory();
    ++historyReads;
  };
  mid.onStore = [&] {
    mid.GetCurrentMID();
    ++historyReads;
  };
  mid.AddMIDHandling(handling);
  mid.UpdateMIDs();
  mid.ChangeClientIC();
  EXPECT_EQ(historyReads, 4);
}

TEST(MIDHistory, ListsTextsInVersionOrderAndReportsGaps) {
  MIDHistory complete;
  complete.SetMID(2, L"c");
  complete.SetMID(0, L"a");
  complete.SetMID(1, L"x");
  complete.SetMID(1, L"b");
  ksstd::testing::CapturingLog log;
  EXPECT_EQ(MIDHistoryToString(complete), L"a|b|c");
  EXPECT_TRUE(log.Lines().empty());

  MIDHistory gap;
  gap.SetMID(0, L"a");
  gap.SetMID(5, L"f");
  EXPECT_EQ(gap.GetAllMIDs(), (std::vector<std::wstring>{L"a", L"f"}));
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 400);
  EXPECT_EQ(lines[0].message, L"MIDHistory::GetAllMIDs(): midVersions incomplete. MIDVersion 5 MIDs Size 2");

  EXPECT_THROW(gap.GetMID(3), MIDHistoryNotFoundException);
}

}  // namespace
}  // namespace ksmid
