#include "companion/relay/relay_router.h"

#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/durable_file.h"
#include "common/error.h"
#include "common/json.h"
#include "common/url.h"
#include "common/utf8.h"
#include "companion/messaging/message_push.h"
#include "companion/messaging/whatsapp_web.h"
#include "companion/payments/payments.h"
#include "companion/voice_bridge/voice.h"
#include "companion/workspace/carpet.h"
#include "companion/workspace/files.h"
#include "companion/workspace/history.h"
#include "companion/workspace/preview.h"
#include "companion/workspace/video.h"

namespace companion::relay {

namespace fs = std::filesystem;
using common::Error;
using nlohmann::json;

namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

/// A body member that is a non-negative JSON integer, else the default.
uint64_t size_member(const json& body, const char* key, uint64_t fallback) {
  if (!body.is_object()) return fallback;
  auto it = body.find(key);
  if (it == body.end()) return fallback;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return fallback;
}

/// The workspace handlers, behind the path guard.
json workspace_routes(const fs::path& root, std::string_view method, std::string_view path,
                      const json& body) {
  // Only the path and query of the result matter; the origin is a fixed placeholder.
  // A path that does not parse fails here, before any workspace handler is asked.
  common::Url url = common::Url::parse("https://device.quarn.invalid" + std::string(path));
  const std::string query_path = carpet::query(path, "path").value_or("");
  if (auto v = carpet::handle(root, method, path, body)) return *v;
  if (auto v = history::handle(root, method, path, body)) return *v;
  if (auto v = video::handle(root, method, path, body)) return *v;
  if (auto v = preview::handle(root, method, path, body)) return *v;
  if (method == "GET" && url.path == "/api/files") return files::list(root, query_path);
  if (method == "GET" && url.path == "/api/files/read") return files::read(root, query_path);
  if (method == "PUT" && path == "/api/files") {
    auto file = body.is_object() ? body.find("path") : body.end();
    if (file == body.end() || !file->is_string()) throw Error("File path required");
    auto content = body.find("content");
    if (content == body.end() || !content->is_string()) throw Error("Content required");
    auto overwrite = body.find("overwrite");
    return files::write(root, file->get_ref<const std::string&>(), content->get_ref<const std::string&>(),
                        overwrite != body.end() && *overwrite == true);
  }
  throw Error("Device operation not allowed");
}

}  // namespace

json attach_workspace_file(const fs::path& root, const json& body) {
  auto named = body.is_object() ? body.find("workspace_file") : body.end();
  if (named == body.end() || !named->is_string()) return body;
  const fs::path file = files::resolve(root, named->get_ref<const std::string&>(), false);
  std::error_code ec;
  auto status = fs::status(file, ec);
  if (ec || !fs::exists(status)) throw Error("File does not exist.");
  if (!fs::is_regular_file(status)) throw Error("Only a file can be sent.");
  auto size = fs::file_size(file, ec);
  if (ec) throw Error("File does not exist.");
  if (size > 20 * 1024 * 1024) throw Error("Telegram takes files up to 20 MB.");
  std::string bytes;
  try {
    bytes = common::read_file(file);
  } catch (const Error&) {
    throw Error("File cannot be read.");
  }
  json prepared = body;
  prepared.erase("workspace_file");
  std::string name = fs::path(named->get_ref<const std::string&>()).filename().native();
  prepared["file_name"] = name.empty() || !common::is_valid_utf8(name) ? "file.bin" : name;
  prepared["file_b64"] = common::base64_encode(bytes);
  return prepared;
}

std::optional<std::pair<std::string, std::string>> station_path(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    parts.emplace_back(
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() != 5 || !parts[0].empty() || parts[1] != "api" || parts[2] != "terminals")
    return std::nullopt;
  std::string station;
  for (size_t i = 0; i < parts[3].size();) {
    if (parts[3].compare(i, 3, "%3A") == 0) {
      station += ':';
      i += 3;
    } else {
      station += parts[3][i++];
    }
  }
  try {
    terminals::station_command(station);
  } catch (const Error&) {
    return std::nullopt;
  }
  return std::make_pair(station, parts[4]);
}

