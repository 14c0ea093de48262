/*
 * Runs a browser sign-in with PKCE. login opens a loopback Listener, draws a random verifier and
 * state, starts a Server whose Flow holds the sending end of a one-shot attempt channel, and sends
 * the browser to the authorization page. The first callback passing the Host, state and code
 * checks takes that sender, hands over the code with a reply channel, and blocks while login
 * exchanges the code for a token and saves the login. A device id sent back becomes a 303 to the
 * success page; a dropped reply or timeout gives 502. The server is then stopped and drained.
 */
#include "companion/core/browser_login.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <iostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "common/error.h"
#include "common/http_client.h"
#include "common/json.h"
#include "common/process.h"
#include "common/text.h"
#include "common/url.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "companion/core/loopback_http.h"
#include "companion/core/pairing.h"
#include "companion/core/platform.h"

namespace companion::browser_login {

using common::Error;

// ---------------------------------------------------------------------------------------------
// Values of a sign-in

std::string random() {
  // Each UUID yields 32 hex digits once its hyphens go, giving the 64 the header describes.
  std::string out;
  for (int i = 0; i < 2; ++i) {
    for (char c : common::uuid_v4())
      if (c != '-') out += c;
  }
  return out;
}

std::string challenge(std::string_view verifier) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const common::Sha256Digest digest = common::sha256(verifier);
  std::string out;
  // bits keeps the pending low bits; count is at most 13 after a byte is added, so 32 bits
  // suffice.
  uint32_t bits = 0;
  int count = 0;
  for (uint8_t byte : digest) {
    bits = (bits << 8) | byte;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += kAlphabet[(bits >> count) & 0x3f];
    }
  }
  // 32 digest bytes are 256 bits: 42 characters take 252, and the last 4 bits, padded with zeros,
  // make a 43rd; no '=' follows.
  if (count > 0) out += kAlphabet[(bits << (6 - count)) & 0x3f];
  return out;
}

// ---------------------------------------------------------------------------------------------
// Channels and the shared flow

std::optional<Sender<Attempt>> Flow::take_attempt() {
  std::lock_guard lock(mutex_);
  std::optional<Sender<Attempt>> out = std::move(attempt_);
  // Moving out of an optional leaves it engaged with an empty Sender, so this reset is what makes
  // later callers get none.
  attempt_.reset();
  return out;
}

// ---------------------------------------------------------------------------------------------
// The callback handler

namespace {

/// Header text as received, or empty when it holds anything but visible ASCII and tabs.
std::string plain_text(std::string_view value) {
  for (unsigned char c : value) {
    // Control bytes and non-ASCII give an empty result, and an empty Host never equals flow.host.
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return {};
  }
  return std::string(value);
}

}  // namespace

Response callback(Flow& flow, const Headers& headers, const std::map<std::string, std::string>& query) {
  const auto refused = [] {
    return loopback_http::text(400, "This connection request does not belong to this computer.");
  };
  std::string host;
  for (const auto& [name, value] : headers) {
    if (name == "host") {
      host = plain_text(value);
      break;
    }
  }
  // Only state and code may be present, and Host must name exactly this listener's address and
  // port.
  if (host != flow.host || query.size() != 2) return refused();
  auto state = query.find("state");
  if (state == query.end() || state->second != flow.state) return refused();
  auto code = query.find("code");
  // The code must pass pairing::secret before it reaches the sign-in.
  if (code == query.end() || !pairing::secret(code->second)) return refused();

  // Only the first valid callback gets the sender; any later one is told the sign-in already
  // finished.
  std::optional<Sender<Attempt>> attempts = flow.take_attempt();
  if (!attempts) return loopback_http::text(410, "This connection has already finished.");
  auto [reply_tx, reply_rx] = one_shot<std::optional<std::string>>();
  // send fails once login has dropped its receiver, after its wait ended.
  if (!attempts->send(Attempt{code->second, std::move(reply_tx)}))
    return loopback_http::text(410, "The connection expired. Open QUARN Companion again.");

  // Waits with no interrupt descriptor, at most reply_wait, for login's answer on the reply
  // channel.
  if (platform::wait_readable(reply_rx.fd(), -1, flow.reply_wait)) {
    std::optional<std::optional<std::string>> reply = reply_rx.take();
    // A device id means the exchange succeeded; a reply dropped unsent or a timeout falls through
    // to 502.
    if (reply && *reply) {
      return Response{
          303,
          {{"Location", flow.success_url}, {"Cache-Control", "no-store"}, {"Referrer-Policy", "no-referrer"}},
          ""};
    }
  }
  return loopback_http::text(502, "Could not connect this computer. Open QUARN Companion to try again.");
}

