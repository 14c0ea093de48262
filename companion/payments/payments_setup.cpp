/*
 * Serves and starts the one-time local page on which the user enters the Stripe restricted key.
 * start_form binds a loopback listener, makes a Form with a random secret path and hands both to
 * form_server. It then writes a 0600 forwarding page into the service's state folder and has it
 * opened. The server answers GET with show and POST with save, and each first passes permitted. A
 * mutex-guarded Current keeps the latest server, so each start stops the one before, while the
 * Form's done and busy flags let one save run at a time.
 */
#include "companion/payments/payments_setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/process.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "common/uuid.h"
#include "companion/core/browser_login.h"
#include "companion/core/platform.h"
#include "companion/payments/payment_service.h"

namespace companion::payments_setup {

using common::Error;

namespace {

/// Header text as received, or empty when it holds anything but visible ASCII and tabs.
std::string printable(std::string_view value) {
  // Any byte outside 0x20 to 0x7e other than tab makes the whole value count as empty, so a Host
  // ending in 0x7f is treated as unusable.
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return {};
  }
  return std::string(value);
}

const std::string* find(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (n == name) return &v;
  }
  return nullptr;
}

// The secret path without its leading slashes becomes the script nonce, so the nonce is as
// unguessable as the URL.
std::string_view nonce_of(const Form& form) {
  std::string_view nonce = form.path;
  while (nonce.starts_with('/')) nonce.remove_prefix(1);
  return nonce;
}

Response empty(int status) { return Response{status, {}, ""}; }

// show fills the {nonce} placeholder. The script empties the key field before posting, reports a
// failed fetch as an expired setup, and removes the form on any 2xx answer.
constexpr std::string_view kPage = R"PAGE(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Connect your Stripe — QUARN Companion</title>
<style>
body { font-family: system-ui, sans-serif; font-size: 18px; max-width: 620px; margin: 60px auto 0; padding: 0 16px; }
input { width: 95%; font-size: 18px; }
button { display: block; margin-top: 16px; font-size: 18px; }
</style>
</head>
<body>
<h1>Connect your Stripe</h1>
<p>This form runs on your computer. Your key goes directly to Stripe for validation and stays in Companion storage.</p>
<p>Create a restricted key with Prices: Write, Payment Links: Write and Checkout Sessions: Read.</p>
<form id="form">
<input type="password" name="key" required autocomplete="off" placeholder="rk_live_... or rk_test_...">
<button type="submit">Connect</button>
</form>
<p role="status" id="result"></p>
<script nonce="{nonce}">
const form = document.getElementById("form");
const result = document.getElementById("result");
form.addEventListener("submit", async (event) => {
  event.preventDefault();
  const input = form.elements.key;
  const key = input.value;
  input.value = "";
  let response;
  try {
    response = await fetch(location.pathname, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ key }),
    });
  } catch (error) {
    result.textContent = "Setup expired. Return to QUARN and start again.";
    return;
  }
  if (response.ok) {
    result.textContent = "Connected. Close this tab and return to QUARN.";
    form.remove();
  } else {
    result.textContent = "Could not connect. Check your restricted key and permissions, then try again.";
  }
});
</script>
</body>
</html>
)PAGE";

}  // namespace

bool permitted(const Headers& headers, std::string_view target, const Form& form, bool origin_required) {
  // The whole target, so that any query, even a bare "?", fails.
  if (target != form.path) return false;
  const std::string* host = find(headers, "host");
  // A missing Host, or one with a non-printable byte, fails. Otherwise it must equal form.host
  // byte for byte, so "localhost:<port>" is refused.
  if (host == nullptr || printable(*host).empty() || *host != form.host) return false;
  const std::string* origin = find(headers, "origin");
  if (origin != nullptr && !printable(*origin).empty()) return *origin == "http://" + form.host;
  return !origin_required;
}

Response headers(Response response, std::string_view nonce) {
  const std::pair<const char*, std::string> security[] = {
      {"cache-control", "no-store"},
      {"referrer-policy", "no-referrer"},
      {"x-content-type-options", "nosniff"},
      {"content-security-policy",
       fmt::format(
           "default-src 'none'; script-src 'nonce-{}'; connect-src 'self'; style-src 'unsafe-inline'; "
           "form-action 'self'; frame-ancestors 'none'; base-uri 'none'",
           nonce)},
  };
  for (const auto& [name, value] : security) {
    // Names compare ignoring ASCII case, so a caller's "Cache-Control" is removed and the
    // lower-case header appended. Other headers keep their order ahead of the four security
    // headers.
    std::erase_if(response.headers, [&name = name](const auto& header) {
      return common::equal_ignoring_ascii_case(header.first, name);
    });
    response.headers.emplace_back(name, value);
  }
  return response;
}

