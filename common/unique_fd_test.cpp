/*
 * Checks that UniqueFd hands over and closes its descriptor, and that write_all and read_all move
 * whole buffers over pipes. It also covers read_all's limit and writing to a socket whose peer has
 * closed.
 */
#include "common/unique_fd.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace common {
namespace {

// F_GETFD fails on a descriptor that is not open, so this tells open from closed without changing
// anything.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFdTest, ClosesOnceAndHandsOver) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  {
    UniqueFd read_end(p[0]);
    UniqueFd moved = std::move(read_end);
    EXPECT_FALSE(read_end);  // NOLINT(bugprone-use-after-move): the moved-from state is the point
    EXPECT_EQ(moved.get(), p[0]);
    UniqueFd write_end(p[1]);
    const int raw = write_end.release();
    EXPECT_TRUE(is_open(raw));
    // reset takes back the released descriptor, so the close() below has one to close.
    write_end.reset(raw);
    EXPECT_TRUE(write_end.close());
    EXPECT_FALSE(is_open(p[1]));
    EXPECT_TRUE(write_end.close());  // empty: nothing to close
  }
  EXPECT_FALSE(is_open(p[0]));
}

TEST(UniqueFdTest, WriteAllAndReadAllMoveEverything) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  UniqueFd r(p[0]), w(p[1]);
  ::fcntl(w.get(), F_SETPIPE_SZ, 4096);
  // The size is more than three 64 KiB reads, so read_all also has to append across several reads.
  const std::string data(3 * 65536 + 17, 'x');
  std::string got;
  std::thread reader([&] { got = read_all(r.get(), data.size()).value_or("failed"); });
  EXPECT_TRUE(write_all(w.get(), data));
  // Closing the write end gives the reader its end of file.
  w.reset();
  reader.join();
  EXPECT_EQ(got, data);
}

TEST(UniqueFdTest, ReadAllRefusesMoreThanItsLimit) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  UniqueFd r(p[0]), w(p[1]);
  ASSERT_TRUE(write_all(w.get(), "12345"));
  w.reset();
  errno = 0;
  // Five bytes against a limit of four.
  EXPECT_FALSE(read_all(r.get(), 4));
  EXPECT_EQ(errno, EFBIG);
}

TEST(UniqueFdTest, WriteToAClosedSocketFailsWithoutASignal) {
  int s[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s), 0);
  UniqueFd a(s[0]);
  ::close(s[1]);
  EXPECT_FALSE(write_all(a.get(), "gone"));  // SIGPIPE would end the test binary here
  EXPECT_EQ(errno, EPIPE);
}

}  // namespace
}  // namespace common
