#include "system/machineid/reboot_hash.h"

#include "base/string_conversion.h"
#include "base/testing/temp_dir.h"
#include "system/machineid/tests/python_eval.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace ksmid {
namespace {

using ksmidhandling::testing::PythonOutput;

bool IsBracedUuid(const std::wstring& text) {
  static const std::wregex form(L"\\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\}");
  return std::regex_match(text, form);
}

TEST(RebootHash, IsTheMd5OfTheUtf16BootTimeWrittenAsAUuid) {
  ksstd::testing::TempDir dir("ks-reboothash");
  dir.WriteText("stat", "cpu  10 0 20 300 0 0 0 0 0 0\nintr 12 0 0\nbtime 1700000000\nprocesses 42\n");
  const std::string expected = PythonOutput(
      "import datetime, hashlib, uuid\n"
      "t = datetime.datetime.fromtimestamp(1700000000, datetime.timezone.utc).strftime(\"%Y-%m-%dT%H:%M:%S\")\n"
      "print(\"{\" + str(uuid.UUID(hashlib.md5(t.encode(\"utf-16-le\")).hexdigest())) + \"}\")");
  EXPECT_EQ(ksstd::WideToUtf8(ComputeRebootHash(dir.PathOf("stat"))), expected);
}

TEST(RebootHash, IsRandomWhenTheBootTimeCannotBeRead) {
  ksstd::testing::TempDir dir("ks-reboothash");
  dir.WriteText("stat", "cpu  10 0 20 300 0 0 0 0 0 0\nbtime\nprocesses 42\n");
  for (const std::string& path : {dir.PathOf("stat"), dir.PathOf("missing")}) {
    const std::wstring first = ComputeRebootHash(path);
    const std::wstring second = ComputeRebootHash(path);
    EXPECT_TRUE(IsBracedUuid(first)) << ksstd::WideToUtf8(first);
    EXPECT_NE(first, second) << path;
  }
}

// The machine's boot time stays put, so every process of this boot, this one
// included, gets the same text.
TEST(RebootHash, IsFixedForTheProcessAndTheBoot) {
  CRebootHash_Lin provider;
  const std::wstring hash = provider.GetRebootHash();
  EXPECT_TRUE(IsBracedUuid(hash)) << ksstd::WideToUtf8(hash);
  EXPECT_EQ(CRebootHash_Lin().GetRebootHash(), hash);
  EXPECT_EQ(ComputeRebootHash(), hash);
}

}  // namespace
}  // namespace ksmid
