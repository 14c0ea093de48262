#pragma once
// The one-shot local web form through which the user enters the Stripe key: its state, the two
// request handlers, the loopback server that runs them, and the start that opens it.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "companion/core/loopback_http.h"

namespace companion::payments {
class PaymentService;
}

namespace companion::payments_setup {

/// One form, shared by its server and every request. `path` ("/" and 64 hexadecimal digits) is
/// the form's only secret: never logged, shown to the web app or put on a command line.
struct Form {
  Form(std::string host, std::string path, std::shared_ptr<payments::PaymentService> service)
      : host(std::move(host)), path(std::move(path)), service(std::move(service)) {}

  const std::string host;  // "127.0.0.1:<port>", the only accepted Host
  const std::string path;
  const std::shared_ptr<payments::PaymentService> service;
  std::atomic<bool> done{false};  // a key was saved: the form closes
  std::atomic<bool> busy{false};  // a save runs (or succeeded)
};

/// A request's headers (names lower-cased) and an answer.
using Headers = loopback_http::Headers;
using Response = loopback_http::Response;

/// The request check of both handlers: the exact secret path with no query, the exact Host, and
/// an Origin of the form's own (required for POST).
bool permitted(const Headers& headers, std::string_view target, const Form& form, bool origin_required);
/// GET: the page, or 403 (also once the form is done).
Response show(Form& form, const Headers& headers, std::string_view target);
/// POST with the request's JSON: 403, 410 (done or another save running), 400 (the key was
/// refused; the form stays usable) or 200 {"ok":true}. Never reveals why a key was refused.
Response save(Form& form, const Headers& headers, std::string_view target, const nlohmann::json& body);
/// Sets the security headers (replacing same-named ones); `nonce` is the script's nonce.
Response headers(Response response, std::string_view nonce);

/// The time limits of one form. The defaults are the product's; tests shorten them.
struct Timing {
  std::chrono::milliseconds lifetime = std::chrono::seconds(300);
  /// How often the server looks for a saved key or the end of its lifetime.
  std::chrono::milliseconds check = std::chrono::seconds(2);
  /// For a connection to send its whole request (and for its answer to be taken).
  std::chrono::milliseconds request = std::chrono::seconds(10);
};

/// A running form server; it ends on its own. Dropping the handle leaves it running.
class ServerHandle {
 public:
  struct State;
  explicit ServerHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  /// Waits until the server has stopped and its requests have ended; false when `limit` passed.
  bool wait(std::chrono::milliseconds limit) const;
  /// Stops it now: no new connections, requests in progress finish.
  void stop() const;

 private:
  std::shared_ptr<State> state_;
};

/// Serves GET and POST on one-segment paths of the bound listening socket `listener_fd` (taken
/// over) with `form`, on a loopback_http::Server (at most 32 connections, each with
/// `timing.request` to send its request), until the form is done or its lifetime is over.
/// Other paths get 404 and other methods 405; a POST must be JSON (415) of at most 4096 bytes
/// (413) that parses (400) before the handler runs. `on_end` runs once the server has ended.
ServerHandle form_server(int listener_fd, std::shared_ptr<Form> form, const Timing& timing = {},
                         std::function<void()> on_end = {});

/// Opens a local file in the user's browser.
using Opener = std::function<void(const std::filesystem::path& page)>;

/// What start_form made: the form and its server (for tests).
struct Started {
  std::shared_ptr<Form> form;
  ServerHandle server;
};

/// Binds 127.0.0.1 on a free port, makes the form with a fresh secret path and starts its
/// server, then writes a private (0600) page in the service's state folder that forwards the
/// browser to the form, and opens that page with `open`; the page goes when the form ends.
/// When the page cannot be written or opened the server is stopped and the error thrown.
/// One form runs at a time in the process: a start stops the form started before it.
Started start_form(std::shared_ptr<payments::PaymentService> service, const Opener& open,
                   const Timing& timing = {});

/// start_form with the user's browser. Returns the setup reply (ok, message); throws
/// common::Error when the listener or the browser cannot be started.
nlohmann::json start(std::shared_ptr<payments::PaymentService> service);

}  // namespace companion::payments_setup
