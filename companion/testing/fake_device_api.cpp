/*
 * Implements the fake device API as one handler behind a FakeHttpServer. Tests script answers
 * through the setters, and the companion's requests arrive at handle, which records what it sees.
 * handle checks the token exchange against the query of the earlier authorization page request, so
 * a token request with no authorization before it fails the redirect_uri check. One mutex guards
 * every field that handle and the public methods share.
 */
#include "companion/testing/fake_device_api.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/url.h"

namespace companion::test {

using common::test::FakeHttpServer;
using common::test::RawReply;
using common::test::RecordedRequest;
using nlohmann::json;

const std::string FakeDeviceApi::kIssuedToken(64, 'e');
const std::string FakeDeviceApi::kCode = std::string(32, '0') + std::string(32, 'c');

FakeDeviceApi::FakeDeviceApi() : server_([this](const RecordedRequest& r) { return handle(r); }) {}

std::string FakeDeviceApi::origin() const { return server_.base_url() + "/"; }

std::vector<RecordedRequest> FakeDeviceApi::requests() const { return server_.requests(); }

void FakeDeviceApi::set_token_answer(RawReply reply) {
  std::lock_guard lock(mutex_);
  token_answer_ = std::move(reply);
}

void FakeDeviceApi::set_me_answer(const std::string& token, RawReply reply) {
  std::lock_guard lock(mutex_);
  me_[token] = std::move(reply);
}

void FakeDeviceApi::set_pairing(RawReply start, std::vector<RawReply> polls) {
  std::lock_guard lock(mutex_);
  pairing_start_ = std::move(start);
  polls_ = std::move(polls);
}

std::vector<std::pair<std::string, std::string>> FakeDeviceApi::authorization() const {
  std::lock_guard lock(mutex_);
  return authorization_;
}

std::string FakeDeviceApi::token_body() const {
  std::lock_guard lock(mutex_);
  return token_body_;
}

std::string FakeDeviceApi::token_problem() const {
  std::lock_guard lock(mutex_);
  return token_problem_;
}

std::vector<std::chrono::steady_clock::time_point> FakeDeviceApi::poll_times() const {
  std::lock_guard lock(mutex_);
  return poll_times_;
}

RawReply FakeDeviceApi::json_reply(int status, const std::string& body) {
  return FakeHttpServer::reply(status, "application/json", body);
}

std::string FakeDeviceApi::browser_script(const std::filesystem::path& root) {
  const std::string r = root.string();
  // The root is written inside single quotes, so it must not contain one. The case pattern escapes
  // '?' so only the page with a query matches. The first curl only reads the redirect target
  // without following it; the second fetches the callback and saves headers and body.
  return "echo \"$1\" >> '" + r + "/opened'\n" +
         "case \"$1\" in\n"
         "  */auth/device\\?*)\n"
         "    loc=$(curl -s -o /dev/null -w '%{redirect_url}' \"$1\")\n"
         "    curl -s -D '" +
         r + "/callback-head' -o '" + r +
         "/callback-body' \"$loc\"\n"
         "    touch '" +
         r +
         "/browser-done'\n"
         "    ;;\n"
         "esac\n";
}

// Base64 of the SHA-256 digest, turned into the URL-safe alphabet without padding. EVP_EncodeBlock
// gives 44 characters for the 32 bytes, one of them '=', so 43 remain.
std::string FakeDeviceApi::s256(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  unsigned char out[64];
  const int n = EVP_EncodeBlock(out, digest, sizeof digest);
  std::string text(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text;
}

RawReply FakeDeviceApi::handle(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  // The query is whatever follows the first '?'. A target without one has an empty query, and the
  // whole target becomes the path.
  const std::string path = request.target.substr(0, request.target.find('?'));
  const std::string query = request.target.find('?') == std::string::npos
                                ? ""
                                : request.target.substr(request.target.find('?') + 1);

  if (request.method == "GET" && path == "/auth/device") {
    // The authorization page of a signed-in user: straight back to the companion.
    authorization_ = common::form_decode(query);
    // Copied into a map so missing keys read as empty; with a repeated key, the first one wins.
    std::map<std::string, std::string> q(authorization_.begin(), authorization_.end());
    // The code goes back to redirect_uri with the state echoed unchanged, as a 302 the browser
    // script follows.
    const std::string location =
        q["redirect_uri"] + "?" + common::form_encode({{"state", q["state"]}, {"code", kCode}});
    return FakeHttpServer::reply(302, "", "", {{"Location", location}});
  }
  if (request.method == "POST" && path == "/api/device/token") {
    token_body_ = request.body;
    std::map<std::string, std::string> q(authorization_.begin(), authorization_.end());
    // Parsed without exceptions. A body that is not a JSON object makes every field read as empty,
    // so the checks fail instead of throwing.
    json body = json::parse(request.body, nullptr, false);
    auto text = [&](const char* name) {
      return body.is_object() && body.contains(name) && body[name].is_string() ? body[name].get<std::string>()
                                                                               : "";
    };
    // Problems are collected rather than stopping at the first. For example, a wrong verifier and
    // a missing redirect_uri give "pkce;redirect_uri;".
    token_problem_.clear();
    if (text("code") != kCode) token_problem_ += "code;";
    if (text("grant_type") != "authorization_code") token_problem_ += "grant_type;";
    // A missing code_challenge never matches, since s256 of any verifier, even an empty one, is 43
    // characters.
    if (q["code_challenge_method"] != "S256" || s256(text("code_verifier")) != q["code_challenge"])
      token_problem_ += "pkce;";
    if (q["redirect_uri"].empty() || text("redirect_uri") != q["redirect_uri"])
      token_problem_ += "redirect_uri;";
    if (!token_problem_.empty()) return json_reply(400, R"({"error":"invalid_grant"})");
    // A scripted answer replaces the success reply and skips registering the issued token, so /me
    // knows that token only through set_me_answer.
    if (token_answer_) return *token_answer_;
    me_[kIssuedToken] = json_reply(200, fmt::format(R"({{"device_id":"{}","active":true}})", kIssuedDevice));
    return json_reply(200, fmt::format(R"({{"device_token":"{}","device_id":"{}","token_type":"Bearer"}})",
                                       kIssuedToken, kIssuedDevice));
  }
  if (request.method == "GET" && path == "/api/device/me") {
    const std::string* authorization = request.header("authorization");
    const std::string token =
        authorization && authorization->rfind("Bearer ", 0) == 0 ? authorization->substr(7) : "";
    auto it = me_.find(token);
    if (it != me_.end()) return it->second;
    return json_reply(401, R"({"error":"unknown device"})");
  }
  // Returns whatever set_pairing gave, or a default RawReply when unscripted.
  if (request.method == "POST" && path == "/api/device/pairing/start") return pairing_start_;
  if (request.method == "POST" && path == "/api/device/pairing/poll") {
    const size_t n = poll_times_.size();
    poll_times_.push_back(std::chrono::steady_clock::now());
    // The time is recorded for every poll, pending ones included. The n-th poll gets the n-th
    // scripted answer, clamped to the last: with two answers, polls 0, 1, 2 get answers 0, 1, 1.
    if (polls_.empty()) return json_reply(202, R"({"status":"pending"})");
    return polls_[std::min(n, polls_.size() - 1)];
  }
  if (request.method == "GET" && path == "/")
    return FakeHttpServer::reply(200, "text/html", "<p>web app</p>");
  return FakeHttpServer::reply(404, "text/plain", "not found");
}

}  // namespace companion::test
