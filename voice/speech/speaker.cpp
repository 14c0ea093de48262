#include "voice/speech/speaker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "common/unique_fd.h"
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
  std::string text;
  std::string language;
  int32_t speaker_id = 0;
  float speed = 1.0f;
};

using Job = std::variant<SpeakJob, RenderJob>;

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
  std::chrono::milliseconds render_timeout{0};

  void set_text(std::string text) {
    std::lock_guard lock(text_mutex);
    speaking_text = std::move(text);
  }
};

int32_t voice_id(std::string_view name) {
  // The order of the American English female voices in the multi-language Kokoro voices.bin.
  static constexpr std::array<std::string_view, 11> kVoices = {
      "af_alloy",  "af_aoede", "af_bella", "af_heart", "af_jessica", "af_kore",
      "af_nicole", "af_nova",  "af_river", "af_sarah", "af_sky",
  };
  for (size_t i = 0; i < kVoices.size(); ++i) {
    if (kVoices[i] == name) return static_cast<int32_t>(i);
  }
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

int32_t engine_threads() {
  const unsigned n = std::thread::hardware_concurrency();
  if (n == 0) return 2;
  return static_cast<int32_t>(std::clamp(n / 2, 1u, 4u));
}

/// The worker's engines, one per language, loaded on first use and kept.
class Engines {
 public:
  Engines(KokoroSource kokoro, Backend& backend) : kokoro_(std::move(kokoro)), backend_(backend) {}

  boost::system::result<Mouth*, std::string> get(const std::string& language) {
    if (auto it = engines_.find(language); it != engines_.end()) return &it->second;
    const std::optional<fs::path> dir = kokoro_();
    if (!dir) return std::string("kokoro model directory not found");
    boost::system::result<Mouth, std::string> loaded = std::string();
    {
      std::lock_guard lock(ORT_LOCK);
      loaded = backend_.load(*dir, threads_, language);
    }
    if (!loaded) return loaded.error();
    auto [it, inserted] = engines_.emplace(language, std::move(*loaded));
    log(fmt::format("speaker: kokoro {} loaded", language));
    return &it->second;
  }

 private:
  KokoroSource kokoro_;
  Backend& backend_;
  const int32_t threads_ = engine_threads();
  std::map<std::string, Mouth> engines_;
};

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
    inner.stop.exchange(false);
    // A stop between the check above and this one is seen here; one after it raises the flag
    // that playback polls.
    if (!current()) return;
    if (!audio) {
      log(fmt::format("speaker {}: {}", job.id, audio.error()));
      continue;
    }
    auto played = backend.play(audio->samples, static_cast<uint32_t>(audio->sample_rate), inner.stop);
    if (!played) log(fmt::format("speaker {}: {}", job.id, played.error()));
  }
}

RenderReply run_render(Engines& engines, const fs::path& render_dir, const RenderJob& job) {
  auto engine = engines.get(job.language);
  if (!engine) return render_error(engine.error());
  std::vector<float> samples;
  int32_t rate = 24000;
  for (const std::string& sentence : mouth::split_sentences(job.text)) {
    auto audio = (*engine)->say(sentence, job.speaker_id, job.speed);
    if (!audio) return render_error(audio.error());
    samples.insert(samples.end(), audio->samples.begin(), audio->samples.end());
    rate = audio->sample_rate;
    samples.resize(samples.size() + static_cast<size_t>(rate / 5), 0.0f);  // 200 ms after each sentence
  }
  if (auto made = make_private_dir(render_dir); !made) return render_error(made.error());
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  const fs::path path = render_dir / fmt::format("render-{}.wav", ms);
  if (auto written = write_wav(path, samples, static_cast<uint32_t>(rate)); !written)
    return render_error(written.error());
  return Rendered{path, static_cast<float>(samples.size()) / static_cast<float>(rate)};
}

}  // namespace

