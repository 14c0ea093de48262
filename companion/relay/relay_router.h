#pragma once
// The request router: one rpc frame in, one JSON value or error out.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "companion/messaging/telegram.h"
#include "companion/terminals/terminals.h"

namespace companion::relay {

/// What every request gets from its connection.
struct RequestContext {
  terminals::VorndManager stations;
  std::filesystem::path root;
  TelegramAdapter telegram;
};

/// Offers the request to the handler chain; the first that claims it answers. Blocks until the
/// handler is done. Throws common::Error with the reply's message.
nlohmann::json command(const RequestContext& context, const nlohmann::json& frame);

/// (station id, action) of "/api/terminals/<station>/<action>", or nothing.
std::optional<std::pair<std::string, std::string>> station_path(std::string_view path);

/// The tool status object (empty when the status file is missing or not a small JSON object).
nlohmann::json tools_status();

/// The draft body with a named workspace file attached as file_name and file_b64.
nlohmann::json attach_workspace_file(const std::filesystem::path& root, const nlohmann::json& body);

/// The Telegram routes: every path "/api/telegram" or below it.
nlohmann::json telegram_route(const RequestContext& context, std::string_view method, std::string_view path,
                              const nlohmann::json& body);

}  // namespace companion::relay
