#include "common/http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/error.h"
#include "common/testing/fake_http_server.h"

namespace common {
namespace {

using test::FakeHttpServer;
using test::RawReply;
using test::RecordedRequest;
using Headers = std::vector<std::pair<std::string, std::string>>;

/// Loopback replies come back at once; the short deadlines keep a broken case from stalling the suite.
HttpClientOptions quick() {
  return {.connect_timeout = std::chrono::milliseconds(2000),
          .total_timeout = std::chrono::milliseconds(5000)};
}

HttpRequest get_request(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

HttpResponse get(const FakeHttpServer& server, size_t body_limit = SIZE_MAX) {
  return HttpClient(quick()).send(get_request(server.base_url() + "/"), body_limit);
}

/// `size` bytes that differ from one position to the next, so a misplaced slice shows.
std::string payload(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + i % 26);
  return out;
}

/// The body as chunks of at most 1000 bytes, then the last chunk.
std::string chunked(std::string_view body) {
  std::string out;
  for (size_t at = 0; at < body.size(); at += 1000) {
    const std::string_view chunk = body.substr(at, 1000);
    out += fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk);
  }
  return out + "0\r\n\r\n";
}

TEST(HttpClient, ReturnsTheFinalResponseAsSent) {
  struct Case {
    const char* name;
    RawReply raw;
    int status;
    std::string reason;
    Headers headers;
    std::string body;
  };
  const Case cases[] = {
      {"redirect is not followed",
       "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n",
       302,
       "Found",
       {{"location", "/elsewhere"}, {"content-length", "0"}},
       ""},
      {"names lower-cased, values trimmed, repeats kept in order",
       "HTTP/1.1 404 Not Found\r\nSet-Cookie: a=1\r\nX-Trace-ID: \t abc 123  \r\nset-cookie: b=2\r\n"
       "Content-Length: 4\r\n\r\nnope",
       404,
       "Not Found",
       {{"set-cookie", "a=1"}, {"x-trace-id", "abc 123"}, {"set-cookie", "b=2"}, {"content-length", "4"}},
       "nope"},
      {"interim 100 Continue is dropped",
       "HTTP/1.1 100 Continue\r\nX-Interim: yes\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
       201,
       "Created",
       {{"content-length", "2"}},
       "ok"},
      {"empty reason phrase",
       "HTTP/1.1 599 \r\nContent-Length: 0\r\n\r\n",
       599,
       "",
       {{"content-length", "0"}},
       ""},
      {"reply() helper",
       FakeHttpServer::reply(503, "text/plain", "busy", {{"Retry-After", "5"}}),
       503,
       "Service Unavailable",
       {{"content-type", "text/plain"}, {"content-length", "4"}, {"retry-after", "5"}},
       "busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server([&](const RecordedRequest&) { return c.raw; });
    const HttpResponse response = get(server);
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.reason, c.reason);
    EXPECT_EQ(response.headers, c.headers);
    EXPECT_EQ(response.body, c.body);
    EXPECT_FALSE(response.body_truncated);
    EXPECT_EQ(response.body_error, std::nullopt);
    ASSERT_NE(response.header(c.headers.front().first), nullptr);
    EXPECT_EQ(*response.header(c.headers.front().first), c.headers.front().second);
    EXPECT_EQ(response.header("x-interim"), nullptr);
  }
}

TEST(HttpClient, SendsMethodTargetHeadersAndBody) {
  struct Case {
    std::string method;
    std::string target;
    Headers headers;
    std::optional<std::string> body;
    Headers arrived;  // as the server records them
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"GET",
       "/items?page=2&q=a%20b",
       {{"Accept", "application/json"}},
       std::nullopt,
       {{"accept", "application/json"}},
       {"content-length", "content-type"}},
      {"POST",
       "/items",
       {{"Content-Type", "application/json"}, {"X-Request-Id", "r1"}},
       R"({"a":1})",
       {{"content-type", "application/json"}, {"x-request-id", "r1"}, {"content-length", "7"}},
       {"expect"}},
      // Binary, without a Content-Type (none may be added), and large enough that curl would
      // otherwise ask for "100 Continue" first.
      {"PUT",
       "/items/7",
       {},
       std::string("\0", 1) + payload(2 << 20),
       {{"content-length", "2097153"}},
       {"content-type", "expect"}},
      {"PATCH",
       "/items/7",
       {{"X-Empty", ""}},
       "",
       {{"x-empty", ""}, {"content-length", "0"}},
       {"content-type"}},
      {"DELETE", "/items/7", {}, std::nullopt, {}, {"content-length", "content-type"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    FakeHttpServer server([](const RecordedRequest&) { return FakeHttpServer::reply(204, "", ""); });
    const HttpRequest request{
        .method = c.method, .url = server.base_url() + c.target, .headers = c.headers, .body = c.body};
    EXPECT_EQ(HttpClient(quick()).send(request).status, 204);
    const std::vector<RecordedRequest> seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    const RecordedRequest& got = seen.front();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.target, c.target);
    EXPECT_EQ(got.body, c.body.value_or(""));
    for (const auto& [name, value] : c.arrived) {
      ASSERT_NE(got.header(name), nullptr) << name;
      EXPECT_EQ(*got.header(name), value) << name;
    }
    for (const std::string& name : c.absent) EXPECT_EQ(got.header(name), nullptr) << name;
  }
}

TEST(HttpClient, BodyLimitAcceptsExactlyTheLimitAndCutsOneMore) {
  constexpr size_t kLimit = 65536;
  struct Case {
    const char* framing;
    size_t sent;
    bool truncated;
  };
  const Case cases[] = {
      {"content-length", kLimit, false}, {"content-length", kLimit + 1, true},
      {"chunked", kLimit, false},        {"chunked", kLimit + 1, true},
      {"until close", kLimit, false},    {"until close", kLimit + 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.framing, c.sent));
    const std::string body = payload(c.sent);
    const std::string framing = c.framing;
    RawReply raw;
    if (framing == "content-length") raw = FakeHttpServer::reply(200, "application/octet-stream", body);
    if (framing == "chunked") raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(body);
    if (framing == "until close") raw = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body;
    FakeHttpServer server([&](const RecordedRequest&) { return raw; });
    const HttpResponse response = get(server, kLimit);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body_truncated, c.truncated);
    EXPECT_EQ(response.body_error, std::nullopt);
    EXPECT_EQ(response.body.size(), kLimit);
    EXPECT_TRUE(response.body == body.substr(0, kLimit));
  }
}

