#pragma once
// Resumable uploads into the workspace's inbox folder.
//
// An upload is a state file `inbox/.part-<id>.json` ({"name","size","sha256","received"}) and a
// data file `inbox/.part-<id>`. Chunks land at the offset the state names and are flushed before
// the state counts them; the state itself is replaced through a flushed temporary file. Each chunk
// is hashed as it arrives and the state also keeps that running SHA-256 ("hash_state", with the
// data file's "data_stamp"), so finish reads the file again only when the hash is missing (a state
// file of an older version) or the file changed behind the upload's back. Finish checks size and
// SHA-256 and publishes under the reserved name without ever replacing a file.
//
// Every operation blocks. Operations on one upload are expected one at a time; failures throw
// common::Error whose message is the reply's error text.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace companion::upload {

/// Largest chunk the engine takes; the route allows less.
inline constexpr uint64_t kMaxChunk = 8 * 1024 * 1024;
/// Uploads that may be begun in one workspace and not yet finished or aborted.
inline constexpr size_t kMaxOpenUploads = 64;

/// Reserves a free name in the existing inbox (collisions get " (2)", " (3)"... before the last
/// extension) and returns the new upload id: 16 lowercase hexadecimal digits. An id already
/// taken moves on to the next one. Refuses a name with a ".." among its names ("Path is outside
/// this workspace."), a name longer than the file system takes, a size beyond the free space
/// of the inbox's file system, and a begin past kMaxOpenUploads unfinished uploads.
std::string begin(const std::filesystem::path& root, std::string_view name, uint64_t size,
                  std::string_view sha256);

/// Writes `bytes` at `offset`, which must equal the received count. Returns the new count.
uint64_t chunk(const std::filesystem::path& root, std::string_view id, uint64_t offset,
               std::string_view bytes);

/// The received count.
uint64_t status(const std::filesystem::path& root, std::string_view id);

/// Checks size and digest, moves the data to the reserved name (or, when that name was taken
/// meanwhile, the next free "name (n)"), ends the upload and returns "inbox/<name>".
std::string finish(const std::filesystem::path& root, std::string_view id);

/// Whether `name` is the form of the temporary state file that begin publishes as an id's state:
/// ".part-new-<16 hex>.tmp". A crash during begin can leave one behind.
bool is_temp_name(std::string_view name);

/// What a sweep of abandoned uploads did: how many it removed, and the text of the first failure it
/// skipped (empty when none), for its caller to report once.
struct Sweep {
  size_t removed = 0;
  std::string failure;
};

/// Removes the uploads of the inbox under `root` whose state and data files have both been
/// untouched for `min_age`, as a connect does for a week. Never throws: a failure (an inbox that
/// is a link, a file that cannot be removed) is skipped and the sweep goes on where it can.
Sweep remove_abandoned(const std::filesystem::path& root, std::chrono::seconds min_age);

/// Removes the upload's files; an unknown id is no error.
void abort(const std::filesystem::path& root, std::string_view id);

}  // namespace companion::upload
