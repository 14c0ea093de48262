/*
 * Tests the pairing layer through its public functions and through the command line. It covers
 * origin canonicalisation, credentials load and store with their permission and size checks, the
 * bounded reader of device-API answers, device-name rules, device-code pairing against a fake
 * device API, and the pair and device-status commands run in a sandbox. Most tests are tables
 * whose expected column holds either a canonical value or the exact first error message, which
 * message_of collects. Pairing tests point HOME at a temporary folder and clear the XDG variables,
 * so default paths and profile set-up land inside it, and they shrink the server's second so
 * polling waits take milliseconds.
 */
#include "companion/core/pairing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/durable_file.h"
#include "common/error.h"
#include "common/http_client.h"
#include "common/testing/fake_http_server.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "common/url.h"
#include "companion/core/platform.h"
#include "companion/testing/fake_device_api.h"
#include "companion/testing/sandbox.h"

namespace companion::pairing {
namespace {

namespace fs = std::filesystem;
using common::Error;
using common::test::FakeHttpServer;
using common::test::ScopedEnv;
using common::test::TempDir;
using common::test::wait_until;
using common::test::write_text;
using companion::test::FakeDeviceApi;
using companion::test::Sandbox;
using nlohmann::json;
using namespace std::chrono_literals;

// The device id used throughout, in hyphenated lowercase UUID form; approved() and the credentials
// files written here carry it, and the status test expects it back byte for byte.
constexpr const char* kDevice = "67e55044-10b1-426f-9247-bb680e5fe0c8";
// 64 lowercase hexadecimal characters, so it passes secret(); the status test relies on
// write_credentials storing this same value.
const std::string kToken(64, 'a');

// Only common::Error is caught: any other exception escapes and fails the test instead of being
// reported as a message. An empty chain means f returned normally.
std::vector<std::string> chain_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.chain();
  }
  return {};
}
// Reduces a failure to the head of its chain, the line users see first. "(no error)" lets each
// table keep a single string column for both success and failure rows.
std::string message_of(const std::function<void()>& f) {
  auto chain = chain_of(f);
  return chain.empty() ? "(no error)" : chain.front();
}

TEST(OriginTest, CanonicalOriginsAndRefusals) {
  struct Case {
    const char* in;
    const char* out;  // canonical text, or the error message
  } cases[] = {
      {"https://app.example", "https://app.example/"},
      {"HTTPS://APP.Example:443/", "https://app.example/"},
      {"https://app.example:8443", "https://app.example:8443/"},
      {"http://localhost:3000", "http://localhost:3000/"},
      {"http://LOCALHOST", "http://localhost/"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/"},
      {"http://[::1]:9", "http://[::1]:9/"},
      {"http://192.168.1.10", "HTTPS is required except on loopback."},
      {"http://127.0.0.2", "HTTPS is required except on loopback."},
      {"ftp://app.example", "HTTPS is required except on loopback."},
      {"mailto:x@app.example", "HTTPS is required except on loopback."},
      {"https://app.example/api", "Use a server origin without credentials, query, fragment or path."},
      {"https://app.example/?", "Use a server origin without credentials, query, fragment or path."},
      {"https://app.example#", "Use a server origin without credentials, query, fragment or path."},
      {"https://user@app.example", "Use a server origin without credentials, query, fragment or path."},
      {"https://:pw@app.example", "Use a server origin without credentials, query, fragment or path."},
      {"app.example", "Invalid server origin."},
      {"https://", "Invalid server origin."},
  };
  // text() on success and message() on failure both land in got, so one EXPECT_EQ checks either
  // outcome.
  for (const auto& c : cases) {
    std::string got;
    try {
      got = origin(c.in).text();
    } catch (const Error& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.out) << c.in;
  }
  // Parsing fails here, so the chain holds exactly two entries: the pairing layer's message on top
  // and the URL parser's own reason beneath it.
  EXPECT_EQ(chain_of([] { origin("nope"); }).size(), 2u);  // the parser's reason is the cause
}

// Only write bits for group or others are refused; read bits are not. The message quotes the mode
// in four octal digits and names both the file and a chmod command that fixes it.
TEST(CredentialsTest, LoadRefusesAFileOthersCouldRewrite) {
  TempDir dir;
  const fs::path path = dir / "device.json";
  const std::string shown = path.string();
  const std::string valid = R"({"version":1,"server":"https://app.example/","device_id":")" +
                            std::string(kDevice) + R"(","device_token":")" + kToken + R"("})";
  struct Case {
    mode_t mode;
    std::string message;  // empty: loads
  } cases[] = {
      {0600, ""},
      {0400, ""},
      {0644, ""},  // readable by others, but only the user can change it
      {0620, "Credentials file " + shown +
                 " is writable by other users (mode 0620). Fix it with: chmod 600 " + shown},
      {0602, "Credentials file " + shown +
                 " is writable by other users (mode 0602). Fix it with: chmod 600 " + shown},
      {0666, "Credentials file " + shown +
                 " is writable by other users (mode 0666). Fix it with: chmod 600 " + shown},
  };
  for (const auto& c : cases) {
    // The same valid text is rewritten before each mode is applied, so a failing row can only be
    // explained by its mode.
    write_text(path, valid);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    EXPECT_EQ(message_of([&] { load(path); }), c.message.empty() ? "(no error)" : c.message) << c.mode;
  }

  // A FIFO that no writer ever opens is refused with the generic "private regular file" message,
  // not the permission message.
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  EXPECT_EQ(message_of([&] { load(dir / "fifo.json"); }),
            "Credentials must be a private regular file (mode 0600).");

  // Giving a file to another user needs root; for everyone else the test ends here, after the
  // checks above have already run.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file away";
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  // The owner becomes another user id while the mode stays 0600, so only the ownership rule can
  // refuse it. The suggested fix says "chown 0" because this branch runs as root.
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  EXPECT_EQ(message_of([&] { load(path); }), "Credentials file " + shown +
                                                 " is not owned by the current user. Fix it with: chown 0 " +
                                                 shown + " && chmod 600 " + shown);
}

