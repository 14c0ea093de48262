#pragma once
// Browser sign-in: the authorization-code grant with PKCE (S256) and a loopback redirect to a
// short-lived callback server on 127.0.0.1, which hands the browser's one authorization code to
// the waiting sign-in and tells the browser how the token exchange went.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/unique_fd.h"
#include "companion/core/loopback_http.h"

namespace companion::browser_login {

/// The time limits of one sign-in. The defaults are the product's; tests shorten them.
struct Timing {
  /// For the browser's callback, counted from the moment the address was handed out.
  std::chrono::milliseconds attempt_wait = std::chrono::seconds(300);
  /// How long a callback request waits for the token exchange before the browser gets 502.
  std::chrono::milliseconds reply_wait = std::chrono::seconds(25);
  /// For the requests in progress once the server stops accepting, before it is aborted.
  std::chrono::milliseconds drain = std::chrono::seconds(5);
};

/// Signs this computer in through the browser and publishes its credentials at `credentials`,
/// unless that file already holds an active connection to the same server. Prints progress on
/// standard output. `interrupt_fd` is a descriptor that turns readable on Ctrl+C (-1: none);
/// Ctrl+C throws platform::Interrupted and abandons the sign-in at once. Other failures throw
/// common::Error. Blocks the calling thread.
void login(std::string_view server, std::string_view name, const std::filesystem::path& credentials,
           bool open_browser, const Timing& timing = {}, int interrupt_fd = -1);

/// 64 lowercase hexadecimal characters: two random version-4 UUIDs without hyphens.
std::string random();
/// The S256 code challenge of a verifier: base64url of its SHA-256, without padding.
std::string challenge(std::string_view verifier);

namespace detail {

using Wakeup = loopback_http::Wakeup;

template <class T>
struct Channel {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  Wakeup wakeup;
};

}  // namespace detail

/// The sending end of a one-shot channel. Dropping it unsent closes the channel.
template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::Channel<T>> channel) : channel_(std::move(channel)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    close();
    channel_ = std::move(other.channel_);
    return *this;
  }
  ~Sender() { close(); }

  /// Hands `value` over; false (and `value` dropped) when the receiving end is gone.
  bool send(T value) {
    std::optional<T> refused;
    {
      std::lock_guard lock(channel_->mutex);
      if (channel_->receiver_gone) {
        refused = std::move(value);
      } else {
        channel_->value = std::move(value);
      }
      channel_->sender_gone = true;
    }
    channel_->wakeup.notify();
    channel_.reset();
    return !refused;
  }

 private:
  void close() {
    if (!channel_) return;
    {
      std::lock_guard lock(channel_->mutex);
      channel_->sender_gone = true;
    }
    channel_->wakeup.notify();
    channel_.reset();
  }
  std::shared_ptr<detail::Channel<T>> channel_;
};

/// The receiving end of a one-shot channel. Dropping it drops a value not yet taken.
template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::Channel<T>> channel) : channel_(std::move(channel)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) = delete;
  ~Receiver() {
    if (!channel_) return;
    std::optional<T> dropped;
    std::lock_guard lock(channel_->mutex);
    channel_->receiver_gone = true;
    dropped = std::move(channel_->value);
    channel_->value.reset();
  }

  /// Readable once a value arrived or the sending end went away.
  int fd() const { return channel_->wakeup.fd(); }
  /// The value, or none when the sending end went away without sending (or has not yet acted).
  std::optional<T> take() {
    std::lock_guard lock(channel_->mutex);
    std::optional<T> out = std::move(channel_->value);
    channel_->value.reset();
    return out;
  }

 private:
  std::shared_ptr<detail::Channel<T>> channel_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> one_shot() {
  auto channel = std::make_shared<detail::Channel<T>>();
  return {Sender<T>(channel), Receiver<T>(channel)};
}

/// What an accepted callback hands to the sign-in: the authorization code (a secret: never
/// printed or logged) and the way to answer. The sign-in sends the new device id once the
/// credentials are stored, or drops `reply` unsent when the exchange failed.
struct Attempt {
  std::string code;
  Sender<std::optional<std::string>> reply;
};

/// What the callback server expects of the running sign-in. Shared by the server and each of
/// its requests; only `attempt` changes, under its lock.
struct Flow {
  Flow(std::string state, std::string host, std::string success_url, Sender<Attempt> attempt,
       std::chrono::milliseconds reply_wait = std::chrono::seconds(25))
      : state(std::move(state)),
        host(std::move(host)),
        success_url(std::move(success_url)),
        reply_wait(reply_wait),
        attempt_(std::move(attempt)) {}

  const std::string state;        // the expected `state` value
  const std::string host;         // the only accepted Host header: "127.0.0.1:<port>"
  const std::string success_url;  // where the browser goes after success
  const std::chrono::milliseconds reply_wait;

  /// Takes the attempt channel's sending end out; none for everyone after the first.
  std::optional<Sender<Attempt>> take_attempt();

 private:
  std::mutex mutex_;
  std::optional<Sender<Attempt>> attempt_;
};

/// An answer of the callback server, and the request's headers.
using Response = loopback_http::Response;
using Headers = loopback_http::Headers;

/// The handler of GET /callback: checks Host, state and code, hands the first valid code to the
/// sign-in and waits (at most `flow.reply_wait`) for the outcome of its exchange. `query` is the
/// decoded query, the later of two equal names winning. Never throws; prints nothing.
Response callback(Flow& flow, const Headers& headers, const std::map<std::string, std::string>& query);

/// A TCP listener bound to 127.0.0.1 on a port the system chose.
class Listener {
 public:
  /// Throws common::Error: "Could not prepare the computer connection." when binding fails.
  Listener();
  Listener(Listener&& other) noexcept = default;
  Listener& operator=(Listener&&) = delete;
  uint16_t port() const { return port_; }
  int release() { return fd_.release(); }

 private:
  common::UniqueFd fd_;
  uint16_t port_ = 0;
};

/// Connections the callback server serves at once.
inline constexpr int kMaxConnections = loopback_http::kMaxConnections;

/// The callback server: serves GET /callback with `flow` on a loopback_http::Server (its own
/// threads, at most kMaxConnections connections). A connection must send its whole request within
/// `head_wait`; when all places are taken, the oldest connection still sending its request is
/// closed to make room. Every other path is 404 and every other method 405. Destroying it aborts:
/// every connection not being answered is closed at once and the destructor waits for a running
/// callback to end.
class Server {
 public:
  Server(Listener listener, std::shared_ptr<Flow> flow,
         std::chrono::milliseconds head_wait = std::chrono::seconds(10));

  /// Stops accepting and closes connections that have not sent a whole request; requests in
  /// progress carry on.
  void shutdown() { server_.shutdown(); }
  /// Waits until every connection has ended after shutdown(); false when `limit` passed first.
  bool wait(std::chrono::milliseconds limit) { return server_.wait(limit); }

 private:
  loopback_http::Server server_;
};

}  // namespace companion::browser_login
