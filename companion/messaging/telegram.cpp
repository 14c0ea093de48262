/*
 * Turns the companion's "/api/telegram" routes into HTTP calls on a separately running Telegram
 * service and gives back that service's JSON. handle() picks the route, checks ids taken from the
 * path, and for a new draft swaps a named workspace file for its bytes before calling
 * TelegramAdapter::forward. forward joins the configured base address to a service path and sends
 * the request through the adapter's shared client. It returns 2xx answers and throws common::Error
 * for everything else. status() is the only call that reports failures as fields of its answer
 * instead of throwing.
 */
#include "companion/messaging/telegram.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/durable_file.h"
#include "common/error.h"
#include "common/http_client.h"
#include "common/http_status.h"
#include "common/json.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "companion/workspace/files.h"

namespace companion {

using common::Error;
using nlohmann::json;

namespace {

// Cap on any service answer body; a longer body is reported as truncated, and forward() refuses
// it.
constexpr size_t kMaxServiceAnswer = 64 * 1024 * 1024;

// Uses the standard phrase for the code when one is known, so a 500 always reads "Internal Server
// Error"; the server's own reason text is kept only for codes without a known phrase.
std::string reason_phrase(int status, const std::string& given) {
  const std::string_view known = common::http_reason(status);
  return known.empty() ? given : std::string(known);
}

// An empty or non-JSON body, such as a 204 or a text/plain page, becomes {"status": N}, so callers
// always get an object.
json parse_or_status(const common::HttpResponse& response) {
  try {
    return common::parse_json(response.body);
  } catch (const Error&) {
    return json{{"status", response.status}};
  }
}

}  // namespace

TelegramAdapter::TelegramAdapter(std::optional<std::string> base_url) : base_url_(std::move(base_url)) {
  if (base_url_) {
    while (!base_url_->empty() && base_url_->back() == '/') base_url_->pop_back();
  }
  // Held through a shared_ptr, so copies of the adapter reuse this one client.
  client_ = std::make_shared<const common::HttpClient>(
      common::HttpClientOptions{.connect_timeout = std::chrono::seconds(15),
                                .total_timeout = std::chrono::seconds(15),
                                .verify_tls = true});
}

// Turns every kind of failure into common::Error: an unset base, transport and body failures
// (wrapped with the path), and non-2xx statuses.
json TelegramAdapter::forward(std::string_view method, std::string_view path, const json* body) const {
  if (!base_url_) throw Error("Telegram service endpoint not configured for profile");
  common::HttpRequest request;
  request.method = std::string(method);
  // The path is appended as given; callers pass fixed service paths or ids they have already
  // checked.
  request.url = *base_url_ + std::string(path);
  if (body != nullptr) {
    request.body = common::json_text(*body);
    // The content type is set only when a body goes along, so bodiless calls such as logout carry
    // neither.
    request.headers.emplace_back("Content-Type", "application/json");
  }
  common::HttpResponse response;
  try {
    response = client_->send(request, kMaxServiceAnswer);
    if (response.body_error) throw Error(*response.body_error);
    if (response.body_truncated) throw Error("answer too large");
  } catch (const Error& e) {
    // The transport error stays attached as the cause, giving a two-link chain under a message
    // that names the path.
    throw Error(fmt::format("Request to Telegram service at {} failed", path), e);
  }
  json value = parse_or_status(response);
  if (response.status >= 200 && response.status <= 299) return value;
  // Any status outside 2xx lands here, 3xx included; for example, a 302 reads "Telegram service
  // error (302 Found): {"status":302}".
  throw Error(fmt::format("Telegram service error ({} {}): {}", response.status,
                          reason_phrase(response.status, response.reason), common::json_text(value)));
}

json TelegramAdapter::chat(std::string_view person_id) const {
  // Accepts 1 to 20 ASCII digits only; empty, "12a" and 21 digits all fail before any request is
  // made.
  bool numeric = !person_id.empty() && person_id.size() <= 20;
  for (char c : person_id) numeric = numeric && c >= '0' && c <= '9';
  if (!numeric) throw Error("Telegram person id must be numeric");
  return forward("GET", "/chat/" + std::string(person_id), nullptr);
}

json TelegramAdapter::send_draft(std::string_view draft_id, const json& body) const {
  return forward("POST", "/drafts/" + std::string(draft_id) + "/send", &body);
}

json TelegramAdapter::status() const {
  if (!base_url_)
    return json{{"ok", true},
                {"connected", false},
                {"authorized", false},
                {"reason", "Telegram endpoint not configured for profile"}};
  // Unlike forward(), each failure below is returned as an object with connected and authorized
  // set to false.
  common::HttpResponse response;
  try {
    common::HttpRequest request;
    request.url = *base_url_ + "/health";
    response = client_->send(request, kMaxServiceAnswer);
    if (response.body_error) throw Error(*response.body_error);
  } catch (const Error& e) {
    return json{{"connected", false},
                {"authorized", false},
                {"error", "Telegram service unreachable: " + e.message()}};
  }
  if (response.status < 200 || response.status > 299)
    return json{{"connected", false},
                {"authorized", false},
                {"error", fmt::format("Telegram service status {}", response.status)}};
  json value;
  try {
    value = common::parse_json(response.body);
  } catch (const Error&) {
    return json{{"connected", false}, {"authorized", false}, {"error", "Invalid health payload"}};
  }
  // An object reply without "connected" counts as connected, because the service answered with
  // 2xx; an explicit false is kept. Non-object JSON is passed back unchanged.
  if (value.is_object() && !value.contains("connected")) value["connected"] = true;
  return value;
}

namespace telegram {

namespace fs = std::filesystem;

json attach_workspace_file(const fs::path& root, const json& body) {
  auto named = body.is_object() ? body.find("workspace_file") : body.end();
  // Bodies without a string "workspace_file" go to the service untouched.
  if (named == body.end() || !named->is_string()) return body;
  constexpr size_t kLimit = 20 * 1024 * 1024;
  // The name is resolved against the workspace root first, and a path such as "../outside" throws
  // here.
  const fs::path file = files::resolve(root, named->get_ref<const std::string&>(), false);
  // Read through a descriptor opened by walking down from the root, so that a folder swapped for
  // a link since the guard looked cannot send a file from outside the workspace.
  files::Anchored at = files::anchor(root, file, "File does not exist.");
  struct stat st {};
  common::UniqueFd fd = files::open_regular(at, st);
  // No descriptor with errno at zero means the target is not a regular file, for example a folder.
  // Any other errno is a failed lookup.
  if (!fd && errno == 0) throw Error("Only a file can be sent.");
  if (!fd) throw files::lookup_failure("File does not exist.", errno);
  // The size is checked before reading. read_all is capped at the same limit in case the file
  // grows in between. Exactly 20971520 bytes passes, and one more byte fails.
  if (static_cast<uint64_t>(st.st_size) > kLimit) throw Error("Telegram takes files up to 20 MB.");
  std::optional<std::string> read = common::read_all(fd.get(), kLimit);
  if (!read) throw Error(errno == EFBIG ? "Telegram takes files up to 20 MB." : "File cannot be read.");
  std::string bytes = std::move(*read);
  json prepared = body;
  // The service receives the file in place of the request key; any "file_name" the caller sent is
  // overwritten below.
  prepared.erase("workspace_file");
  std::string name = fs::path(named->get_ref<const std::string&>()).filename().native();
  // Falls back to "file.bin" when the path has no final name or that name is not valid UTF-8,
  // since the body is sent as JSON text.
  prepared["file_name"] = name.empty() || !common::is_valid_utf8(name) ? "file.bin" : name;
  prepared["file_b64"] = common::base64_encode(bytes);
  return prepared;
}

RouteOutcome handle(const TelegramAdapter& telegram, const fs::path& root, std::string_view method,
                    std::string_view path, const json& body) {
  constexpr std::string_view kChat = "/api/telegram/chat/";
  constexpr std::string_view kDrafts = "/api/telegram/drafts/";
  constexpr std::string_view kSend = "/send";
  // "/api/telegramx" is not this handler's path and returns no outcome. "/api/telegram" itself is,
  // and it ends at the refusal below.
  if (path != "/api/telegram" && !path.starts_with("/api/telegram/")) return std::nullopt;
  if (method == "GET") {
    if (path == "/api/telegram/status") return telegram.status();
    // For example, "/api/telegram/chat//api/telegram/chat/77" loses both prefixes and asks for
    // chat "77".
    if (path.starts_with(kChat)) {
      // Every repeat of the prefix goes, as the web app has always been answered.
      std::string_view id = path;
      while (id.starts_with(kChat)) id.remove_prefix(kChat.size());
      return telegram.chat(id);
    }
    if (path == "/api/telegram/contacts") return telegram.forward("GET", "/contacts", nullptr);
    if (path == "/api/telegram/teams") return telegram.forward("GET", "/teams", nullptr);
    if (path == "/api/telegram/drafts") return telegram.forward("GET", "/drafts", nullptr);
  } else if (method == "POST") {
    if (path == "/api/telegram/drafts") {
      json prepared = attach_workspace_file(root, body);
      return telegram.forward("POST", "/drafts", &prepared);
    }
    // "/api/telegram/drafts/42/send/send" strips to "42": every leading prefix and every trailing
    // "/send" is removed.
    if (path.starts_with(kDrafts) && path.ends_with(kSend)) {
      std::string_view id = path;
      while (id.starts_with(kDrafts)) id.remove_prefix(kDrafts.size());
      while (id.ends_with(kSend)) id.remove_suffix(kSend.size());
      // An id must be a single non-empty path segment, so "drafts//send" and "drafts/a/b/send" are
      // refused without a request.
      if (id.empty() || id.find('/') != std::string_view::npos) throw Error("Invalid draft ID");
      // The send call carries no body.
      return telegram.forward("POST", "/drafts/" + std::string(id) + "/send", nullptr);
    }
    // The body is sent as given, so a missing body arrives at the service as the text "null".
    if (path == "/api/telegram/app-env") return telegram.forward("POST", "/app-env", &body);
    if (path == "/api/telegram/login") return telegram.forward("POST", "/login", &body);
    if (path == "/api/telegram/logout") return telegram.forward("POST", "/logout", nullptr);
  }
  // Also reached for a known path with the wrong method, such as GET app-env or POST status.
  throw Error(fmt::format("Telegram operation not allowed: {} {}", method, path));
}

}  // namespace telegram

}  // namespace companion
