/*
 * Runs the bridge's browser session: it finds a Chromium-family browser, prepares a private
 * profile folder, launches over the DevTools pipe or else the TCP fallback, reports status by
 * running a script in the page, and dispatches the /api/whatsapp routes to the process-wide
 * bridge. session_mutex_ guards only the session slot and is held briefly. FairPermit serializes
 * whatever starts, ends or talks to the browser, in arrival order. endpoint() is where a dead
 * browser is noticed and the slot emptied, so connect and status consult it rather than session_.
 */
#include "companion/messaging/whatsapp_web.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/error.h"

namespace companion::whatsapp_web {
namespace {

namespace fs = std::filesystem;
using common::Error;
using nlohmann::json;

// A signed-in page shows its chat list; one that shows the QR code or is still loading does not.
constexpr std::string_view kStatusScript =
    R"JS((() => ({ state: document.querySelector('#pane-side, [data-testid="chat-list"], [aria-label="Chat list"]') ? "connected" : "needs_qr" }))())JS";

// The error_code overload makes an unreadable or missing path count as "not a file" instead of
// throwing.
bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Splits PATH on ':' and returns the first regular, executable match; empty entries are skipped
// rather than meaning the current folder, so "/usr/bin::/bin" tries only /usr/bin then /bin.
std::optional<fs::path> on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = path;
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    const fs::path candidate = fs::path(dir) / name;
    if (regular_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// No transport fields here, unlike the running status; state is "browser_missing" only when no
// browser was found.
json not_running_status(bool browser_found) {
  return json{{"ok", true},
              {"state", browser_found ? "disconnected" : "browser_missing"},
              {"connected", false},
              {"running", false},
              {"browser_found", browser_found},
              {"risk_accepted", false}};
}

}  // namespace

// Tickets are taken under the mutex in call order, and each waiter proceeds only when serving_
// equals its ticket, so the permit is granted strictly first come first served.
FairPermit::Held::Held(FairPermit& permit) : permit_(permit) {
  std::unique_lock lock(permit_.mutex_);
  const uint64_t ticket = permit_.next_ticket_++;
  permit_.turn_.wait(lock, [&] { return permit_.serving_ == ticket; });
}

// serving_ is advanced under the lock; notify_all is needed because only the waiter holding the
// next ticket may proceed and each must recheck.
FairPermit::Held::~Held() {
  {
    std::lock_guard lock(permit_.mutex_);
    ++permit_.serving_;
  }
  permit_.turn_.notify_all();
}

uint64_t FairPermit::waiting() {
  std::lock_guard lock(mutex_);
  // next_ticket_ - serving_ counts the holder plus the waiters, so one is subtracted when the
  // permit is held: tickets 0..2 issued with 0 serving gives 3 - 0 - 1 = 2; idle gives 0.
  return next_ticket_ - serving_ - (next_ticket_ > serving_ ? 1 : 0);
}

WhatsAppWeb& global() {
  // Made on first use and never dropped: a browser session may outlive every caller.
  static WhatsAppWeb* instance = new WhatsAppWeb();
  return *instance;
}

std::optional<fs::path> find_browser() {
  // The override only needs to be a regular file; if it is unset or names no file, fixed install
  // paths under the three folder variables are tried, then the browser names on PATH.
  if (const char* chosen = std::getenv("QUARN_WHATSAPP_BROWSER"); chosen && regular_file(chosen))
    return fs::path(chosen);
  static const char* const kCandidates[] = {"Google/Chrome/Application/chrome.exe",
                                            "Microsoft/Edge/Application/msedge.exe",
                                            "Chromium/Application/chrome.exe"};
  for (const char* base : {"PROGRAMFILES", "PROGRAMFILES(X86)", "LOCALAPPDATA"}) {
    const char* folder = std::getenv(base);
    if (!folder) continue;
    for (const char* candidate : kCandidates) {
      if (regular_file(fs::path(folder) / candidate)) return fs::path(folder) / candidate;
    }
  }
  for (std::string_view name : {"chromium", "google-chrome", "microsoft-edge"}) {
    if (auto found = on_path(name)) return found;
  }
  return std::nullopt;
}

fs::path whatsapp_profile_dir() {
  fs::path base;
  // LOCALAPPDATA wins, then XDG_DATA_HOME, then HOME; with only HOME=/home/u set the result is
  // /home/u/.local/share/QUARN/whatsapp-web-profile.
  if (const char* local = std::getenv("LOCALAPPDATA")) {
    base = local;
  } else if (const char* data = std::getenv("XDG_DATA_HOME")) {
    base = data;
  } else if (const char* home = std::getenv("HOME")) {
    base = fs::path(home) / ".local/share";
  } else {
    throw Error("No LOCALAPPDATA folder");
  }
  return base / "QUARN" / "whatsapp-web-profile";
}

std::optional<Endpoint> WhatsAppWeb::endpoint() {
  std::lock_guard lock(session_mutex_);
  if (!session_) return std::nullopt;
  try {
    // An exited browser empties the slot here, so later status calls report disconnected; the
    // endpoint is returned by value so callers use it outside the lock.
    if (session_->child->exited()) {
      session_.reset();
      return std::nullopt;
    }
  } catch (const Error&) {
    // Not knowing whether the browser still runs is no reason to drop it.
  }
  return session_->endpoint;
}

bool WhatsAppWeb::risk_accepted() {
  std::lock_guard lock(session_mutex_);
  return session_ && session_->risk_accepted;
}

std::string WhatsAppWeb::transport_label() {
  const auto current = endpoint();
  if (!current) return "none";
  return std::holds_alternative<TcpEndpoint>(*current) ? "tcp-fallback" : "pipe";
}

std::optional<std::string> WhatsAppWeb::transport_warning() {
  const auto current = endpoint();
  if (!current) return std::nullopt;
  const TcpEndpoint* tcp = std::get_if<TcpEndpoint>(&*current);
  if (!tcp) return std::nullopt;
  return fmt::format("Single trusted user computer only. {}", tcp->warning);
}

json WhatsAppWeb::connect(const json& body) {
  // accept_risk must be the JSON boolean true; a string "true" or a missing body is refused.
  const auto accept = body.is_object() ? body.find("accept_risk") : body.end();
  if (!body.is_object() || accept == body.end() || !accept->is_boolean() || !accept->get<bool>())
    throw Error("You must confirm you understand WhatsApp may block your number.");
  // An already running session answers with its status without waiting for the permit.
  if (endpoint()) return status();
  const auto browser = find_browser();
  if (!browser) {
    return json{{"ok", false},
                {"state", "browser_missing"},
                {"connected", false},
                {"running", false},
                {"browser_found", false},
                {"error", "Chrome, Chromium, or Edge was not found on this computer."}};
  }
  {
    FairPermit::Held held(permit_);
    // A connect that waited here behind another one finds its session and starts nothing.
    if (!endpoint()) start_session(*browser);
  }
  return status();
}

// Called with the permit held, so the session slot cannot be filled by another connect meanwhile.
void WhatsAppWeb::start_session(const fs::path& browser) {
  const fs::path profile = whatsapp_profile_dir();
  std::error_code ec;
  fs::create_directories(profile, ec);
  if (ec) throw Error::system(ec.value(), profile);
  // The profile holds the owner's signed-in WhatsApp session.
  if (::chmod(profile.c_str(), 0700) != 0) throw Error::system(errno, profile);
  std::string reason;
  try {
    cdp_pipe::Launched launched = cdp_pipe::launch(browser, profile, helper_program);
    try {
      // A round-trip over the pipe is the handshake; on failure the launched child is terminated
      // before the TCP fallback starts on the same profile.
      launched.pipe->raw("Browser.getVersion", json::object(), std::nullopt);
      std::lock_guard lock(session_mutex_);
      session_ = BrowserSession{std::move(launched.child),
                                std::make_shared<SharedPipe>(std::move(launched.pipe)), true};
      return;
    } catch (const Error& e) {
      terminate_browser(*launched.child);
      reason = fmt::format("CDP pipe handshake failed: {}", e.message());
    }
  } catch (const Error& e) {
    reason = fmt::format("CDP pipe launch failed: {}", e.message());
  }
  // The pipe failure reason is passed to the fallback; if launch_tcp throws, session_ stays empty
  // and connect fails.
  TcpLaunch fallback = launch_tcp(browser, profile, reason);
  std::lock_guard lock(session_mutex_);
  session_ = BrowserSession{std::move(fallback.child), std::move(fallback.endpoint), true};
}

// Taking the permit makes a disconnect wait for in-flight browser work; the session is swapped out
// under the mutex and terminated after it is released, and the same reply comes back even when
// nothing ran.
json WhatsAppWeb::disconnect() {
  FairPermit::Held held(permit_);
  std::optional<BrowserSession> ended;
  {
    std::lock_guard lock(session_mutex_);
    ended.swap(session_);
  }
  if (ended) terminate_browser(*ended->child);
  return json{{"ok", true}, {"state", "disconnected"}, {"connected", false}, {"running", false}};
}

// Status reads the page under the permit but never throws: a script failure leaves state
// "needs_qr", connected false and adds an "error" field.
json WhatsAppWeb::status() {
  const bool browser_found = find_browser().has_value();
  const auto current = endpoint();
  if (!current) return not_running_status(browser_found);
  FairPermit::Held held(permit_);
  std::string state = "needs_qr";
  std::optional<std::string> error;
  try {
    const json answer = cdp_eval(*current, kStatusScript);
    // A non-object answer or a missing or non-string state keeps "needs_qr".
    if (const auto it = answer.is_object() ? answer.find("state") : answer.end();
        it != answer.end() && it->is_string())
      state = it->get<std::string>();
  } catch (const Error& e) {
    error = e.message();
  }
  const auto warning = transport_warning();
  json reply{{"ok", true},
             {"state", state},
             {"connected", !error && state == "connected"},
             {"running", true},
             {"browser_found", true},
             {"risk_accepted", risk_accepted()},
             {"transport", transport_label()},
             {"transport_warning", warning ? json(*warning) : json(nullptr)}};
  if (error) reply["error"] = *error;
  return reply;
}

// Paths outside /api/whatsapp give no outcome so other handlers may take them; any other method or
// path inside, including one with a query string, throws.
RouteOutcome handle(std::string_view method, std::string_view path, const json& body) {
  if (path != "/api/whatsapp" && !path.starts_with("/api/whatsapp/")) return std::nullopt;
  WhatsAppWeb& bridge = global();
  if (method == "POST" && path == "/api/whatsapp/connect") return bridge.connect(body);
  if (method == "POST" && path == "/api/whatsapp/disconnect") return bridge.disconnect();
  if (method == "POST" && path == "/api/whatsapp/send") return bridge.send(body);
  if (method == "GET" && path == "/api/whatsapp/status") return bridge.status();
  if (method == "GET" && path == "/api/whatsapp/chats") return bridge.chats();
  constexpr std::string_view kChat = "/api/whatsapp/chat/";
  if (method == "GET" && path.starts_with(kChat)) {
    std::string_view id = path;
    while (id.starts_with(kChat)) id.remove_prefix(kChat.size());
    return bridge.chat(id);
  }
  throw Error(fmt::format("WhatsApp operation not allowed: {} {}", method, path));
}

}  // namespace companion::whatsapp_web
