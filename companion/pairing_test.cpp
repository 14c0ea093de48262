/*
 * Tests for pairing: origin canonicalisation and refusals, which credentials files load,
 * create-only private storage including concurrent writers, the default credentials path, the size
 * and type limits on device-API answers against a fake HTTP server, and the handling of token
 * answers and the me check. Errors are compared by their first message, taken from the error's
 * cause chain through chain_of and message_of.
 */
#include "companion/pairing.h"

#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/durable_file.h"
#include "common/error.h"
#include "common/http_client.h"
#include "common/testing/fake_http_server.h"
#include "common/testing/temp_dir.h"
#include "common/url.h"

namespace companion::pairing {
namespace {

namespace fs = std::filesystem;
using common::Error;
using common::testing::FakeHttpServer;
using common::testing::ScopedEnv;
using common::testing::TempDir;
using common::testing::write_text;
using nlohmann::json;

// A well-formed device id and a token that passes the 64-lowercase-hex rule.
constexpr const char* kDevice = "67e55044-10b1-426f-9247-bb680e5fe0c8";
const std::string kToken(64, 'a');

// Returns the whole cause chain of a thrown common::Error, outermost message first, or an empty
// list when nothing is thrown.
std::vector<std::string> chain_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.chain();
  }
  return {};
}
// "(no error)" marks a call that returned normally; other exception types are not caught.
std::string message_of(const std::function<void()>& f) {
  auto chain = chain_of(f);
  return chain.empty() ? "(no error)" : chain.front();
}

// Canonical text lowercases scheme and host, drops the default https port 443 and adds the
// trailing "/"; other ports stay.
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
  for (const auto& c : cases) {
    std::string got;
    try {
      // Success and failure are both turned into a string so one table covers both.
      got = origin(c.in).text();
    } catch (const Error& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.out) << c.in;
  }
  // Two entries: the "Invalid server origin." wrapper and the parser's own error.
  EXPECT_EQ(chain_of([] { origin("nope"); }).size(), 2u);  // the parser's reason is the cause
}

// Each case rewrites the same file; extra fields are ignored, a UUID without dashes is accepted,
// and each broken rule has its own message.
TEST(CredentialsTest, LoadAcceptsOnlyValidFiles) {
  TempDir dir;
  // Builds a credentials document in the stored field order, with optional extra fields and
  // version.
  auto file = [&](const std::string& server, const std::string& id, const std::string& token,
                  const std::string& extra = "", int version = 1) {
    return "{\"version\":" + std::to_string(version) + ",\"server\":\"" + server + "\",\"device_id\":\"" + id +
           "\",\"device_token\":\"" + token + "\"" + extra + "}";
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
    EXPECT_EQ(message_of([&] { load(dir / "device.json"); }), c.message.empty() ? "(no error)" : c.message) << c.text;
  }
  // The stored text comes back unchanged, not canonicalised.
  write_text(dir / "device.json", file("https://App.example", kDevice, kToken));
  // load validates the origin but returns the server exactly as stored.
  EXPECT_EQ(load(dir / "device.json").server, "https://App.example");

  std::string big = file("https://app.example/", kDevice, kToken);
  // One padding field of 65536 bytes pushes the file past kMaxCredentialsBytes.
  write_text(dir / "big.json", big.substr(0, big.size() - 1) + ",\"pad\":\"" + std::string(65536, 'x') + "\"}");
  EXPECT_EQ(message_of([&] { load(dir / "big.json"); }), "Credentials file exceeds the size limit.");
  fs::create_directory(dir / "folder.json");
  EXPECT_EQ(message_of([&] { load(dir / "folder.json"); }), "Credentials must be a private regular file (mode 0600).");
  // A symlink to a valid file is still refused, because load does not follow it.
  fs::create_symlink(dir / "device.json", dir / "link.json");
  EXPECT_EQ(message_of([&] { load(dir / "link.json"); }), "Credentials must be a private regular file (mode 0600).");
  // A missing file reports the system error with its path.
  EXPECT_EQ(message_of([&] { load(dir / "missing.json"); }), "No such file or directory: " + (dir / "missing.json").string());
}

// store creates missing parent folders, writes the exact compact JSON with mode 0600, refuses to
// replace an existing file and leaves no temporary behind.
TEST(CredentialsTest, StoreIsCreateOnlyAndPrivate) {
  TempDir dir;
  Credentials c{1, "https://app.example/", kDevice, kToken};
  const fs::path target = dir / "new/folder/device.json";
  store(target, c);
  EXPECT_EQ(common::read_file(target), R"({"version":1,"server":"https://app.example/","device_id":")" +
                                           std::string(kDevice) + R"(","device_token":")" + kToken + "\"}");
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(load(target).device_token, kToken);

  Credentials other = c;
  other.device_token = std::string(64, 'b');
  // The second store fails at the existence check, and the first token stays on disk.
  EXPECT_EQ(message_of([&] { store(target, other); }),
            "Credentials already exist or cannot be checked; use another --credentials path.");
  EXPECT_EQ(load(target).device_token, kToken);
  // A relative path is refused before anything is touched.
  EXPECT_EQ(message_of([&] { store("relative.json", c); }), "Credentials path must be absolute.");
  // Nothing but the file itself is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
}

