/*
 * Loads Kokoro speech synthesis through the sherpa-onnx C API, turns text into float audio and
 * plays that audio. Mouth::load checks the folder's files and the library version, then leaves
 * building the engine to synth_worker::start. create_engine builds the in-process engine by
 * wrapping the C handle in SherpaTts. Mouth::say hands Engine::generate a callback that copies the
 * engine's buffer into an Audio before generate releases it. split_sentences, to_pcm16 and
 * play/play_on cut the text, convert the samples and write them period by period to a PcmOutput.
 */
#include "voice/speech/mouth.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "common/error.h"
#include "voice/audio/pulse_out.h"
#include "voice/control/unicode.h"
#include "voice/speech/sherpa.h"
#include "voice/speech/sherpa_api.h"
#include "voice/speech/synth_worker.h"

namespace voice {

namespace fs = std::filesystem;

namespace {

// The error_code overload makes a missing or unreadable path return false instead of throwing. A
// directory also gives false, so a folder named model.onnx counts as a missing file.
bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// A regular file where the folder should be gives false, which load reports as a missing dir.
bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

/// One sherpa-onnx offline text-to-speech engine.
class SherpaTts : public Mouth::Engine {
 public:
  // Owns the handle from SherpaOnnxCreateOfflineTts; create_engine only builds one when that
  // handle is non-null. Copying is deleted because two copies would each destroy the same handle.
  explicit SherpaTts(const SherpaOnnxOfflineTts* handle) : handle_(handle) {}
  ~SherpaTts() override { SherpaOnnxDestroyOfflineTts(handle_); }
  SherpaTts(const SherpaTts&) = delete;
  SherpaTts& operator=(const SherpaTts&) = delete;

  std::optional<std::string> generate(
      const std::string& text, int32_t speaker_id, float speed,
      const std::function<void(const SherpaOnnxGeneratedAudio*)>& take) override {
    // generate always returns nullopt. A failed synthesis reaches the caller only as a null
    // pointer handed to take. The buffer is destroyed once take returns or throws, so take must
    // copy whatever it keeps.
    const SherpaOnnxGeneratedAudio* audio =
        SherpaOnnxOfflineTtsGenerate(handle_, text.c_str(), speaker_id, speed);
    try {
      take(audio);
    } catch (...) {
      if (audio != nullptr) SherpaOnnxDestroyOfflineTtsGeneratedAudio(audio);
      // The buffer is released first and then the exception goes on to the caller unchanged.
      throw;
    }
    if (audio != nullptr) SherpaOnnxDestroyOfflineTtsGeneratedAudio(audio);
    return std::nullopt;
  }