// ---------------------------------------------------------------------------------------------
// The callback server

Listener::Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
  // The port stays zero so the system picks one, read back below with getsockname.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd_ || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd_.get(), SOMAXCONN) != 0)
    throw Error("Could not prepare the computer connection.", Error::system(errno));
  socklen_t size = sizeof address;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) throw Error::system(errno);
  port_ = ntohs(address.sin_port);
}

namespace {

std::shared_ptr<const loopback_http::Routes> callback_routes(std::shared_ptr<Flow> flow) {
  auto routes = std::make_shared<loopback_http::Routes>();
  routes->screen = [](const loopback_http::Request& head) -> std::optional<Response> {
    const std::string_view target = head.target;
    // Path and method are screened before the handler; only the part before '?' is compared with
    // /callback.
    if (target.substr(0, target.find('?')) != "/callback") return Response{404, {}, ""};
    if (head.method != "GET") return Response{405, {{"Allow", "GET"}}, ""};
    return std::nullopt;
  };
  routes->handle = [flow = std::move(flow)](const loopback_http::Request& request) {
    const std::string_view target = request.target;
    std::map<std::string, std::string> query;
    if (const size_t mark = target.find('?'); mark != std::string_view::npos) {
      // Assigning by name lets the later of two equal names win, as callback expects.
      for (auto& [name, value] : common::form_decode(target.substr(mark + 1))) query[name] = std::move(value);
    }
    return callback(*flow, request.headers, query);
  };
  return routes;
}

}  // namespace

Server::Server(Listener listener, std::shared_ptr<Flow> flow, std::chrono::milliseconds head_wait)
    : server_(listener.release(), callback_routes(std::move(flow)), head_wait) {}

// ---------------------------------------------------------------------------------------------
// The sign-in

namespace {

// Flushes each line so progress shows at once.
void say(std::string_view line) { std::cout << line << '\n' << std::flush; }

std::string authorization_url(const common::Url& origin, const std::string& code_challenge,
                              const std::string& redirect_uri, const std::string& state,
                              std::string_view name) {
  // The authorization page is resolved against the server origin, with the PKCE and redirect
  // parameters as its form-encoded query.
  common::Url url = origin.resolve("auth/device");
  url.query = common::form_encode({
      {"response_type", "code"},
      {"code_challenge", code_challenge},
      {"code_challenge_method", "S256"},
      {"redirect_uri", redirect_uri},
      {"state", state},
      {"device_name", std::string(name)},
  });
  return url.text();
}

/// Stops accepting, lets the requests in progress finish for at most `drain`; the caller's
/// destruction of the server then aborts whatever still runs.
void stop(Server& server, std::chrono::milliseconds drain) {
  server.shutdown();
  server.wait(drain);
}

}  // namespace

