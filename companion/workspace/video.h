#pragma once
// Video and audio edits of workspace files through ffmpeg, their status files and their undo.
//
// An edit is planned on the request's thread (ffprobe looks at the file, ffmpeg lists its
// encoders), then ffmpeg runs on a detached thread of its own. The version an edit replaces is
// kept in the history folder as "<history key>.<stamp>", the same naming the file history uses,
// and the outcome goes to "<history key>.status.json" there, which the web app polls. At most one
// edit or undo of a file runs at a time: each holds an exclusive lock on "<history key>.lock",
// which the system drops when the companion exits, so an edit cut short never blocks the file.
//
// Blocking; failures throw common::Error whose message is the reply's error text.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/unique_fd.h"
#include "companion/core/route.h"

namespace companion::video {

/// `<root>/inbox/.history`, created with its missing parents and opened, walking down from the root
/// without following a link. Every file of an edit's history (copies, lock, status and its
/// temporary) is reached through this descriptor, so a folder swapped for a link meanwhile cannot
/// redirect them. Throws common::Error: "history folder is a link; refusing" when `inbox` or
/// `.history` is a link, else the system's error when it cannot be made.
common::UniqueFd history_dir(const std::filesystem::path& root);

/// POST /api/files/video/edit and GET /api/files/video/status.
RouteOutcome handle(const std::filesystem::path& root, std::string_view method, std::string_view path,
                    const nlohmann::json& body);

/// What ffmpeg is asked to do for one edit.
struct EditPlan {
  /// ffmpeg's arguments, the output path last.
  std::vector<std::string> arguments;
  std::filesystem::path output;
  /// True when the output is a temporary file that takes the edited file's place; false when it is
  /// a new file that stays (audio extraction).
  bool replace = true;
  /// Descriptors that ffprobe and ffmpeg keep, for the names in `Io`.
  std::vector<int> keep_fds;
};

/// How ffprobe and ffmpeg reach the files of an edit when they are not to be given workspace paths:
/// the name they read the edited file by, and the folder their output goes to (as they name them),
/// with the descriptors those names need.
struct Io {
  std::string input;
  std::filesystem::path output_folder;
  std::vector<int> keep_fds;
};

/// Probes `target` (an existing regular file inside `root`) and checks `op` (trim, cut, mute,
/// rotate, speed or audio) and its parameters in `body`. Runs ffmpeg and ffprobe from PATH. With
/// `io`, they read and write through it: the output is "out.<extension>" in its folder, and an
/// extracted sound file is named when it is published.
EditPlan plan(const std::filesystem::path& root, const std::filesystem::path& target, std::string_view op,
              const nlohmann::json& body, const std::optional<Io>& io = std::nullopt);

/// The recording's length in seconds as ffprobe reports it, or none.
std::optional<double> duration(const std::filesystem::path& file, const std::vector<int>& keep_fds = {});

/// The audio tempo filter for a speed factor: stages of at most 2 and at least 0.5.
std::string atempo_chain(double factor);

/// ffmpeg's audio codec arguments for a sound-only output with the given lower-case extension.
std::vector<std::string> audio_codec(std::string_view extension);

/// The status file's name in the history folder: "<key>.status.json".
std::string status_file(std::string_view key);

/// Replaces the status file of `key` in the open history folder `folder` with {"at_ms", "message",
/// "op", "state"}, through a ".status-<uuid>.tmp" sibling that is never left behind. Never fails
/// its caller: a status that cannot be written leaves the previous one.
void write_status(int folder, std::string_view key, std::string_view state, std::string_view op,
                  std::string_view message);

}  // namespace companion::video