// The parent folder is checked too. Group or other write access is refused unless the sticky bit
// is set: 01777 and 01770 load, but 0770, 0757 and 0777 do not. The message names the folder and
// chmod 700.
TEST(CredentialsTest, LoadRefusesAFileInAFolderOthersCouldWriteIn) {
  TempDir dir;
  const fs::path folder = dir / "creds";
  const fs::path path = folder / "device.json";
  fs::create_directories(folder);
  write_text(path, R"({"version":1,"server":"https://app.example/","device_id":")" + std::string(kDevice) +
                       R"(","device_token":")" + kToken + R"("})");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  const std::string shown = folder.string();
  auto refused = [&](const char* mode) {
    return "Credentials folder " + shown + " is writable by other users (mode " + mode +
           "). Fix it with: chmod 700 " + shown;
  };
  struct Case {
    mode_t mode;
    std::string message;  // empty: loads
  } cases[] = {
      {0700, ""},
      {0755, ""},
      {01777, ""},  // sticky: others may add entries but not delete or rename this one
      {01770, ""},
      {0770, refused("0770")},
      {0757, refused("0757")},
      {0777, refused("0777")},
  };
  // Only the folder's mode changes between rows; the file stays 0600 throughout.
  for (const auto& c : cases) {
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    EXPECT_EQ(message_of([&] { load(path); }), c.message.empty() ? "(no error)" : c.message) << c.mode;
  }
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
}

// Two failure levels show up here. "Invalid credentials file." covers text that cannot be read
// into the structure: broken JSON, a missing member, a string version, or version 300, which does
// not fit the uint8_t field. "Invalid device credentials." covers a file that reads but breaks a
// rule, such as version 2, an uppercase or 63-character token, or a non-UUID id. Unknown members
// are ignored, and an unhyphenated UUID is accepted.
TEST(CredentialsTest, LoadAcceptsOnlyValidFiles) {
  TempDir dir;
  auto file = [&](const std::string& server, const std::string& id, const std::string& token,
                  const std::string& extra = "", int version = 1) {
    return "{\"version\":" + std::to_string(version) + ",\"server\":\"" + server + "\",\"device_id\":\"" +
           id + "\",\"device_token\":\"" + token + "\"" + extra + "}";
  };
  struct Case {
    std::string text;
    std::string message;  // empty: loads
  } cases[] = {
      {file("https://app.example/", kDevice, kToken), ""},
      {file("https://app.example/", kDevice, kToken, ",\"extra\":[1]"), ""},
      {file("https://app.example", "67e5504410b1426f9247bb680e5fe0c8", kToken), ""},
      {file("https://app.example/", kDevice, kToken, "", 2), "Invalid device credentials."},
      {file("https://app.example/", kDevice, "A" + kToken.substr(1)), "Invalid device credentials."},
      {file("https://app.example/", kDevice, kToken.substr(1)), "Invalid device credentials."},
      {file("https://app.example/", "device-1", kToken), "Invalid device credentials."},
      {file("http://app.example/", kDevice, kToken), "HTTPS is required except on loopback."},
      {file("https://app.example/", kDevice, kToken, "", 300), "Invalid credentials file."},
      {R"({"version":1,"server":"https://app.example/","device_id":")" + std::string(kDevice) + "\"}",
       "Invalid credentials file."},
      {R"({"version":"1","server":"https://app.example/","device_id":"x","device_token":"y"})",
       "Invalid credentials file."},
      {"{broken", "Invalid credentials file."},
  };
  for (const auto& c : cases) {
    write_text(dir / "device.json", c.text);
    EXPECT_EQ(message_of([&] { load(dir / "device.json"); }), c.message.empty() ? "(no error)" : c.message)
        << c.text;
  }
  // The stored text comes back unchanged, not canonicalised.
  write_text(dir / "device.json", file("https://App.example", kDevice, kToken));
  // origin() validates the server but does not rewrite it, so account_label() and any later
  // comparison see the file's own text.
  EXPECT_EQ(load(dir / "device.json").server, "https://App.example");

  // The padding alone is 65536 bytes, which exceeds kMaxCredentialsBytes whatever the rest
  // contributes, so the size rule, not JSON parsing, refuses the file.
  std::string big = file("https://app.example/", kDevice, kToken);
  write_text(dir / "big.json",
             big.substr(0, big.size() - 1) + ",\"pad\":\"" + std::string(65536, 'x') + "\"}");
  EXPECT_EQ(message_of([&] { load(dir / "big.json"); }), "Credentials file exceeds the size limit.");
  // A directory and a symlink get the same refusal. The link points at a valid file, so load
  // inspects the link itself and does not follow it.
  fs::create_directory(dir / "folder.json");
  EXPECT_EQ(message_of([&] { load(dir / "folder.json"); }),
            "Credentials must be a private regular file (mode 0600).");
  fs::create_symlink(dir / "device.json", dir / "link.json");
  EXPECT_EQ(message_of([&] { load(dir / "link.json"); }),
            "Credentials must be a private regular file (mode 0600).");
  // A missing file reports the system's reason followed by the path, without the pairing layer's
  // own wording.
  EXPECT_EQ(message_of([&] { load(dir / "missing.json"); }),
            "No such file or directory: " + (dir / "missing.json").string());
}

