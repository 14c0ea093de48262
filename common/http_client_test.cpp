/*
 * Exercises HttpClient against servers on the loopback interface of this process. send() is
 * checked for returning the final response as sent, for the requests it writes, for its body
 * limit, for bodies cut short and for the failures that throw. stream() is checked for every way
 * an exchange can end. Canned replies come from FakeHttpServer handlers that return raw bytes; the
 * streaming cases script a ScriptedServer that writes to the socket and then records whether the
 * client hung up. Each server is built inside its own case, so its recorded requests belong to one
 * exchange.
 */
#include "common/http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/error.h"
#include "common/testing/fake_http_server.h"
#include "common/testing/loopback_port.h"
#include "common/testing/scripted_server.h"
#include "common/testing/wait.h"

namespace common {
namespace {

using test::FakeHttpServer;
using test::RawReply;
using test::RecordedRequest;
using Headers = std::vector<std::pair<std::string, std::string>>;

/// Loopback replies come back at once; the short deadlines keep a broken case from stalling the suite.
HttpClientOptions quick() {
  // Designated initializers leave verify_tls true and no_proxy false, their member defaults.
  return {.connect_timeout = std::chrono::milliseconds(2000),
          .total_timeout = std::chrono::milliseconds(5000)};
}

// The method keeps its default GET, with no body, so prepare() sets neither a custom request nor
// NOBODY.
HttpRequest get_request(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

// Builds a fresh client for each call; the SIZE_MAX default makes on_body's room so large that no
// body is ever cut.
HttpResponse get(const FakeHttpServer& server, size_t body_limit = SIZE_MAX) {
  return HttpClient(quick()).send(get_request(server.base_url() + "/"), body_limit);
}

/// `size` bytes that differ from one position to the next, so a misplaced slice shows.
std::string payload(size_t size) {
  std::string out(size, '\0');
  // Byte i is 'a' + i % 26, so byte 27 is 'b' and a slice shifted by one position no longer
  // compares equal.
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + i % 26);
  return out;
}

/// The body as chunks of at most 1000 bytes, then the last chunk.
std::string chunked(std::string_view body) {
  std::string out;
  for (size_t at = 0; at < body.size(); at += 1000) {
    const std::string_view chunk = body.substr(at, 1000);
    // Each chunk's size is written in hex: a 2500-byte body becomes chunks of 3e8, 3e8 and 1f4,
    // that is 1000, 1000 and 500 bytes.
    out += fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk);
  }
  // The zero-size last chunk and the empty line after it end the body, with no trailers.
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
  // The 599 status line ends in a space, so parse_status_line finds a reason after the code and
  // trims it to empty; the trace ID value loses the tab and blanks around it but keeps its inner
  // space.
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
    // The handler returns the same raw reply to whatever request arrives.
    FakeHttpServer server([&](const RecordedRequest&) { return c.raw; });
    const HttpResponse response = get(server);
    // Exactly one request shows that the 302 was not followed to /elsewhere.
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.reason, c.reason);
    EXPECT_EQ(response.headers, c.headers);
    EXPECT_EQ(response.body, c.body);
    EXPECT_FALSE(response.body_truncated);
    EXPECT_EQ(response.body_error, std::nullopt);
    // header() matches lower-cased names and returns the first match, so for the repeated
    // set-cookie it gives a=1.
    ASSERT_NE(response.header(c.headers.front().first), nullptr);
    EXPECT_EQ(*response.header(c.headers.front().first), c.headers.front().second);
    // x-interim came only with the 100 response, whose headers on_header cleared when the final
    // status line arrived.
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
  // POST, PUT and PATCH go through prepare()'s body branch, which sends "Expect:" to drop that
  // header and "Content-Type:" to drop curl's form type unless the request names its own. The PUT
  // body is a NUL byte plus 2 << 20 bytes, that is 2097153. PATCH sends X-Empty as "X-Empty;" so
  // that it arrives with an empty value.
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
    // An engaged but empty body still takes the body branch, which is why PATCH arrives with
    // content-length 0.
    const HttpRequest request{.method = c.method,
                              .url = server.base_url() + c.target,
                              .headers = c.headers,
                              .body = c.body,
                              .without = {}};
    EXPECT_EQ(HttpClient(quick()).send(request).status, 204);
    const std::vector<RecordedRequest> seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    const RecordedRequest& got = seen.front();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.target, c.target);
    // A case without a body expects an empty recorded body.
    EXPECT_EQ(got.body, c.body.value_or(""));
    // Only the listed headers are compared, so headers that curl adds by itself do not fail a
    // case.
    for (const auto& [name, value] : c.arrived) {
      ASSERT_NE(got.header(name), nullptr) << name;
      EXPECT_EQ(*got.header(name), value) << name;
    }
    for (const std::string& name : c.absent) EXPECT_EQ(got.header(name), nullptr) << name;
  }
}

