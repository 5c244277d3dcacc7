#include "base/file_descriptor.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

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

TEST(WriteAllTest, GoesOnAfterShortWritesUntilEverythingIsWritten) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  FileDescriptor readEnd(fds[0]);
  FileDescriptor writeEnd(fds[1]);
  // Far more than a pipe holds: the writes come back short while the reader
  // drains the pipe.
  const std::string payload(1 << 20, 'k');
  std::string received;
  std::thread reader([&] {
    char buffer[4096];
    ssize_t count;
    while ((count = ::read(readEnd.Get(), buffer, sizeof buffer)) > 0) {
      received.append(buffer, static_cast<std::size_t>(count));
    }
  });
  EXPECT_TRUE(ksstd::WriteAll(writeEnd.Get(), payload.data(), payload.size()));
  writeEnd.Close();
  reader.join();
  EXPECT_EQ(received, payload);
}

TEST(WriteAllTest, ReportsTheErrorOfAFailedWrite) {
  FileDescriptor full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.IsValid());
  errno = 0;
  EXPECT_FALSE(ksstd::WriteAll(full.Get(), "x", 1));
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_FALSE(ksstd::WriteAll(-1, "x", 1));
  EXPECT_EQ(errno, EBADF);
  EXPECT_TRUE(ksstd::WriteAll(-1, "", 0));
}

}  // namespace
