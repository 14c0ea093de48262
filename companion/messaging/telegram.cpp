#include "companion/messaging/telegram.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/http_client.h"
#include "common/json.h"

namespace companion {

using common::Error;
using nlohmann::json;

namespace {

constexpr size_t kMaxServiceAnswer = 64 * 1024 * 1024;

std::string reason_phrase(int status, const std::string& given) {
  static const std::map<int, const char*> kReasons = {
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {413, "Payload Too Large"},
      {422, "Unprocessable Entity"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  auto it = kReasons.find(status);
  return it != kReasons.end() ? it->second : given;
}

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
  client_ = std::make_shared<const common::HttpClient>(
      common::HttpClientOptions{.connect_timeout = std::chrono::seconds(15),
                                .total_timeout = std::chrono::seconds(15),
                                .verify_tls = true});
}

json TelegramAdapter::forward(std::string_view method, std::string_view path, const json* body) const {
  if (!base_url_) throw Error("Telegram service endpoint not configured for profile");
  common::HttpRequest request;
  request.method = std::string(method);
  request.url = *base_url_ + std::string(path);
  if (body != nullptr) {
    request.body = common::json_text(*body);
    request.headers.emplace_back("Content-Type", "application/json");
  }
  common::HttpResponse response;
  try {
    response = client_->send(request, kMaxServiceAnswer);
    if (response.body_error) throw Error(*response.body_error);
    if (response.body_truncated) throw Error("answer too large");
  } catch (const Error& e) {
    throw Error(fmt::format("Request to Telegram service at {} failed", path), e);
  }
  json value = parse_or_status(response);
  if (response.status >= 200 && response.status <= 299) return value;
  throw Error(fmt::format("Telegram service error ({} {}): {}", response.status,
                          reason_phrase(response.status, response.reason), common::json_text(value)));
}

json TelegramAdapter::chat(std::string_view person_id) const {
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
  if (value.is_object() && !value.contains("connected")) value["connected"] = true;
  return value;
}

}  // namespace companion
