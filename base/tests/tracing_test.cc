#include "base/tracing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

namespace kstracing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Records every call and hands out handles 1, 2, 3, ...
class RecordingBackend : public TraceBackend {
 public:
  TraceHandle RegisterEventLocation(int line, const char* file, const char* function,
                                    const char* categoryName) override {
    calls.push_back("location " + std::string(function) + " " + categoryName);
    return ++next;
  }
  TraceHandle BeginScope(TraceHandle location) override {
    calls.push_back("begin scope " + std::to_string(location));
    return ++next;
  }
  void EndScope(TraceHandle scope) override { calls.push_back("end scope " + std::to_string(scope)); }
  TraceHandle BeginAsyncAction(const char* actionName, const char* categoryName, uint32_t actionId) override {
    calls.push_back("begin action " + std::string(actionName) + " " + categoryName + " " + std::to_string(actionId));
    return ++next;
  }
  void EndAsyncAction(TraceHandle action) override { calls.push_back("end action " + std::to_string(action)); }
  TraceHandle BeginSubAction(const char* subActionName, const char* categoryName, uint32_t actionId) override {
    calls.push_back("begin sub " + std::string(subActionName) + " " + categoryName + " " + std::to_string(actionId));
    return ++next;
  }
  void EndSubAction(TraceHandle subAction) override { calls.push_back("end sub " + std::to_string(subAction)); }

  std::vector<std::string> calls;
  TraceHandle next = 0;
};

class TracingTest : public ::testing::Test {
 protected:
  TracingTest() { SetTraceBackend(&backend); }
  ~TracingTest() override { SetTraceBackend(nullptr); }

  // Each test gets categories of its own: the registry lives for the process.
  TraceCategory Category() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return TraceCategoryData::GetOrCreate(std::string(info->name()) + ".category");
  }

  RecordingBackend backend;
};

TEST_F(TracingTest, CategoriesAreCreatedOnceAndStartDisabled) {
  TraceCategory first = TraceCategoryData::GetOrCreate("registry.same");
  TraceCategory second = TraceCategoryData::GetOrCreate("registry.same");
  TraceCategory other = TraceCategoryData::GetOrCreate("registry.other");
  EXPECT_EQ(first.get(), second.get());
  EXPECT_NE(first.get(), other.get());
  EXPECT_EQ(first->GetName(), "registry.same");
  EXPECT_FALSE(first->IsEnabled());

  EnableTraceCategories({L"registry.same", L"registry.gr\u00fc\u00dfe"});
  EXPECT_TRUE(second->IsEnabled());
  EXPECT_FALSE(other->IsEnabled());
  EXPECT_TRUE(TraceCategoryData::GetOrCreate("registry.gr\xc3\xbc\xc3\x9f" "e")->IsEnabled());
}

TEST_F(TracingTest, DisabledCategoryNeverReachesTheBackend) {
  TraceCategory category = Category();
  {
    auto action = TraceAsyncAction::Create(category, "frame");
    EXPECT_EQ(action->StartSubAction("encode"), nullptr);
    TraceScope scope(category, 7);
  }
  EXPECT_THAT(backend.calls, IsEmpty());
}

TEST_F(TracingTest, EnabledActionBracketsItsSubActions) {
  TraceCategory category = Category();
  category->SetEnabled(true);
  const std::string name = category->GetName();
  {
    auto action = TraceAsyncAction::Create(category, "frame");
    const std::string id = std::to_string(action->GetActionId());
    SubActionHandle encode = action->StartSubAction("encode");
    ASSERT_NE(encode, nullptr);
    SubActionHandle copy = encode;
    encode.reset();  // the last copy ends it
    EXPECT_EQ(backend.calls.size(), 2u);
    copy.reset();
    EXPECT_THAT(backend.calls,
                ElementsAre("begin action frame " + name + " " + id, "begin sub encode " + name + " " + id, "end sub 2"));
  }
  EXPECT_EQ(backend.calls.back(), "end action 1");
}

TEST_F(TracingTest, ActionIdsIncrease) {
  TraceCategory category = Category();
  auto first = TraceAsyncAction::Create(category, "a");
  auto second = TraceAsyncAction::Create(category, "b");
  EXPECT_GT(first->GetActionId(), 0u);
  EXPECT_EQ(second->GetActionId(), first->GetActionId() + 1);
}

TEST_F(TracingTest, SwitchingAffectsOnlyWhatBeginsAfterwards) {
  TraceCategory category = Category();
  auto notBegun = TraceAsyncAction::Create(category, "early");
  category->SetEnabled(true);
  EXPECT_EQ(notBegun->StartSubAction("late"), nullptr);  // the action itself was never begun

  auto begun = TraceAsyncAction::Create(category, "on");
  category->SetEnabled(false);
  EXPECT_EQ(begun->StartSubAction("off"), nullptr);
  begun.reset();  // still ended: it was begun
  notBegun.reset();
  ASSERT_EQ(backend.calls.size(), 2u);
  EXPECT_EQ(backend.calls[1], "end action 1");
}

TEST_F(TracingTest, ScopeMacroRegistersItsLocationOnceAndBracketsTheBlock) {
  TraceCategory category = Category();
  category->SetEnabled(true);
  for (int i = 0; i < 2; ++i) {
    KS_TRACE_SCOPE(category);
  }
  EXPECT_THAT(backend.calls, ElementsAre("location TestBody " + category->GetName(), "begin scope 1", "end scope 2",
                                         "begin scope 1", "end scope 3"));
}

TEST(TracingDefaultBackendTest, EmptyBackendBeginsNothing) {
  TraceCategory category = TraceCategoryData::GetOrCreate("default.backend");
  category->SetEnabled(true);
  TraceHandle location = 99;
  BeginTraceEvent(location, 1, "file", "function", "default.backend");
  EXPECT_EQ(location, 0u);
  auto action = TraceAsyncAction::Create(category, "frame");
  EXPECT_EQ(action->StartSubAction("encode"), nullptr);
}

TEST(TracingRegistryDeathTest, CategoriesAreSwitchedOffAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Constructed before the registry's first use in this process, so it
        // is destroyed after the registry and sees what the exit left behind.
        static struct Probe {
          std::shared_ptr<TraceCategoryData> category;
          ~Probe() { std::fprintf(stderr, category->IsEnabled() ? "still on\n" : "switched off\n"); }
        } probe;
        probe.category = TraceCategoryData::GetOrCreate("exit.check").as_nullable();
        EnableTraceCategories({L"exit.check"});
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "switched off");
}

}  // namespace
}  // namespace kstracing
