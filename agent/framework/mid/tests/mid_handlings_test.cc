#include "agent/framework/mid/mid_handlings.h"

#include "agent/startup/branding.h"
#include "base/testing/run_tool.h"
#include "system/machineid/testing/fake_mid.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace ksvornick {
namespace {

// Published MD5 digests (RFC 1321, appendix A.5).
constexpr wchar_t kMd5OfAbc[] = L"900150983cd24fb0d6963f7d28e17f72";
constexpr wchar_t kMd5OfMessageDigest[] = L"f96b697d7cb7938d525a2f31aaf161d0";
constexpr wchar_t kMd5OfA[] = L"0cc175b9c0f1b6a831c399e269772661";

const std::wstring kNoHash(32, L'~');
const std::wstring kNoAddress(12, L'~');

// Agent builds hash their identity text; other builds of the same code use
// the hardware's secondary value. The flag is process-wide.
class BrandingScope {
 public:
  explicit BrandingScope(bool isAgent) { ksbranding::Initialize(L"Kestrune", 15, isAgent); }
  ~BrandingScope() { ksbranding::Initialize(L"Kestrune", 15, true); }
};

std::shared_ptr<ksmid::MACAddressSelection> Macs() {
  const ksmidhandling::MACaddress first({0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e});
  const ksmidhandling::MACaddress second({0xf0, 0xde, 0xf1, 0x00, 0x00, 0x01});
  return std::make_shared<ksmid::testing::FixedMACAddressSelection>(
      std::map<std::int32_t, ksmidhandling::MACaddress>{{0, first}, {1, first}, {2, second}});
}

std::shared_ptr<ksmid::IMIDInformation> Hardware(std::optional<std::wstring> secondary = L"a") {
  return ksmid::CreateMIDInformation(L"message digest", std::move(secondary), std::nullopt);
}

struct DeviceCase {
  const char* name;
  std::int32_t version;
  std::wstring identifier;
  std::wstring identifierV2;
  bool useAdapterAddress;
  bool isAgent;
  std::shared_ptr<ksmid::MACAddressSelection> macs;
  std::shared_ptr<ksmid::IMIDInformation> hardware;
  std::wstring expected;
};

TEST(DeviceMIDTest, LaysOutEveryFieldAtItsWidth) {
  const std::wstring id40 = L"0123456789abcdef0123456789ABCDEF01234567";
  const std::wstring id32 = L"0123456789abcdef0123456789ABCDEF";
  const DeviceCase cases[] = {
      {"identifier of 40 characters keeps its first 32", 0, id40, L"unused", true, true, Macs(), Hardware(),
       L"vornick00" + id32 + L"001a2b3c4d5e" + L"<" + kMd5OfAbc + kMd5OfMessageDigest},
      {"short identifier filled, adapter address switched off", 1, L"short", L"unused", false, true, Macs(),
       Hardware(), L"vornick01" + std::wstring(L"short") + std::wstring(27, L'~') + kNoAddress + L"<" + kMd5OfAbc +
                       kMd5OfMessageDigest},
      {"version 2 takes the version-2 identifier and its own address", 2, L"unused", L"v2-identifier", true, true,
       Macs(), Hardware(),
       L"vornick02" + std::wstring(L"v2-identifier") + std::wstring(19, L'~') + L"f0def1000001" + L"<" + kMd5OfAbc +
           kMd5OfMessageDigest},
      {"not the agent: secondary hardware value", 0, id32, L"", true, false, Macs(), Hardware(),
       L"vornick00" + id32 + L"001a2b3c4d5e" + L"<" + kMd5OfA + kMd5OfMessageDigest},
      {"not the agent, no secondary value", 1, id32, L"", true, false, Macs(), Hardware(std::nullopt),
       L"vornick01" + id32 + L"001a2b3c4d5e" + L"<" + kNoHash + kMd5OfMessageDigest},
      {"no hardware source and no adapter", 2, L"", L"", true, false, nullptr, nullptr,
       L"vornick02" + std::wstring(32, L'~') + kNoAddress + L"<" + kNoHash + kNoHash},
      {"agent without hardware source still hashes its identity", 0, id32, L"", true, true, nullptr, nullptr,
       L"vornick00" + id32 + kNoAddress + L"<" + kMd5OfAbc + kNoHash},
  };
  for (const DeviceCase& c : cases) {
    SCOPED_TRACE(c.name);
    BrandingScope branding(c.isAgent);
    const MIDHandlingFactory factory(c.identifier, c.identifierV2, "abc", c.useAdapterAddress);
    const auto handling = factory.CreateMIDHandling(c.version, c.macs, c.hardware);
    ASSERT_NE(handling, nullptr);
    EXPECT_EQ(handling->GetMIDVersion(), c.version);
    const std::wstring mid = handling->GetMID();
    EXPECT_EQ(mid, c.expected);
    EXPECT_EQ(mid.size(), kDeviceMIDLength);
    EXPECT_EQ(mid[53], L'<');
    EXPECT_EQ(mid.substr(0, 9), handling->GetMIDPrefix());
    EXPECT_EQ(handling->GetMID(), mid) << "the text does not change during the handling's life";
  }
}

TEST(DeviceMIDTest, IdentityHashIsTheDigestOfTheUtf8Text) {
  BrandingScope branding(true);
  // "Grüße" as UTF-8; md5sum sees exactly these bytes.
  const std::string identity = "Gr\xc3\xbc\xc3\x9f" "e";
  const ksstd::testing::ToolResult md5 =
      ksstd::testing::RunTool("printf 'Gr\\303\\274\\303\\237e' | md5sum", ksstd::testing::StandardError::kDiscard);
  ASSERT_EQ(md5.exitCode, 0) << md5.output;
  ASSERT_GE(md5.output.size(), 32u);
  const std::wstring expected(md5.output.begin(), md5.output.begin() + 32);

  const MIDHandlingFactory factory(L"id", L"id", identity, true);
  const std::wstring mid = factory.CreateMIDHandling(0, Macs(), Hardware())->GetMID();
  EXPECT_EQ(mid.substr(54, 32), expected);
}

TEST(ContainerMIDTest, ConvertsAndFitsTheDeploymentIdentifier) {
  const struct {
    std::int32_t version;
    std::wstring deploymentId;
    std::wstring expected;
  } cases[] = {
      {0, L"Ab:C-1", L"container00" L"ab:c~1" + std::wstring(95, L'~')},
      {1, L"Ab:C-1", L"container01" L"ab:c~1" + std::wstring(95, L'~')},
      {0, L"{9F3A}_x y\u00e9", L"container00" L"~9f3a~~x~y~" + std::wstring(90, L'~')},
      {1, std::wstring(120, L'Z'), L"container01" + std::wstring(101, L'z')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "version " << c.version << " " << c.expected.size());
    const ContainerMIDHandlingFactory factory(c.deploymentId);
    const auto handling = factory.CreateMIDHandling(c.version, Macs(), Hardware());
    ASSERT_NE(handling, nullptr);
    EXPECT_EQ(handling->GetMIDVersion(), c.version);
    EXPECT_EQ(handling->GetMID(), c.expected);
    EXPECT_EQ(handling->GetMID().size(), kContainerMIDLength);
  }
}

TEST(MIDHandlingFactoryTest, MakesOnlyItsOwnVersions) {
  const MIDHandlingFactory device(L"id", L"id2", "abc", true);
  const ContainerMIDHandlingFactory container(L"deployment");
  EXPECT_EQ(device.GetMIDVersions(), (std::vector<std::int32_t>{0, 1, 2}));
  EXPECT_EQ(device.GetMIDFlags(), 6144);
  EXPECT_EQ(container.GetMIDVersions(), (std::vector<std::int32_t>{0, 1}));
  EXPECT_EQ(container.GetMIDFlags(), 16384);

  for (const std::int32_t version : device.GetMIDVersions()) {
    EXPECT_NE(device.CreateMIDHandling(version, Macs(), Hardware()), nullptr) << version;
  }
  for (const std::int32_t unsupported : {3, -1}) {
    EXPECT_EQ(device.CreateMIDHandling(unsupported, Macs(), Hardware()), nullptr) << unsupported;
  }
  for (const std::int32_t unsupported : {2, 3, -1}) {
    EXPECT_EQ(container.CreateMIDHandling(unsupported, Macs(), Hardware()), nullptr) << unsupported;
  }
}

}  // namespace
}  // namespace ksvornick
