/*
 * Tracks a terminal's output stream, counts CPU per process, and prints the benchmark report. Each
 * chunk of output goes through Screen::feed, which records byte counts and when a watched key or
 * marker first appears. cpu_snapshot is taken before and after a run, and cpu_used turns the two
 * snapshots into CPU seconds per role. Scratch, use_scratch_environment and SessionReaper set up
 * the isolated folder, environment and multiplexer sessions, and undo them when destroyed.
 * Profiler records the snapshot's pids for as long as it lives, and write_perf_reports summarises
 * that recording afterwards.
 */
#include "bench/terminal_measure.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>

#include "common/error.h"
#include "common/process.h"
#include "companion/core/platform.h"

namespace bench {

namespace fs = std::filesystem;
using common::Error;

void Screen::watch_key(char k) {
  key = k;
  key_at.reset();
}

// Clearing tail_ stops bytes kept for the previous marker from matching the new one.
void Screen::watch_marker(std::string text) {
  marker = std::move(text);
  marker_at.reset();
  tail_.clear();
}

void Screen::feed(std::string_view data, Clock::time_point at) {
  bytes += data.size();
  ++chunks;
  last_output = at;
  // Only the first chunk containing the key sets key_at; later chunks leave it unchanged.
  if (key != 0 && !key_at && data.find(key) != std::string_view::npos) key_at = at;
  // The empty-marker check also guards the marker.size() - 1 below from wrapping around.
  if (marker.empty() || marker_at) return;
  // Only the tail of the previous chunk and the head of this one can hold a split marker.
  tail_.append(data.substr(0, marker.size()));
  if (tail_.find(marker) != std::string::npos || data.find(marker) != std::string_view::npos) {
    marker_at = at;
    return;
  }
  // Keeping marker.size() - 1 bytes is enough to catch a split marker. With marker "END", chunk
  // "xxEN" leaves tail_ "EN", and the next chunk "Dyy" gives "ENDyy", which matches.
  const size_t keep = std::min(data.size(), marker.size() - 1);
  tail_.assign(data.substr(data.size() - keep));
}

double Latency::percentile(double p) const {
  if (ms.empty()) return 0;
  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  // The nearest rank is ceil(p% of n). With 10 samples, p95 gives rank 10 (sorted[9]) and p50
  // gives rank 5 (sorted[4]). The clamp turns rank 0 from a tiny p into the smallest sample.
  const auto rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

namespace {

std::string read_or_empty(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

/// utime + stime of a process in seconds; nullopt once it is gone.
std::optional<double> cpu_seconds(pid_t pid) {
  const auto used = common::process_cpu_time(pid);
  if (!used) return std::nullopt;
  return std::chrono::duration<double>(*used).count();
}

}  // namespace

CpuSnapshot cpu_snapshot(const fs::path& root, pid_t companion) {
  CpuSnapshot out;
  // A process whose CPU time can no longer be read has exited and is left out of the snapshot.
  auto add = [&](pid_t pid, const char* role) {
    if (auto seconds = cpu_seconds(pid)) out[pid] = {role, *seconds};
  };
  add(::getpid(), "benchmark");
  add(companion, "companion");
  std::error_code ec;
  // If /proc cannot be listed, ec is set and only this process and the companion are sampled.
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = read_or_empty(entry.path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    // The NUL-separated cmdline now reads as one line. It must begin with "tmux " and mention the
    // scratch root, so tmux processes outside this run are ignored.
    if (cmdline.rfind("tmux ", 0) != 0 || cmdline.find(root.string()) == std::string::npos) continue;
    add(static_cast<pid_t>(std::stol(name)),
        cmdline.find("attach-session") != std::string::npos ? "tmux client" : "tmux server");
  }
  return out;
}

std::map<std::string, double> cpu_used(const CpuSnapshot& before, const CpuSnapshot& after) {
  std::map<std::string, double> out;
  for (const auto& [pid, sample] : after) {
    auto it = before.find(pid);
    // Subtraction is per pid, then summed by role. With the companion at 1.2 s before and 3.0 s
    // after, it adds 1.8. A pid present only in `before` has exited and adds nothing.
    out[sample.first] += sample.second - (it == before.end() ? 0.0 : it->second.second);
  }
  return out;
}

std::vector<pid_t> pids(const CpuSnapshot& snapshot) {
  std::vector<pid_t> out;
  for (const auto& [pid, sample] : snapshot)
    if (pid != ::getpid()) out.push_back(pid);
  return out;
}

Profiler::Profiler(const std::string& file, const std::vector<pid_t>& pids) {
  std::string list;
  // The pids are joined as perf's -p list, for example "12,34".
  for (pid_t pid : pids) list += (list.empty() ? "" : ",") + std::to_string(pid);
  common::ProcessCommand cmd("perf", {"record", "-q", "-F", "1999", "-o", file, "-p", list});
  // perf's stdout and stderr both go to FILE.log.
  child_ = std::make_unique<common::Child>(cmd, file + ".log", file + ".log");
  // perf needs a moment to attach before the measured work starts.
  usleep(300'000);
}

Profiler::~Profiler() {
  // SIGINT makes perf stop recording and finish the file. The wait is bounded so a stuck perf
  // cannot hang the benchmark.
  child_->signal(SIGINT);
  if (!child_->wait_for(std::chrono::seconds(20))) std::fprintf(stderr, "perf did not stop; killed\n");
}

void write_perf_reports(const std::string& file) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> reports = {
      {".processes.txt", {"--sort", "comm"}},
      {".companion.txt",
       {"--comms", "quarn-companion", "--sort", "dso,sym", "--percentage", "relative", "--percent-limit",
        "0.5"}},
  };
  for (const auto& [suffix, options] : reports) {
    common::ProcessCommand cmd("perf", {"report", "-i", file, "--stdio"});
    cmd.args.insert(cmd.args.end(), options.begin(), options.end());
    std::string text;
    // A failed or timed-out report writes its error message into that report's file, and the other
    // report still runs.
    try {
      text = common::run_process(cmd, std::chrono::seconds(60)).out;
    } catch (const Error& e) {
      text = e.message();
    }
    std::ofstream(file + suffix) << text;
  }
}

Scratch::Scratch() {
  std::string pattern = (fs::temp_directory_path() / "quarn-termbench-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in the string's own buffer, so pattern then holds the created
  // path.
  if (::mkdtemp(pattern.data()) == nullptr) throw Error::system(errno, pattern);
  root_ = pattern;
  for (const char* dir : {"bin", "home", "tmp", "ws"}) fs::create_directories(root_ / dir);
}

Scratch::~Scratch() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing if removal fails.
  fs::remove_all(root_, ec);
}

void use_scratch_environment(const fs::path& root) {
  for (const char* name : {"TMUX", "TMUX_PANE", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME",
                           "XDG_RUNTIME_DIR", "LOCALAPPDATA", "USERPROFILE", "QUARN_WORKSPACE",
                           "QUARN_ACCOUNT_ID", "QUARN_TELEGRAM_URL", "QUARN_TELEGRAM_DEV_PROFILE"})
    ::unsetenv(name);
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
  ::setenv("PATH", "/usr/local/bin:/usr/bin:/bin", 1);
}

// stations_ is kept by reference, so the manager must outlive the reaper.
SessionReaper::SessionReaper(const companion::terminals::VorndManager& stations,
                             std::vector<std::string> names)
    : stations_(stations), stations_names_(std::move(names)) {}

SessionReaper::~SessionReaper() {
  for (const std::string& station : stations_names_) {
    common::ProcessCommand cmd = companion::platform::vornd_command(stations_.program());
    cmd.args = {"session", "stop", stations_.session_name(station)};
    try {
      // Each station gets its own 10 s stop, so one failure does not skip the rest.
      common::run_process(cmd, std::chrono::seconds(10));
    } catch (const Error&) {
      // Clean-up after the measurement: a session already gone is fine.
    }
  }
}

void write_base64_lines(const fs::path& path, uint64_t bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The fixed seed makes the file's contents the same on every run.
  std::mt19937_64 random(42);
  std::string text(bytes, '\n');
  for (uint64_t i = 0; i < bytes; ++i)
    if (i % 201 != 200) text[i] = kAlphabet[random() % 64];
  if (bytes > 0) text.back() = '\n';
  std::ofstream out(path, std::ios::binary);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) throw Error(fmt::format("could not write {}", path.string()));
}

std::string percent_colons(std::string_view station) {
  std::string out;
  for (char c : station) out += c == ':' ? std::string("%3A") : std::string(1, c);
  return out;
}

std::string read_text(const fs::path& path) { return read_or_empty(path); }

namespace {

std::string cpu_text(const std::map<std::string, double>& cpu) {
  std::string out;
  // Roles print in this fixed order; absent or zero roles are omitted.
  for (const char* role : {"companion", "tmux client", "tmux server", "benchmark"}) {
    auto it = cpu.find(role);
    if (it != cpu.end() && it->second > 0)
      out += fmt::format("{}{} {:.2f}s", out.empty() ? "" : ", ", role, it->second);
  }
  return out;
}

const Run& best(const std::vector<Run>& runs) {
  // runs must not be empty, since the result of max_element is dereferenced.
  return *std::max_element(runs.begin(), runs.end(),
                           [](const Run& a, const Run& b) { return a.mbps() < b.mbps(); });
}

}  // namespace

void print_run(const std::string& label, const Run& run) {
  std::printf("%-10s %6.3f s to the marker, %7.1f MB of terminal data in %6llu chunks = %6.1f MB/s%s\n",
              label.c_str(), run.seconds, static_cast<double>(run.bytes) / 1e6,
              static_cast<unsigned long long>(run.chunks), run.mbps(),
              run.everything_drawn ? "" : " (tmux skipped output)");
  // The reader's time is shown only when it was measured, which is for relay runs.
  std::string extra = run.reader_seconds > 0 ? fmt::format(" (its frame parsing and base64 decoding {:.2f}s)",
                                                           run.reader_seconds)
                                             : std::string();
  std::printf("           CPU: %s%s\n", cpu_text(run.cpu).c_str(), extra.c_str());
  std::fflush(stdout);
}

void print_throughput_summary(const std::vector<Run>& relayed, const std::vector<Run>& direct,
                              uint64_t file_bytes) {
  const Run& r = best(relayed);
  const Run& d = best(direct);
  const double file_mb = static_cast<double>(file_bytes) / 1e6;
  std::printf("best of each: relay %.1f MB/s, direct %.1f MB/s of terminal data: ratio relay/direct %.2f\n",
              r.mbps(), d.mbps(), r.mbps() / d.mbps());
  std::printf(
      "the command's own output (%.1f MB) went through at %.1f MB/s via the relay, %.1f MB/s direct: "
      "ratio %.2f\n",
      file_mb, file_mb / r.seconds, file_mb / d.seconds, d.seconds / r.seconds);
  std::fflush(stdout);
}

void print_latency(const std::string& label, const Latency& latency) {
  std::printf("%-44s p50 %6.2f  p95 %6.2f  max %7.2f  (%zu echoes, %d missed)\n", label.c_str(),
              latency.percentile(50), latency.percentile(95), latency.percentile(100), latency.ms.size(),
              latency.missed);
  std::fflush(stdout);
}

void print_latency_ratios(const Latency& relay_idle, const Latency& direct_idle, const Latency& relay_busy,
                          const Latency& direct_busy) {
  auto ratio = [](const Latency& a, const Latency& b, double p) {
    // The ratio is reported as 0 when the direct side has no samples, which avoids dividing by
    // zero.
    return b.percentile(p) > 0 ? a.percentile(p) / b.percentile(p) : 0.0;
  };
  std::printf("ratio relay/direct: idle p50 %.2f, p95 %.2f; flooding p50 %.2f, p95 %.2f\n",
              ratio(relay_idle, direct_idle, 50), ratio(relay_idle, direct_idle, 95),
              ratio(relay_busy, direct_busy, 50), ratio(relay_busy, direct_busy, 95));
  std::fflush(stdout);
}

}  // namespace bench