 private:
  const SherpaOnnxOfflineTts* handle_;
};

}  // namespace

Mouth::Mouth(std::unique_ptr<Engine> engine) : engine_(std::move(engine)) {}
Mouth::Mouth(Mouth&&) noexcept = default;
Mouth& Mouth::operator=(Mouth&&) noexcept = default;
Mouth::~Mouth() = default;

// The checks run in a fixed order: the four files, then espeak-ng-data, then the library version,
// and only then the worker. The first failure is the one reported. lexicon-zh.txt and dict are
// handed to the engine but are not checked here.
boost::system::result<Mouth, std::string> Mouth::load(const fs::path& kokoro_dir, int32_t threads,
                                                      const std::string& language) {
  for (const char* name : {"model.onnx", "voices.bin", "tokens.txt", "lexicon-us-en.txt"}) {
    if (const fs::path file = kokoro_dir / name; !is_file(file))
      return fmt::format("missing file: {}", file.string());
  }
  if (const fs::path data = kokoro_dir / "espeak-ng-data"; !is_dir(data))
    return fmt::format("missing dir: {}", data.string());
  // The version is checked before the worker starts, so a library of another version never
  // receives a config laid out for 1.13.8.
  if (auto error = sherpa::check_library()) return std::move(*error);
  auto engine = synth_worker::start(kokoro_dir, threads, language);
  if (!engine) return engine.error();
  return Mouth(std::move(*engine));
}

boost::system::result<Audio, std::string> Mouth::say(const std::string& text, int32_t speaker_id,
                                                     float speed) {
  // The engine takes a C string: a NUL would silently cut the text short.
  if (text.find('\0') != std::string::npos) return std::string("tts: text holds a NUL character");
  // out starts as the null-audio error and keeps it when take is never called or gets a null
  // pointer.
  boost::system::result<Audio, std::string> out = std::string("tts: audio is null");
  const auto take_audio = [&](const SherpaOnnxGeneratedAudio* audio) {
    if (audio == nullptr) return;
    // n == 0 with a non-null samples pointer passes every check and gives an Audio with no
    // samples.
    if (audio->n < 0) {
      out = std::string("tts: no samples found");
    } else if (audio->samples == nullptr) {
      out = std::string("tts: audio samples are null");
    } else if (audio->sample_rate <= 0) {
      out = fmt::format("tts: sample rate {} cannot be played", audio->sample_rate);
    } else {
      // The samples are copied now because SherpaTts destroys the buffer as soon as this callback
      // returns.
      out = Audio{std::vector<float>(audio->samples, audio->samples + audio->n), audio->sample_rate};
    }
  };
  // Only engine-level failures get the prefix here; the checks inside take_audio already carry
  // "tts: ".
  if (auto failed = engine_->generate(text, speaker_id, speed, take_audio))
    return fmt::format("tts: {}", *failed);
  return out;
}

void Mouth::idle() { engine_->idle(); }

namespace mouth {

std::unique_ptr<Mouth::Engine> create_engine(const fs::path& kokoro_dir, int32_t threads,
                                             const std::string& language) {
  // The two lexicons are joined into one comma-separated value, English first, e.g.
  // "/k/lexicon-us-en.txt,/k/lexicon-zh.txt".
  const fs::path lexicon_en = kokoro_dir / "lexicon-us-en.txt", lexicon_zh = kokoro_dir / "lexicon-zh.txt";
  // The config stores only c_str() pointers, so these strings must stay alive until
  // SherpaOnnxCreateOfflineTts returns.
  const std::string model_s = (kokoro_dir / "model.onnx").string(),
                    voices_s = (kokoro_dir / "voices.bin").string(),
                    tokens_s = (kokoro_dir / "tokens.txt").string(),
                    data_s = (kokoro_dir / "espeak-ng-data").string(),
                    dict_s = (kokoro_dir / "dict").string(),
                    lexicon_s = fmt::format("{},{}", lexicon_en.string(), lexicon_zh.string());
  SherpaOnnxOfflineTtsConfig config;
  // Zeroing leaves every other model family's pointers null and its numbers 0, and it also clears
  // the padding bytes.
  std::memset(&config, 0, sizeof config);
  config.model.kokoro.model = model_s.c_str();
  config.model.kokoro.voices = voices_s.c_str();
  config.model.kokoro.tokens = tokens_s.c_str();
  config.model.kokoro.data_dir = data_s.c_str();
  config.model.kokoro.dict_dir = dict_s.c_str();
  config.model.kokoro.lexicon = lexicon_s.c_str();
  config.model.kokoro.length_scale = 1.0f;
  // This pointer is borrowed from the caller's string and is valid only for the length of this
  // call.
  config.model.kokoro.lang = language.c_str();
  config.model.num_threads = threads;
  const SherpaOnnxOfflineTts* handle = SherpaOnnxCreateOfflineTts(&config);
  if (handle == nullptr) return nullptr;
  return std::make_unique<SherpaTts>(handle);
}

std::vector<std::string> split_sentences(std::string_view text) {
  // Working on bytes is working on characters here: the end marks and the space are ASCII, and
  // no byte of a multi-byte UTF-8 sequence is ASCII.
  std::vector<std::string> sentences;
  size_t start = 0;
  // cut trims text[start, end) and drops the piece if it is empty, but start moves to end either
  // way. Dropped whitespace is therefore never read twice.
  auto cut = [&](size_t end) {
    const std::string_view sentence = unicode::trim(text.substr(start, end - start));
    if (!sentence.empty()) sentences.emplace_back(sentence);
    start = end;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // For "end. start", the '.' at i=3 is followed by a space, so cut(4) yields "end.". In "3.5"
    // the '.' is followed by '5', so no cut happens there.
    if ((c == '.' || c == '!' || c == '?') && (i + 1 == text.size() || text[i + 1] == ' ')) cut(i + 1);
  }
  // This picks up the tail after the last mark. When the text ends on a mark, the tail is empty
  // and is dropped.
  cut(text.size());
  return sentences;
}

std::vector<int16_t> to_pcm16(std::span<const float> samples) {
  std::vector<int16_t> out;
  out.reserve(samples.size());
  for (float s : samples) {
    if (std::isnan(s)) {
      out.push_back(0);
      continue;
    }
    // The inner clamp maps ±inf to ±1, so the result lies within ±32767 and -32768 never occurs.
    // Examples: 0.5 becomes 16383.5 and is stored as 16383; -2 becomes -32767.
    const float scaled = std::clamp(std::clamp(s, -1.0f, 1.0f) * 32767.0f, -32768.0f, 32767.0f);
    out.push_back(static_cast<int16_t>(scaled));  // truncates toward zero
  }
  return out;
}

boost::system::result<void, std::string> play(std::span<const float> samples, uint32_t sample_rate,
                                              const std::atomic<bool>& stop) {
  // With no samples the device is never opened.
  if (samples.empty()) return {};
  try {
    // A common::Error from opening the device becomes this function's error text through the catch
    // below.
    auto output = open_default_output(sample_rate);
    return play_on(*output, samples, stop);
  } catch (const common::Error& e) {
    return e.message();
  }
}

boost::system::result<void, std::string> play_on(PcmOutput& output, std::span<const float> samples,
                                                 const std::atomic<bool>& stop) {
  if (samples.empty()) return {};
  try {
    const std::vector<int16_t> pcm = to_pcm16(samples);
    // A period of 0 is raised to 1 so that the loop always advances. With 10 samples and a period
    // of 4 the writes are 4, 4 and 2 frames.
    const size_t period = std::max<size_t>(output.period_frames(), 1);
    for (size_t at = 0; at < pcm.size(); at += period) {
      // stop is checked before every write. A raised stop halts the output and still returns
      // success.
      if (stop.load()) {
        output.stop();
        return {};
      }
      output.write(std::span(pcm).subspan(at, std::min(period, pcm.size() - at)));
    }
    // After the last write the loop polls drained() every 20 ms. It returns without calling stop()
    // when playback ends by itself.
    while (!stop.load()) {
      if (output.drained()) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // This is reached only when stop was raised while draining.
    output.stop();
    return {};
  } catch (const common::Error& e) {
    return e.message();
  }
}

}  // namespace mouth
}  // namespace voice