// store creates missing parent folders, writes the compact JSON in the fields' declared order, and
// sets mode 0600. A second store to the same path is refused and leaves the first token in place.
// Relative paths are refused before anything is written.
TEST(CredentialsTest, StoreIsCreateOnlyAndPrivate) {
  TempDir dir;
  Credentials c{1, "https://app.example/", kDevice, kToken};
  const fs::path target = dir / "new/folder/device.json";
  store(target, c);
  EXPECT_EQ(common::read_file(target), R"({"version":1,"server":"https://app.example/","device_id":")" +
                                           std::string(kDevice) + R"(","device_token":")" + kToken + "\"}");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(load(target).device_token, kToken);

  Credentials other = c;
  other.device_token = std::string(64, 'b');
  EXPECT_EQ(message_of([&] { store(target, other); }),
            "Credentials already exist or cannot be checked; use another --credentials path.");
  EXPECT_EQ(load(target).device_token, kToken);
  EXPECT_EQ(message_of([&] { store("relative.json", c); }), "Credentials path must be absolute.");
  // Nothing but the file itself is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
}

// Eight threads race to create the same file. Exactly one must win, and each loser must fail
// either at the up-front existence check or at the final publish step, which refuses to overwrite.
// The folder must end with one entry, so a loser leaves no temporary file behind.
TEST(CredentialsTest, RacingWritersLeaveExactlyOneWinner) {
  TempDir dir;
  const fs::path target = dir / "device.json";
  constexpr int kWriters = 8;
  std::vector<std::thread> threads;
  std::vector<std::string> outcomes(kWriters);
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      // Tokens "000…" to "777…" are all valid lowercase hex, so whichever thread wins, the stored
      // file must load.
      Credentials c{1, "https://app.example/", kDevice, std::string(64, static_cast<char>('0' + i))};
      outcomes[i] = message_of([&] { store(target, c); });
    });
  }
  for (auto& t : threads) t.join();
  int winners = 0;
  for (const auto& o : outcomes) {
    if (o == "(no error)") {
      ++winners;
    } else {
      EXPECT_TRUE(o == "Could not publish credentials without overwriting." ||
                  o == "Credentials already exist or cannot be checked; use another --credentials path.")
          << o;
    }
  }
  EXPECT_EQ(winners, 1);
  EXPECT_NO_THROW(load(target));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// With XDG_DATA_HOME unset, the path falls back to HOME/.local/share. A relative XDG_DATA_HOME is
// refused rather than ignored. Each ScopedEnv restores its variable when it leaves scope, so the
// inner blocks do not leak into the next case.
TEST(CredentialsTest, DefaultPath) {
  ScopedEnv home("HOME", "/home/me");
  {
    ScopedEnv data("XDG_DATA_HOME", nullptr);
    EXPECT_EQ(default_credentials(), "/home/me/.local/share/quarn-companion/device.json");
  }
  {
    ScopedEnv data("XDG_DATA_HOME", "/data");
    EXPECT_EQ(default_credentials(), "/data/quarn-companion/device.json");
  }
  ScopedEnv data("XDG_DATA_HOME", "data");
  EXPECT_EQ(message_of([] { default_credentials(); }), "XDG_DATA_HOME must be absolute.");
}