// At exactly the limit, no piece is longer than on_body's remaining room. One byte more keeps the
// first 65536 bytes and returns a short write, which send() accepts as a truncated success.
TEST(HttpClient, BodyLimitAcceptsExactlyTheLimitAndCutsOneMore) {
  constexpr size_t kLimit = 65536;
  struct Case {
    const char* framing;
    size_t sent;
    bool truncated;
  };
  // Each framing is tried at 65536 and 65537 bytes, so the boundary is met whichever way curl
  // learns where the body ends.
  const Case cases[] = {
      {"content-length", kLimit, false}, {"content-length", kLimit + 1, true},
      {"chunked", kLimit, false},        {"chunked", kLimit + 1, true},
      {"until close", kLimit, false},    {"until close", kLimit + 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.framing, c.sent));
    const std::string body = payload(c.sent);
    const std::string framing = c.framing;
    // Exactly one of the three branches matches, so raw carries the same payload framed three
    // ways.
    RawReply raw;
    if (framing == "content-length") raw = FakeHttpServer::reply(200, "application/octet-stream", body);
    if (framing == "chunked") raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(body);
    if (framing == "until close") raw = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body;
    FakeHttpServer server([&](const RecordedRequest&) { return raw; });
    const HttpResponse response = get(server, kLimit);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body_truncated, c.truncated);
    // A cut body is not a transport failure: CURLE_WRITE_ERROR together with body_truncated
    // returns without a body_error.
    EXPECT_EQ(response.body_error, std::nullopt);
    EXPECT_EQ(response.body.size(), kLimit);
    // Compared with EXPECT_TRUE, so a mismatch does not print two 65536-byte operands.
    EXPECT_TRUE(response.body == body.substr(0, kLimit));
  }
}

// Both replies complete their head, so headers_done is set and send() puts the failure into
// body_error instead of throwing, keeping the bytes already read.
TEST(HttpClient, BodyCutShortIsReportedWithTheResponse) {
  struct Case {
    const char* name;
    RawReply raw;
    std::string body_read;
  };
  // In the chunk case, "a" announces 10 bytes and "64" announces 100 bytes, of which only "abc"
  // arrives.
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
  // Binding to port 0 lets the kernel choose a free loopback port, which getsockname reads back;
  // with no listen() call, any connection to that port is refused.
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
  // Closing the socket releases the port, so the port refuses connections only while this object
  // lives.
  ~RefusingPort() { ::close(fd_); }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/", port_); }

 private:
  int fd_;
  uint16_t port_ = 0;
};

// In each case on_header never sees the empty line after a final status, so headers_done stays
// false and send() throws with curl's text.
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
    // Only one of the two optionals is engaged, and it keeps its server or port alive through the
    // send below.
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
      // This line is reached only when send() returns normally.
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
  // A 300 ms deadline against a handler that stalls for up to 10 s: curl's CURLOPT_TIMEOUT_MS ends
  // the transfer before any header arrives.
  options.total_timeout = std::chrono::milliseconds(300);
  EXPECT_THROW(HttpClient(options).send(get_request(server.base_url() + "/")), Error);
  // Setting the promise lets the stalled handler return without waiting out its 10 s.
  release.set_value();
}

/// For each descriptor of this process connected to 127.0.0.1:`port`, whether it is close-on-exec.
std::vector<bool> close_on_exec_of_connections_to(uint16_t port) {
  std::vector<bool> out;
  // /proc/self/fd lists this process's open descriptors on Linux, each entry named by its number.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    // getpeername fails for anything that is not a connected socket. The server's accepted socket
    // has the client's ephemeral port as its peer, so only the client's end matches.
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
    // The handler runs in this same process, so the client's socket appears among its descriptors.
    close_on_exec = close_on_exec_of_connections_to(server.port());
    return FakeHttpServer::reply(200, "", "");
  });
  EXPECT_EQ(get(server).status, 200);
  // The result must be a single true: one client connection, opened close-on-exec by open_socket.
  EXPECT_EQ(close_on_exec, std::vector<bool>{true});
}

}  // namespace
}  // namespace common

