#include "system/strings/string_table.h"

#include "base/logging.h"
#include "base/testing/capturing_log.h"
#include "base/testing/test_paths.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using ksshared::StringTable;
using ksstd::testing::CapturingLog;

std::string ResourceLibrary(const std::string& name) {
  return ksstd::testing::BuildPath(KS_TEST_STRING_TABLE_DIR) + "/" + name;
}

class StringTableTest : public ::testing::Test {
 protected:
  void SetUp() override { StringTable::Clear(); }
  void TearDown() override { StringTable::Clear(); }

  CapturingLog m_Log;
};

TEST_F(StringTableTest, BeforeAnyLoadTextsAreEmptyAndNothingIsLogged) {
  EXPECT_TRUE(StringTable::IsEmpty());
  EXPECT_EQ(L"", ksshared::GetTextById(1));
  EXPECT_EQ("", ksshared::GetTextByIdUtf8(742));
  EXPECT_THROW(StringTable::GetText(1), std::out_of_range);
  EXPECT_TRUE(m_Log.Lines().empty());
}

TEST_F(StringTableTest, LoadCopiesTheTableAndItsVersion) {
  std::string version = "stale";
  ASSERT_TRUE(StringTable::Load(ResourceLibrary("KSResource_en.so"), version));
  EXPECT_EQ(KS_TEST_STRING_TABLE_REVISION, version);
  EXPECT_FALSE(StringTable::IsEmpty());
  EXPECT_EQ("English", StringTable::GetText(1));
  // Number 7 is listed twice; the later entry wins.
  EXPECT_EQ("I accept the license agreement", StringTable::GetText(7));
  EXPECT_EQ(L"I accept the license agreement", ksshared::GetTextById(7));
  EXPECT_EQ(2u, StringTable::GetTexts().size());
  EXPECT_TRUE(m_Log.Lines().empty());
}

TEST_F(StringTableTest, MissingNumberAfterALoadIsEmptyAndLogged) {
  std::string version;
  ASSERT_TRUE(StringTable::Load(ResourceLibrary("KSResource_en.so"), version));
  EXPECT_EQ(L"", ksshared::GetTextById(-42));
  EXPECT_TRUE(m_Log.Contains(L"TL: ID -42 not found", kslogging::Error));
  EXPECT_THROW(StringTable::GetText(-42), std::out_of_range);
}

TEST_F(StringTableTest, LibraryWithoutVersionLoadsWithAnEmptyVersion) {
  std::string version = "stale";
  ASSERT_TRUE(StringTable::Load(ResourceLibrary("KSResource_es.so"), version));
  EXPECT_EQ("", version);
  EXPECT_EQ("Unversioned", StringTable::GetText(1));
}

TEST_F(StringTableTest, SecondLoadReplacesTheWholeTable) {
  std::string version;
  ASSERT_TRUE(StringTable::Load(ResourceLibrary("KSResource_en.so"), version));
  ASSERT_TRUE(StringTable::Load(ResourceLibrary("KSResource_nl.so"), version));
  EXPECT_EQ("Short", StringTable::GetText(1));
  // Only the first library held 7.
  EXPECT_THROW(StringTable::GetText(7), std::out_of_range);
  EXPECT_EQ(1u, StringTable::GetTexts().size());
}

// A library that cannot be read leaves the table and the version as they were.
TEST_F(StringTableTest, UnreadableLibrariesChangeNothing) {
  std::string version;
  ASSERT_TRUE(StringTable::Load(ResourceLibrary("KSResource_en.so"), version));
  const auto before = StringTable::GetTexts();
  for (const std::string& path : {ResourceLibrary("KSResource_it.so"),  // no "ksStringTable"
                                 ResourceLibrary("KSResource_missing.so"), std::string("KSResource_en.so"),
                                 std::string()}) {
    SCOPED_TRACE(path);
    version = "unchanged";
    EXPECT_FALSE(StringTable::Load(path, version));
    EXPECT_FALSE(ksshared::ReadStringTableLibrary(path).has_value());
    EXPECT_EQ("unchanged", version);
    EXPECT_EQ(before, StringTable::GetTexts());
  }
}

TEST(ConvertPlaceholdersTest, LeavesTheTextAlone) {
  std::wstring text = L"%1% of %2% files (%s)";
  EXPECT_FALSE(ksshared::ConvertPlaceholders(text));
  EXPECT_EQ(L"%1% of %2% files (%s)", text);
}

}  // namespace
