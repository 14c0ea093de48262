/*
 * Table tests of loopback host names, of Guard decisions on a loopback and a non-loopback
 * listener, of listen_on against real sockets with its warning and refusals, and of HeadFramer fed
 * each request whole and then one byte at a time.
 */
#include "voice/control/http_server.h"

#include <gtest/gtest.h>

#include <string>

namespace voice::http {
namespace {

// Only the forms is_loopback_host accepts pass: "127.1" shorthand, a trailing dot, an unbracketed
// "::1", the long IPv6 form and a suffix after the port are all refused.
TEST(HttpServerTest, LoopbackHosts) {
  struct Case {
    std::string_view host;
    bool loopback;
  } cases[] = {
      {"localhost", true},
      {"LocalHost:8788", true},
      {"127.0.0.1", true},
      {"127.255.3.4:80", true},
      {"[::1]", true},
      {"[::1]:8802", true},
      {"", false},
      {"localhost.", false},
      {"localhost.evil.example", false},
      {"evil.localhost", false},
      {"127.0.0.1.nip.io", false},
      {"128.0.0.1", false},
      {"127.0.0.256", false},
      {"127.1", false},
      {"[::2]", false},
      {"[::1]x", false},
      {"localhost:", false},
      {"localhost:80:80", false},
      {"0.0.0.0", false},
      {"::1", false},
      {"[0:0:0:0:0:0:0:1]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_host(c.host), c.loopback) << c.host;
}

TEST(HttpServerTest, Guard) {
  using H = std::vector<std::pair<std::string, std::string>>;
  // Blanks around entries are trimmed and the empty entries between and after commas are dropped.
  const Guard loopback{true, origins_from(" https://app.quarn.example , ,http://10.0.0.5:3000,")};
  EXPECT_EQ(loopback.origins,
            (std::vector<std::string>{"https://app.quarn.example", "http://10.0.0.5:3000"}));
  // Not on loopback, so any Host passes, but an Origin is still checked, with no listed origins.
  const Guard wildcard{false, {}};
  struct Case {
    H headers;
    bool on_loopback, on_wildcard;
  } cases[] = {
      {{}, true, true},
      {{{"host", "127.0.0.1:8788"}}, true, true},
      {{{"host", "voice.lan:8788"}}, false, true},
      {{{"host", "localhost"}, {"host", "evil.example"}}, false, true},
      {{{"origin", "http://localhost:5173"}}, true, true},
      {{{"origin", "https://[::1]"}}, true, true},
      {{{"origin", "https://app.quarn.example"}}, true, false},
      {{{"origin", "https://app.quarn.example/"}}, false, false},
      {{{"origin", "http://10.0.0.5:3000"}}, true, false},
      {{{"origin", "null"}}, false, false},
      {{{"origin", "file://localhost"}}, false, false},
      {{{"origin", "http://localhost/path"}}, false, false},
      {{{"origin", "https://evil.example"}}, false, false},
  };
  for (const auto& c : cases) {
    const Head head{"GET / HTTP/1.1", c.headers};
    // The failure message names the first header's value.
    EXPECT_EQ(loopback.allows(head), c.on_loopback) << (c.headers.empty() ? "" : c.headers[0].second);
    EXPECT_EQ(wildcard.allows(head), c.on_wildcard) << (c.headers.empty() ? "" : c.headers[0].second);
  }
  EXPECT_TRUE(origins_from(std::nullopt).empty());
}

TEST(HttpServerTest, Listeners) {
  // Port 0 lets the system choose; the listener reports the chosen port.
  auto first = listen_on("127.0.0.1:0");
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_TRUE(first->loopback);
  EXPECT_NE(first->port, 0);
  // Binding a port already listened on fails even with SO_REUSEADDR, and the error is the system's
  // text.
  const auto taken = listen_on("127.0.0.1:" + std::to_string(first->port));
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error(), "Address already in use");
  // Other computers can reach a port on every interface: allowed, but said out loud.
  testing::internal::CaptureStderr();
  auto any = listen_on("0.0.0.0:0");
  const std::string warned = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(any.has_value());
  EXPECT_FALSE(any->loopback);
  EXPECT_EQ(
      warned,
      "[quarn-voice] warning: 0.0.0.0:0 is not a loopback address: other computers can reach this port\n");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(listen_on("127.0.0.1:0").has_value());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // An empty host would bind every interface without anyone having asked for it.
  for (const char* empty : {":0", "[]:0"})
    EXPECT_EQ(listen_on(empty).error(), "invalid socket address") << empty;
  // IPv6 may be unavailable on the machine, so this is checked only when binding succeeds.
  auto v6 = listen_on("[::1]:0");
  if (v6) {
    EXPECT_TRUE(v6->loopback);
  }
  EXPECT_EQ(listen_on("127.0.0.1").error(), "invalid socket address");
  // A service name is refused though the resolver could map it, since address_problem wants
  // digits.
  EXPECT_EQ(listen_on("127.0.0.1:http").error(), "invalid socket address");
  // A port past 65535 is refused, not bound modulo 65536 (99999 would be 34463).
  for (const char* out_of_range : {"127.0.0.1:65536", "127.0.0.1:99999", "127.0.0.1:-1", "127.0.0.1:"})
    EXPECT_EQ(listen_on(out_of_range).error(), "invalid socket address") << out_of_range;
  // The highest port is a port: bound, unless someone else holds it.
  if (auto highest = listen_on("127.0.0.1:65535"))
    EXPECT_EQ(highest->port, 65535);
  else
    EXPECT_EQ(highest.error(), "Address already in use");
  // The reserved ".invalid" name does not resolve, so the resolver's error comes back.
  EXPECT_FALSE(listen_on("no-such-host.invalid:8788").has_value());
}

TEST(HttpServerTest, HeadFramerFindsTheEndAndRefusesHeadsOverTheLimits) {
  using common::http_server::Ending;
  using Kind = common::http_server::Framing::Kind;
  // Each line is "X: ", size - 5 'h', then "\r\n": `size` bytes. With the default 6, 100 lines are
  // 600 bytes, hence 16 + 600 + 2 below.
  const auto headers = [](size_t n, size_t size = 6) {  // lines of `size` bytes
    std::string out;
    for (size_t i = 0; i < n; ++i) out += "X: " + std::string(size - 5, 'h') + "\r\n";
    return out;
  };
  // "GET /" (5) + 8176 + " HTTP/1.1\r\n" (11) = 8192 bytes, the longest line allowed; the "G"
  // added below makes 8193.
  const std::string line_of_8192 = "GET /" + std::string(8192 - 16, 'p') + " HTTP/1.1\r\n";
  ASSERT_EQ(line_of_8192.size(), 8192u);
  const std::string long_line = "line longer than 8192 bytes";
  const std::string many = "more than 100 header lines";
  struct Case {
    std::string name, sent;
    Ending ending;
    bool answer_at_deadline;
    Kind kind;
    size_t head_bytes;    // with Kind::complete
    std::string refusal;  // with Kind::answer
  } cases[] = {
      {"ends at an empty line", "GET / HTTP/1.1\r\nHost: a\r\n\r\nbody", Ending::none, false, Kind::complete,
       27, ""},
      {"bare line feeds", "GET / HTTP/1.1\nHost: a\n\nbody", Ending::none, false, Kind::complete, 24, ""},
      {"an empty request line is a line", "\r\n\r\n", Ending::none, false, Kind::complete, 4, ""},
      {"not yet ended", "GET / HTTP/1.1\r\nHost: a\r\n", Ending::none, false, Kind::more, 0, ""},
      {"closed early", "GET / HTTP/1.1\r\nHo", Ending::closed, false, Kind::complete, 18, ""},
      {"out of time", "GET / HTTP/1.1\r\nHo", Ending::deadline, false, Kind::drop, 0, ""},
      {"out of time, answered", "GET / HTTP/1.1\r\nHo", Ending::deadline, true, Kind::complete, 18, ""},
      {"request line of 8192 bytes", line_of_8192 + "\r\n", Ending::none, false, Kind::complete, 8194, ""},
      {"request line of 8193 bytes", "G" + line_of_8192 + "\r\n", Ending::none, false, Kind::answer, 0,
       long_line},
      {"unended line past 8192 bytes", std::string(8193, 'G'), Ending::none, false, Kind::answer, 0,
       long_line},
      {"header line of 8193 bytes", "GET / HTTP/1.1\r\n" + headers(1, 8193) + "\r\n", Ending::none, false,
       Kind::answer, 0, long_line},
      {"100 header lines", "GET / HTTP/1.1\r\n" + headers(100) + "\r\n", Ending::none, false, Kind::complete,
       16 + 600 + 2, ""},
      {"101 header lines", "GET / HTTP/1.1\r\n" + headers(101) + "\r\n", Ending::none, false, Kind::answer, 0,
       many},
      {"101st line unended at the close", "GET / HTTP/1.1\r\n" + headers(100) + "X: 1", Ending::closed, false,
       Kind::answer, 0, many},
      {"101st line unended at the deadline", "GET / HTTP/1.1\r\n" + headers(100) + "X: 1", Ending::deadline,
       true, Kind::answer, 0, many},
      {"over 1 MiB in lines of 8 KiB", "GET / HTTP/1.1\r\n" + headers(130, 8192), Ending::none, false,
       Kind::answer, 0, many},
  };
  for (const auto& c : cases) {
    // Whole, and a byte at a time: the framer's memory of where it stopped gives the same answers.
    for (const bool dripped : {false, true}) {
      SCOPED_TRACE(c.name + (dripped ? ", dripped" : ""));
      HeadFramer framer(c.answer_at_deadline, [](std::string_view problem) { return std::string(problem); });
      common::http_server::Framing framing;
      // Whole: one call with the full text. Dripped: prefixes of 1, 2, ... bytes, the ending given
      // only with the last, stopping at the first answer that is not "more".
      for (size_t n = dripped ? 1 : c.sent.size(); n <= c.sent.size(); ++n) {
        const bool last = n == c.sent.size();
        framing = framer.feed(std::string_view(c.sent).substr(0, n), last ? c.ending : Ending::none);
        if (framing.kind != Kind::more) break;
      }
      EXPECT_EQ(framing.kind, c.kind);
      if (c.kind == Kind::complete) {
        EXPECT_EQ(framing.head_bytes, c.head_bytes);
      }
      if (c.kind == Kind::answer) {
        // The refusal hands back the problem text as is, and each expected text is the tail of the
        // constant the framer uses.
        EXPECT_TRUE(framing.reply.ends_with(c.refusal)) << framing.reply;
      }
    }
  }
}

}  // namespace
}  // namespace voice::http
