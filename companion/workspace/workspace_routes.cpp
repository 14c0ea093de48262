/*
 * Sends one workspace request to the first handler that claims it: carpet, then history, video and
 * preview, and last the plain file routes. Each handler returns an empty outcome for requests it
 * does not own, so this order decides which one wins. The path is parsed into a URL before any
 * handler is asked, so a path that does not parse fails first.
 */
#include "companion/workspace/workspace_routes.h"

#include <string>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/url.h"
#include "companion/workspace/carpet.h"
#include "companion/workspace/files.h"
#include "companion/workspace/history.h"
#include "companion/workspace/preview.h"
#include "companion/workspace/video.h"

namespace companion::workspace {

using common::Error;
using nlohmann::json;

namespace {

/// The plain file routes: GET /api/files (listing), GET /api/files/read, PUT /api/files.
RouteOutcome file_routes(const std::filesystem::path& root, std::string_view method, std::string_view path,
                         const common::Url& url, const json& body) {
  // The GET check compares the parsed path, which has no query, so "/api/files?path=a" still
  // matches.
  if (method == "GET" && (url.path == "/api/files" || url.path == "/api/files/read")) {
    // A missing path parameter reaches files::list or files::read as an empty string.
    const std::string query_path = carpet::query(path, "path").value_or("");
    if (url.path == "/api/files") return files::list(root, query_path);
    return files::read(root, query_path);
  }
  if (method == "PUT" && path == "/api/files") {
    auto file = body.is_object() ? body.find("path") : body.end();
    // A body that is not an object is treated as one without a path, so it gets the same error.
    if (file == body.end() || !file->is_string()) throw Error("File path required");
    auto content = body.find("content");
    if (content == body.end() || !content->is_string()) throw Error("Content required");
    // Only the JSON boolean true turns overwrite on; a missing member, false, or the string "true"
    // leave it off.
    auto overwrite = body.find("overwrite");
    return files::write(root, file->get_ref<const std::string&>(), content->get_ref<const std::string&>(),
                        overwrite != body.end() && *overwrite == true);
  }
  // An empty outcome tells the caller that no workspace route claims the request.
  return std::nullopt;
}

}  // namespace

RouteOutcome handle(const std::filesystem::path& root, std::string_view method, std::string_view path,
                    const json& body) {
  // Only the path and query of the result matter; the origin is a fixed placeholder.
  const common::Url url = common::Url::parse("https://device.quarn.invalid" + std::string(path));
  if (auto v = carpet::handle(root, method, path, body)) return v;
  if (auto v = history::handle(root, method, path, body)) return v;
  if (auto v = video::handle(root, method, path, body)) return v;
  if (auto v = preview::handle(root, method, path, body)) return v;
  return file_routes(root, method, path, url, body);
}

}  // namespace companion::workspace