void worker(std::shared_ptr<Inner> inner, KokoroSource kokoro, fs::path render_dir, Backend backend) {
  Engines engines(std::move(kokoro), backend);
  if (auto english = engines.get("en-us"); !english) log(fmt::format("speaker: {}", english.error()));
  for (;;) {
    Job job;
    {
      std::unique_lock lock(inner->queue_mutex);
      while (inner->queue.empty()) {
        inner->speaking.exchange(false);
        inner->set_text("");
        inner->wake.wait(lock);
      }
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
  const std::vector<int16_t> pcm = mouth::to_pcm16(samples);
  const auto data = static_cast<uint32_t>(pcm.size() * 2);
  std::string bytes;
  bytes.reserve(44 + data);
  auto le = [&](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) bytes += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  bytes += "RIFF";
  le(36 + data, 4);
  bytes += "WAVEfmt ";
  le(16, 4);
  le(1, 2);  // PCM
  le(1, 2);  // one channel
  le(sample_rate, 4);
  le(sample_rate * 2, 4);
  le(2, 2);   // block alignment
  le(16, 2);  // bits per sample
  bytes += "data";
  le(data, 4);
  for (int16_t s : pcm) le(static_cast<uint16_t>(s), 2);

  auto failed = [&](int err) { return fmt::format("write {}: {}", path.string(), std::strerror(err)); };
  common::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return failed(errno);
  if (!common::write_all(fd.get(), bytes)) return failed(errno);
  if (!fd.close()) return failed(errno);
  return {};
}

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
      first_run->wait_until_ready();
      speaker::worker(std::move(inner), std::move(kokoro), std::move(render_dir), std::move(backend));
    }).detach();
  } catch (const std::system_error& e) {
    log(fmt::format("speaker: worker thread: {}", e.what()));
  }
  return Speaker(std::move(inner), std::move(first_run));
}

std::string Speaker::speak(std::string text, int32_t speaker_id, float speed, std::string language,
                           bool front) {
  const std::string id = fmt::format("r{}", inner_->next_id.fetch_add(1) + 1);
  speaker::SpeakJob job{id,   std::move(text), std::move(language), inner_->generation.load(), speaker_id,
                        speed};
  {
    std::lock_guard lock(inner_->queue_mutex);
    if (front)
      inner_->queue.emplace_front(std::move(job));
    else
      inner_->queue.emplace_back(std::move(job));
  }
  inner_->speaking.exchange(true);
  inner_->wake.notify_one();
  return id;
}

void Speaker::stop() {
  inner_->generation.fetch_add(1);
  {
    std::lock_guard lock(inner_->queue_mutex);
    std::erase_if(inner_->queue,
                  [](const speaker::Job& job) { return std::holds_alternative<speaker::SpeakJob>(job); });
  }
  inner_->stop.exchange(true);
}

boost::system::result<speaker::Rendered, std::string> Speaker::render(std::string text, int32_t speaker_id,
                                                                      float speed, std::string language) {
  auto reply = std::make_shared<std::promise<speaker::RenderReply>>();
  auto result = reply->get_future();
  {
    std::lock_guard lock(inner_->queue_mutex);
    inner_->queue.emplace_front(
        speaker::RenderJob{reply, std::move(text), std::move(language), speaker_id, speed});
  }
  reply.reset();  // the queued job holds the only promise: a job that is dropped breaks it
  inner_->wake.notify_one();
  if (result.wait_for(inner_->render_timeout) != std::future_status::ready)
    return speaker::render_error("render timeout");
  try {
    return result.get();
  } catch (const std::future_error&) {
    return speaker::render_error("render timeout");
  }
}

SpeakingState Speaker::state() const {
  std::lock_guard lock(inner_->text_mutex);
  return {inner_->speaking.load(), inner_->speaking_text};
}

firstrun::Snapshot Speaker::model_state() const {
  if (!first_run_) return {firstrun::State::Ready, ""};
  return first_run_->snapshot();
}

std::optional<firstrun::Snapshot> Speaker::ensure_ready() const {
  if (!first_run_) return std::nullopt;
  if (first_run_->snapshot().state == firstrun::State::Ready) return std::nullopt;
  first_run_->on_voice_on();
  auto now = first_run_->snapshot();
  if (now.state == firstrun::State::Ready) return std::nullopt;
  return now;
}

}  // namespace voice
