#pragma once
// The plain parts of the terminal benchmark: what a terminal's output has shown so far, latency
// statistics, CPU accounting of the processes a run starts, the scratch folder it runs in, and the
// report. Nothing here touches a socket.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/process.h"
#include "companion/terminals/terminals.h"

namespace bench {

using Clock = std::chrono::steady_clock;

/// What one terminal's output has shown so far, fed with each chunk as its read completes: byte
/// counts, when output last came, and the first arrival of a watched key and of a marker.
struct Screen {
  bool ready = false;  // the replay came (a view) or the client started (direct)
  uint64_t bytes = 0;
  uint64_t chunks = 0;
  Clock::time_point last_output{};
  char key = 0;
  std::optional<Clock::time_point> key_at;
  std::string marker;
  std::optional<Clock::time_point> marker_at;

  void watch_key(char k);
  void watch_marker(std::string text);
  void feed(std::string_view data, Clock::time_point at);

 private:
  std::string tail_;  // the last bytes, for a marker split across chunks
};

struct Latency {
  std::vector<double> ms;
  int missed = 0;
  /// The nearest-rank percentile (0 < p <= 100) of the samples; 0 without samples.
  double percentile(double p) const;
};

/// One throughput run: the command typed, then every byte until the marker.
struct Run {
  double seconds = 0;
  uint64_t bytes = 0;
  uint64_t chunks = 0;
  std::map<std::string, double> cpu;  // CPU seconds by role during the run
  double reader_seconds = 0;          // the benchmark's own JSON and base64 work (relay runs)
  bool everything_drawn = false;      // at least the file's bytes came: tmux skipped nothing
  double mbps() const { return static_cast<double>(bytes) / seconds / 1e6; }
};

/// CPU seconds used so far by each process of the run: pid -> (role, seconds). Roles are
/// "companion", "tmux client", "tmux server" and "benchmark" (this process).
using CpuSnapshot = std::map<pid_t, std::pair<std::string, double>>;
/// The companion, and every tmux process whose command line names the scratch folder.
CpuSnapshot cpu_snapshot(const std::filesystem::path& root, pid_t companion);
/// CPU seconds by role between two snapshots (a process new in `after` counts from zero).
std::map<std::string, double> cpu_used(const CpuSnapshot& before, const CpuSnapshot& after);
/// The processes of a snapshot other than this one.
std::vector<pid_t> pids(const CpuSnapshot& snapshot);

/// `perf record` of some processes while it lives: its destructor stops it (SIGINT) and waits.
class Profiler {
 public:
  Profiler(const std::string& file, const std::vector<pid_t>& pids);
  ~Profiler();
  Profiler(const Profiler&) = delete;
  Profiler& operator=(const Profiler&) = delete;

 private:
  std::unique_ptr<common::Child> child_;
};

/// Writes `perf report` summaries of a recording beside it: FILE.processes.txt (samples by
/// process) and FILE.companion.txt (the companion's hottest symbols, self time).
void write_perf_reports(const std::string& file);

/// A fresh folder under the temporary folder with bin/, home/, tmp/ and ws/; removed with
/// everything in it when destroyed.
class Scratch {
 public:
  Scratch();
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

/// Points this process's environment, and so every child's, at the scratch folder: HOME and
/// TMPDIR there, TMUX and the variables the companion reads removed.
void use_scratch_environment(const std::filesystem::path& root);

/// Stops the stations' multiplexer sessions when destroyed, whether or not the run stopped them.
class SessionReaper {
 public:
  SessionReaper(const companion::terminals::VorndManager& stations, std::vector<std::string> names);
  ~SessionReaper();
  SessionReaper(const SessionReaper&) = delete;
  SessionReaper& operator=(const SessionReaper&) = delete;

 private:
  const companion::terminals::VorndManager& stations_;
  std::vector<std::string> stations_names_;
};

/// Writes exactly `bytes` bytes of random base64 text in lines of 200 characters.
void write_base64_lines(const std::filesystem::path& path, uint64_t bytes);
/// "right:pty:1" -> "right%3Apty%3A1".
std::string percent_colons(std::string_view station);
std::string read_text(const std::filesystem::path& path);

void print_run(const std::string& label, const Run& run);
void print_throughput_summary(const std::vector<Run>& relayed, const std::vector<Run>& direct,
                              uint64_t file_bytes);
void print_latency(const std::string& label, const Latency& latency);
void print_latency_ratios(const Latency& relay_idle, const Latency& direct_idle, const Latency& relay_busy,
                          const Latency& direct_busy);

}  // namespace bench
