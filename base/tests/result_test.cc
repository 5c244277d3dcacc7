#include "base/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

namespace ksresult {
namespace {

const boost::system::error_code kNoEntry =
    boost::system::errc::make_error_code(boost::system::errc::no_such_file_or_directory);

TEST(ResultErrorTest, ContextsNestOutsideIn) {
  Error error(kNoEntry, "x");
  error = Error::WithContext(error, "c");
  error = Error::WithContext(error, "b");
  error = Error(error, "a");
  EXPECT_EQ(error.Message(), "a: b: c: x");
  EXPECT_EQ(error.Code(), kNoEntry);

  EXPECT_EQ(Error::WithContext(Error(kNoEntry, ""), "only").Message(), "only");
}

TEST(ResultErrorTest, PrintedForm) {
  const std::string codeText = kNoEntry.category().name() + std::string("::") + kNoEntry.message();
  EXPECT_EQ(Error(kNoEntry, "").ToString(), codeText);
  EXPECT_EQ(Error(kNoEntry, "open").ToString(), codeText + ": open");
  std::ostringstream out;
  out << Error(kNoEntry, "open");
  EXPECT_EQ(out.str(), codeText + ": open");

  // Wrapping keeps the inner error's whole printed form under the new code.
  const auto outer = boost::system::errc::make_error_code(boost::system::errc::io_error);
  const Error wrapped(outer, Error(kNoEntry, "open"));
  EXPECT_EQ(wrapped.Code(), outer);
  EXPECT_EQ(wrapped.Message(), codeText + ": open");
}

TEST(ResultTest, HoldsValueOrError) {
  Result<std::unique_ptr<int>> ok(std::make_unique<int>(7));
  ASSERT_TRUE(ok.HasValue());
  EXPECT_EQ(*ok.Value(), 7);
  EXPECT_EQ(ok.GetError(), EmptyError());
  std::unique_ptr<int> taken = std::move(ok).Value();
  EXPECT_EQ(*taken, 7);

  Result<int> bad(Error(kNoEntry, "missing"));
  ASSERT_TRUE(bad.HasError());
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.GetError().Message(), "missing");
}

TEST(ResultTest, OptionalError) {
  OptionalError none;
  EXPECT_TRUE(none.ok());
  EXPECT_FALSE(none.error().Code().failed());
  EXPECT_TRUE(none.error().Message().empty());

  OptionalError some(Error(kNoEntry, "gone"));
  EXPECT_FALSE(some.ok());
  EXPECT_EQ(some.error().Message(), "gone");
}

}  // namespace
}  // namespace ksresult
