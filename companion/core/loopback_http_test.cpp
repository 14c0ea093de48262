#include "companion/core/loopback_http.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/loopback_port.h"
#include "common/testing/scripted_server.h"
#include "common/unique_fd.h"

namespace companion::loopback_http {
namespace {

using namespace std::chrono_literals;
using common::UniqueFd;

/// Bodies of up to 8 bytes, echoed back; "/early" is answered from its head, "/throw" and
/// "/screen-throws" fail in the handler and in the screen.
std::shared_ptr<const Routes> echo_routes() {
  auto routes = std::make_shared<Routes>();
  routes->max_body = 8;
  routes->screen = [](const Request& head) -> std::optional<Response> {
    if (head.target == "/early") return Response{404, {}, ""};
    if (head.target == "/screen-throws") throw std::runtime_error("screen");
    return std::nullopt;
  };
  routes->handle = [](const Request& request) {
    if (request.target == "/throw") throw std::runtime_error("handler");
    return text(200, request.method + " " + request.body);
  };
  return routes;
}

struct Echo {
  explicit Echo(std::chrono::milliseconds request_wait = 10s)
      : server((::listen(listener.fd.get(), SOMAXCONN), listener.fd.release()), echo_routes(), request_wait) {
  }
  common::test::LoopbackPort listener{true};
  Server server;

  UniqueFd connect() const {
    UniqueFd fd(common::test::connect_to(listener.port));
    timeval limit{20, 0};  // far beyond any deadline here; only a server that never closes meets it
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
  }
};

/// Everything the server sends until it closes; none when the connection breaks instead.
std::optional<std::string> read_all(int fd) { return common::read_all(fd, 1 << 16); }

TEST(LoopbackHttpTest, AnswersAndRefusals) {
  const std::string text_head = "Content-Type: text/plain; charset=utf-8\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::string reply;
  } cases[] = {
      {"no body", "GET / HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + text_head + "Content-Length: 4\r\nConnection: close\r\n\r\nGET "},
      {"sized body", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 200 OK\r\n" + text_head + "Content-Length: 8\r\nConnection: close\r\n\r\nPOST abc"},
      {"chunked body",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + text_head + "Content-Length: 10\r\nConnection: close\r\n\r\nPOST abcde"},
      {"sized body too large", "POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large\r\n" + text_head +
           "Content-Length: 22\r\nConnection: close\r\n\r\nRequest body too large"},
      {"chunked body too large",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n9\r\n123456789\r\n0\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large\r\n" + text_head +
           "Content-Length: 22\r\nConnection: close\r\n\r\nRequest body too large"},
      {"screened, the body never sent", "POST /early HTTP/1.1\r\nContent-Length: 5\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"malformed", "NONSENSE\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n" + text_head +
           "Content-Length: 11\r\nConnection: close\r\n\r\nBad request"},
      // All of it is read before the answer, so that no byte left unread turns the close into a reset.
      {"head of 16 KiB, unended", "GET / HTTP/1.1\r\nX-Pad: " + std::string(16384 - 23, 'p'),
       "HTTP/1.1 431 Request Header Fields Too Large\r\n" + text_head +
           "Content-Length: 31\r\nConnection: close\r\n\r\nRequest header fields too large"},
      {"handler throws", "GET /throw HTTP/1.1\r\n\r\n",
       "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"screen throws", "GET /screen-throws HTTP/1.1\r\n\r\n",
       "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
  };
  Echo echo;
  for (const auto& c : cases) {
    // Whole, and a byte at a time: the parser carries on from where each read left it.
    for (const bool dripped : {false, true}) {
      UniqueFd fd = echo.connect();
      const int one = 1;
      ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::string_view rest = c.request;
      // The server may answer and close before the whole request is sent.
      while (!rest.empty() && common::test::send_bytes(fd.get(), rest.substr(0, dripped ? 1 : rest.size())))
        rest.remove_prefix(dripped ? 1 : rest.size());
      EXPECT_EQ(read_all(fd.get()), c.reply) << c.name << (dripped ? ", dripped" : "");
    }
  }
}

TEST(LoopbackHttpTest, ARequestMustBeWholeByItsDeadline) {
  Echo echo(200ms);
  // A head that has arrived does not earn the body a deadline of its own.
  for (const std::string sent :
       {"", "GET / HTTP/1.1\r\nHost: x\r\n", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab"}) {
    UniqueFd fd = echo.connect();
    ASSERT_TRUE(common::test::send_bytes(fd.get(), sent));
    char byte;
    EXPECT_EQ(::recv(fd.get(), &byte, 1, 0), 0) << sent;  // closed without an answer
  }
}

TEST(LoopbackHttpTest, ANewcomerToAFullServerClosesOnlyTheOldestConnectionStillSending) {
  Echo echo;
  std::vector<UniqueFd> idle;
  for (int i = 0; i < kMaxConnections; ++i) idle.push_back(echo.connect());
  // Accepted in the order they came, so every place is taken when the newcomer is accepted.
  UniqueFd newcomer = echo.connect();
  ASSERT_TRUE(common::test::send_bytes(newcomer.get(), "GET / HTTP/1.1\r\n\r\n"));
  EXPECT_NE(read_all(newcomer.get()).value_or(""), "");
  char byte;
  EXPECT_EQ(::recv(idle[0].get(), &byte, 1, 0), 0) << "closed to make room";
  EXPECT_EQ(::recv(idle[1].get(), &byte, 1, MSG_DONTWAIT), -1) << "still open";
  EXPECT_EQ(errno, EAGAIN);
}

}  // namespace
}  // namespace companion::loopback_http
