/*
 * Speaks and renders text through a single background worker thread that owns the Kokoro engines.
 * Callers of `Speaker` push speak and render jobs onto a shared queue in `Inner` and wake the
 * worker. Speak jobs carry the generation they were queued under, so `stop` makes them stale by
 * bumping the counter. Render jobs hand back their result through a promise that the caller polls
 * until it is ready, it times out or the client leaves. Renders are streamed sentence by sentence
 * into WAV files written by `WavWriter` in a private folder, which is pruned after each render.
 */
#include "voice/speech/speaker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "voice/control/log.h"
#include "voice/speech/ears.h"
#include "voice/speech/mouth.h"

namespace voice {
namespace speaker {

namespace fs = std::filesystem;
using RenderReply = boost::system::result<Rendered, std::string>;

// A path is constructible from a string, so an error text must be marked as the error.
RenderReply render_error(std::string text) {
  return RenderReply(boost::system::in_place_error, std::move(text));
}

// A request to play text aloud; `generation` is the value of `Inner::generation` when it was
// queued, and the job runs only while the two still match.
struct SpeakJob {
  std::string id;
  std::string text;
  std::string language;
  uint64_t generation = 0;
  int32_t speaker_id = 0;
  float speed = 1.0f;
};

struct RenderJob {
  std::shared_ptr<std::promise<RenderReply>> reply;
  /// Raised when nobody waits for the result any more: the worker stops at the next sentence.
  std::shared_ptr<std::atomic<bool>> abandoned;
  std::string text;
  std::string language;
  int32_t speaker_id = 0;
  float speed = 1.0f;
};

using Job = std::variant<SpeakJob, RenderJob>;

// State shared between `Speaker` and its worker thread, kept alive by shared ownership for as long
// as either side holds it. `queue` is guarded by `queue_mutex` and `wake` signals new jobs.
// `speaking_text` is guarded by `text_mutex`. `generation` counts stops, and `stop` is the flag
// that playback polls.
struct Inner {
  mutable std::mutex text_mutex;
  std::string speaking_text;
  std::mutex queue_mutex;
  std::deque<Job> queue;
  std::condition_variable wake;
  std::atomic<uint64_t> generation{0};
  std::atomic<uint64_t> next_id{0};
  std::atomic<bool> speaking{false};
  std::atomic<bool> stop{false};
  /// Playback failed and was reported; quiet until sound plays again. Worker only.
  bool sound_failing = false;
  std::chrono::milliseconds render_timeout{0};

  void set_text(std::string text) {
    std::lock_guard lock(text_mutex);
    speaking_text = std::move(text);
  }
};

// A plain linear search in `kLanguages`, so the comparison is exact and case-sensitive.
bool supported_language(std::string_view language) {
  return std::find(kLanguages.begin(), kLanguages.end(), language) != kLanguages.end();
}

int32_t voice_id(std::string_view name) {
  // The order of the American English female voices in the multi-language Kokoro voices.bin.
  static constexpr std::array<std::string_view, 11> kVoices = {
      "af_alloy",  "af_aoede", "af_bella", "af_heart", "af_jessica", "af_kore",
      "af_nicole", "af_nova",  "af_river", "af_sarah", "af_sky",
  };
  for (size_t i = 0; i < kVoices.size(); ++i) {
    if (kVoices[i] == name) return static_cast<int32_t>(i);
  }
  // Any name not in the table, including an empty one, falls back to index 3, "af_heart".
  return 3;
}

Backend Backend::real() {
  return {[](const fs::path& dir, int32_t threads, const std::string& language) {
            return Mouth::load(dir, threads, language);
          },
          [](std::span<const float> samples, uint32_t rate, const std::atomic<bool>& stop) {
            return mouth::play(samples, rate, stop);
          }};
}

namespace {

// Half the hardware threads, kept between 1 and 4: 12 threads give 4, 1 thread gives 1, and an
// unknown count gives 2.
int32_t engine_threads() {
  const unsigned n = std::thread::hardware_concurrency();
  if (n == 0) return 2;
  return static_cast<int32_t>(std::clamp(n / 2, 1u, 4u));
}

/// The worker's engines, one per language, loaded on first use and kept.
class Engines {
 public:
  Engines(KokoroSource kokoro, Backend& backend) : kokoro_(std::move(kokoro)), backend_(backend) {}

