#include "voice/speech/synth_worker.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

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

/// Waits for the worker to report its engine loaded; false when it ended instead.
bool await_ready(Worker& worker) {
  char byte = 0;
  worker.ready = read_exact(worker.socket.get(), &byte, 1) && byte == kReady;
  return worker.ready;
}

class WorkerEngine : public Mouth::Engine {
 public:
  WorkerEngine(Launch launch, Worker first, int sentences_per_worker)
      : launch_(std::move(launch)), worker_(std::move(first)), limit_(sentences_per_worker) {}

  std::optional<std::string> generate(
      const std::string& text, int32_t speaker_id, float speed,
      const std::function<void(const SherpaOnnxGeneratedAudio*)>& take) override {
    if (auto not_ready = ensure_ready()) return not_ready;
    ++sentences_;
    const int fd = worker_->socket.get();
    const Request request{static_cast<uint32_t>(text.size()), speaker_id, speed};
    Reply reply;
    if (!send_bytes(fd, &request, sizeof request) || !send_bytes(fd, text.data(), text.size()) ||
        !read_exact(fd, &reply, sizeof reply))
      return lost();
    if (reply.made == 0) {
      take(nullptr);
      return std::nullopt;
    }
    std::vector<float> samples;
    if (reply.has_samples != 0 && reply.n > 0) {
      if (reply.n > kMaxSamples) return lost();
      samples.resize(static_cast<size_t>(reply.n));
      if (!read_exact(fd, samples.data(), samples.size() * sizeof(float))) return lost();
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
    if (worker_->ready || await_ready(*worker_)) return std::nullopt;
    worker_.reset();
    return std::string("the synthesis worker could not load the engine");
  }

  /// The worker ended mid-sentence (or broke the protocol): a new one starts loading at once
  /// and this sentence fails.
  std::string lost() {
    worker_.reset();
    replace();
    return "the synthesis worker ended";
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
  auto worker = spawn(launch);
  if (!worker) return worker.error();
  if (!await_ready(*worker))
    return fmt::format(
        "SherpaOnnxCreateOfflineTts failed: the model files in {} are damaged or not a Kokoro voice",
        kokoro_dir.string());
  return std::unique_ptr<Mouth::Engine>(
      std::make_unique<WorkerEngine>(std::move(launch), std::move(*worker), options.sentences_per_worker));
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
