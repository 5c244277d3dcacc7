#include "system/latebinding/late_binding.h"

#include "base/logging.h"
#include "base/testing/capturing_log.h"
#include "base/testing/test_paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Named, so that its helpers cannot meet another test source's in a unity batch.
namespace kslatebinding_test {
namespace {

using kslatebinding::LateBinding;
using ksstd::testing::CapturingLog;

const std::string kModule = ksstd::testing::BuildPath(KS_LATEBINDING_TEST_MODULE);
const std::string kAbsent = "libks-no-such-library.so.7";

// The functions of the test module, in table order; `missing` asks for one
// more that the module does not export.
class ModuleVTable : public LateBinding {
 public:
  explicit ModuleVTable(const std::vector<std::string>& names, bool withMissing = false) : LateBinding(names) {
    ResolveAll(withMissing);
  }
  explicit ModuleVTable(const std::string& name) : LateBinding(name) { ResolveAll(false); }

  int (*ks_lbtest_add)(int, int) = nullptr;
  const char* (*ks_lbtest_missing)(int) = nullptr;
  const char* (*ks_lbtest_name)() = nullptr;
  void (*ks_lbtest_store)(int*, int) = nullptr;

 private:
  void ResolveAll(bool withMissing) {
    ResolveRequired(ks_lbtest_add, "ks_lbtest_add");
    if (withMissing) {
      ResolveRequired(ks_lbtest_missing, "ks_lbtest_missing");
    }
    ResolveRequired(ks_lbtest_name, "ks_lbtest_name");
    ResolveRequired(ks_lbtest_store, "ks_lbtest_store");
  }
};

std::vector<std::wstring> LinesAt(const CapturingLog& log, int level) {
  std::vector<std::wstring> lines;
  for (const auto& line : log.Lines()) {
    if (line.level == level) {
      lines.push_back(line.message);
    }
  }
  return lines;
}

std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

TEST(LateBindingTest, BindsEveryFunctionOfAnExistingLibrary) {
  CapturingLog log;
  ModuleVTable table(kModule);

  EXPECT_TRUE(table.IsAvailable());
  EXPECT_EQ(table.GetLibraryName(), kModule);
  EXPECT_EQ(table.ks_lbtest_add(2, 3), 5);
  EXPECT_STREQ(table.ks_lbtest_name(), "kslatebindingtest");
  int stored = 0;
  table.ks_lbtest_store(&stored, 42);
  EXPECT_EQ(stored, 42);
  EXPECT_NE(table.GetSymbol("ks_lbtest_add"), nullptr);
  EXPECT_EQ(table.GetSymbol("ks_lbtest_missing"), nullptr);

  EXPECT_EQ(LinesAt(log, kslogging::Verbose), std::vector<std::wstring>{L"LateBinding [" + Wide(kModule) + L"]: Loaded library"});
  EXPECT_TRUE(LinesAt(log, kslogging::Error).empty());
}

TEST(LateBindingTest, UsesTheFirstNameOfTheListThatOpens) {
  CapturingLog log;
  ModuleVTable table(std::vector<std::string>{kAbsent, kModule, kAbsent + ".never-tried"});

  EXPECT_TRUE(table.IsAvailable());
  EXPECT_EQ(table.GetLibraryName(), kModule);
  const auto verbose = LinesAt(log, kslogging::Verbose);
  ASSERT_EQ(verbose.size(), 2u);
  EXPECT_EQ(verbose[0].rfind(L"LateBinding [" + Wide(kAbsent) + L"]: Could not open library (", 0), 0u)
      << verbose[0];
  EXPECT_EQ(verbose[1], L"LateBinding [" + Wide(kModule) + L"]: Loaded library");
  EXPECT_TRUE(LinesAt(log, kslogging::Error).empty());
}

TEST(LateBindingTest, WithoutALibraryEveryFieldIsAPlaceholderAndEveryMissIsReported) {
  CapturingLog log;
  ModuleVTable table(std::vector<std::string>{kAbsent, kAbsent + ".1"});

  EXPECT_FALSE(table.IsAvailable());
  EXPECT_EQ(table.GetLibraryName(), "");
  EXPECT_EQ(table.GetSymbol("ks_lbtest_add"), nullptr);
  // Placeholders accept the call and answer zero.
  EXPECT_EQ(table.ks_lbtest_add(2, 3), 0);
  EXPECT_EQ(table.ks_lbtest_name(), nullptr);
  int stored = 7;
  table.ks_lbtest_store(&stored, 42);
  EXPECT_EQ(stored, 7);

  EXPECT_EQ(LinesAt(log, kslogging::Verbose).size(), 2u);
  EXPECT_EQ(LinesAt(log, kslogging::Error),
            (std::vector<std::wstring>{
                L"LateBinding [" + Wide(kAbsent) + L", " + Wide(kAbsent) + L".1]: Could not open libraries",
                L"LateBinding []: Could not resolve required function 'ks_lbtest_add' ()",
                L"LateBinding []: Could not resolve required function 'ks_lbtest_name' ()",
                L"LateBinding []: Could not resolve required function 'ks_lbtest_store' ()",
            }));
}

TEST(LateBindingTest, OneMissingFunctionMakesTheTableUnavailableButKeepsTheOthers) {
  CapturingLog log;
  ModuleVTable table(std::vector<std::string>{kModule}, /*withMissing=*/true);

  EXPECT_FALSE(table.IsAvailable());
  EXPECT_EQ(table.ks_lbtest_missing(1), nullptr);
  // Functions resolved after the missing one are still real.
  EXPECT_EQ(table.ks_lbtest_add(20, 22), 42);
  EXPECT_STREQ(table.ks_lbtest_name(), "kslatebindingtest");

  const auto errors = LinesAt(log, kslogging::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind(L"LateBinding [" + Wide(kModule) + L"]: Could not resolve required function "
                            L"'ks_lbtest_missing' (",
                            0),
            0u)
      << errors[0];
  // The loader's own explanation is passed on.
  EXPECT_NE(errors[0].find(L"undefined symbol: ks_lbtest_missing)"), std::wstring::npos) << errors[0];
}

TEST(LateBindingTest, ASingleNameThatDoesNotOpenIsAnErrorWithTheLoadersText) {
  CapturingLog log;
  ModuleVTable table(kAbsent);

  EXPECT_FALSE(table.IsAvailable());
  const auto errors = LinesAt(log, kslogging::Error);
  ASSERT_FALSE(errors.empty());
  const std::wstring prefix = L"LateBinding [" + Wide(kAbsent) + L"]: Could not open library (";
  EXPECT_EQ(errors[0].rfind(prefix, 0), 0u) << errors[0];
  // dlerror() names the file it could not find.
  EXPECT_NE(errors[0].find(Wide(kAbsent), prefix.size()), std::wstring::npos) << errors[0];
}

TEST(LateBindingTest, PlaceholdersCoverVariadicFunctions) {
  CapturingLog log(kslogging::Critical);
  class VariadicVTable : public LateBinding {
   public:
    VariadicVTable() : LateBinding(kModule) { ResolveRequired(printf_like, "ks_lbtest_printf"); }
    int (*printf_like)(const char*, ...) = nullptr;
  } table;

  EXPECT_FALSE(table.IsAvailable());
  EXPECT_EQ(table.printf_like("%d %s", 1, "x"), 0);
}

}  // namespace
}  // namespace kslatebinding_test