void login(std::string_view server_text, std::string_view name, const std::filesystem::path& credentials,
           bool open_browser, const Timing& timing, int interrupt_fd) {
  const common::Url origin = pairing::origin(server_text);
  // A saved, still-usable login for this origin ends the sign-in before any listener opens.
  if (pairing::reuse_login(credentials, origin, interrupt_fd)) {
    say("Your saved computer connection is ready.");
    return;
  }
  pairing::available(credentials);
  if (!pairing::device_name(name)) throw Error("Invalid computer name.");

  Listener listener;
  // The redirect names the listener by address and port; the same text is the only Host value
  // callback accepts.
  const std::string host = fmt::format("127.0.0.1:{}", listener.port());
  const std::string redirect_uri = "http://" + host + "/callback";
  // Verifier and state are separate random values; only the verifier's challenge goes into the
  // URL.
  const std::string verifier = random();
  const std::string state = random();

  // Declared first so that it goes last: a callback still waiting for its reply is answered
  // (the attempt and the channel go before the server) before the server is aborted.
  std::optional<Server> server;
  auto [attempt_tx, attempt_rx] = one_shot<Attempt>();
  // Held in an optional so login can drop the receiving end at a moment it chooses, ahead of the
  // server.
  std::optional<Receiver<Attempt>> attempts(std::move(attempt_rx));
  std::optional<Attempt> attempt;
  common::Url success = origin;
  success.query = common::form_encode({{"computer", "connected"}});
  server.emplace(std::move(listener), std::make_shared<Flow>(state, host, success.text(),
                                                             std::move(attempt_tx), timing.reply_wait));

  try {
    const std::string url = authorization_url(origin, challenge(verifier), redirect_uri, state, name);
    if (open_browser) {
      say("Opening QUARN in your browser. Your computer will connect automatically after sign-in.");
      try {
        common::spawn_detached(platform::url_opener(url));
      } catch (const Error& e) {
        throw Error(
            "Could not open your browser. Open QUARN Companion from the application menu to try again.", e);
      }
    } else {
      say("Open " + url);
    }

    // Waits on the attempt channel, watching interrupt_fd, for at most attempt_wait.
    const bool arrived = platform::wait_readable(attempts->fd(), interrupt_fd, timing.attempt_wait);
    // take gives none when the sending end went away without sending, reported below as a closed
    // channel.
    if (arrived) attempt = attempts->take();
    // From here on a late callback learns that nobody waits any more.
    attempts.reset();
    if (!arrived)
      throw Error("Sign-in timed out. Open QUARN Companion again.", Error("deadline has elapsed"));
    if (!attempt) throw Error("The computer connection was closed.", Error("channel closed"));

    const std::string body = fmt::format(
        R"({{"code":{},"code_verifier":{},"grant_type":"authorization_code","redirect_uri":{}}})",
        common::json_quote(attempt->code), common::json_quote(verifier), common::json_quote(redirect_uri));
    common::HttpResponse response;
    try {
      // The token exchange; the answer is limited to pairing::kMaxResponseBytes.
      response = pairing::client().send({"POST",
                                         origin.resolve("api/device/token").text(),
                                         {{"Content-Type", "application/json"}},
                                         body,
                                         {}},
                                        pairing::kMaxResponseBytes);
    } catch (const Error& e) {
      throw Error("Could not finish connecting this computer.", e);
    }
    // A Ctrl+C during the request is noticed here, before anything is saved.
    platform::check_interrupt(interrupt_fd);
    const auto [status, answer] = pairing::bounded_json(response);
    if (status != 200)
      throw Error(fmt::format("Could not connect this computer (HTTP {}). Open QUARN Companion to try again.",
                              status));
    const std::string device_id = pairing::save_login(credentials, origin.text(), answer);
    // The waiting callback turns this device id into its 303 redirect.
    attempt->reply.send(device_id);
    say("Computer connected. The connection is saved; signing out of QUARN does not remove it.");
  } catch (const platform::Interrupted&) {
    // Abandoned: the attempt, the channel and then the server go at once, without draining.
    throw;
  } catch (...) {
    // The browser learns of the failure at once, not after its reply wait.
    attempt.reset();
    // Covers failures before the wait, such as a browser that would not open: later callbacks then
    // get 410 at once.
    attempts.reset();
    // Stopped before the exception leaves, so callbacks in progress get up to timing.drain to
    // answer.
    stop(*server, timing.drain);
    throw;
  }
  // On success the server is drained the same way; its destruction then aborts whatever remains.
  stop(*server, timing.drain);
}

}  // namespace companion::browser_login
