#pragma once
// File history: whole-file copies of workspace files in `inbox/.history`, kept before the web app
// changes a file (snapshot) and put back one at a time (undo).
//
// A copy is named "<key>.<stamp>": the file's history key and the milliseconds since the epoch.
// The key is the path below the workspace root with '%' written "%25", '/' "%2F" and '\' "%5C",
// so files in different folders never share copies. An undo keeps the replaced content as
// "<key>.<stamp>.undone", which is never offered again.
//
// Blocking; failures throw common::Error whose message is the reply's error text.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/unique_fd.h"
#include "companion/core/route.h"
#include "companion/workspace/files.h"

namespace companion::history {

/// What a request names: the resolved file, its key and bare name, and the history folder; both
/// also held open (`at`, `folder_fd`) so that work on them cannot be redirected by a link.
struct Target {
  std::filesystem::path file;
  std::string key;
  std::string bare_name;
  std::filesystem::path folder;
  files::Anchored at;
  common::UniqueFd folder_fd;
};

/// One copy in the history folder.
struct Copy {
  std::filesystem::path path;
  unsigned __int128 stamp = 0;
};

/// How many copies of one key a snapshot keeps; older ones are removed.
inline constexpr size_t kKeep = 20;

/// POST /api/files/history/snapshot -> {"saved", "versions"}; POST /api/files/history/undo ->
/// {"restored": true}. Anything else is not mine.
RouteOutcome handle(const std::filesystem::path& root, std::string_view method, std::string_view path,
                    const nlohmann::json& body);

/// The target of the body member `path` (a regular file inside the workspace). Creates the history
/// folder.
Target target(const std::filesystem::path& root, const nlohmann::json& body);

/// Creates `inbox/.history` below `root` where missing (and the inbox with it) and opens it,
/// never through a link. Throws common::Error ("history folder is a link; refusing").
common::UniqueFd open_folder(const std::filesystem::path& root);

/// The history key of a path relative to the workspace root.
std::string key_of(const std::filesystem::path& relative);

/// The history key of `file`, a path that `files::resolve` gave for `root`.
std::string key_for(const std::filesystem::path& root, const std::filesystem::path& file);

/// Entries of `folder` named "<prefix>.<digits>" (a number below 2^128), oldest first; equal
/// stamps keep the enumeration order. Throws common::Error when the folder cannot be listed.
std::vector<Copy> copies(const std::filesystem::path& folder, std::string_view prefix);

/// The same for the open folder `dir` (`folder` names it in the copies' paths).
std::vector<Copy> copies_in(int dir, const std::filesystem::path& folder, std::string_view prefix);

}  // namespace companion::history
