#pragma once
// The workspace path guard and the plain file routes: folder listing, text read and text write.
//
// Every operation blocks and runs on the calling request's thread. Failures throw common::Error
// whose message is the reply's error text.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

struct stat;

#include "common/error.h"
#include "common/unique_fd.h"

namespace companion::files {

/// The guard's refusal of a path that leaves the workspace.
inline constexpr const char* kOutside = "Path is outside this workspace.";

/// The refusal of a look-up that failed with `err`: `absent` when nothing is there (ENOENT, or
/// ENOTDIR: a name on the way is no folder), else the system's own text ("Too many open files",
/// "Permission denied", ...), so that a lack of descriptors or rights is never reported as a
/// missing file.
common::Error lookup_failure(const char* absent, int err);

/// Confines `rel`, a path the web app sent, to the workspace `root`. Returns `root` as given
/// joined with the canonical names below the canonical root, every link followed. With
/// `allow_missing`, the last name may be absent (only its folder is resolved; a dangling link
/// there counts as absent). Reads metadata only. Throws common::Error with the refusal text.
std::filesystem::path resolve(const std::filesystem::path& root, std::string_view rel, bool allow_missing);

/// A path inside the workspace held as an open descriptor of its folder and its last name there
/// ("." for the workspace root itself). Operations on it use the *at calls on `folder`, so a
/// folder swapped for a link after the guard ran can no longer redirect them.
struct Anchored {
  common::UniqueFd folder;
  std::string name;
};

/// Opens the folder of `resolved`, a path that `resolve` gave for `root`, walking down from the root
/// one name at a time without following any link. Throws common::Error: "Path is outside this
/// workspace." when a name on the way is a link now, else lookup_failure(`missing`) when a folder
/// cannot be opened.
Anchored anchor(const std::filesystem::path& root, const std::filesystem::path& resolved,
                const char* missing);

/// Opens the folder `resolved` itself, for reading, the same way.
common::UniqueFd open_folder(const std::filesystem::path& root, const std::filesystem::path& resolved,
                             const char* missing);

/// Opens the workspace root itself as a place to start from (O_PATH): the one name a module opens
/// by path before it goes on with the *at calls. Empty (errno set) when it cannot be opened.
common::UniqueFd open_root(const std::filesystem::path& root);

/// Opens the name `at` holds for reading when it is a regular file, never following a link there
/// and never waiting on a FIFO; `st` describes what was found. An empty descriptor means either
/// that nothing could be looked at or opened (errno set) or that it is no regular file (errno 0).
common::UniqueFd open_regular(const Anchored& at, struct stat& st);

/// GET /api/files: {"entries": [...], "path": rel}; folders first, then by lower-cased name.
nlohmann::json list(const std::filesystem::path& root, std::string_view rel);

/// GET /api/files/read: {"content": text, "path": rel} for a UTF-8 file of at most 2,000,000 bytes.
nlohmann::json read(const std::filesystem::path& root, std::string_view rel);

/// PUT /api/files: {"bytes": n, "path": rel}. Never follows a link at the last name. Both a new file
/// and an overwrite are written to a flushed temporary sibling first: a new file is published with
/// a hard link, which never replaces a file that appeared meanwhile, so a crash leaves it whole or
/// absent; an overwrite is renamed over the file, keeping its mode, so a failed write leaves the
/// old content in place.
nlohmann::json write(const std::filesystem::path& root, std::string_view rel, std::string_view content,
                     bool overwrite);

/// Removes temporary files that a write or an upload of ours left behind when it was killed:
/// ".<name>.<16 hex>.tmp" and ".part-new-<16 hex>.tmp" anywhere in the workspace, once they are
/// older than `min_age`. Never follows a link, stays on the root's file system, looks at no more
/// than a bounded number of entries, and touches nothing else. Returns how many it removed;
/// failures are skipped.
size_t remove_stale_temporaries(const std::filesystem::path& root, std::chrono::seconds min_age);

}  // namespace companion::files