namespace common {
namespace {

using namespace std::chrono_literals;
using test::ScriptedServer;
using test::send_bytes;
using End = StreamResult::End;

/// What the body sink saw: each call's status and bytes, and when the first bytes came.
struct Seen {
  // The sink holds the mutex while appending and body() holds it while joining, so a read never
  // sees a half-appended call.
  std::mutex mutex;
  std::vector<std::pair<int, std::string>> calls;
  std::atomic<size_t> bytes{0};
  std::string body() {
    std::lock_guard lock(mutex);
    std::string out;
    // Joins every call's bytes in the order they arrived.
    for (const auto& call : calls) out += call.second;
    return out;
  }
};

/// A server that does `first`, then sends `every` again and again (each `pause`) until the client
/// hangs up; records whether it saw the hang-up.
struct Behaviour {
  const char* name;
  std::string first;
  // When this is empty, the server sends only first and then waits for the hang-up.
  std::string every;
  // Zero sends every back to back, with no sleep between sends.
  std::chrono::milliseconds pause;
};

struct Expected {
  End end;
  std::string error_part;  // a part of the error text; empty for no failure
  std::string body;        // the bytes the sink got, in order
  // An upper bound on how long stream() may take.
  std::chrono::milliseconds within;
  bool body_grows = false;  // the body repeats `body` for as long as the exchange lasts
};

TEST(HttpClientStream, ScriptedServersEndWithinTheirBoundsAndLeaveNothingBehind) {
  const std::string events = "data: {\"x\":1}\n\ndata: [DONE]\n\n";
  // The trickle and the endless headers each deliver bytes at least every 20 ms, so only the 800
  // ms total can end them. The 13-byte X-More line every 10 ms adds about 1 KiB in 800 ms, far
  // below the 64 KiB head limit. A flood line is 4005 bytes, so the status line and 16 such lines
  // make 64097 bytes, and the 17th line passes 65536.
  const struct Case {
    Behaviour server;
    Expected expected;
  } cases[] = {
      {{"trickle without a line end", "HTTP/1.1 200 OK\r\n\r\n", "a", 20ms},
       {End::failed, "took longer than 800 ms", "aa", 3s, true}},
      {{"endless headers", "HTTP/1.1 200 OK\r\n", "X-More: yes\r\n", 10ms},
       {End::failed, "took longer than 800 ms", "", 3s}},
      {{"a flood of headers", "HTTP/1.1 200 OK\r\n", std::string(4000, 'x') + ": y\r\n", 0ms},
       {End::failed, "response head longer than 65536 bytes", "", 3s}},
      {{"silent after the head", "HTTP/1.1 200 OK\r\n\r\nsome", "", 0ms},
       {End::failed, "no data for 300 ms", "some", 3s}},
      {{"kept open after its Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "", 0ms},
       {End::complete, "", "hello", 3s}},
      {{"kept open after its last chunk",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "", 0ms},
       {End::complete, "", "hello", 3s}},
      {{"500 carrying events",
        "HTTP/1.1 500 Internal Server Error\r\nContent-Length: " + std::to_string(events.size()) +
            "\r\n\r\n" + events,
        "", 0ms},
       {End::complete, "", events, 3s}},
      {{"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\nmore", "",
        0ms},
       {End::failed, "chunked", "hello", 3s}},
  };
  // The two kept-open replies show that completion comes from Content-Length or the last chunk,
  // not from a close; the 500 case shows that a failing status still streams its body.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server.name);
    std::atomic<bool> hung_up{false};
    // For each connection, write first, then repeat every until a send fails or the server is
    // stopping; a failed send is taken as the hang-up.
    ScriptedServer server([&](ScriptedServer& s, int fd) {
      if (!send_bytes(fd, c.server.first)) return;
      while (!c.server.every.empty() && !s.stopping()) {
        if (!send_bytes(fd, c.server.every)) return hung_up.store(true);
        if (c.server.pause.count() > 0) std::this_thread::sleep_for(c.server.pause);  // the trickle's pace
      }
      // Otherwise the server waits up to 10 s for the client to close its end.
      hung_up.store(s.wait_for_hang_up(fd, 10s));
    });
    // The final check waits until the thread set is back to these threads.
    const auto threads = test::thread_ids();
    Seen seen;
    HttpRequest request;
    request.url = "http://" + server.address() + "/";
    // 800 ms in total and 300 ms without a byte, so every failing case ends well inside its 3 s
    // bound.
    const StreamControl control{.total_timeout = 800ms, .no_progress_timeout = 300ms};
    const auto started = std::chrono::steady_clock::now();
    const StreamResult result =
        HttpClient(quick()).stream(request, control, [&](const HttpResponse& head, std::string_view bytes) {
          std::lock_guard lock(seen.mutex);
          seen.calls.emplace_back(head.status, std::string(bytes));
          return true;
        });
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(result.end, c.expected.end) << result.error;
    if (c.expected.error_part.empty()) {
      EXPECT_EQ(result.error, "");
    } else {
      EXPECT_NE(result.error.find(c.expected.error_part), std::string::npos) << result.error;
    }
    const std::string body = seen.body();
    if (c.expected.body_grows) {
      EXPECT_TRUE(body.starts_with(c.expected.body)) << body;  // handed on as it came
    } else {
      EXPECT_EQ(body, c.expected.body);
    }
    // Every sink call already sees the final status, because bytes are passed on only after the
    // head is complete.
    for (const auto& call : seen.calls) EXPECT_EQ(call.first, result.head.status);
    EXPECT_LT(took, c.expected.within);
    // Completed exchanges must close the connection too; stream() removes the easy handle from its
    // multi handle before returning.
    EXPECT_TRUE(test::wait_until([&] { return hung_up.load(); }, 5s)) << "the connection was left open";
    EXPECT_TRUE(test::wait_until([&] { return test::no_thread_but(threads); }));
  }
}

/// Where a cancel comes: before the call, while the server is silent, in the middle of the head,
/// in the middle of the body.
TEST(HttpClientStream, CancelEndsTheExchangeAndClosesTheConnectionAtEveryPoint) {
  // In the first case the flag is set at construction, so stream() sees it on the first pass that
  // finds the transfer still running. In the other cases the flag is set 100 ms after the server
  // has written first.
  const struct Case {
    const char* name;
    std::string first;
    std::string every;
    bool cancel_at_once;
  } cases[] = {
      {"before the call", "", "", true},
      {"before any answer", "", "", false},
      {"inside the head", "HTTP/1.1 200 OK\r\n", "X-More: yes\r\n", false},
      {"inside the body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n", "1\r\nb\r\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> cancel{c.cancel_at_once};
    std::atomic<bool> reached{false};
    std::atomic<bool> hung_up{false};
    ScriptedServer server([&](ScriptedServer& s, int fd) {
      // reached tells the canceller that the opening bytes are out; in the first two cases there
      // are none.
      send_bytes(fd, c.first);
      reached.store(true);
      while (!c.every.empty() && !s.stopping()) {
        if (!send_bytes(fd, c.every)) return hung_up.store(true);
        std::this_thread::sleep_for(20ms);  // a slow server's pace
      }
      hung_up.store(s.wait_for_hang_up(fd, 10s));
    });
    const auto threads = test::thread_ids();
    std::chrono::steady_clock::time_point cancelled_at;
    std::thread canceller([&] {
      if (c.cancel_at_once) return;
      EXPECT_TRUE(test::wait_until([&] { return reached.load(); }, 5s));
      std::this_thread::sleep_for(100ms);  // let the client settle into its wait
      cancelled_at = std::chrono::steady_clock::now();
      cancel.store(true);
    });
    HttpRequest request;
    request.url = "http://" + server.address() + "/";
    // With 10 s bounds, only the cancel flag can end the exchange within the 1 s checked below.
    const StreamResult result = HttpClient(quick()).stream(
        request, {.total_timeout = 10s, .no_progress_timeout = 10s, .cancel = &cancel},
        [](const HttpResponse&, std::string_view) { return true; });
    const auto ended = std::chrono::steady_clock::now();
    // Joined before cancelled_at is read, which orders the canceller's write before that read.
    canceller.join();
    EXPECT_EQ(result.end, End::cancelled) << result.error;
    // When the flag is set before the call there is no moment to time from, so only the result and
    // the threads are checked.
    if (!c.cancel_at_once) {
      // stream() polls for at most 20 ms between checks of the flag, so 1 s leaves a wide margin.
      EXPECT_LT(ended - cancelled_at, 1s);
      EXPECT_TRUE(test::wait_until([&] { return hung_up.load(); }, 5s)) << "the connection was left open";
    }
    EXPECT_TRUE(test::wait_until([&] { return test::no_thread_but(threads); }));
  }
}

// A sink returning false sets transfer.stopped and makes a short write, which stream() reports as
// End::stopped while keeping the head.
TEST(HttpClientStream, StopFromTheSinkAndFailuresBeforeTheHead) {
  ScriptedServer server([](ScriptedServer& s, int fd) {
    send_bytes(fd, "HTTP/1.1 200 OK\r\n\r\nfirst");
    s.wait_for_hang_up(fd, 10s);
  });
  HttpRequest request;
  request.url = "http://" + server.address() + "/";
  // Empty braces give the default control: five minutes in total, two minutes without data, and no
  // cancel flag.
  const StreamResult stopped = HttpClient(quick()).stream(
      request, {}, [](const HttpResponse&, std::string_view bytes) { return bytes != "first"; });
  EXPECT_EQ(stopped.end, End::stopped);
  EXPECT_EQ(stopped.head.status, 200);

  test::LoopbackPort bound(false);  // bound but not listening: connections are refused
  request.url = "http://" + bound.address() + "/";
  const StreamResult refused =
      HttpClient(quick()).stream(request, {}, [](const HttpResponse&, std::string_view) { return true; });
  EXPECT_EQ(refused.end, End::failed);
  // CURLE_COULDNT_CONNECT maps to Stage::connect, and head_complete stays false because no head
  // came back.
  EXPECT_EQ(refused.failed_at, StreamResult::Stage::connect);
  EXPECT_FALSE(refused.head_complete);
}

}  // namespace
}  // namespace common