TEST(DeviceApiTest, BoundedJsonLimits) {
  // Two quotes plus 65534 characters make exactly 65536 bytes, the largest accepted body; the row
  // with one extra space makes 65537 and is refused.
  const std::string body_64k = "\"" + std::string(65534, 'x') + "\"";
  // A few rows pin down edge rules. A content type with a charset parameter passes, but
  // "Application/JSON" does not, so the media type is compared case-sensitively. A declared
  // Content-Length of 70000 is refused though only two bytes follow, and a body shorter than its
  // declared length is a read failure. The chunked row decodes to 0x10000 + 1 = 65537 bytes, so
  // the limit applies to the decoded body and not only to Content-Length.
  struct Case {
    std::string reply;
    std::string expected;  // the message, or "status N" on success
  } cases[] = {
      {FakeHttpServer::reply(200, "application/json", R"({"ok":true})"), "status 200"},
      {FakeHttpServer::reply(401, "application/json; charset=utf-8", R"({"error":"revoked"})"), "status 401"},
      {FakeHttpServer::reply(200, "application/json", body_64k), "status 200"},
      {FakeHttpServer::reply(200, "application/json", body_64k + " "),
       "Server response exceeds the size limit."},
      {FakeHttpServer::reply(302, "text/html", "", {{"Location", "https://elsewhere/"}}),
       "Server redirected the device request; check the server configuration."},
      {FakeHttpServer::reply(200, "Application/JSON", "{}"), "Server did not return JSON."},
      {FakeHttpServer::reply(200, "text/plain", "{}"), "Server did not return JSON."},
      {FakeHttpServer::reply(200, "", "{}"), "Server did not return JSON."},
      {FakeHttpServer::reply(200, "application/json", "{not json"), "Invalid server response."},
      {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 70000\r\n\r\n{}",
       "Server response exceeds the size limit."},
      {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"a\":",
       "Could not read the server response."},
      {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n10000\r\n" +
           std::string(65536, ' ') + "\r\n1\r\n \r\n0\r\n\r\n",
       "Server response exceeds the size limit."},
  };
  for (const auto& c : cases) {
    // A new server per row answers every request with that row's raw bytes, so headers and framing
    // are exactly as written in the table.
    FakeHttpServer server([&](const common::test::RecordedRequest&) { return c.reply; });
    std::string got;
    try {
      common::HttpRequest request;
      request.url = server.base_url() + "/api/device/me";
      // The 401 row still yields a status rather than an error: bounded_json throws only for
      // transport, size, redirect and format problems and leaves status meaning to its callers.
      auto response = client().send(request, kMaxResponseBytes);
      got = "status " + std::to_string(bounded_json(response).first);
    } catch (const Error& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.expected) << c.reply.substr(0, 120);
  }
}

