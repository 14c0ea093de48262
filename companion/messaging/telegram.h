#pragma once
// The HTTP client of the local Telegram service.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "companion/core/route.h"

namespace common {
class HttpClient;
}

namespace companion {

/// Talks to the Telegram service at a loopback base address. Copies share one HTTP client
/// (15 s per request, no redirects). Calls block; any thread may make them.
class TelegramAdapter {
 public:
  explicit TelegramAdapter(std::optional<std::string> base_url);

  const std::optional<std::string>& base_url() const { return base_url_; }

  /// The service's health as an object; never fails.
  nlohmann::json status() const;
  /// One person's chat. Throws "Telegram person id must be numeric" for anything but 1-20 digits.
  nlohmann::json chat(std::string_view person_id) const;
  nlohmann::json send_draft(std::string_view draft_id, const nlohmann::json& body) const;
  /// Sends `method` to base + `path`, with `body` as JSON when given. Throws common::Error.
  nlohmann::json forward(std::string_view method, std::string_view path, const nlohmann::json* body) const;

 private:
  std::optional<std::string> base_url_;
  std::shared_ptr<const common::HttpClient> client_;
};

namespace telegram {

/// The Telegram routes: every path "/api/telegram" or below it is mine; anything under it that
/// is not a route fails with "Telegram operation not allowed: <method> <path>". Blocks on the
/// service. `root` is the workspace a draft may attach a file from.
RouteOutcome handle(const TelegramAdapter& telegram, const std::filesystem::path& root,
                    std::string_view method, std::string_view path, const nlohmann::json& body);

/// The draft body with a named workspace file attached as file_name and file_b64.
nlohmann::json attach_workspace_file(const std::filesystem::path& root, const nlohmann::json& body);

}  // namespace telegram

}  // namespace companion
