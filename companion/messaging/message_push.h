#pragma once
// Notices about new messages of chosen people, typed into a terminal station.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/json.h"
#include "companion/core/route.h"

namespace companion::message_push {

/// One watched person (a person tile of the web app).
struct PushTarget {
  std::string id;  // "human:chat:1" to "human:chat:4"
  std::string label;
  std::optional<std::string> whatsapp;
  std::optional<std::string> telegram_id;
  bool notify_sorvia = false;
};

/// The two files in the workspace's `.quarn`: the chosen people, and what was seen of them.
inline constexpr const char* kTargetsFile = "push-targets.json";
inline constexpr const char* kStateFile = "push-last-seen.json";

/// `<root>/.quarn/push-targets.json` and `<root>/.quarn/push-last-seen.json`, as names to show;
/// the files themselves are reached through `own_folder`.
std::filesystem::path targets_path(const std::filesystem::path& root);
std::filesystem::path state_path(const std::filesystem::path& root);

/// Reads one target from a JSON object; other members are ignored. Throws the reader's message
/// ("missing field `label`", "invalid type: ...").
PushTarget read_target(const nlohmann::json& value);
/// The stored form: all five members in a fixed order, compact.
std::string targets_text(const std::vector<PushTarget>& targets);
/// Replaces the file `name` of the workspace `root`'s `.quarn` (made 0700 when missing), 0600: the
/// files hold people's numbers and previews of their messages. Throws common::Error: "The .quarn
/// folder is a link." or the system error.
void write_private_file(const std::filesystem::path& root, const char* name, std::string_view text);
/// The content of the file `name` there; none when it or `.quarn` is missing, `.quarn` is a link,
/// or it cannot be read. Never fails.
std::optional<std::string> read_private_file(const std::filesystem::path& root, const char* name);
/// The targets of push-targets.json; none when the file is missing or damaged. Never fails.
std::vector<PushTarget> load_targets(const std::filesystem::path& root);

/// POST /api/push/targets. `repeated` holds the body's members named twice ("/targets/0/id"): a
/// target that names one of its members twice is refused ("duplicate field `id`"), since its JSON
/// keeps only the last value.
RouteOutcome handle(const std::filesystem::path& root, std::string_view method, std::string_view path,
                    const nlohmann::json& body, const common::RepeatedMembers& repeated = {});

}  // namespace companion::message_push