// Eight threads store different tokens to one path at once; exactly one publishes, the rest fail
// at the existence check or at the link, and no temporaries remain.
TEST(CredentialsTest, RacingWritersLeaveExactlyOneWinner) {
  TempDir dir;
  const fs::path target = dir / "device.json";
  constexpr int kWriters = 8;
  std::vector<std::thread> threads;
  std::vector<std::string> outcomes(kWriters);
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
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
      // Which message a loser gets depends on whether it checked before or after the winner's
      // link.
      EXPECT_TRUE(o == "Could not publish credentials without overwriting." ||
                  o == "Credentials already exist or cannot be checked; use another --credentials path.")
          << o;
    }
  }
  EXPECT_EQ(winners, 1);
  EXPECT_NO_THROW(load(target));
  // Only the winner's file remains in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// HOME gives ~/.local/share unless XDG_DATA_HOME is set; a relative XDG_DATA_HOME is an error, not
// ignored.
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
  // Two quotes plus 65534 characters make exactly 65536 bytes, the largest allowed answer; one
  // trailing space makes 65537 and is refused.
  const std::string body_64k = "\"" + std::string(65534, 'x') + "\"";
  // Content-Length 70000 is refused from the header alone; a declared 100 with a shorter body is a
  // read error; a chunked body of 0x10000 bytes plus one more has no declared length and is caught
  // by the body size.
  struct Case {
    std::string reply;
    std::string expected;  // the message, or "status N" on success
  } cases[] = {
      {FakeHttpServer::reply(200, "application/json", R"({"ok":true})"), "status 200"},
      {FakeHttpServer::reply(401, "application/json; charset=utf-8", R"({"error":"revoked"})"), "status 401"},
      {FakeHttpServer::reply(200, "application/json", body_64k), "status 200"},
      {FakeHttpServer::reply(200, "application/json", body_64k + " "), "Server response exceeds the size limit."},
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
  // Each case gets a fresh fake server and is read through the real client, then bounded_json.
  for (const auto& c : cases) {
    FakeHttpServer server([&](const common::testing::RecordedRequest&) { return c.reply; });
    std::string got;
    try {
      common::HttpRequest request;
      request.url = server.base_url() + "/api/device/me";
      // The same 65536-byte cap is passed to the client as its body limit.
      auto response = client().send(request, kMaxResponseBytes);
      got = "status " + std::to_string(bounded_json(response).first);
    } catch (const Error& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.expected) << c.reply.substr(0, 120);
  }
}

// Data and state variables are cleared and HOME moved under the temporary folder, so the profile
// set-up writes only there.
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
  // Each bad answer fails with its own message, and none creates the file.
  for (const auto& c : cases)
    EXPECT_EQ(message_of([&] { save_login(dir / "c.json", "https://app.example/", c.answer); }), c.message);
  EXPECT_FALSE(fs::exists(dir / "c.json"));
  EXPECT_EQ(save_login(dir / "c.json", "https://app.example/",
                       json{{"device_token", kToken}, {"device_id", kDevice}, {"token_type", "Bearer"}}),
            kDevice);
  // The accepted answer is stored and loads back with the same id.
  EXPECT_EQ(load(dir / "c.json").device_id, kDevice);
  // The profile of the new device is set up on the way, with its owner account.
  EXPECT_TRUE(fs::exists(dir / "home/.local/share/quarn-companion/profiles/35e8a8822e4f408b4991fd20b37b5bc1/owner_account"));

  // Only 200 with a matching id and active true confirms; 401 with a string error rejects.
  EXPECT_TRUE(active_login(200, json{{"device_id", kDevice}, {"active", true}}, kDevice));
  EXPECT_FALSE(active_login(401, json{{"error", "revoked"}}, kDevice));
  const std::string unavailable = "QUARN is temporarily unavailable. Your saved computer connection has been kept.";
  const std::string unconfirmed = "The server did not confirm this computer.";
  // active 1 is not the boolean true, so the server is treated as not confirming.
  EXPECT_EQ(message_of([&] { active_login(200, json{{"device_id", kDevice}, {"active", 1}}, kDevice); }), unconfirmed);
  EXPECT_EQ(message_of([&] { active_login(200, json{{"device_id", "other"}, {"active", true}}, kDevice); }), unconfirmed);
  // A 401 whose error is not a string, or any 500, is treated as an outage, not a rejection.
  EXPECT_EQ(message_of([&] { active_login(401, json{{"error", 5}}, kDevice); }), unavailable);
  EXPECT_EQ(message_of([&] { active_login(500, json{{"error", "x"}}, kDevice); }), unavailable);
}

}  // namespace
}  // namespace companion::pairing