Response show(Form& form, const Headers& request_headers, std::string_view target) {
  if (!permitted(request_headers, target, form, false) || form.done.load()) return empty(403);
  std::string page(kPage);
  const std::string_view nonce = nonce_of(form);
  // The placeholder is 7 characters long, and kPage holds it exactly once.
  page.replace(page.find("{nonce}"), 7, nonce);
  return headers(Response{200, {{"content-type", "text/html; charset=utf-8"}}, std::move(page)}, nonce);
}

Response save(Form& form, const Headers& request_headers, std::string_view target,
              const nlohmann::json& body) {
  if (!permitted(request_headers, target, form, true)) return empty(403);
  // done is read first, so a finished form answers 410 without touching busy. exchange then lets
  // exactly one concurrent save through, and the others see true and get 410.
  if (form.done.load() || form.busy.exchange(true)) return empty(410);
  try {
    // Every error from save_key becomes a bare 400. busy is cleared on that path so the user can
    // try another key on the same form.
    form.service->save_key(body);
  } catch (const std::exception&) {
    // Why the key was refused stays inside: the page says only that it did not work.
    form.busy.store(false);
    return empty(400);
  }
  // busy stays true after success, and done makes the server end the form at its next check.
  form.done.store(true);
  return headers(Response{200, {{"content-type", "application/json"}}, R"({"ok":true})"}, nonce_of(form));
}

namespace {

/// The form started last, which is the only one that may still run.
struct Current {
  std::mutex mutex;
  std::optional<ServerHandle> server;
};

Current& current() {
  static Current instance;
  return instance;
}

}  // namespace

Started start_form(std::shared_ptr<payments::PaymentService> service, const Opener& open,
                   const Timing& timing) {
  // A new setup replaces the form still open from an earlier one: its listener closes, and its
  // page goes once its requests in progress have ended.
  std::lock_guard lock(current().mutex);
  // stop only signals the old server and is not waited for. The old server's on_end removes its
  // own forwarding page later.
  if (current().server) current().server->stop();
  current().server.reset();
  browser_login::Listener listener;
  const std::string host = fmt::format("127.0.0.1:{}", listener.port());
  auto form = std::make_shared<Form>(host, "/" + browser_login::random(), service);
  const std::string address = "http://" + host + form->path;

  // The address goes to the browser through a file only this user can read, never through a
  // command line that every local user can list. The page goes when the form ends.
  const std::filesystem::path page = service->state_dir() / (".stripe-setup-" + common::uuid_v4() + ".html");
  // The server runs before the page is written, so the address is live when the browser opens it.
  // on_end unlinks the page however the form ends, including when the write below fails.
  Started started{form, form_server(listener.release(), form, timing, [page] { ::unlink(page.c_str()); })};
  try {
    service->ensure_state_dir();
    const std::string forward = fmt::format(
        "<!doctype html><html><head><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"
        "<meta http-equiv=\"refresh\" content=\"0;url={0}\"><title>QUARN Companion</title></head>"
        "<body><a href=\"{0}\">Continue to the Stripe key form</a></body></html>",
        address);
    // O_EXCL and O_NOFOLLOW make the open fail rather than reuse an existing file or follow a link
    // at that name. Mode 0600 keeps the address from other users.
    common::UniqueFd fd(::open(page.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd || !common::write_all(fd.get(), forward) || !fd.close()) throw Error::system(errno, page);
    open(page);
  } catch (...) {
    // A failed form is stopped and never stored in current(), so the slot stays empty after the
    // throw.
    started.server.stop();
    throw;
  }
  current().server = started.server;
  return started;
}

nlohmann::json start(std::shared_ptr<payments::PaymentService> service) {
  // The returned Started is dropped, and the server keeps running until the form is done, runs out
  // or is replaced.
  start_form(std::move(service), [](const std::filesystem::path& page) {
    common::spawn_detached(platform::url_opener(page.string()));
  });
  return nlohmann::json{{"ok", true},
                        {"message",
                         "Enter the restricted key in the local Companion tab on your paired computer, then "
                         "refresh connections."}};
}

}  // namespace companion::payments_setup