json tools_status() {
  fs::path home;
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && fs::path(state).is_absolute()) {
    home = state;
  } else if (const char* h = std::getenv("HOME")) {
    home = fs::path(h) / ".local/state";
  } else {
    return json::object();
  }
  try {
    std::string text = common::read_file(home / "quarn-companion" / "tools-status.json");
    if (text.size() > 65536) return json::object();
    json value = common::parse_json(text);
    return value.is_object() ? value : json::object();
  } catch (const Error&) {
    return json::object();
  }
}

json telegram_route(const RequestContext& context, std::string_view method, std::string_view path,
                    const json& body) {
  const TelegramAdapter& telegram = context.telegram;
  if (method == "GET") {
    if (path == "/api/telegram/status") return telegram.status();
    if (starts_with(path, "/api/telegram/chat/")) {
      std::string_view id = path;
      while (starts_with(id, "/api/telegram/chat/")) id.remove_prefix(19);
      return telegram.chat(id);
    }
    if (path == "/api/telegram/contacts") return telegram.forward("GET", "/contacts", nullptr);
    if (path == "/api/telegram/teams") return telegram.forward("GET", "/teams", nullptr);
    if (path == "/api/telegram/drafts") return telegram.forward("GET", "/drafts", nullptr);
  } else if (method == "POST") {
    if (path == "/api/telegram/drafts") {
      json prepared = attach_workspace_file(context.root, body);
      return telegram.forward("POST", "/drafts", &prepared);
    }
    if (path.size() > 20 && starts_with(path, "/api/telegram/drafts/") && ends_with(path, "/send")) {
      std::string_view id = path;
      while (starts_with(id, "/api/telegram/drafts/")) id.remove_prefix(21);
      while (ends_with(id, "/send")) id.remove_suffix(5);
      if (id.empty() || id.find('/') != std::string_view::npos) throw Error("Invalid draft ID");
      return telegram.forward("POST", "/drafts/" + std::string(id) + "/send", nullptr);
    }
    if (path == "/api/telegram/app-env") return telegram.forward("POST", "/app-env", &body);
    if (path == "/api/telegram/login") return telegram.forward("POST", "/login", &body);
    if (path == "/api/telegram/logout") return telegram.forward("POST", "/logout", nullptr);
  }
  throw Error(fmt::format("Telegram operation not allowed: {} {}", method, path));
}

json command(const RequestContext& context, const json& frame) {
  auto method_it = frame.find("method");
  if (method_it == frame.end() || !method_it->is_string()) throw Error("Method required");
  auto path_it = frame.find("path");
  if (path_it == frame.end() || !path_it->is_string()) throw Error("Path required");
  const std::string& method = method_it->get_ref<const std::string&>();
  const std::string& path = path_it->get_ref<const std::string&>();
  auto body_it = frame.find("body");
  const json body = body_it == frame.end() ? json(nullptr) : *body_it;

  if (path == "/api/telegram" || starts_with(path, "/api/telegram/"))
    return telegram_route(context, method, path, body);
  if (method == "GET" && path == "/api/tools/status") return tools_status();
  if (auto v = voice::handle(method, path, body)) return *v;
  if (auto v = whatsapp_web::handle(method, path, body)) return *v;
  if (auto v = message_push::handle(context.root, method, path, body)) return *v;
  if (auto v = payments::handle(context.root, method, path, body)) return *v;

  if (method == "GET" && path == "/api/terminals") {
    json list = json::array();
    for (const auto& info : context.stations.list()) list.push_back(info.to_json());
    return list;
  }
  if (auto station = station_path(path)) {
    if (method != "POST") throw Error("Method not allowed");
    if (station->second == "start") {
      uint64_t cols = size_member(body, "cols", 80);
      uint64_t rows = size_member(body, "rows", 24);
      terminals::size_ok(cols, rows);
      return context.stations.start(station->first, cols, rows).to_json();
    }
    if (station->second == "stop") return context.stations.stop(station->first).to_json();
  }
  return workspace_routes(context.root, method, path, body);
}

}  // namespace companion::relay
