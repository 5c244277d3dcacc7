#include "base/file_descriptor.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

using ksstd::FileDescriptor;

bool IsOpenDescriptor(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(FileDescriptorTest, NegativeValuesMeanNone) {
  FileDescriptor none(-5);
  EXPECT_EQ(none.Get(), -1);
  EXPECT_FALSE(none.IsValid());
  EXPECT_EQ(none.Close(), 0);

  FileDescriptor reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  reset.Reset(-7);
  EXPECT_EQ(reset.Get(), -1);
}

TEST(FileDescriptorTest, CloseReportsTheErrorNumberAndForgetsTheDescriptor) {
  const int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  FileDescriptor fd(raw);
  EXPECT_TRUE(fd.IsValid());
  EXPECT_EQ(fd.Close(), 0);
  EXPECT_FALSE(IsOpenDescriptor(raw));
  EXPECT_EQ(fd.Get(), -1);
  EXPECT_EQ(fd.Close(), 0);

  // A descriptor someone else already closed: close() fails with EBADF.
  const int stolen = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(stolen, 0);
  FileDescriptor owner(stolen);
  ASSERT_EQ(::close(stolen), 0);
  EXPECT_EQ(owner.Close(), EBADF);
  EXPECT_FALSE(owner.IsValid());
}

TEST(FileDescriptorTest, MoveAndReleaseHandOwnershipOn) {
  const int first = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int second = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  {
    FileDescriptor a(first);
    FileDescriptor b(second);
    b = std::move(a);
    // b's own descriptor was closed when it took over a's.
    EXPECT_FALSE(IsOpenDescriptor(second));
    EXPECT_EQ(a.Get(), -1);
    EXPECT_EQ(b.Get(), first);

    FileDescriptor c(std::move(b));
    EXPECT_EQ(c.Get(), first);
    EXPECT_EQ(c.Release(), first);
    EXPECT_FALSE(c.IsValid());
  }
  // Released, so no owner closed it.
  EXPECT_TRUE(IsOpenDescriptor(first));
  ::close(first);
}

}  // namespace
