#pragma once
// Test support: a loopback stand-in for the server's device API and its authorization page. It
// checks what the companion sends (PKCE, redirect_uri, bearer tokens) and answers as scripted.

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/testing/fake_http_server.h"

namespace companion::test {

class FakeDeviceApi {
 public:
  /// What the token endpoint hands out when the exchange is allowed.
  static constexpr const char* kIssuedDevice = "0b5d3c4e-8f1a-4a2b-9c3d-1e2f3a4b5c6d";
  static const std::string kIssuedToken;
  /// The authorization code the page gives the browser.
  static const std::string kCode;

  FakeDeviceApi();

  /// "http://127.0.0.1:PORT/"
  std::string origin() const;
  std::vector<common::test::RecordedRequest> requests() const;

  // Scripting; call before the run.
  /// Replaces the token endpoint's answer once the exchange passed its checks.
  void set_token_answer(common::test::RawReply reply);
  /// The answer to GET api/device/me for a bearer token; unknown tokens get 401 with an error.
  void set_me_answer(const std::string& token, common::test::RawReply reply);
  /// The answer to pairing/start, and the answers to the polls in turn (the last one repeats).
  void set_pairing(common::test::RawReply start, std::vector<common::test::RawReply> polls);

  // What happened.
  /// The query of the authorization page's request, in order.
  std::vector<std::pair<std::string, std::string>> authorization() const;
  /// The token request's body, as sent.
  std::string token_body() const;
  /// Empty when the token request matched the authorization (code, PKCE S256, redirect_uri,
  /// grant type); otherwise what did not.
  std::string token_problem() const;
  std::vector<std::chrono::steady_clock::time_point> poll_times() const;

  static common::test::RawReply json_reply(int status, const std::string& body);
  /// A shell script that plays the browser as xdg-open: appends each address it is asked to open
  /// to `<root>/opened` and, for the authorization page, follows its redirect to the callback,
  /// keeping the answer in `<root>/callback-head` and `callback-body`, then makes
  /// `<root>/browser-done`.
  static std::string browser_script(const std::filesystem::path& root);
  /// The challenge of a verifier, computed the way RFC 7636 describes (OpenSSL's base64).
  static std::string s256(const std::string& verifier);

 private:
  common::test::RawReply handle(const common::test::RecordedRequest& request);

  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> authorization_;
  std::string token_body_;
  std::string token_problem_ = "no token request";
  std::optional<common::test::RawReply> token_answer_;
  std::map<std::string, common::test::RawReply> me_;
  common::test::RawReply pairing_start_;
  std::vector<common::test::RawReply> polls_;
  std::vector<std::chrono::steady_clock::time_point> poll_times_;
  // Last, so that it stops before the state its handler uses goes.
  common::test::FakeHttpServer server_;
};

}  // namespace companion::test
