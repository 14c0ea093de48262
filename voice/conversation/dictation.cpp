/*
 * Delivers dictated text to a terminal in one of two ways, chosen by term_send from the target
 * name. The first runs the multiplexer program to type into the pane where the agent runs; the
 * second POSTs the text to a terminal daemon over loopback HTTP. The pane is found by scanning the
 * sessions folders for sockets and asking each one with "pane list". The result of a lookup, found
 * or not, is kept in a process-wide cache guarded by a mutex for kPaneCacheAge, and
 * forget_vornd_pane clears it. Typist runs sends one by one on its own thread from a bounded queue
 * that it shares with that thread. The platform functions pick the program path and the session
 * folders from the environment.
 */
#include "voice/conversation/dictation.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/http_client.h"
#include "common/json.h"
#include "common/process.h"
#include "common/text.h"
#include "common/utf8.h"
#include "voice/control/log.h"

namespace voice {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A lookup is reused for this long whether it found a pane or not, so a pane opened after a failed
// lookup is seen at most 10 seconds later, unless forget_vornd_pane is called first.
constexpr auto kPaneCacheAge = std::chrono::seconds(10);
/// More than any daemon's answer; what is past it is not read.
constexpr size_t kMaxDaemonAnswer = 64 * 1024;

// The socket path goes with the pane id because each command must be run with VORND_SOCKET_PATH
// set to the session that owns the pane.
struct Pane {
  std::string id;
  std::string socket;
};

// If looked_at is empty, no lookup has been done yet or the cache was forgotten. If looked_at is
// set and pane is empty, the last lookup found nothing.
struct PaneCache {
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> looked_at;
  std::optional<Pane> pane;
};

// A function-local static is built once, on first use, and C++ makes that first initialisation
// thread-safe.
PaneCache& pane_cache() {
  static PaneCache cache;
  return cache;
}

// Keeps "unset" (nullopt) apart from "set to an empty string", which the sessions-folder code
// treats the same way but vornd_bin checks separately.
std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool daemon_send(const std::string& daemon, const std::string& target, std::string_view text,
                 const std::string& options) {
  common::HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("http://{}/api/send/{}{}", daemon, target, options);
  request.body = std::string(text);
  request.headers = {{"Host", daemon},
                     {"Content-Type", "text/plain; charset=utf-8"},
                     {"Content-Length", std::to_string(text.size())},
                     {"Connection", "close"}};
  request.without = {"Accept"};
  // One deadline for the whole send: a daemon that trickles its answer, or keeps the connection
  // open after it, costs the typing at most this.
  common::HttpClientOptions client;
  client.connect_timeout = kTerminalTimeout;
  client.no_proxy = true;
  size_t answered = 0;
  common::StreamResult result;
  try {
    result = common::HttpClient(client).stream(
        request, {.total_timeout = kTerminalTimeout, .no_progress_timeout = kTerminalTimeout},
        [&](const common::HttpResponse&, std::string_view bytes) {
          answered += bytes.size();
          // Returning false stops the reading once 64 KiB of the answer has arrived; since only
          // the status line decides the result, the rest of the body is not needed.
          return answered < kMaxDaemonAnswer;
        });
  } catch (const common::Error& e) {
    log(fmt::format("terminal connect {}: {}", daemon, e.message()));
    return false;
  }
  // A failure during the exchange itself falls through on purpose: if a 200 status line had
  // already arrived before a time-out, the send still counts as delivered.
  if (result.end == common::StreamResult::End::failed &&
      result.failed_at != common::StreamResult::Stage::exchange) {
    log(fmt::format("terminal connect {}: {}", daemon, result.error));
    return false;
  }
  // The status decides, whatever became of the rest of the answer.
  if (result.head.status == 200) return true;
  // Status 0 means no complete status line was read, as with a bare "HTTP/1.1 500" with no line
  // end; a reason is passed through utf8_lossy because it comes from the peer.
  const std::string first =
      result.head.status == 0
          ? "(no answer)"
          : common::utf8_lossy(fmt::format("HTTP/1.1 {} {}", result.head.status, result.head.reason));
  // Trimming drops the trailing space left by an empty reason, so "HTTP/1.1 204 " is logged as
  // "HTTP/1.1 204".
  log(fmt::format("terminal send to {}{} failed: {}", target, options, common::trim(first, " ")));
  return false;
}

/// The coding agent's pane in one session, asked through its socket.
std::optional<Pane> claude_pane(const std::string& socket) {
  common::ProcessCommand command(vornd_bin(), {"pane", "list"});
  command.set_env("VORND_SOCKET_PATH", socket);
  common::ProcessResult result;
  try {
    result = common::run_process(command, kTerminalTimeout);
  } catch (const common::Error&) {
    // A command that ran but failed is not caught here; its output simply fails the checks below.
    return std::nullopt;  // the program cannot be started: try the next session
  }
  // Parsing without exceptions turns bad output into a discarded value, which fails the is_object
  // check, so the session is skipped.
  const json answer = json::parse(result.out, nullptr, /*allow_exceptions=*/false);
  if (!answer.is_object() || !answer.contains("result") || !answer["result"].is_object()) return std::nullopt;
  const json& panes = answer["result"].value("panes", json());
  if (!panes.is_array()) return std::nullopt;
  std::vector<const json*> claude;
  for (const json& pane : panes) {
    // Comparing with a string literal is false for a missing or non-string "agent", so such panes
    // are ignored.
    if (pane.is_object() && pane.value("agent", json()) == "claude") claude.push_back(&pane);
  }
  // A stable sort moves the panes whose "focused" is exactly true to the front and keeps the list
  // order otherwise. For [%1, %2 focused] the choice is %2; a "focused" of "yes" does not count.
  std::stable_sort(claude.begin(), claude.end(), [](const json* a, const json* b) {
    return a->value("focused", json()) == true && b->value("focused", json()) != true;
  });
  if (claude.empty()) return std::nullopt;
  // Only the first candidate is tried: if its pane_id is not a string the whole session gives
  // nothing, even when a later pane has a usable id.
  const json id = claude.front()->value("pane_id", json());
  if (!id.is_string()) return std::nullopt;
  return Pane{id.get<std::string>(), socket};
}

std::optional<Pane> find_pane() {
  std::vector<std::string> sockets;
  for (const fs::path& folder : platform::vornd_sessions_dirs()) {
    std::error_code ec;
    // Folders that are missing or unreadable set the error code and end the loop quietly; each
    // entry counts as a session only if it holds a vornd.sock.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path socket = it->path() / "vornd.sock";
      std::error_code exists_ec;
      if (fs::exists(socket, exists_ec)) sockets.push_back(common::utf8_lossy(socket.native()));
    }
  }
  std::sort(sockets.begin(), sockets.end());
  // The sockets are sorted first, then partitioned stably, so paths containing "right-pty-1" come
  // first and each group keeps its sorted order: a-left and right-pty-1 are asked in the order
  // right-pty-1, a-left.
  std::stable_partition(sockets.begin(), sockets.end(),
                        [](const std::string& s) { return s.find("right-pty-1") != std::string::npos; });
  for (const std::string& socket : sockets) {
    if (auto pane = claude_pane(socket)) return pane;
  }
  log("no Vornd pane with Claude found");
  return std::nullopt;
}

