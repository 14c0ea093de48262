#pragma once
// The workspace path guard and the plain file routes: folder listing, text read and text write.
//
// Every operation blocks and runs on the calling request's thread. Failures throw common::Error
// whose message is the reply's error text.

#include <filesystem>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace companion::files {

/// Confines `rel`, a path the web app sent, to the workspace `root`. Returns `root` as given
/// joined with the canonical names below the canonical root, every link followed. With
/// `allow_missing`, the last name may be absent (only its folder is resolved; a dangling link
/// there counts as absent). Reads metadata only. Throws common::Error with the refusal text.
std::filesystem::path resolve(const std::filesystem::path& root, std::string_view rel, bool allow_missing);

/// GET /api/files: {"entries": [...], "path": rel}; folders first, then by lower-cased name.
nlohmann::json list(const std::filesystem::path& root, std::string_view rel);

/// GET /api/files/read: {"content": text, "path": rel} for a UTF-8 file of at most 2,000,000 bytes.
nlohmann::json read(const std::filesystem::path& root, std::string_view rel);

/// PUT /api/files: {"bytes": n, "path": rel}. Never follows a link at the last name. A new file is
/// created exclusively; an overwrite goes through a flushed temporary sibling renamed over the
/// file, which keeps its mode, so a failed write leaves the old content in place.
nlohmann::json write(const std::filesystem::path& root, std::string_view rel, std::string_view content,
                     bool overwrite);

}  // namespace companion::files
