#include "voice/speech/synth_worker.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/error.h"
#include "common/process.h"
#include "common/unique_fd.h"
#include "voice/speech/sherpa.h"
#include "voice/speech/sherpa_api.h"

namespace voice::synth_worker {
namespace {

namespace fs = std::filesystem;

// The messages on the socket. Both ends are the same program, so they are sent as they lie in
// memory.
struct Request {
  uint32_t text_bytes = 0;  // the text follows
  int32_t speaker_id = 0;
  float speed = 1.0f;
};

struct Reply {
  int32_t made = 0;  // 0: the engine gave no result, and nothing more is in the reply
  int32_t n = 0;
  int32_t sample_rate = 0;
  int32_t has_samples = 0;  // when set, n samples follow (none when n < 1)
};

/// The longest sentence a worker accepts: far above the service's own limit on a whole text.
constexpr uint32_t kMaxTextBytes = 1 << 20;
/// The most samples a reply may announce: over an hour at 24 kHz.
constexpr int32_t kMaxSamples = 1 << 27;
constexpr char kReady = 'R';

/// Blocking: the worker's side, which has nothing else to do.
bool read_exact(int fd, void* buffer, size_t n) {
  auto* at = static_cast<char*>(buffer);
  while (n > 0) {
    const ssize_t got = ::recv(fd, at, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool send_bytes(int fd, const void* data, size_t n) {
  return common::write_all(fd, std::string_view(static_cast<const char*>(data), n));
}

struct Launch {
  fs::path program;
  fs::path kokoro_dir;
  int32_t threads = 1;
  std::string language;
};

/// One worker process and the service's end of its socket.
struct Worker {
  std::unique_ptr<common::GroupChild> process;
  common::UniqueFd socket;
  bool ready = false;
};

/// How the service tells a hung worker from a slow one.
struct Watchdog {
  std::chrono::milliseconds limit;
  std::function<std::optional<std::chrono::nanoseconds>(pid_t)> cpu_time;
};

/// How an exchange with a worker went.
enum class Io { done, ended, stalled };

constexpr const char* kEnded = "the synthesis worker ended";
constexpr const char* kStalled = "the synthesis worker stopped responding";

/// Waits until the worker's socket is ready for `events`, or closed. False once the worker has
/// gone `watch.limit` without using processor time: a reply may take as long as the engine needs,
/// but a stopped process, or one blocked for good, uses none.
bool ready_in_time(const Worker& worker, short events, const Watchdog& watch) {
  using Clock = std::chrono::steady_clock;
  // The processor time is read a few times within the limit, and at least once a second.
  const auto slice = std::clamp<std::chrono::milliseconds>(watch.limit / 8, std::chrono::milliseconds(1),
                                                           std::chrono::seconds(1));
  const pid_t pid = worker.process->pid();
  std::optional<std::chrono::nanoseconds> used = watch.cpu_time(pid);
  auto progress = Clock::now();
  for (;;) {
    pollfd p{worker.socket.get(), events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(slice.count()));
    // An error or a hang-up counts as ready: the read or write after it reports the end.
    if (n > 0 || (n < 0 && errno != EINTR)) return true;
    const auto now_used = watch.cpu_time(pid);
    if (now_used != used) {
      used = now_used;
      progress = Clock::now();
    } else if (Clock::now() - progress >= watch.limit) {
      return false;
    }
  }
}

/// Reads exactly `n` bytes from the worker; every byte that arrives renews its time.
Io receive(const Worker& worker, void* buffer, size_t n, const Watchdog& watch) {
  auto* at = static_cast<char*>(buffer);
  while (n > 0) {
    if (!ready_in_time(worker, POLLIN, watch)) return Io::stalled;
    const ssize_t got = ::recv(worker.socket.get(), at, n, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return Io::ended;
    at += got;
    n -= static_cast<size_t>(got);
  }
  return Io::done;
}

/// Writes all of `data` to the worker, which may have stopped reading.
Io transmit(const Worker& worker, const void* data, size_t n, const Watchdog& watch) {
  const auto* at = static_cast<const char*>(data);
  while (n > 0) {
    if (!ready_in_time(worker, POLLOUT, watch)) return Io::stalled;
    const ssize_t sent = ::send(worker.socket.get(), at, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (sent <= 0) return Io::ended;
    at += sent;
    n -= static_cast<size_t>(sent);
  }
  return Io::done;
}

/// Starts a worker without waiting for its engine. Error: the system's text.
boost::system::result<Worker, std::string> spawn(const Launch& launch) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    return std::string(std::strerror(errno));
  Worker worker;
  worker.socket = common::UniqueFd(ends[0]);
  const common::UniqueFd theirs(ends[1]);
  common::ProcessCommand command(
      launch.program.string(), {std::string(kFlag), std::to_string(theirs.get()), launch.kokoro_dir.string(),
                                std::to_string(launch.threads), launch.language});
  command.in = common::Stdio::null;
  command.out = common::Stdio::null;
  // sherpa-onnx's own messages go where this program's go.
  command.err = common::Stdio::inherit;
  command.keep_fds = {theirs.get()};
  command.parent_death_signal = SIGKILL;
  try {
    worker.process = std::make_unique<common::GroupChild>(command);
  } catch (const common::Error& e) {
    return e.message();
  }
  return worker;
}

/// Waits for the worker to report its engine loaded: `ended` when it ended instead.
Io await_ready(Worker& worker, const Watchdog& watch) {
  char byte = 0;
  const Io io = receive(worker, &byte, 1, watch);
  worker.ready = io == Io::done && byte == kReady;
  return io == Io::done && !worker.ready ? Io::ended : io;
}

class WorkerEngine : public Mouth::Engine {
 public:
  WorkerEngine(Launch launch, Worker first, int sentences_per_worker, Watchdog watch)
      : launch_(std::move(launch)),
        worker_(std::move(first)),
        limit_(sentences_per_worker),
        watch_(std::move(watch)) {}

  std::optional<std::string> generate(
      const std::string& text, int32_t speaker_id, float speed,
      const std::function<void(const SherpaOnnxGeneratedAudio*)>& take) override {
    if (auto not_ready = ensure_ready()) return not_ready;
    ++sentences_;
    const Request request{static_cast<uint32_t>(text.size()), speaker_id, speed};
    Reply reply;
    Io io = transmit(*worker_, &request, sizeof request, watch_);
    if (io == Io::done) io = transmit(*worker_, text.data(), text.size(), watch_);
    if (io == Io::done) io = receive(*worker_, &reply, sizeof reply, watch_);
    if (io != Io::done) return lost(io);
    if (reply.made == 0) {
      take(nullptr);
      return std::nullopt;
    }
    std::vector<float> samples;
    if (reply.has_samples != 0 && reply.n > 0) {
      if (reply.n > kMaxSamples) return lost(Io::ended);
      samples.resize(static_cast<size_t>(reply.n));
      io = receive(*worker_, samples.data(), samples.size() * sizeof(float), watch_);
      if (io != Io::done) return lost(io);
    }
    // A result with a buffer but no samples still has a buffer.
    static const float kEmpty = 0.0f;
    const float* buffer = reply.has_samples == 0 ? nullptr : samples.empty() ? &kEmpty : samples.data();
    const SherpaOnnxGeneratedAudio audio{buffer, reply.n, reply.sample_rate};
    take(&audio);
    return std::nullopt;
  }

  void idle() override {
    if (!worker_ || !worker_->ready || sentences_ < limit_) return;
    // The old worker goes first, so two engines are never in memory at once; the new one loads
    // while the service is idle.
    worker_.reset();
    replace();
  }

  pid_t pid() const { return worker_ ? worker_->process->pid() : -1; }

 private:
  std::optional<std::string> ensure_ready() {
    if (!worker_) {
      if (auto spawned = spawn(launch_); spawned) {
        worker_ = std::move(*spawned);
        sentences_ = 0;
      } else {
        return fmt::format("cannot start the synthesis worker: {}", spawned.error());
      }
    }
    if (worker_->ready) return std::nullopt;
    switch (await_ready(*worker_, watch_)) {
      case Io::done:
        return std::nullopt;
      case Io::stalled:
        return lost(Io::stalled);
      case Io::ended:
        break;
    }
    worker_.reset();
    return std::string("the synthesis worker could not load the engine");
  }

  /// The worker ended or hung mid-sentence (or broke the protocol): it is killed, a new one
  /// starts loading at once and this sentence fails.
  std::string lost(Io how) {
    worker_.reset();
    replace();
    return how == Io::stalled ? kStalled : kEnded;
  }

  void replace() {
    sentences_ = 0;
    // Failing to start one here is reported by the next sentence, which tries again.
    if (auto spawned = spawn(launch_)) worker_ = std::move(*spawned);
  }

  Launch launch_;
  std::optional<Worker> worker_;
  int sentences_ = 0;
  int limit_;
  Watchdog watch_;
};

bool send_reply(int fd, const SherpaOnnxGeneratedAudio* audio) {
  Reply reply;
  if (audio != nullptr) {
    reply = {1, audio->n, audio->sample_rate, audio->samples != nullptr ? 1 : 0};
  }
  if (!send_bytes(fd, &reply, sizeof reply)) return false;
  if (reply.has_samples == 0 || reply.n < 1) return true;
  return send_bytes(fd, audio->samples, static_cast<size_t>(reply.n) * sizeof(float));
}

std::optional<int> parse_int(const std::string& text) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

boost::system::result<std::unique_ptr<Mouth::Engine>, std::string> start(const fs::path& kokoro_dir,
                                                                         int32_t threads,
                                                                         const std::string& language,
                                                                         Options options) {
  Launch launch{sherpa::worker_program(), kokoro_dir, threads, language};
  Watchdog watch{options.stall_limit,
                 options.cpu_time ? std::move(options.cpu_time) : common::process_cpu_time};
  auto worker = spawn(launch);
  if (!worker) return worker.error();
  switch (await_ready(*worker, watch)) {
    case Io::done:
      break;
    case Io::stalled:
      return std::string(kStalled);
    case Io::ended:
      return fmt::format(
          "SherpaOnnxCreateOfflineTts failed: the model files in {} are damaged or not a Kokoro voice",
          kokoro_dir.string());
  }
  return std::unique_ptr<Mouth::Engine>(std::make_unique<WorkerEngine>(
      std::move(launch), std::move(*worker), options.sentences_per_worker, std::move(watch)));
}

int run(const std::vector<std::string>& args) {
  const std::optional<int> fd = args.size() == 4 ? parse_int(args[0]) : std::nullopt;
  const std::optional<int> threads = args.size() == 4 ? parse_int(args[2]) : std::nullopt;
  if (!fd || !threads || *fd < 3) return 2;
  const common::UniqueFd socket(*fd);
  auto engine = mouth::create_engine(args[1], *threads, args[3]);
  if (!engine) return 1;
  // A well-formed model in the wrong role may load and then fail or crash the first synthesis.
  bool spoke = false;
  engine->generate("hello", 0, 1.0f, [&](const SherpaOnnxGeneratedAudio* audio) {
    spoke = audio != nullptr && audio->n >= 0 && audio->samples != nullptr && audio->sample_rate > 0;
  });
  if (!spoke) return 1;
  if (!send_bytes(socket.get(), &kReady, 1)) return 0;
  for (;;) {
    Request request;
    if (!read_exact(socket.get(), &request, sizeof request)) return 0;  // the service closed it
    if (request.text_bytes > kMaxTextBytes) return 2;
    std::string text(request.text_bytes, '\0');
    if (!read_exact(socket.get(), text.data(), text.size())) return 0;
    bool replied = false, sent = false;
    engine->generate(text, request.speaker_id, request.speed, [&](const SherpaOnnxGeneratedAudio* audio) {
      replied = true;
      sent = send_reply(socket.get(), audio);
    });
    if (!replied) sent = send_reply(socket.get(), nullptr);
    if (!sent) return 0;
  }
}

int worker_pid(const Mouth::Engine& engine) {
  const auto* worker = dynamic_cast<const WorkerEngine*>(&engine);
  return worker == nullptr ? -1 : worker->pid();
}

}  // namespace voice::synth_worker