bool vornd_send(std::string_view text, const std::string& options) {
  std::optional<Pane> pane;
  {
    PaneCache& cache = pane_cache();
    std::lock_guard lock(cache.mutex);
    const auto now = std::chrono::steady_clock::now();
    // The lookup runs while the lock is held, so concurrent callers wait for one search instead of
    // each starting their own subprocesses.
    if (!cache.looked_at || now - *cache.looked_at >= kPaneCacheAge) {
      cache.pane = find_pane();
      cache.looked_at = now;
    }
    // The pane is copied out so the send itself runs without the lock.
    pane = cache.pane;
  }
  if (!pane) return false;
  // Invalid UTF-8 is replaced before typing: the byte \xff becomes the three bytes EF BF BD.
  std::string typed = common::utf8_lossy(text);
  // "enter=1" may appear anywhere in the options, so "?enter=1" adds the carriage return, while
  // other options such as "?raw=1" have no effect on this route.
  if (options.find("enter=1") != std::string::npos) typed += '\r';
  common::ProcessCommand command(vornd_bin(), {"pane", "send-text", pane->id, typed});
  command.set_env("VORND_SOCKET_PATH", pane->socket);
  bool sent = false;
  try {
    const auto result = common::run_process(command, kTerminalTimeout);
    // The program may exit with 0 and still report an error in its JSON output, so any "error" key
    // in the output also counts as a failure.
    sent = !result.timed_out && result.code == 0 && result.out.find("\"error\"") == std::string::npos;
  } catch (const common::Error&) {
    sent = false;  // the program cannot be started: reported below like any failed send
  }
  // A failed send does not clear the cache, so the same pane id is tried again until the cache age
  // runs out.
  if (!sent) log(fmt::format("vornd send to {} failed", pane->id));
  return sent;
}

}  // namespace

