#include "companion/messaging/cdp_pipe.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/testing/error_message.h"
#include "common/testing/temp_dir.h"

namespace companion::cdp_pipe {
namespace {

namespace fs = std::filesystem;
using common::test::message_of;
using common::test::TempDir;
using nlohmann::json;
using namespace std::chrono_literals;

// The cases cover an empty argument, a trailing backslash, a backslash before a quote, and plain
// quotes; the terminating zero is appended to each expectation below.
TEST(CdpPipeTest, QuotesForTheWindowsCommandLine) {
  struct Case {
    std::u16string in, out;
  } cases[] = {
      {u"--new-window", u"\"--new-window\""},
      {u"", u"\"\""},
      {u"C:\\Program Files\\", u"\"C:\\Program Files\\\\\""},
      {u"a\\\"b", u"\"a\\\\\\\"b\""},
      {u"say \"hi\"", u"\"say \\\"hi\\\"\""},
      {u"a\\\\b", u"\"a\\\\b\""},  // backslashes before anything but a quote stay as they are
  };
  for (const auto& c : cases) {
    std::u16string expected = c.out;
    expected.push_back(u'\0');
    EXPECT_EQ(windows_quote_arg(c.in), expected);
  }
}

TEST(CdpPipeTest, LauncherModeIsOnlyTheFirstArgumentWithTwoMore) {
  EXPECT_EQ(dispatch_helper({}), Dispatch::not_mine);
  // The flag counts only as the first argument; elsewhere it is not the launcher's.
  EXPECT_EQ(dispatch_helper({"connect", "--whatsapp-pipe-launcher", "a", "b"}), Dispatch::not_mine);
  for (const Args& args : {Args{"--whatsapp-pipe-launcher"}, Args{"--whatsapp-pipe-launcher", "browser"},
                           Args{"--whatsapp-pipe-launcher", "browser", "profile", "extra"}}) {
    EXPECT_EQ(message_of([&] { dispatch_helper(args); }), "Invalid CDP helper arguments");
  }
}

// A stand-in browser: reads NUL-framed requests from descriptor 3 and answers on descriptor 4 in
// the way its first argument names.
constexpr std::string_view kFakeBrowser = R"PY(
import json, os, sys
mode, argv = sys.argv[1], sys.argv[2:]
def send(obj):
    os.write(4, json.dumps(obj).encode() + b"\0")
if mode == "exit":
    sys.exit(3)
buf = b""
while True:
    chunk = os.read(3, 65536)
    if not chunk:
        break
    buf += chunk
    while b"\0" in buf:
        frame, buf = buf.split(b"\0", 1)
        req = json.loads(frame)
        i = req["id"]
        if mode == "silent":
            continue
        if mode == "string-id":
            send({"id": str(i), "result": {}})
        elif mode == "error":
            send({"id": i, "error": {"message": "no such method"}})
        elif mode == "empty-frame":
            os.write(4, b"\0")
        elif mode == "size":
            head = b'{"id":%d,"result":{"p":"' % i
            tail = b'"}}'
            n = req["params"]["size"]
            os.write(4, head + b"x" * (n - len(head) - len(tail)) + tail + b"\0")
        else:
            send({"method": "Target.targetCreated", "params": {}})
            send({"id": i + 1000, "result": {"other": True}})
            if req["method"] == "Nothing":
                send({"id": i})
            else:
                std = [os.readlink("/proc/self/fd/%d" % f) for f in (0, 1, 2)]
                send({"id": i, "result": {"request": req, "argv": argv, "std": std}})
)PY";

/// The real launcher (quarn-companion) starting the stand-in browser in one mode.
struct FakeBrowser {
  explicit FakeBrowser(const std::string& mode) {
    common::test::write_text(dir / "fake_browser.py", kFakeBrowser);
    // The wrapper passes the mode first, then the browser arguments the launcher adds, which the
    // script returns as argv.
    common::test::write_text(
        dir / "browser",
        "#!/bin/sh\nexec /usr/bin/python3 " + (dir / "fake_browser.py").string() + " " + mode + " \"$@\"\n");
    fs::permissions(dir / "browser", fs::perms::owner_all);
    // The built companion binary is given as helper; /proc/self/exe would name this test binary
    // instead.
    launched = launch(dir / "browser", dir / "profile", fs::path(QUARN_BIN_DIR) / "quarn-companion");
  }
  PipeCdp& pipe() { return *launched.pipe; }
  TempDir dir;
  Launched launched;
};

// The normal mode sends an event and a reply to id+1000 before each real reply, so a passing
// exchange shows both are skipped. The reply also echoes the request, the browser's argv and the
// targets of its descriptors 0 to 2.
TEST(CdpPipeTest, ExchangesThroughTheLauncherSkippingEventsAndOtherReplies) {
  FakeBrowser browser("normal");
  json first = browser.pipe().raw("Browser.getVersion", json::object(), std::nullopt);
  EXPECT_EQ(first["request"], json::parse(R"({"id":1,"method":"Browser.getVersion","params":{}})"));
  EXPECT_EQ(first["argv"], json({"--remote-debugging-pipe",
                                 "--user-data-dir=" + (browser.dir / "profile").string(), "--no-first-run",
                                 "--no-default-browser-check", "--new-window", "https://web.whatsapp.com/"}));
  // All three standard descriptors point at the null device, which shows the launcher isolated
  // them before running the browser.
  EXPECT_EQ(first["std"], json({"/dev/null", "/dev/null", "/dev/null"}));
  json second = browser.pipe().raw("Runtime.evaluate", json{{"expression", "1"}}, std::string("S-1"));
  EXPECT_EQ(
      second["request"],
      json::parse(R"({"id":2,"method":"Runtime.evaluate","params":{"expression":"1"},"sessionId":"S-1"})"));
  // A reply with no "result" member comes back as JSON null.
  EXPECT_EQ(browser.pipe().raw("Nothing", json::object(), std::nullopt), json(nullptr));
  EXPECT_FALSE(browser.pipe().broken());
}

TEST(CdpPipeTest, FailuresBreakThePipeForGood) {
  // Where the browser answers or exits by itself the limit only has to outlast a busy machine.
  struct Case {
    std::string mode, message;
    std::chrono::milliseconds timeout;
  } cases[] = {
      {"error", "CDP request rejected", 30s},
      {"string-id", "CDP pipe timed out", 1500ms},
      {"silent", "CDP pipe timed out", 1500ms},
      {"exit", "The browser closed the DevTools pipe (end of stream)", 30s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    FakeBrowser browser(c.mode);
    browser.pipe().set_timeout(c.timeout);
    EXPECT_EQ(message_of([&] { browser.pipe().raw("Browser.getVersion", json::object(), std::nullopt); }),
              c.message);
    EXPECT_TRUE(browser.pipe().broken());
    EXPECT_EQ(message_of([&] { browser.pipe().raw("Browser.getVersion", json::object(), std::nullopt); }),
              "CDP pipe closed after an earlier error");
  }
}

TEST(CdpPipeTest, AnEmptyFrameIsNotJson) {
  FakeBrowser browser("empty-frame");
  EXPECT_NE(message_of([&] { browser.pipe().raw("Browser.getVersion", json::object(), std::nullopt); }),
            "(no error)");
  EXPECT_TRUE(browser.pipe().broken());
}

// The size mode pads its reply frame to the requested byte count: 4,000,000 bytes is accepted, and
// one byte more trips the frame limit.
TEST(CdpPipeTest, AFrameOfFourMillionBytesIsTheLargest) {
  FakeBrowser browser("size");
  json result = browser.pipe().raw("Big", json{{"size", 4'000'000}}, std::nullopt);
  EXPECT_EQ(result["p"].get<std::string>().size(),
            4'000'000u - std::string(R"({"id":1,"result":{"p":""}})").size());
  EXPECT_EQ(message_of([&] {
              browser.pipe().raw("Big", json{{"size", 4'000'001}}, std::nullopt);
            }),
            "CDP frame too large");
}

}  // namespace
}  // namespace companion::cdp_pipe