// save_login checks the token answer before writing anything. token_type must be exactly "Bearer"
// (lowercase is refused), and a non-string token counts as missing. HOME is moved into dir and the
// XDG variables are cleared so the profile set-up triggered by a successful save writes inside the
// test folder.
TEST(DeviceApiTest, TokenAnswersAndTheMeCheck) {
  TempDir dir;
  ScopedEnv home("HOME", (dir / "home").c_str());
  ScopedEnv data("XDG_DATA_HOME", nullptr);
  ScopedEnv state("XDG_STATE_HOME", nullptr);
  ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  struct Case {
    json answer;
    std::string message;
  } cases[] = {
      {json{{"device_id", kDevice}, {"token_type", "Bearer"}}, "Missing device credential."},
      {json{{"device_token", kToken}, {"token_type", "Bearer"}}, "Missing device identity."},
      {json{{"device_token", kToken}, {"device_id", kDevice}, {"token_type", "bearer"}},
       "Invalid device credential response."},
      {json{{"device_token", kToken}, {"device_id", "x"}, {"token_type", "Bearer"}},
       "Invalid device credential response."},
      {json{{"device_token", 5}, {"device_id", kDevice}}, "Missing device credential."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(message_of([&] { save_login(dir / "c.json", "https://app.example/", c.answer); }), c.message);
  // None of the refused answers left a file, so the later save can still create one.
  EXPECT_FALSE(fs::exists(dir / "c.json"));
  EXPECT_EQ(save_login(dir / "c.json", "https://app.example/",
                       json{{"device_token", kToken}, {"device_id", kDevice}, {"token_type", "Bearer"}}),
            kDevice);
  EXPECT_EQ(load(dir / "c.json").device_id, kDevice);
  // The profile of the new device is set up on the way, with its owner account.
  EXPECT_TRUE(fs::exists(
      dir / "home/.local/share/quarn-companion/profiles/35e8a8822e4f408b4991fd20b37b5bc1/owner_account"));

  // 200 with the expected id and "active": true means active, and 401 with a string error means
  // rejected. An active value of 1 (a number, not a boolean) or a different id is "unconfirmed". A
  // 401 whose error is not a string, and any 500, give the "temporarily unavailable" message,
  // which tells the user the saved connection is kept.
  EXPECT_TRUE(active_login(200, json{{"device_id", kDevice}, {"active", true}}, kDevice));
  EXPECT_FALSE(active_login(401, json{{"error", "revoked"}}, kDevice));
  const std::string unavailable =
      "QUARN is temporarily unavailable. Your saved computer connection has been kept.";
  const std::string unconfirmed = "The server did not confirm this computer.";
  EXPECT_EQ(message_of([&] {
              active_login(200, json{{"device_id", kDevice}, {"active", 1}}, kDevice);
            }),
            unconfirmed);
  EXPECT_EQ(message_of([&] {
              active_login(200, json{{"device_id", "other"}, {"active", true}}, kDevice);
            }),
            unconfirmed);
  EXPECT_EQ(message_of([&] { active_login(401, json{{"error", 5}}, kDevice); }), unavailable);
  EXPECT_EQ(message_of([&] { active_login(500, json{{"error", "x"}}, kDevice); }), unavailable);
}

// Lengths are counted in bytes, not characters. White space is judged as Unicode, so a name made
// only of U+3000 is empty, while a no-break space next to a letter is fine. C0 controls, DEL and
// the C1 range (U+0085 and U+009F, encoded as C2 85 and C2 9F) are refused, as is the invalid byte
// FF. Leading and trailing spaces are allowed.
TEST(DeviceNameTest, PrintableUpTo80Bytes) {
  std::string accented;
  while (accented.size() < 80) accented += "\xC3\xA9";
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"Ada's PC", true},
      {std::string(80, 'x'), true},
      {std::string(81, 'x'), false},
      {" padded ", true},
      {"", false},
      {"    ", false},
      {"\xE3\x80\x80", false},  // ideographic space only
      {"\xC2\xA0x", true},      // no-break space and a letter
      {"tab\there", false},
      {"line\n", false},
      {"del\x7F", false},
      {"c1\xC2\x85", false},  // U+0085
      {"c1\xC2\x9F", false},  // U+009F
      {"\xC3\xA9t\xC3\xA9", true},
      {accented, true},         // 80 bytes
      {"x" + accented, false},  // 81 bytes
      {"bad\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(device_name(c.name), c.ok) << c.name;
}

// ---------------------------------------------------------------------------------------------
// Device-code pairing

std::string challenge_json(const std::string& verification_uri, int64_t expires_in = 300,
                           int64_t interval = 5, const std::string& user_code = "ABCDEFGHJKLM",
                           const std::string& device_code = std::string(64, 'd')) {
  // Builds a pairing start answer. The defaults of a 300-second expiry, a 5-second interval, a
  // 12-letter user code and a 64-character device code form a challenge that the rows in
  // StartAnswers accept unchanged.
  return json{{"device_code", device_code},
              {"user_code", user_code},
              {"verification_uri", verification_uri},
              {"expires_in", expires_in},
              {"interval", interval}}
      .dump();
}

// A poll answer that completes the pairing; token and token type can be overridden to test how a
// bad credential answer is refused.
std::string approved(const std::string& token = kToken, const std::string& type = "Bearer") {
  return json{{"status", "approved"}, {"device_token", token}, {"device_id", kDevice}, {"token_type", type}}
      .dump();
}

// Members are initialised in declaration order, so dir_ exists before home_ reads its path; moving
// home_ above dir_ would read an unconstructed TempDir.
class PairTest : public ::testing::Test {
 protected:
  fs::path credentials() const { return dir_ / "data/device.json"; }
  // A server second of 10 ms turns the default 5-second poll interval into 50 ms, which keeps the
  // tables fast.
  std::string run(FakeDeviceApi& api, PairTiming timing = {.second = 10ms}) {
    return message_of([&] { pair(api.origin(), "pc", credentials(), timing); });
  }

  TempDir dir_;
  ScopedEnv home_{"HOME", dir_.path().c_str()};
  ScopedEnv data_{"XDG_DATA_HOME", nullptr};
  ScopedEnv state_{"XDG_STATE_HOME", nullptr};
  ScopedEnv runtime_{"XDG_RUNTIME_DIR", nullptr};
};

// The start answer must be HTTP 201 exactly and its fields must have strict types, so a fractional
// expires_in or a string interval is refused. The expiry must lie in 1..300. The verification
// address must be absolute and share the pairing origin's scheme, host and port, with no query,
// fragment or user info; its path may differ, as "a/b/device" shows.
TEST_F(PairTest, StartAnswers) {
  FakeDeviceApi api;
  const std::string here = api.origin();
  // Same scheme and host as the fake, with the port raised by one, so only the port differs.
  const std::string other_port =
      "http://127.0.0.1:" + std::to_string(common::Url::parse(here).port.value() + 1) + "/";
  auto reply = [](int status, const std::string& body) { return FakeDeviceApi::json_reply(status, body); };
  // Starts from the default challenge, replaces or adds one member, and answers with 201, so each
  // row tests a single field.
  auto with = [&](const char* member, json value) {
    json c = json::parse(challenge_json(here + "device"));
    c[member] = std::move(value);
    return reply(201, c.dump());
  };
  json missing = json::parse(challenge_json(here + "device"));
  missing.erase("interval");
  struct Case {
    common::test::RawReply start;
    std::string message;  // empty: paired
  } cases[] = {
      {reply(201, challenge_json(here + "device")), ""},
      {reply(201, challenge_json(here + "a/b/device")), ""},
      {with("expires_in", 1), ""},
      {with("extra", "ignored"), ""},
      {reply(200, challenge_json(here + "device")), "Device pairing could not be started (HTTP 200)."},
      {reply(500, "{}"), "Device pairing could not be started (HTTP 500)."},
      {reply(201, missing.dump()), "Invalid pairing challenge."},
      {with("expires_in", -1), "Invalid pairing challenge."},
      {with("expires_in", 30.5), "Invalid pairing challenge."},
      {with("interval", "5"), "Invalid pairing challenge."},
      {with("user_code", 5), "Invalid pairing challenge."},
      {with("user_code", "ABCDEFGHJKLO"), "Invalid pairing challenge codes."},
      {with("user_code", "ABCDEFGHJKL1"), "Invalid pairing challenge codes."},
      {with("user_code", "ABCDEFGHJKL"), "Invalid pairing challenge codes."},
      {with("user_code", "abcdefghjklm"), "Invalid pairing challenge codes."},
      {with("device_code", std::string(64, 'D')), "Invalid pairing challenge codes."},
      {with("device_code", std::string(63, 'd')), "Invalid pairing challenge codes."},
      {with("verification_uri", "/device"), "Invalid verification address."},
      {with("verification_uri", other_port + "device"),
       "Verification address does not match the pairing server."},
      {with("verification_uri", "https://127.0.0.1/device"),
       "Verification address does not match the pairing server."},
      {with("verification_uri", here + "device?code=1"),
       "Verification address does not match the pairing server."},
      {with("verification_uri", here + "device#x"),
       "Verification address does not match the pairing server."},
      {with("verification_uri", "http://u@" + here.substr(7) + "device"),
       "Verification address does not match the pairing server."},
      {with("expires_in", 0), "Invalid pairing expiry."},
      {with("expires_in", 301), "Invalid pairing expiry."},
  };
  for (const auto& c : cases) {
    // Each row is followed by one approving poll, so a row fails only because of its start answer.
    api.set_pairing(c.start, {reply(200, approved())});
    // A successful row leaves credentials behind, which would make the next pair refuse a taken
    // path.
    fs::remove_all(dir_ / "data");
    EXPECT_EQ(run(api), c.message.empty() ? "(no error)" : c.message) << c.start;
    // The credentials file exists exactly when pairing succeeded; a refused challenge writes
    // nothing.
    EXPECT_EQ(fs::exists(credentials()), c.message.empty()) << c.start;
  }
  // The name goes out as given.
  const auto requests = api.requests();
  EXPECT_EQ(requests.front().target, "/api/device/pairing/start");
  EXPECT_EQ(requests.front().body, R"({"device_name":"pc"})");
}

// A poll continues only on 202 with "pending" or on 429 with "slow_down"; the status code and the
// status field must agree, so 429 with "pending" fails. 409 and 410 have their own messages, and
// an approved answer needs 200. polls_made counts every poll, including the final one.
TEST_F(PairTest, PollAnswers) {
  auto reply = [](int status, const std::string& body) { return FakeDeviceApi::json_reply(status, body); };
  const auto pending = reply(202, R"({"status":"pending"})");
  const auto slow = reply(429, R"({"status":"slow_down"})");
  struct Case {
    std::vector<common::test::RawReply> polls;
    std::string message;  // empty: paired
    size_t polls_made;
  } cases[] = {
      {{reply(200, approved())}, "", 1},
      {{pending, slow, pending, reply(200, approved())}, "", 4},
      {{pending, reply(409, "{}")}, "Device pairing was already consumed. Start again.", 2},
      {{reply(410, R"({"status":"expired"})")}, "Device pairing expired. Start again.", 1},
      {{reply(429, R"({"status":"pending"})")}, "Device pairing failed (HTTP 429).", 1},
      {{reply(202, R"({"status":"slow_down"})")}, "Device pairing failed (HTTP 202).", 1},
      {{reply(200, R"({"status":"pending"})")}, "Device pairing failed (HTTP 200).", 1},
      {{reply(202, "{}")}, "Device pairing failed (HTTP 202).", 1},
      {{reply(403, R"({"status":"denied"})")}, "Device pairing failed (HTTP 403).", 1},
      {{reply(200, approved("x"))}, "Invalid device credential response.", 1},
      {{reply(200, approved(kToken, "bearer"))}, "Invalid device credential response.", 1},
      {{reply(200, R"({"status":"approved","device_id":"67e55044-10b1-426f-9247-bb680e5fe0c8"})")},
       "Missing device credential.",
       1},
      {{reply(200, json{{"status", "approved"}, {"device_token", kToken}}.dump())},
       "Missing device identity.",
       1},
      {{FakeHttpServer::reply(302, "", "", {{"Location", "/"}})},
       "Server redirected the device request; check the server configuration.",
       1},
  };
  for (const auto& c : cases) {
    // A new fake per row keeps poll_times() and requests() limited to that row.
    FakeDeviceApi api;
    api.set_pairing(FakeDeviceApi::json_reply(201, challenge_json(api.origin() + "device")), c.polls);
    fs::remove_all(dir_ / "data");
    // The row's last scripted reply is printed to identify a failing row.
    EXPECT_EQ(run(api), c.message.empty() ? "(no error)" : c.message) << c.polls.back();
    EXPECT_EQ(api.poll_times().size(), c.polls_made) << c.polls.back();
    EXPECT_EQ(fs::exists(credentials()), c.message.empty());
    // Every poll names the challenge's device code.
    for (const auto& r : api.requests()) {
      if (r.target == "/api/device/pairing/poll") {
        EXPECT_EQ(r.body, R"({"device_code":")" + std::string(64, 'd') + "\"}");
      }
    }
  }
}

// The server interval is clamped to 5..30 seconds. For example, interval 10 with expiry 12 polls
// at 0 and 10, and the next poll at 20 would fall past 12, so the pairing ends as expired after
// two polls. Interval 45 becomes 30, so expiry 40 sees polls at 0 and 30. Rows run concurrently,
// so the test lasts about the longest row, 40 × 200 ms, rather than the sum of all rows.
TEST_F(PairTest, PollTiming) {
  // The server's seconds last 200 ms here (room for a loaded machine); the rows run side by side.
  constexpr auto kSecond = 200ms;
  const auto pending = FakeDeviceApi::json_reply(202, R"({"status":"pending"})");
  const auto slow = FakeDeviceApi::json_reply(429, R"({"status":"slow_down"})");
  struct Case {
    int64_t interval, expires_in;
    common::test::RawReply answer;
    size_t polls;       // made before the expiry
    int64_t least_gap;  // in seconds
  } cases[] = {
      {0, 12, pending, 3, 5},    // 0, 5, 10
      {2, 12, pending, 3, 5},    // raised to 5
      {10, 12, pending, 2, 10},  // 0, 10, and the expiry at 12
      {45, 40, pending, 2, 30},  // lowered to 30
      {5, 12, slow, 3, 5},       // slow_down keeps the interval
  };
  std::vector<std::future<void>> rows;
  for (const auto& c : cases) {
    // c is captured by reference; this is valid because every future is joined below while cases
    // is still alive.
    rows.push_back(std::async(std::launch::async, [&c, kSecond, this] {
      FakeDeviceApi api;
      api.set_pairing(
          FakeDeviceApi::json_reply(201, challenge_json(api.origin() + "device", c.expires_in, c.interval)),
          {c.answer});
      const auto started = std::chrono::steady_clock::now();
      const std::string message = message_of([&] {
        // Each row gets its own credentials folder named after its interval. The intervals are all
        // different, so the rows never share a path.
        pair(api.origin(), "pc", dir_ / ("row-" + std::to_string(c.interval)) / "device.json",
             {.second = kSecond});
      });
      const auto ended = std::chrono::steady_clock::now();
      EXPECT_EQ(message, "Device pairing expired. Start again.") << c.interval;
      const auto times = api.poll_times();
      EXPECT_EQ(times.size(), c.polls) << c.interval;
      for (size_t i = 1; i < times.size(); ++i)
        EXPECT_GE(times[i] - times[i - 1], c.least_gap * kSecond) << c.interval;
      EXPECT_GE(ended - started, c.expires_in * kSecond) << c.interval;
    }));
  }
  // get() waits for each row and rethrows anything that escaped its lambda.
  for (auto& row : rows) row.get();
}

// All of these refusals happen before any network traffic: a taken or relative credentials path, a
// bad name, and plain http to a non-loopback host. The empty request log proves it, and the taken
// file's content stays unchanged.
TEST_F(PairTest, NothingIsSentForABadNameOrATakenPath) {
  FakeDeviceApi api;
  write_text(dir_ / "taken.json", "{}");
  struct Case {
    std::string name;
    fs::path credentials;
    std::string message;
  } cases[] = {
      {"pc", dir_ / "taken.json",
       "Credentials already exist or cannot be checked; use another --credentials path."},
      {"pc", "device.json", "Credentials path must be absolute."},
      {"", credentials(), "Device name must contain 1 to 80 printable characters."},
      {" \t", credentials(), "Device name must contain 1 to 80 printable characters."},
      {std::string(81, 'x'), credentials(), "Device name must contain 1 to 80 printable characters."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(message_of([&] { pair(api.origin(), c.name, c.credentials); }), c.message) << c.name;
  EXPECT_EQ(message_of([&] { pair("http://10.0.0.1/", "pc", credentials()); }),
            "HTTPS is required except on loopback.");
  EXPECT_TRUE(api.requests().empty());
  EXPECT_EQ(common::read_file(dir_ / "taken.json"), "{}");
}

// The fake has no poll answers scripted. Timing is left at the default real second, so after the
// first poll pair would wait 5 s. The helper thread writes a byte into the pipe once that first
// poll is seen, and the readable end makes pair throw platform::Interrupted. Exactly one poll is
// made and no credentials are written.
TEST_F(PairTest, CtrlCEndsTheWait) {
  FakeDeviceApi api;
  api.set_pairing(FakeDeviceApi::json_reply(201, challenge_json(api.origin() + "device")), {});
  int interrupt[2];
  ASSERT_EQ(::pipe(interrupt), 0);
  std::thread user([&] {
    EXPECT_TRUE(wait_until([&] { return !api.poll_times().empty(); }));
    EXPECT_EQ(::write(interrupt[1], "x", 1), 1);
  });
  // With real seconds the wait would be 5 s; Ctrl+C ends it.
  EXPECT_THROW(pair(api.origin(), "pc", credentials(), {}, interrupt[0]), platform::Interrupted);
  // Both pipe ends are closed only after the writer thread has finished with them.
  user.join();
  ::close(interrupt[0]);
  ::close(interrupt[1]);
  EXPECT_EQ(api.poll_times().size(), 1u);
  EXPECT_FALSE(fs::exists(credentials()));
}

// ---------------------------------------------------------------------------------------------
// `pair` and `device-status` as the user runs them

TEST(PairCommandTest, PairsAndSaysSo) {
  // The server is given with an uppercase scheme and no trailing slash, yet the file stores
  // api.origin(), the canonical form. The verification path "Device/../device" resolves to
  // "device" before it is printed.
  Sandbox box;
  FakeDeviceApi api;
  // The address is printed in its normalised form.
  api.set_pairing(FakeDeviceApi::json_reply(201, challenge_json(api.origin() + "Device/../device")),
                  {FakeDeviceApi::json_reply(200, approved())});
  const fs::path credentials = box.root() / "device.json";
  // Built from the fake's own port, so the only differences from api.origin() are the scheme's
  // case and the missing trailing slash.
  const std::string upper =
      "HTTP://127.0.0.1:" + std::to_string(common::Url::parse(api.origin()).port.value());
  const auto r = box.run({"pair", "--server", upper, "--name", "pc", "--credentials", credentials.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "Open " + api.origin() + "device and approve this device with code ABCDEFGHJKLM\n" +
                "Device paired. Credentials saved privately. Start connect to enable your own computer's "
                "terminals.\n");
  EXPECT_EQ(common::read_file(credentials), R"({"version":1,"server":")" + api.origin() +
                                                R"(","device_id":")" + std::string(kDevice) +
                                                R"(","device_token":")" + kToken + "\"}");
  // The profile of the new device is set up.
  EXPECT_EQ(box.run({"profile", "--credentials", credentials.string()}).code, 0);
  // Pairing created exactly one profile folder, which the profile command can use with the new
  // credentials.
  EXPECT_EQ(std::distance(fs::directory_iterator(box.home() / ".local/share/quarn-companion/profiles"),
                          fs::directory_iterator()),
            1);
}

TEST(PairCommandTest, CtrlCCancelsThePairing) {
  Sandbox box;
  FakeDeviceApi api;
  api.set_pairing(FakeDeviceApi::json_reply(201, challenge_json(api.origin() + "device")), {});
  const fs::path credentials = box.root() / "device.json";
  auto running =
      box.start({"pair", "--server", api.origin(), "--name", "pc", "--credentials", credentials.string()});
  // Reading the first output line ("Open …") confirms the process has reached the approval wait
  // before Ctrl+C is sent.
  ASSERT_TRUE(running->read_line());
  ASSERT_TRUE(wait_until([&] { return !api.poll_times().empty(); }));
  running->interrupt();
  const auto r = running->finish();
  // At the command line the interrupt becomes exit code 1 with "Device pairing cancelled.", and no
  // credentials are left behind.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: Device pairing cancelled.\n");
  EXPECT_FALSE(fs::exists(credentials));
}

// device-status is strict. "active" must be exactly true, and the id must match the stored one
// byte for byte, so the uppercase form of the same UUID is refused. 401 and 403 both read as
// inactive or rejected and quote the status. A 307 is refused even with a valid JSON body, and so
// is a non-JSON content type.
TEST(StatusCommandTest, Answers) {
  Sandbox box;
  FakeDeviceApi api;
  const fs::path credentials = box.write_credentials("device.json", api.origin(), kDevice);
  const std::string token(64, 'a');  // what write_credentials stores
  auto reply = [](int status, const std::string& body) { return FakeDeviceApi::json_reply(status, body); };
  const std::string mine = R"({"device_id":")" + std::string(kDevice) + R"(","active":true})";
  struct Case {
    common::test::RawReply me;
    std::string out, err;
  } cases[] = {
      {reply(200, mine), "Device " + std::string(kDevice) + ": active\n", ""},
      {reply(200, R"({"device_id":")" + std::string(kDevice) + R"(","active":false})"), "",
       "Error: Server did not confirm this device identity.\n"},
      {reply(200, R"({"device_id":")" + std::string(kDevice) + R"("})"), "",
       "Error: Server did not confirm this device identity.\n"},
      {reply(200, R"({"device_id":"67E55044-10B1-426F-9247-BB680E5FE0C8","active":true})"), "",
       "Error: Server did not confirm this device identity.\n"},
      {reply(401, R"({"error":"revoked"})"), "",
       "Error: Device credential is inactive or rejected (HTTP 401).\n"},
      {reply(403, "{}"), "", "Error: Device credential is inactive or rejected (HTTP 403).\n"},
      {FakeHttpServer::reply(307, "application/json", mine, {{"Location", "https://elsewhere/"}}), "",
       "Error: Server redirected the device request; check the server configuration.\n"},
      {FakeHttpServer::reply(200, "text/html", mine), "", "Error: Server did not return JSON.\n"},
  };
  for (const auto& c : cases) {
    // The fake answers api/device/me with this row's reply when the request carries this token.
    api.set_me_answer(token, c.me);
    const auto r = box.run({"device-status", "--credentials", credentials.string()});
    EXPECT_EQ(r.out, c.out) << c.me;
    EXPECT_EQ(r.err, c.err) << c.me;
    EXPECT_EQ(r.code, c.err.empty() ? 0 : 1) << c.me;
  }
  // The final request shows the stored token travels as a Bearer authorization header.
  EXPECT_EQ(*api.requests().back().header("authorization"), "Bearer " + token);

  // A loopback origin on port 1 makes the request itself fail. Only the fixed prefix is compared,
  // since the cause printed under "Caused by:" comes from the connection attempt.
  const fs::path unreachable = box.write_credentials("far.json", "http://127.0.0.1:1/", kDevice);
  const auto r = box.run({"device-status", "--credentials", unreachable.string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("Error: Could not check device status.\n\nCaused by:\n    ", 0), 0u) << r.err;
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace companion::pairing