bool term_send(const std::string& daemon, const std::string& target, std::string_view text,
               const std::string& options) {
  // Only the exact name "vornd" selects the multiplexer; in that case the daemon address is not
  // used.
  if (target == "vornd") return vornd_send(text, options);
  return daemon_send(daemon, target, text, options);
}

struct Typist::Job {
  std::string text;
  std::string options;
  std::function<void(bool)> done;
};

// The queue is shared through a shared_ptr that the thread holds its own copy of, so the thread
// never reaches into the Typist object itself.
struct Typist::Inner {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Job> jobs;
  bool stopping = false;
};

Typist::Typist(Send send, size_t max_waiting) : inner_(std::make_shared<Inner>()), max_waiting_(max_waiting) {
  thread_ = std::thread([inner = inner_, send = std::move(send)] {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(inner->mutex);
        inner->changed.wait(lock, [&] { return inner->stopping || !inner->jobs.empty(); });
        // The thread returns only when it is stopping and the queue is empty, which is why sends
        // queued before destruction are still carried out.
        if (inner->jobs.empty()) return;
        job = std::move(inner->jobs.front());
        inner->jobs.pop_front();
      }
      // The send runs without the lock held, so type() can keep queuing while a slow terminal
      // holds up the thread.
      const bool sent = send(job.text, job.options);
      if (job.done) job.done(sent);
    }
  });
}

// The destructor blocks until every queued send has finished, and each send can take up to about
// kTerminalTimeout.
Typist::~Typist() {
  {
    std::lock_guard lock(inner_->mutex);
    inner_->stopping = true;
  }
  inner_->changed.notify_all();
  thread_.join();
}

void Typist::type(std::string text, std::string options, std::function<void(bool)> done) {
  {
    std::lock_guard lock(inner_->mutex);
    // The limit counts only waiting jobs, not the one being sent; with the default of 256, the
    // 257th waiting send is dropped.
    if (inner_->jobs.size() < max_waiting_) {
      inner_->jobs.push_back(Job{std::move(text), std::move(options), std::move(done)});
      inner_->changed.notify_all();
      return;
    }
  }
  log(fmt::format("terminal typing behind: {} sends waiting, this one dropped", max_waiting_));
  // For a dropped send, done runs on the caller's thread rather than the typing thread, after the
  // lock is released.
  if (done) done(false);
}

std::string vornd_bin() {
  if (auto value = env_value("QUARN_VOICE_VORND")) {
    // A value that is only whitespace counts as unset; any other value is used exactly as given,
    // including its surrounding spaces.
    if (value->find_first_not_of(" \t\r\n") != std::string::npos) return *value;
  }
  return platform::vornd_binary();
}

void forget_vornd_pane() {
  PaneCache& cache = pane_cache();
  std::lock_guard lock(cache.mutex);
  cache.looked_at.reset();
  cache.pane.reset();
}

namespace platform {

std::string vornd_binary() {
  std::optional<fs::path> folder;
  try {
    folder = common::executable_dir();
  } catch (const common::Error&) {
    // With no known folder, vornd_binary_from returns the bare name.
    folder.reset();  // unknown folder: the bare name, found on PATH
  }
  return vornd_binary_from(folder);
}

std::string vornd_binary_from(const std::optional<fs::path>& folder) {
  if (folder) {
    std::error_code ec;
    // The check uses an error code, so a path that cannot be examined counts as absent; it tests
    // that the file is a regular file, not that it can be run.
    if (fs::is_regular_file(*folder / "vornd", ec)) return (*folder / "vornd").string();
  }
  return "vornd";
}

std::vector<fs::path> vornd_sessions_dirs() {
  return vornd_sessions_dirs_from(env_value("HOME"), env_value("XDG_CONFIG_HOME"));
}

std::vector<fs::path> vornd_sessions_dirs_from(const std::optional<std::string>& home,
                                               const std::optional<std::string>& config_home) {
  std::vector<fs::path> dirs;
  if (home && !home->empty()) dirs.push_back(fs::path(*home) / ".config" / "vornd" / "sessions");
  if (config_home && !config_home->empty()) {
    fs::path second = fs::path(*config_home) / "vornd" / "sessions";
    // An empty value is ignored, and so is a second folder equal to the first: HOME "/h" with
    // XDG_CONFIG_HOME "/h/.config" gives only /h/.config/vornd/sessions.
    if (dirs.empty() || dirs.front() != second) dirs.push_back(std::move(second));
  }
  return dirs;
}

}  // namespace platform
}  // namespace voice
