#include "voice/control/http_server.h"

#include <gtest/gtest.h>

namespace voice::http {
namespace {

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
  const Guard loopback{true, origins_from(" https://app.quarn.example , ,http://10.0.0.5:3000,")};
  EXPECT_EQ(loopback.origins,
            (std::vector<std::string>{"https://app.quarn.example", "http://10.0.0.5:3000"}));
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
    EXPECT_EQ(loopback.allows(head), c.on_loopback) << (c.headers.empty() ? "" : c.headers[0].second);
    EXPECT_EQ(wildcard.allows(head), c.on_wildcard) << (c.headers.empty() ? "" : c.headers[0].second);
  }
  EXPECT_TRUE(origins_from(std::nullopt).empty());
}

TEST(HttpServerTest, Listeners) {
  auto first = listen_on("127.0.0.1:0");
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_TRUE(first->loopback);
  EXPECT_NE(first->port, 0);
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
  auto v6 = listen_on("[::1]:0");
  if (v6) {
    EXPECT_TRUE(v6->loopback);
  }
  EXPECT_EQ(listen_on("127.0.0.1").error(), "invalid socket address");
  EXPECT_EQ(listen_on("127.0.0.1:http").error(), "invalid socket address");
  // A port past 65535 is refused, not bound modulo 65536 (99999 would be 34463).
  for (const char* out_of_range : {"127.0.0.1:65536", "127.0.0.1:99999", "127.0.0.1:-1", "127.0.0.1:"})
    EXPECT_EQ(listen_on(out_of_range).error(), "invalid socket address") << out_of_range;
  // The highest port is a port: bound, unless someone else holds it.
  if (auto highest = listen_on("127.0.0.1:65535"))
    EXPECT_EQ(highest->port, 65535);
  else
    EXPECT_EQ(highest.error(), "Address already in use");
  EXPECT_FALSE(listen_on("no-such-host.invalid:8788").has_value());
}

}  // namespace
}  // namespace voice::http