  // Pointers into the map stay valid as more languages are added, because `std::map` never moves
  // its nodes. A failed load is not cached, so the next call for that language tries again.
  boost::system::result<Mouth*, std::string> get(const std::string& language) {
    if (auto it = engines_.find(language); it != engines_.end()) return &it->second;
    const std::optional<fs::path> dir = kokoro_();
    if (!dir) return std::string("kokoro model directory not found");
    // The result type has no empty state, so it starts as an empty error only to be overwritten by
    // the load.
    boost::system::result<Mouth, std::string> loaded = std::string();
    {
      // The load runs under the global ORT_LOCK, so this worker's model loading is serialized with
      // other code taking that lock.
      std::lock_guard lock(ORT_LOCK);
      loaded = backend_.load(*dir, threads_, language);
    }
    if (!loaded) return loaded.error();
    auto [it, inserted] = engines_.emplace(language, std::move(*loaded));
    log(fmt::format("speaker: kokoro {} loaded", language));
    return &it->second;
  }

  void idle() {
    for (auto& [language, mouth] : engines_) mouth.idle();
  }

 private:
  KokoroSource kokoro_;
  Backend& backend_;
  const int32_t threads_ = engine_threads();
  std::map<std::string, Mouth> engines_;
};

// Plays one job sentence by sentence, checking the generation around every slow step (loading,
// synthesis), so `Speaker::stop` cuts it off at the next check.
void run_speak(Inner& inner, Engines& engines, Backend& backend, const SpeakJob& job) {
  auto current = [&] { return inner.generation.load() == job.generation; };
  if (!current()) return;
  inner.speaking.exchange(true);
  auto engine = engines.get(job.language);
  if (!engine) return log(fmt::format("speaker {}: {}", job.id, engine.error()));
  for (const std::string& sentence : mouth::split_sentences(job.text)) {
    if (!current()) return;
    inner.set_text(sentence);
    auto audio = (*engine)->say(sentence, job.speaker_id, job.speed);
    if (!current()) return;
    // The stop flag is cleared before each sentence plays, because a stop raised during an earlier
    // sentence must not silence this one.
    inner.stop.exchange(false);
    // A stop between the check above and this one is seen here; one after it raises the flag
    // that playback polls.
    if (!current()) return;
    if (!audio) {
      log(fmt::format("speaker {}: {}", job.id, audio.error()));
      // A sentence that fails to synthesize is logged and skipped, and the rest of the text is
      // still spoken.
      continue;
    }
    auto played = backend.play(audio->samples, static_cast<uint32_t>(audio->sample_rate), inner.stop);
    // Without a sound server every sentence fails alike: one line says so until sound plays again.
    if (played) {
      inner.sound_failing = false;
    } else if (!std::exchange(inner.sound_failing, true)) {
      log(fmt::format("sound output: {} (is PulseAudio running?)", played.error()));
    }
  }
}

// Renders a whole text into a new WAV file and returns its path and length in seconds. Every early
// return drops `file` unfinished, and its destructor then removes the partial file.
RenderReply run_render(Engines& engines, const fs::path& render_dir, const RenderJob& job) {
  if (job.abandoned->load()) return render_error("render abandoned");
  auto engine = engines.get(job.language);
  if (!engine) return render_error(engine.error());
  if (auto made = make_private_dir(render_dir); !made) return render_error(made.error());
  // The sound goes to the file sentence by sentence, so a long text never sits in memory whole.
  auto file = create_render_file(render_dir);
  if (!file) return render_error(file.error());
  // Stays 24000 if the text splits into no sentences, so the length is then 0 samples / 24000 = 0
  // seconds.
  int32_t rate = 24000;
  for (const std::string& sentence : mouth::split_sentences(job.text)) {
    if (job.abandoned->load()) return render_error("render abandoned");  // the file goes with `file`
    auto audio = (*engine)->say(sentence, job.speaker_id, job.speed);
    if (!audio) return render_error(audio.error());
    rate = audio->sample_rate;
    if (auto written = file->append(audio->samples); !written) return render_error(written.error());
    // 200 ms after each sentence
    if (auto written = file->append_silence(static_cast<size_t>(rate / 5)); !written)
      return render_error(written.error());
  }
  const float seconds = static_cast<float>(file->samples()) / static_cast<float>(rate);
  if (auto finished = file->finish(static_cast<uint32_t>(rate)); !finished)
    return render_error(finished.error());
  // Pruning runs only after `finish` succeeds and passes the new path, so the file just returned
  // is never removed.
  prune_renders(render_dir, file->path());
  return Rendered{file->path(), seconds};
}

// Builds the 44-byte header of a mono, 16-bit PCM WAV file in little-endian order. The RIFF size
// is the file length minus 8, which is 36 + `data_bytes`, and the byte rate is `sample_rate` * 2.
std::string wav_header(uint32_t data_bytes, uint32_t sample_rate) {
  std::string bytes;
  auto le = [&](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) bytes += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  bytes += "RIFF";
  le(36 + data_bytes, 4);
  bytes += "WAVEfmt ";
  le(16, 4);
  le(1, 2);  // PCM
  le(1, 2);  // one channel
  le(sample_rate, 4);
  le(sample_rate * 2, 4);
  le(2, 2);   // block alignment
  le(16, 2);  // bits per sample
  bytes += "data";
  le(data_bytes, 4);
  return bytes;
}

constexpr size_t kWavHeaderBytes = 44;
// The data size field holds 32 bits.
constexpr size_t kMaxWavSamples = (UINT32_MAX - 36) / 2;

}  // namespace

// Runs forever on its own thread, loading English up front so the first request does not wait for
// it. A failed preload is only logged.
void worker(std::shared_ptr<Inner> inner, KokoroSource kokoro, fs::path render_dir, Backend backend) {
  Engines engines(std::move(kokoro), backend);
  if (auto english = engines.get("en-us"); !english) log(fmt::format("speaker: {}", english.error()));
  for (;;) {
    Job job;
    {
      std::unique_lock lock(inner->queue_mutex);
      // Engines are idled once, with the lock released so callers can queue jobs meanwhile, before
      // the worker starts waiting.
      if (inner->queue.empty()) {
        lock.unlock();
        engines.idle();
        lock.lock();
      }
      while (inner->queue.empty()) {
        // While the queue is empty the worker reports itself silent; the loop also covers spurious
        // wake-ups.
        inner->speaking.exchange(false);
        inner->set_text("");
        inner->wake.wait(lock);
      }
      // Jobs are taken from the front, so jobs that `speak` and `render` push to the front run
      // next.
      job = std::move(inner->queue.front());
      inner->queue.pop_front();
    }
    if (auto* speak = std::get_if<SpeakJob>(&job)) {
      run_speak(*inner, engines, backend, *speak);
    } else {
      auto& render = std::get<RenderJob>(job);
      // Nobody may wait any more (time-out): the result is then dropped with the promise.
      render.reply->set_value(run_render(engines, render_dir, render));
    }
  }
}

boost::system::result<void, std::string> write_wav(const fs::path& path, std::span<const float> samples,
                                                   uint32_t sample_rate) {
  auto file = WavWriter::create(path, /*exclusive=*/false);
  if (!file) return file.error();
  if (auto written = file->append(samples); !written) return written.error();
  return file->finish(sample_rate);
}

WavWriter::WavWriter(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}

// The moved-from writer is marked finished with no descriptor, so its destructor neither closes
// nor removes the file now owned by the new writer.
WavWriter::WavWriter(WavWriter&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      samples_(other.samples_),
      finished_(std::exchange(other.finished_, true)) {}

// A writer dropped before `finish` succeeds removes its file, so unfinished renders leave nothing
// behind.
WavWriter::~WavWriter() {
  if (fd_ >= 0) ::close(fd_);
  if (!finished_) ::unlink(path_.c_str());
}

// O_NOFOLLOW refuses a symlink at the path, and the mode 0600 applies only to a newly created
// file. Exclusive mode fails on an existing file, while the other mode truncates it.
boost::system::result<WavWriter, std::string> WavWriter::create(const fs::path& path, bool exclusive) {
  const int fd = ::open(path.c_str(),
                        O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC), 0600);
  if (fd < 0) return fmt::format("write {}: {}", path.string(), std::strerror(errno));
  WavWriter writer(path, fd);
  // Sizes of zero until `finish` knows them.
  if (auto written = writer.write_at(wav_header(0, 0), 0); !written) return written.error();
  return writer;
}

// `pwrite` may write less than asked or be interrupted, so the loop resumes from where it stopped
// and retries on EINTR.
boost::system::result<void, std::string> WavWriter::write_at(std::string_view bytes, uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fmt::format("write {}: {}", path_.string(), std::strerror(errno));
    bytes.remove_prefix(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

boost::system::result<void, std::string> WavWriter::append(std::span<const float> samples) {
  // The length is checked before any conversion, so a too-long append writes nothing.
  if (samples_ + samples.size() > kMaxWavSamples)
    return fmt::format("write {}: too long for a WAV file", path_.string());
  const std::vector<int16_t> pcm = mouth::to_pcm16(samples);
  std::string bytes;
  bytes.reserve(pcm.size() * 2);
  for (int16_t s : pcm) {
    const auto u = static_cast<uint16_t>(s);
    bytes += static_cast<char>(u & 0xFF);
    bytes += static_cast<char>(u >> 8);
  }
  // Samples are written at their own offset after the header, so the header can be rewritten later
  // without moving data. The count grows only after the write succeeds.
  if (auto written = write_at(bytes, kWavHeaderBytes + samples_ * 2); !written) return written;
  samples_ += samples.size();
  return {};
}

boost::system::result<void, std::string> WavWriter::append_silence(size_t n) {
  return append(std::vector<float>(n, 0.0f));
}

boost::system::result<void, std::string> WavWriter::finish(uint32_t sample_rate) {
  // Rewrites the header with the real sizes. `fd_` is cleared before closing, so the destructor
  // never closes it twice. A failed close leaves `finished_` false, so the file is removed.
  if (auto written = write_at(wav_header(static_cast<uint32_t>(samples_ * 2), sample_rate), 0); !written)
    return written;
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return fmt::format("write {}: {}", path_.string(), std::strerror(errno));
  finished_ = true;
  return {};
}

// Names are render-<ms since epoch>-<counter>.wav. The counter is shared by every call in the
// process, and a name that already exists just moves on to the next number.
boost::system::result<WavWriter, std::string> create_render_file(const fs::path& dir) {
  // Several renders can end within one millisecond, so a counter follows the time.
  static std::atomic<uint64_t> counter{0};
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  for (;;) {
    const fs::path path = dir / fmt::format("render-{}-{}.wav", ms, counter.fetch_add(1) + 1);
    auto file = WavWriter::create(path, /*exclusive=*/true);
    // Any failure other than an existing file is returned at once instead of retried.
    if (file || errno != EEXIST) return file;
  }
}

// Keeps the newest renders and removes older ones, along with any older than 24 hours. Symlinks,
// other file names and entries whose time cannot be read are left alone, and an unreadable folder
// removes nothing.
void prune_renders(const fs::path& dir, const fs::path& keep) {
  constexpr size_t kKeep = 100;
  constexpr auto kMaxAge = std::chrono::hours(24);
  std::vector<std::pair<fs::file_time_type, fs::path>> renders;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("render-") || !name.ends_with(".wav") || it->path() == keep) continue;
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
    const auto written = it->last_write_time(entry_ec);
    if (!entry_ec) renders.emplace_back(written, it->path());
  }
  std::sort(renders.begin(), renders.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  const auto oldest_kept = fs::file_time_type::clock::now() - kMaxAge;
  for (size_t i = 0; i < renders.size(); ++i) {
    // The file just written counts as one of the newest.
    if (i + 1 >= kKeep || renders[i].first < oldest_kept) fs::remove(renders[i].second, ec);
  }
}

// Makes `dir` with mode 0700 and then checks it with `lstat`, which does not follow links. A
// symlink, a non-folder or a folder owned by another user is refused. Group or other permission
// bits are stripped back to 0700.
boost::system::result<void, std::string> make_private_dir(const fs::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (ec) return ec.message();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::string(std::strerror(errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::string(std::strerror(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return fmt::format("{} is not a private folder of this user", dir.string());
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return std::string(std::strerror(errno));
  return {};
}

}  // namespace speaker

Speaker::Speaker(std::shared_ptr<speaker::Inner> inner, std::shared_ptr<FirstRun> first_run)
    : inner_(std::move(inner)), first_run_(std::move(first_run)) {}

// The worker is detached and owns its own share of `Inner`. If the thread cannot be made, this is
// logged and a Speaker is still returned, but nothing will ever serve its queue.
Speaker Speaker::start(std::filesystem::path kokoro_dir, std::filesystem::path render_dir,
                       speaker::Options options) {
  auto inner = std::make_shared<speaker::Inner>();
  inner->render_timeout = options.render_timeout;
  try {
    std::thread(
        speaker::worker, inner, [dir = std::move(kokoro_dir)] { return std::optional(dir); },
        std::move(render_dir), std::move(options.backend))
        .detach();
  } catch (const std::system_error& e) {
    log(fmt::format("speaker: worker thread: {}", e.what()));
  }
  return Speaker(std::move(inner), nullptr);
}

Speaker Speaker::start_with_firstrun(std::shared_ptr<FirstRun> first_run, std::filesystem::path render_dir,
                                     speaker::KokoroSource kokoro, speaker::Options options) {
  auto inner = std::make_shared<speaker::Inner>();
  inner->render_timeout = options.render_timeout;
  try {
    std::thread([inner, first_run, kokoro = std::move(kokoro), render_dir = std::move(render_dir),
                 backend = std::move(options.backend)]() mutable {
      // The worker starts, and loads English, only once the first run reports ready; until then
      // jobs just wait in the queue.
      first_run->wait_until_ready();
      speaker::worker(std::move(inner), std::move(kokoro), std::move(render_dir), std::move(backend));
    }).detach();
  } catch (const std::system_error& e) {
    log(fmt::format("speaker: worker thread: {}", e.what()));
  }
  return Speaker(std::move(inner), std::move(first_run));
}

// Returns the job id, or nullopt when the queue already holds `kMaxQueue` jobs.
std::optional<std::string> Speaker::speak(std::string text, int32_t speaker_id, float speed,
                                          std::string language, bool front) {
  std::lock_guard lock(inner_->queue_mutex);
  if (inner_->queue.size() >= speaker::kMaxQueue) return std::nullopt;
  // The id is taken under the lock, so ids follow the order in which jobs are queued.
  const std::string id = fmt::format("r{}", inner_->next_id.fetch_add(1) + 1);
  // The generation is read here, so a `stop` called after this point makes the job stale.
  speaker::SpeakJob job{id,   std::move(text), std::move(language), inner_->generation.load(), speaker_id,
                        speed};
  if (front)
    inner_->queue.emplace_front(std::move(job));
  else
    inner_->queue.emplace_back(std::move(job));
  // Set at once, so `state` reports speaking even before the worker takes the job.
  inner_->speaking.exchange(true);
  inner_->wake.notify_one();
  return id;
}

// Bumping the generation first makes the playing job and any job queued under the old value stale.
// Queued speak jobs are then dropped, while render jobs stay. Raising `stop` last ends the sound
// already playing.
void Speaker::stop() {
  inner_->generation.fetch_add(1);
  {
    std::lock_guard lock(inner_->queue_mutex);
    std::erase_if(inner_->queue,
                  [](const speaker::Job& job) { return std::holds_alternative<speaker::SpeakJob>(job); });
  }
  inner_->stop.exchange(true);
}

// Queues the render at the front and waits for it in 100 ms steps, checking `client_gone` after
// each step, until the result arrives or `render_timeout` passes.
boost::system::result<speaker::Rendered, std::string> Speaker::render(
    std::string text, int32_t speaker_id, float speed, std::string language,
    const std::function<bool()>& client_gone) {
  auto reply = std::make_shared<std::promise<speaker::RenderReply>>();
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  auto result = reply->get_future();
  {
    std::lock_guard lock(inner_->queue_mutex);
    if (inner_->queue.size() >= speaker::kMaxQueue) return speaker::render_error(speaker::kQueueFull);
    inner_->queue.emplace_front(
        speaker::RenderJob{reply, abandoned, std::move(text), std::move(language), speaker_id, speed});
  }
  reply.reset();  // the queued job holds the only promise: a job that is dropped breaks it
  inner_->wake.notify_one();
  // A render given up while still queued leaves the queue at once: else renders whose clients
  // left would hold the queue's places until the worker reached them, refusing new jobs meanwhile.
  const auto give_up = [&](const char* why) {
    // Raising `abandoned` also stops a render the worker is already running, at its next sentence.
    abandoned->store(true);
    {
      std::lock_guard lock(inner_->queue_mutex);
      std::erase_if(inner_->queue, [&](const speaker::Job& job) {
        const auto* queued = std::get_if<speaker::RenderJob>(&job);
        // Only this call's own job is matched, by the identity of its shared flag.
        return queued != nullptr && queued->abandoned == abandoned;
      });
    }
    return speaker::render_error(why);
  };
  const auto deadline = std::chrono::steady_clock::now() + inner_->render_timeout;
  constexpr std::chrono::milliseconds kLook(100);
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (result.wait_for(std::min<std::chrono::steady_clock::duration>(left, kLook)) ==
        std::future_status::ready)
      break;
    if (client_gone && client_gone()) return give_up("client gone");
    if (std::chrono::steady_clock::now() >= deadline) return give_up("render timeout");
  }
  try {
    // A job erased from the queue destroys the only promise, so `get` throws `future_error` for
    // the broken promise, which is reported as a time-out.
    return result.get();
  } catch (const std::future_error&) {
    return speaker::render_error("render timeout");
  }
}

SpeakingState Speaker::state() const {
  std::lock_guard lock(inner_->text_mutex);
  // The flag and the text are read together under `text_mutex`, but the flag itself is atomic and
  // may change between the two reads.
  return {inner_->speaking.load(), inner_->speaking_text};
}

firstrun::Snapshot Speaker::model_state() const {
  // A speaker started without a first run has its model on hand, so it always reports Ready with
  // an empty text.
  if (!first_run_) return {firstrun::State::Ready, ""};
  return first_run_->snapshot();
}

// Returns nullopt when the model is ready, either already or right after `on_voice_on`; otherwise
// returns the snapshot taken after that call, so the caller sees why voice is not ready.
std::optional<firstrun::Snapshot> Speaker::ensure_ready() const {
  if (!first_run_) return std::nullopt;
  if (first_run_->snapshot().state == firstrun::State::Ready) return std::nullopt;
  first_run_->on_voice_on();
  auto now = first_run_->snapshot();
  if (now.state == firstrun::State::Ready) return std::nullopt;
  return now;
}

}  // namespace voice
