/*
 * Drives the multiplexer for one account, with one session per station: it names each session,
 * starts its server and workspace, runs the station's command, stops and lists sessions, and
 * reports each as a SessionInfo. Every manager operation passes through the `cli` helper, which
 * runs the binary with `--session`, parses its JSON answer, throws the answer's error and returns
 * its `result`. A stamp file per station in the root's own folder holds the first start time;
 * `info` reads it, and `session_id` hashes it together with the session name. `start` and `stop`
 * are serialized by a lock in the shared state, which also records the owner's last input so that
 * `send_line` holds notices back while the owner is typing. A session list run gives a cheaper
 * first answer to `list` than asking every station's pane list.
 */
#include "companion/terminals/terminals.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "common/durable_file.h"
#include "common/error.h"
#include "common/json.h"
#include "common/process.h"
#include "common/text.h"
#include "common/utf8.h"
#include "companion/core/account.h"
#include "companion/core/platform.h"
#include "companion/core/profile.h"
#include "companion/core/tools.h"
#include "companion/terminals/notice.h"
#include "companion/terminals/terminal_stream.h"
#include "companion/terminals/timestamps.h"
#include "companion/terminals/vornd_config.h"
#include "companion/workspace/own_folder.h"

namespace companion::terminals {

namespace fs = std::filesystem;
using common::Error;
using nlohmann::json;

// Held through a shared_ptr, so a manager moved out of `with_overrides` keeps the same locks,
// input map and clock. `start_lock` serializes `start` and `stop`, `owner_mutex` guards
// `owner_input`, and `clock` can be replaced through `set_clock`.
struct VorndManager::Shared {
  std::mutex start_lock;
  std::mutex owner_mutex;
  std::map<std::string, std::chrono::steady_clock::time_point> owner_input;
  Clock clock = [] { return std::chrono::steady_clock::now(); };
};

namespace {

// Turns "right:pty:1" into "right-pty-1" for use in session names and stamp file names.
std::string file_name_of(std::string_view station) {
  std::string out(station);
  for (char& c : out)
    if (c == ':') c = '-';
  return out;
}

constexpr const char* kStampFolder = "terminals";

std::string stamp_name(std::string_view station) { return file_name_of(station) + ".started"; }

std::string trimmed_output(const std::string& bytes) {
  return std::string(common::trim(common::utf8_lossy(bytes)));
}

}  // namespace

VorndManager::VorndManager(const fs::path& root, std::string_view account_label)
    : VorndManager(root, account_label, vornd_binary()) {}

VorndManager::VorndManager(const fs::path& root, std::string_view account_label, fs::path program)
    : root_(platform::plain_path(root)),
      account_id_(account_of(account_label, root_)),
      program_(std::move(program)),
      shared_(std::make_shared<Shared>()) {}

// Usable only on an rvalue: it fills the overrides and moves the whole manager, shared state
// included, into the result.
VorndManager VorndManager::with_overrides(std::map<std::string, std::string> overrides) && {
  overrides_ = std::move(overrides);
  return std::move(*this);
}

void VorndManager::set_clock(Clock clock) { shared_->clock = std::move(clock); }

fs::path VorndManager::config_file() const { return prepare_config(root_); }

std::string VorndManager::session_name(std::string_view station) const {
  // For example, "right:pty:1" becomes "quarn-" followed by the first eight characters of the
  // account id, then "-right-pty-1"; a shorter id is used whole.
  return "quarn-" + account_id_.substr(0, 8) + "-" + file_name_of(station);
}

fs::path VorndManager::stamp_file(std::string_view station) const {
  return root_ / own_folder::kName / kStampFolder / stamp_name(station);
}

bool VorndManager::stamped(std::string_view station) const {
  try {
    const common::UniqueFd folder = own_folder::find(root_, kStampFolder);
    struct stat st;
    // Looks the name up relative to the folder descriptor without following a link at that name; a
    // missing folder means no stamp.
    return folder && ::fstatat(folder.get(), stamp_name(station).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  } catch (const Error&) {
    return false;  // a link where the folder should be holds no stamp of ours
  }
}

void VorndManager::mark_started(std::string_view station) const {
  const common::UniqueFd folder = own_folder::make(root_, kStampFolder);
  const std::string name = stamp_name(station);
  struct stat st;
  // An existing stamp is kept, so starting a station that already runs does not move its
  // `started_at`, and therefore its `session_id` stays the same.
  if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return;
  common::write_replace_at(folder.get(), name, rfc3339(std::chrono::system_clock::now()));
}

json VorndManager::cli(std::string_view station, const std::vector<std::string>& args) const {
  common::ProcessCommand cmd = platform::vornd_command(program_);
  cmd.args = {"--session", session_name(station)};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.set_env("VORND_NO_COLOR", "1").set_env("VORND_CONFIG_PATH", config_file().string());
  common::ProcessResult result;
  try {
    result = common::run_process(cmd);
  } catch (const Error& e) {
    // Only a failure to run the program is reported as not installed; a program that runs but
    // answers badly is handled below.
    throw Error("Vornd is not installed (QUARN Companion bundles it)", e);
  }
  const std::string out = trimmed_output(result.out);
  // A `pane run` that succeeds prints nothing, so an empty answer is taken as success here instead
  // of failing the JSON parse.
  if (result.code == 0 && out.empty() && args.size() >= 2 && args[0] == "pane" && args[1] == "run")
    return nullptr;
  json answer;
  try {
    answer = common::parse_json(out);
  } catch (const Error& e) {
    throw Error("Vornd answered: " + out, e);
  }
  if (answer.is_object()) {
    if (auto error = answer.find("error"); error != answer.end()) {
      // The answer's own message is used when `error` is an object with a string `message`; any
      // other error shape becomes "Vornd error".
      auto message = error->is_object() ? error->find("message") : error->end();
      throw Error(message != error->end() && message->is_string() ? message->get<std::string>()
                                                                  : "Vornd error");
    }
    if (auto result_member = answer.find("result"); result_member != answer.end()) return *result_member;
  }
  // Answers that are not objects, or that have no `result`, give null; callers check the shape
  // they need.
  return nullptr;
}

std::vector<json> VorndManager::panes(std::string_view station) const {
  // Errors from the pane list propagate; only a missing or non-array `panes` gives an empty list.
  json answer = cli(station, {"pane", "list"});
  std::vector<json> out;
  if (answer.is_object()) {
    if (auto list = answer.find("panes"); list != answer.end() && list->is_array())
      out.assign(list->begin(), list->end());
  }
  return out;
}

bool VorndManager::running(std::string_view station) const {
  try {
    // Any failure of the pane list, including a binary that cannot be run, counts as not running.
    panes(station);
    return true;
  } catch (const Error&) {
    return false;
  }
}

std::string pane_status(const json* pane) {
  if (pane == nullptr || !pane->is_object()) return "unknown";
  auto status = pane->find("agent_status");
  if (status == pane->end() || !status->is_string()) return "unknown";
  const std::string& s = status->get_ref<const std::string&>();
  // "done" folds into "idle"; "working" and "blocked" pass through unchanged; a missing,
  // non-string or other value becomes "unknown".
  if (s == "idle" || s == "done") return "idle";
  if (s == "working" || s == "blocked") return s;
  return "unknown";
}

void VorndManager::start_server(std::string_view station) const {
  common::ProcessCommand cmd = platform::vornd_command(program_);
  cmd.args = {"--session", session_name(station), "server"};
  cmd.cwd = root_;
  cmd.set_env("VORND_CONFIG_PATH", config_file().string()).set_env("PATH", tools::tools_path());
  try {
    // The server is started detached from the root folder with the bundled tools on PATH, then
    // waited for by polling its pane list.
    common::spawn_detached(cmd);
  } catch (const Error& e) {
    throw Error("Vornd could not start", e);
  }
  // Waits at most start_checks times start_poll, plus the time the pane lists take; with 100
  // checks of 50ms that is about five seconds.
  for (int check = 0; check < timings_.start_checks; ++check) {
    if (running(station)) return;
    std::this_thread::sleep_for(timings_.start_poll);
  }
  throw Error("Vornd did not start in time");
}

uint64_t session_id(std::string_view session_name, std::string_view started_at) {
  // Each byte of the name, then "@", then the start time is XORed into the hash, which is then
  // multiplied, so the same name and start time always give the same id.
  uint64_t hash = 0x14650fb0739d0383ULL;
  auto feed = [&](std::string_view bytes) {
    for (unsigned char c : bytes) {
      hash ^= c;
      hash *= 0x100000001b3ULL;
    }
  };
  feed(session_name);
  feed("@");
  feed(started_at);
  // Clearing the top bit keeps the id non-negative when it is read as a signed 64-bit integer.
  return hash & 0x7fffffffffffffffULL;
}

SessionInfo VorndManager::info(std::string_view station, bool running, std::string agent_status) const {
  std::string started;
  try {
    if (const common::UniqueFd folder = own_folder::find(root_, kStampFolder))
      started = std::string(common::trim(common::read_file_at(folder.get(), stamp_name(station))));
  } catch (const Error&) {
    // No stamp: the station has no recorded start time.
  }
  // Only identity, state and status are filled in here; cols and rows stay at SessionInfo's
  // defaults.
  SessionInfo info;
  info.station_id = std::string(station);
  info.session_id = session_id(session_name(station), started);
  info.running = running;
  info.started_at = started;
  info.agent_status = std::move(agent_status);
  return info;
}

json SessionInfo::to_json() const {
  // `pid` and `output_bytes` are always null, and `replay_available` simply follows `running`.
  return json{{"station_id", station_id},
              {"session_id", session_id},
              {"pid", nullptr},
              {"running", running},
              {"cols", cols},
              {"rows", rows},
              {"started_at", started_at},
              {"output_bytes", nullptr},
              {"backend", "vornd"},
              {"replay_available", running},
              {"agent_status", agent_status}};
}

std::optional<std::string> station_command(std::string_view station) {
  // Stations mapped to nullopt are plain shells with no command to run; the lookup also serves as
  // the station check in `start` and `stop`.
  static const std::map<std::string_view, std::optional<std::string>> kCommands = {
      {"ai:left:1", "claude"},       {"ai:left:2", "agy"},          {"ai:left:3", "codex"},
      {"ai:left:4", "opencode"},     {"right:pty:1", std::nullopt}, {"right:pty:2", std::nullopt},
      {"right:pty:3", std::nullopt}, {"right:pty:4", std::nullopt},
  };
  auto it = kCommands.find(station);
  if (it == kCommands.end()) throw Error("Invalid terminal station");
  return it->second;
}

std::pair<uint16_t, uint16_t> size_ok(uint64_t cols, uint64_t rows) {
  // Columns must lie in 2..500 and rows in 1..300, so the 16-bit casts below cannot truncate; 1 x
  // 24, for example, throws.
  if (cols < 2 || cols > 500 || rows < 1 || rows > 300) throw Error("Invalid terminal size");
  return {static_cast<uint16_t>(cols), static_cast<uint16_t>(rows)};
}

std::vector<json> VorndManager::panes_retry(std::string_view station, int attempts) const {
  std::optional<Error> last;
  for (int k = 1; k <= attempts; ++k) {
    try {
      return panes(station);
    } catch (const Error& e) {
      last = e;
    }
    // The wait grows with each attempt: with a 10ms step, three attempts sleep 10, 20 and 30ms,
    // including after the last failure. With no attempts at all, "Vornd error" is thrown.
    std::this_thread::sleep_for(timings_.retry_step * k);
  }
  throw last.value_or(Error("Vornd error"));
}

namespace {

/// The sessions of a session list, each with its state: "running" when any line says so, else
/// the state of its last line ("" when a line names no state).
std::map<std::string, std::string> session_states(const std::string& output) {
  std::map<std::string, std::string> out;
  const std::string text = common::utf8_lossy(output);
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      size_t start = i;
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      if (i > start) words.push_back(line.substr(start, i - start));
    }
    if (words.empty()) continue;
    std::string& state = out[words[0]];
    // Once a session is seen running it stays so; otherwise the later line wins. For example, the
    // lines "s stopped", "s running", "s exited" leave "running", and a line with only a name
    // leaves "".
    if (state != "running") state = words.size() >= 2 ? words[1] : std::string();
  }
  return out;
}

/// Runs the multiplexer's session list; none when it cannot be run.
std::optional<common::ProcessResult> run_session_list(const fs::path& program) {
  common::ProcessCommand cmd = platform::vornd_command(program);
  // Unlike `cli`, this runs without `--session` and without the config path.
  cmd.args = {"session", "list"};
  try {
    return common::run_process(cmd);
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::map<std::string, std::string>> VorndManager::sessions() const {
  std::optional<common::ProcessResult> result = run_session_list(program_);
  // A multiplexer that failed may have listed only part of its sessions.
  if (!result || result->code != 0) return std::nullopt;
  // An exit code of 0 is required here, so a `nullopt` means the list cannot be trusted.
  return session_states(result->out);
}

bool VorndManager::session_running(std::string_view station) const {
  // Unlike `sessions()`, this parses whatever was printed, whatever the exit code.
  std::optional<common::ProcessResult> result = run_session_list(program_);
  if (!result) return false;
  const std::map<std::string, std::string> states = session_states(result->out);
  auto it = states.find(session_name(station));
  return it != states.end() && it->second == "running";
}

std::vector<SessionInfo> VorndManager::list() const {
  // One session list first: a station without a session does not run, and asking its pane list
  // again and again would only wait. Only when the multiplexer gives no clear answer is every
  // station's pane list retried.
  const std::optional<std::map<std::string, std::string>> known = sessions();
  std::vector<SessionInfo> out;
  for (const char* station : kStations) {
    const std::string name = session_name(station);
    // A clear list without this session means the station does not run, so its pane list is never
    // asked.
    if (known && !known->contains(name)) continue;
    try {
      std::vector<json> found = panes_retry(station, 3);
      // A station whose pane list comes back empty is left out of the result.
      if (!found.empty()) out.push_back(info(station, true, pane_status(&found.front())));
    } catch (const Error&) {
      if (stamped(station) && (known ? known->at(name) == "running" : session_running(station)))
        out.push_back(info(station, true, "unknown"));
    }
  }
  return out;
}

SessionInfo VorndManager::start(std::string_view station, uint64_t cols, uint64_t rows) const {
  // The size and the station are checked before the lock, so a bad request fails without spawning
  // anything.
  size_ok(cols, rows);
  std::optional<std::string> command = station_command(station);
  std::lock_guard lock(shared_->start_lock);
  if (!running(station)) start_server(station);
  std::vector<json> found = panes(station);
  // A station that already has panes is left as it is: only its stamp is ensured, and `cols` and
  // `rows` are not applied.
  if (!found.empty()) {
    mark_started(station);
    return info(station, true, pane_status(&found.front()));
  }
  json created = cli(station, {"workspace", "create", "--cwd", common::utf8_lossy(root_.native()), "--label",
                               std::string(station)});
  const json* pane_id = nullptr;
  if (created.is_object()) {
    auto root_pane = created.find("root_pane");
    if (root_pane != created.end() && root_pane->is_object()) {
      auto id = root_pane->find("pane_id");
      if (id != root_pane->end() && id->is_string()) pane_id = &*id;
    }
  }
  if (pane_id == nullptr) throw Error("Vornd gave no pane");
  // An override replaces the station's command, and can give a command to a shell station too.
  if (auto override_it = overrides_.find(std::string(station)); override_it != overrides_.end())
    command = override_it->second;
  if (command) cli(station, {"pane", "run", pane_id->get<std::string>(), *command});
  mark_started(station);
  return info(station, true, "unknown");
}

SessionInfo VorndManager::stop(std::string_view station) const {
  // Only validates the station; an unknown one throws before any process is run.
  station_command(station);
  std::lock_guard lock(shared_->start_lock);
  const std::string name = session_name(station);
  for (const char* verb : {"stop", "delete"}) {
    common::ProcessCommand cmd = platform::vornd_command(program_);
    cmd.args = {"session", verb, name};
    try {
      common::run_process(cmd);
    } catch (const Error&) {
      // A session that is already stopped or deleted is what we want.
    }
  }
  // Reporting "stopped" while the session still runs would hide a station the user believes gone.
  if (session_running(station)) throw Error("Vornd did not stop the terminal session; it is still running.");
  try {
    if (const common::UniqueFd folder = own_folder::find(root_, kStampFolder))
      ::unlinkat(folder.get(), stamp_name(station).c_str(), 0);  // a stamp already gone is what we want
  } catch (const Error&) {
    // A link where the folder should be holds no stamp of ours.
  }
  return info(station, false, "unknown");
}

void VorndManager::record_owner_input(std::string_view station) const {
  // The clock is read before taking the lock, so a slow clock does not hold up `last_owner_input`.
  auto now = shared_->clock();
  std::lock_guard lock(shared_->owner_mutex);
  shared_->owner_input[std::string(station)] = now;
}

std::optional<std::chrono::steady_clock::time_point> VorndManager::last_owner_input(
    std::string_view station) const {
  std::lock_guard lock(shared_->owner_mutex);
  auto it = shared_->owner_input.find(std::string(station));
  if (it == shared_->owner_input.end()) return std::nullopt;
  return it->second;
}

bool VorndManager::send_line(std::string_view station, std::string_view notice) const {
  const std::string text = terminal_notice(notice);
  // Gives up without sending while the owner typed within `owner_hold`: with a 30s hold, input 10s
  // ago returns false. Pane-list errors propagate to the caller.
  if (auto last = last_owner_input(station); last && shared_->clock() - *last < timings_.owner_hold)
    return false;
  std::vector<json> found = panes(station);
  // A notice goes only to an idle first pane, the same pane whose status `list` reports.
  if (found.empty() || pane_status(&found.front()) != "idle") return false;
  auto id = found.front().is_object() ? found.front().find("id") : found.front().end();
  if (id == found.front().end() || !id->is_string()) return false;
  cli(station, {"pane", "run", id->get<std::string>(), text});
  return true;
}

// Looks beside the running executable first, then in the install folder, and last falls back to
// the bare name for a PATH lookup.
fs::path vornd_binary(const fs::path& install_dir) {
  const std::string name = platform::exe_name("vornd");
  std::error_code ec;
  try {
    fs::path beside = common::executable_dir() / name;
    if (fs::is_regular_file(beside, ec)) return beside;
  } catch (const Error&) {
    // No known executable folder: look in the install folder instead.
  }
  fs::path installed = install_dir / name;
  if (fs::is_regular_file(installed, ec)) return installed;
  return name;
}

Dispatch dispatch(const Args& args) {
  // Any other command is left to another dispatcher by answering `not_mine`.
  if (args.empty() || args[0] != "terminal-check") return Dispatch::not_mine;
  return terminal_check(args);
}

}  // namespace companion::terminals