TEST(HttpClient, BodyCutShortIsReportedWithTheResponse) {
  struct Case {
    const char* name;
    RawReply raw;
    std::string body_read;
  };
  const Case cases[] = {
      {"fewer bytes than Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + payload(40),
       payload(40)},
      {"chunk cut off", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n64\r\nabc",
       "0123456789abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server([&](const RecordedRequest&) { return c.raw; });
    const HttpResponse response = get(server);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, c.body_read);
    EXPECT_FALSE(response.body_truncated);
    ASSERT_TRUE(response.body_error.has_value());
    EXPECT_FALSE(response.body_error->empty());
  }
}

/// A loopback port that refuses connections for as long as this lives: bound, never listening.
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) < 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) < 0)
      throw Error::system("refusing port", errno);
    port_ = ntohs(address.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/", port_); }

 private:
  int fd_;
  uint16_t port_ = 0;
};

TEST(HttpClient, ThrowsWhenNoCompleteHeadersArrive) {
  struct Case {
    const char* name;
    std::optional<RawReply> raw;  // none: nobody listens
  };
  const Case cases[] = {
      {"connection refused", std::nullopt},
      {"closed without a reply", ""},
      {"closed inside the headers", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<FakeHttpServer> server;
    std::optional<RefusingPort> refusing;
    std::string url;
    if (c.raw) {
      url = server.emplace([&](const RecordedRequest&) { return *c.raw; }).base_url() + "/";
    } else {
      url = refusing.emplace().url();
    }
    try {
      HttpClient(quick()).send(get_request(url));
      ADD_FAILURE() << "no error thrown";
    } catch (const Error& e) {
      EXPECT_FALSE(e.message().empty());
    }
  }
}

TEST(HttpClient, TotalTimeoutBeforeHeadersThrows) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Stalls until released, or long after the client's deadline if the deadline is ignored.
  FakeHttpServer server([released](const RecordedRequest&) {
    released.wait_for(std::chrono::seconds(10));
    return FakeHttpServer::reply(200, "text/plain", "late");
  });
  HttpClientOptions options = quick();
  options.total_timeout = std::chrono::milliseconds(300);
  EXPECT_THROW(HttpClient(options).send(get_request(server.base_url() + "/")), Error);
  release.set_value();
}

/// For each descriptor of this process connected to 127.0.0.1:`port`, whether it is close-on-exec.
std::vector<bool> close_on_exec_of_connections_to(uint16_t port) {
  std::vector<bool> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 && peer.sin_family == AF_INET &&
        peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK) && ntohs(peer.sin_port) == port) {
      out.push_back((::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
    }
  }
  return out;
}

TEST(HttpClient, ConnectionSocketIsCloseOnExec) {
  std::vector<bool> close_on_exec;
  // The handler runs while the client waits for its reply, so the client's socket is open.
  FakeHttpServer server([&](const RecordedRequest&) {
    close_on_exec = close_on_exec_of_connections_to(server.port());
    return FakeHttpServer::reply(200, "", "");
  });
  EXPECT_EQ(get(server).status, 200);
  EXPECT_EQ(close_on_exec, std::vector<bool>{true});
}

}  // namespace
}  // namespace common
