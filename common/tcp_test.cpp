/*
 * Tests address parsing over accepted and rejected forms, then connects to a listening loopback
 * port and expects ECONNREFUSED from one that is bound but not listening.
 */
#include "common/tcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "common/testing/loopback_port.h"

namespace common {
namespace {

using namespace std::chrono_literals;

using test::LoopbackPort;

TEST(TcpTest, ParsesNumericSocketAddresses) {
  const struct {
    std::string text;
    int family;  // 0: does not parse
  } cases[] = {
      {"127.0.0.1:8802", AF_INET},
      {"0.0.0.0:0", AF_INET},
      {"[::1]:8788", AF_INET6},
      {"[fe80::1]:65535", AF_INET6},
      {"127.0.0.1:65536", 0},
      {"127.0.0.1", 0},
      {"127.0.0.1:", 0},
      {"127.0.0.1:+80", 0},
      {"localhost:8802", 0},
      {"::1:8788", 0},
      {"http://127.0.0.1:8802", 0},
      {"127.0.0.1:80/x", 0},
      {"[127.0.0.1]:80", 0},
      {"", 0},
      {"1.2.3:80", 0},
  };
  // Each case compares the parsed family with the expected one, 0 standing for a refusal.
  for (const auto& c : cases) {
    const auto address = parse_socket_address(c.text);
    EXPECT_EQ(address ? address->storage.ss_family : 0, c.family) << c.text;
  }
  const auto v4 = parse_socket_address("127.0.0.1:8802");
  ASSERT_TRUE(v4);
  // The port is stored in network byte order, so ntohs is needed before comparing.
  EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in*>(&v4->storage)->sin_port), 8802);
}

TEST(TcpTest, ConnectsOrReportsRefusal) {
  // true makes the port listen, so the connect below completes.
  LoopbackPort listening(true);
  auto address = parse_socket_address(listening.address());
  ASSERT_TRUE(address);
  UniqueFd fd = connect_tcp(*address, 500ms);
  ASSERT_TRUE(fd);
  EXPECT_TRUE(set_send_timeout(fd.get(), 100ms));
  EXPECT_TRUE(write_all(fd.get(), "ping"));

  // Bound but not listening: nothing answers there, and the port stays ours.
  LoopbackPort closed(false);
  address = parse_socket_address(closed.address());
  ASSERT_TRUE(address);
  // Cleared first so the check below sees only what connect_tcp set.
  errno = 0;
  EXPECT_FALSE(connect_tcp(*address, 500ms));
  EXPECT_EQ(errno, ECONNREFUSED);
}

}  // namespace
}  // namespace common
