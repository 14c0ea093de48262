/*
 * Stores the chosen person tiles for message notices and reads them back. handle accepts only POST
 * /api/push/targets, checks every element with read_target and the repeated-member set, and only
 * then writes the whole list, in targets_text's form, through write_private_file into the
 * workspace's own folder. load_targets reads it back with read_private_file and the same
 * read_target, turning any failure into an empty list. Only the route limits the count and the
 * ids, so a file edited by hand may hold more.
 */
#include "companion/messaging/message_push.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "common/durable_file.h"
#include "common/error.h"
#include "common/json.h"
#include "common/unique_fd.h"
#include "companion/workspace/own_folder.h"

namespace companion::message_push {
using common::Error;
using nlohmann::json;

std::filesystem::path targets_path(const std::filesystem::path& root) {
  return root / own_folder::kName / kTargetsFile;
}

std::filesystem::path state_path(const std::filesystem::path& root) {
  return root / own_folder::kName / kStateFile;
}

PushTarget read_target(const json& value) {
  if (!value.is_object()) throw Error("invalid type: expected struct PushTarget");
  // A required member must be present and a string, null included as a fault; an optional one may
  // be absent or null, both giving none, and any other type throws.
  auto text = [&](const char* name, bool required) -> std::optional<std::string> {
    auto it = value.find(name);
    if (it == value.end() || (!required && it->is_null())) {
      if (required) throw Error(fmt::format("missing field `{}`", name));
      return std::nullopt;
    }
    if (!it->is_string()) throw Error(fmt::format("invalid type: expected a string for `{}`", name));
    return it->get<std::string>();
  };
  PushTarget target;
  target.id = *text("id", true);
  target.label = *text("label", true);
  target.whatsapp = text("whatsapp", false);
  target.telegram_id = text("telegram_id", false);
  // notify_sorvia has no default: it must be present and a boolean, and null is refused.
  auto notify = value.find("notify_sorvia");
  if (notify == value.end()) throw Error("missing field `notify_sorvia`");
  if (!notify->is_boolean()) throw Error("invalid type: expected a boolean for `notify_sorvia`");
  target.notify_sorvia = notify->get<bool>();
  return target;
}

std::string targets_text(const std::vector<PushTarget>& targets) {
  // An absent optional is written as null, which read_target reads back as none, so a written list
  // loads unchanged.
  auto optional = [](const std::optional<std::string>& v) {
    return v ? common::json_quote(*v) : std::string("null");
  };
  std::string out = "[";
  for (const PushTarget& t : targets) {
    // "[" alone has size 1, so a comma precedes every element but the first; an empty list gives
    // "[]".
    if (out.size() > 1) out += ',';
    out += fmt::format(R"({{"id":{},"label":{},"whatsapp":{},"telegram_id":{},"notify_sorvia":{}}})",
                       common::json_quote(t.id), common::json_quote(t.label), optional(t.whatsapp),
                       optional(t.telegram_id), t.notify_sorvia ? "true" : "false");
  }
  return out + "]";
}

void write_private_file(const std::filesystem::path& root, const char* name, std::string_view text) {
  // The 0600 mode is given on every write, so a replaced file that was wider before ends
  // owner-only.
  common::write_replace_at(own_folder::make(root).get(), name, text, 0600);
}

std::optional<std::string> read_private_file(const std::filesystem::path& root, const char* name) {
  try {
    const common::UniqueFd folder = own_folder::find(root);
    if (!folder) return std::nullopt;
    return common::read_file_at(folder.get(), name);
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::vector<PushTarget> load_targets(const std::filesystem::path& root) {
  const std::optional<std::string> text = read_private_file(root, kTargetsFile);
  if (!text) return {};
  try {
    // A member named twice throws here, so such a file loads as no targets instead of keeping the
    // last value.
    const json list = common::parse_json(*text, /*refuse_duplicates=*/true);
    if (!list.is_array()) return {};
    std::vector<PushTarget> targets;
    // One bad element throws and discards the whole list, not just that element.
    for (const json& item : list) targets.push_back(read_target(item));
    return targets;
  } catch (const Error&) {
    return {};
  }
}

RouteOutcome handle(const std::filesystem::path& root, std::string_view method, std::string_view path,
                    const json& body, const common::RepeatedMembers& repeated) {
  // Exact match only: lowercase "post", a trailing slash or a query string return none, leaving
  // the request to other routes.
  if (method != "POST" || path != "/api/push/targets") return std::nullopt;
  const auto list = body.is_object() ? body.find("targets") : body.end();
  if (!body.is_object() || list == body.end() || !list->is_array()) throw Error("targets array required");
  // The count is checked before any element, so five elements give this message whatever they
  // hold.
  if (list->size() > 4) throw Error("At most 4 person tile targets allowed");
  std::vector<PushTarget> targets;
  for (size_t i = 0; i < list->size(); ++i) {
    // Repeats of element i are checked before read_target reads it, so they come after every fault
    // of earlier elements but before i's own missing fields.
    for (const char* member : {"id", "label", "whatsapp", "telegram_id", "notify_sorvia"})
      if (repeated.contains(fmt::format("/targets/{}/{}", i, member)))
        throw Error(fmt::format("duplicate field `{}`", member));
    PushTarget target = read_target((*list)[i]);
    // Ids are not checked for uniqueness: two targets may name the same tile.
    if (target.id != "human:chat:1" && target.id != "human:chat:2" && target.id != "human:chat:3" &&
        target.id != "human:chat:4")
      throw Error("Invalid person tile id");
    targets.push_back(std::move(target));
  }
  // Renamed over the old file, so a crash never leaves the owner's choice half written.
  write_private_file(root, kTargetsFile, targets_text(targets));
  return json{{"ok", true}, {"count", targets.size()}};
}

}  // namespace companion::message_push
