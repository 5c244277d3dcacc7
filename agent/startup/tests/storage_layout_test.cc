#include "agent/startup/storage_layout.h"

#include "agent/startup/branding.h"
#include "base/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace ksagentstartup_testing {

using ksstorage::StorageLayout;

namespace {

constexpr const char* kAgent = "kestrune-iot-agent";

struct Entry {
  std::string StorageLayout::*member;
  const char* name;
  std::string expected;
};

void ExpectEntries(const StorageLayout& layout, const std::vector<Entry>& entries) {
  for (const Entry& e : entries) {
    EXPECT_EQ(layout.*(e.member), e.expected) << e.name;
  }
}

#define KS_ENTRY(member, expected) Entry{&StorageLayout::member, #member, expected}

}  // namespace

TEST(StorageLayoutTest, WithoutOptionsEverythingIsBelowTheRoot) {
  ExpectEntries(StorageLayout::MakeDefault("", kAgent),
                {
                    KS_ENTRY(prefixRoot, "/"),
                    KS_ENTRY(persistentRoot, ""),
                    KS_ENTRY(temporaryRoot, ""),
                    KS_ENTRY(shareDirectory, "/usr/share/kestrune-iot-agent/"),
                    KS_ENTRY(etcDirectory, "/etc/kestrune-iot-agent/"),
                    KS_ENTRY(libexecDirectory, "/usr/libexec/kestrune-iot-agent/"),
                    KS_ENTRY(docDirectory, "/usr/share/doc/kestrune-iot-agent/"),
                    KS_ENTRY(brandingDefaultsPath, "/etc/default/kestrune"),
                    KS_ENTRY(headlessRunPath, "/usr/share/kestrune-iot-agent/headless_run"),
                    KS_ENTRY(libDirectory, "/var/lib/kestrune-iot-agent/"),
                    KS_ENTRY(globalConfigurationPath, "/var/lib/kestrune-iot-agent/global.conf"),
                    KS_ENTRY(infoFilePath, "/var/lib/kestrune-iot-agent/info"),
                    KS_ENTRY(localDirectory, "/var/lib/kestrune-iot-agent/.local/"),
                    KS_ENTRY(staticConfigurationPath, "/etc/kestrune/agent.conf"),
                    KS_ENTRY(logDirectory, "/var/log/kestrune-iot-agent/"),
                    KS_ENTRY(crashDirectory, "/var/crash/kestrune-iot-agent/"),
                    KS_ENTRY(runDirectory, "/run/kestrune-iot-agent/"),
                    KS_ENTRY(pidFilePath, "/run/kestrune-iot-agent.pid"),
                    KS_ENTRY(ipcFilePath, "/run/kestrune-iot-agent.ipc"),
                });
}

TEST(StorageLayoutTest, PrefixAndExplicitRoots) {
  const struct {
    const char* name;
    StorageLayout layout;
    std::vector<Entry> entries;
  } cases[] = {
      {"prefix",
       StorageLayout::MakeDefault("/opt/x", kAgent),
       {
           KS_ENTRY(prefixRoot, "/opt/x/"),
           KS_ENTRY(libDirectory, "/opt/x/var/lib/kestrune-iot-agent/"),
           KS_ENTRY(globalConfigurationPath, "/opt/x/var/lib/kestrune-iot-agent/global.conf"),
           KS_ENTRY(staticConfigurationPath, "/opt/x/etc/kestrune/agent.conf"),
           KS_ENTRY(brandingDefaultsPath, "/opt/x/etc/default/kestrune"),
           KS_ENTRY(runDirectory, "/opt/x/run/kestrune-iot-agent/"),
       }},
      {"prefix ending in a slash is joined as it is",
       StorageLayout::MakeDefault("/opt/x/", kAgent),
       {KS_ENTRY(logDirectory, "/opt/x//var/log/kestrune-iot-agent/")}},
      {"persistent and temporary roots",
       StorageLayout::MakeExplicit("", "/p", "/t", kAgent),
       {
           KS_ENTRY(persistentRoot, "/p/"),
           KS_ENTRY(temporaryRoot, "/t/"),
           KS_ENTRY(libDirectory, "/p/lib/"),
           KS_ENTRY(globalConfigurationPath, "/p/lib/global.conf"),
           KS_ENTRY(infoFilePath, "/p/lib/info"),
           KS_ENTRY(localDirectory, "/p/lib/.local/"),
           KS_ENTRY(staticConfigurationPath, "/p/etc/kestrune/agent.conf"),
           KS_ENTRY(logDirectory, "/t/log/"),
           KS_ENTRY(crashDirectory, "/t/crash/"),
           KS_ENTRY(runDirectory, "/t/run/kestrune-iot-agent/"),
           KS_ENTRY(pidFilePath, "/t/run/kestrune-iot-agent.pid"),
           KS_ENTRY(ipcFilePath, "/t/run/kestrune-iot-agent.ipc"),
           // Read-only files still come from the prefix.
           KS_ENTRY(shareDirectory, "/usr/share/kestrune-iot-agent/"),
           KS_ENTRY(etcDirectory, "/etc/kestrune-iot-agent/"),
           KS_ENTRY(libexecDirectory, "/usr/libexec/kestrune-iot-agent/"),
           KS_ENTRY(docDirectory, "/usr/share/doc/kestrune-iot-agent/"),
           KS_ENTRY(brandingDefaultsPath, "/etc/default/kestrune"),
       }},
      {"roots together with a prefix",
       StorageLayout::MakeExplicit("/opt/x", "/p", "/t", kAgent),
       {
           KS_ENTRY(headlessRunPath, "/opt/x/usr/share/kestrune-iot-agent/headless_run"),
           KS_ENTRY(libDirectory, "/p/lib/"),
           KS_ENTRY(logDirectory, "/t/log/"),
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectEntries(c.layout, c.entries);
  }
}

// The only test that fixes the process-wide layout.
TEST(StorageLayoutTest, TheFirstInitializationIsFinal) {
  static ksstd::testing::TempDir prefix("ks-layout");
  EXPECT_FALSE(ksstorage::IsLayoutInitialized());
  EXPECT_EQ(ksstorage::GetLibDirectory(), "");

  ksstorage::InitializeLayout(prefix.Path());
  ksstorage::InitializeLayout("/elsewhere", "/p", "/t");
  ksstorage::InitializeLayout("/elsewhere");

  EXPECT_TRUE(ksstorage::IsLayoutInitialized());
  const StorageLayout expected = StorageLayout::MakeDefault(prefix.Path(), kAgent);
  EXPECT_EQ(ksstorage::GetPrefixRoot(), prefix.Path() + "/");
  EXPECT_EQ(ksstorage::GetLibDirectory(), expected.libDirectory);
  EXPECT_EQ(ksstorage::GetRunDirectory(), expected.runDirectory);
  EXPECT_EQ(ksstorage::GetPersistentRoot(), "");

  // The defaults file is found through the fixed layout.
  std::filesystem::create_directories(prefix.PathOf("etc/default"));
  prefix.WriteText("etc/default/kestrune", "PACKAGE_NAME=kestrune-iot-agent\nPACKAGE_FORMAT=deb\n");
  EXPECT_EQ(ksbranding::BrandingVornick::GetPackageName(), "kestrune-iot-agent");
  EXPECT_EQ(ksbranding::BrandingVornick::GetPackageFormat(), "deb");
}

#undef KS_ENTRY

}  // namespace ksagentstartup_testing
