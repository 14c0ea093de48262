/*
 * Finds the models folders, loads a sherpa-onnx transducer recogniser, turns whole utterances of
 * 16 kHz float samples into trimmed text, and reads strict 16-bit mono 16 kHz WAV files.
 * Ears::load holds ORT_LOCK while it checks that the four model files exist. It then has
 * sherpa::loads_apart try them in the try mode, and only after that creates the recogniser here.
 * Ears forwards samples to its Engine, which for loaded models is a SherpaRecognizer that owns the
 * library handle. run_transcribe reads the WAV before loading, then prints one line of text.
 */
#include "voice/speech/ears.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <ostream>

#include <fmt/format.h>

#include "common/unique_fd.h"
#include "voice/control/env.h"
#include "voice/control/platform.h"
#include "voice/control/unicode.h"
#include "voice/speech/sherpa.h"
#include "voice/speech/sherpa_api.h"

namespace voice {

// Ears::load takes this with a lock_guard, which releases it on every return path, each error
// included.
std::mutex ORT_LOCK;

namespace fs = std::filesystem;

namespace {

// Used both for the recogniser's feature settings and for the rate passed with each waveform;
// read_wav_16k_mono also accepts only 16000, so all three agree.
constexpr int32_t kSampleRate = 16000;

/// True when the path's metadata can be read (a file, a folder or anything else).
bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

/// The first folder among QUARN_VOICE_MODELS and the default candidates that holds `marker`.
std::optional<fs::path> find_models_root(const fs::path& marker) {
  for (const auto& dir : ears::search_dirs()) {
    if (path_exists(dir / marker)) return dir;
  }
  return std::nullopt;
}

/// The whole of a regular file of at most `limit` bytes. Opened without waiting (a FIFO would
/// block) and checked on the open descriptor, so what is read is what was checked.
boost::system::result<std::string, std::string> read_regular_file(const fs::path& path, uint64_t limit) {
  using Read = boost::system::result<std::string, std::string>;
  auto fail = [](std::string text) { return Read(boost::system::in_place_error, std::move(text)); };
  const std::string too_large = fmt::format("{} is larger than {} MiB", path.string(), limit >> 20);
  // The system's text alone would not say which file it is about.
  auto system_error = [&] { return fail(fmt::format("{}: {}", path.string(), std::strerror(errno))); };
  // O_NONBLOCK keeps open from waiting for a writer on a FIFO; the fstat check below then rejects
  // it as not regular.
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return system_error();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return system_error();
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("not a regular file: {}", path.string()));
  // A file of exactly limit bytes passes; one byte more is refused before any reading.
  if (static_cast<uint64_t>(st.st_size) > limit) return fail(too_large);
  auto bytes = common::read_all(fd.get(), limit);
  // When read_all fails with EFBIG the file is reported as too large, not with the system text.
  if (!bytes) return errno == EFBIG ? fail(too_large) : system_error();
  return Read(boost::system::in_place_value, std::move(*bytes));
}

/// One sherpa-onnx offline recogniser.
class SherpaRecognizer : public Ears::Engine {
 public:
  explicit SherpaRecognizer(const SherpaOnnxOfflineRecognizer* handle) : handle_(handle) {}
  ~SherpaRecognizer() override { SherpaOnnxDestroyOfflineRecognizer(handle_); }
  SherpaRecognizer(const SherpaRecognizer&) = delete;
  SherpaRecognizer& operator=(const SherpaRecognizer&) = delete;

  std::string decode(std::span<const float> samples) override {
    // The library counts samples in int32; 2^31 samples are 37 hours at 16 kHz.
    const auto n = static_cast<int32_t>(std::min<size_t>(samples.size(), INT32_MAX));
    const SherpaOnnxOfflineStream* stream = SherpaOnnxCreateOfflineStream(handle_);
    if (stream == nullptr) return {};
    SherpaOnnxAcceptWaveformOffline(stream, kSampleRate, samples.data(), n);
    SherpaOnnxDecodeOfflineStream(handle_, stream);
    std::string text;
    if (const SherpaOnnxOfflineRecognizerResult* result = SherpaOnnxGetOfflineStreamResult(stream)) {
      // The text is copied out first because the result is freed on the next line.
      if (result->text != nullptr) text = result->text;
      SherpaOnnxDestroyOfflineRecognizerResult(result);
    }
    SherpaOnnxDestroyOfflineStream(stream);
    return text;
  }

 private:
  const SherpaOnnxOfflineRecognizer* handle_;
};

uint16_t u16_at(const std::string& bytes, size_t at) {
  // Little-endian: bytes 0x34 then 0x12 give 0x1234. The caller must keep at + 1 inside bytes.
  return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8);
}

uint32_t u32_at(const std::string& bytes, size_t at) {
  return static_cast<uint32_t>(u16_at(bytes, at)) | static_cast<uint32_t>(u16_at(bytes, at + 2)) << 16;
}

}  // namespace

Ears::Ears(std::unique_ptr<Engine> engine) : engine_(std::move(engine)) {}
Ears::Ears(Ears&&) noexcept = default;
Ears& Ears::operator=(Ears&&) noexcept = default;
Ears::~Ears() = default;

namespace {

/// The recogniser's model files in `dir`, as the bytes the file system uses, so that any name
/// that exists can be opened.
struct RecognizerFiles {
  // Each path is kept as a std::string, so the c_str pointers handed to the library stay valid as
  // long as this object does.
  explicit RecognizerFiles(const fs::path& dir)
      : encoder((dir / "encoder.int8.onnx").string()),
        decoder((dir / "decoder.int8.onnx").string()),
        joiner((dir / "joiner.int8.onnx").string()),
        tokens((dir / "tokens.txt").string()) {}

  /// The library's settings; they point into this object.
  SherpaOnnxOfflineRecognizerConfig config(int32_t threads) const {
    SherpaOnnxOfflineRecognizerConfig config;
    std::memset(&config, 0, sizeof config);
    config.feat_config.sample_rate = kSampleRate;
    config.feat_config.feature_dim = 80;
    config.model_config.transducer.encoder = encoder.c_str();
    config.model_config.transducer.decoder = decoder.c_str();
    config.model_config.transducer.joiner = joiner.c_str();
    config.model_config.tokens = tokens.c_str();
    config.model_config.model_type = "nemo_transducer";
    config.model_config.num_threads = threads;
    config.model_config.provider = "cpu";
    config.decoding_method = "greedy_search";
    return config;
  }

  std::string encoder, decoder, joiner, tokens;
};

}  // namespace

boost::system::result<Ears, std::string> Ears::load(const fs::path& models, int32_t threads) {
  // The lock covers the file checks, the trial and the creation, so no other model load overlaps
  // any of them.
  std::lock_guard lock(ORT_LOCK);
  const fs::path dir = models / ears::kRecognizerDir;
  const RecognizerFiles files(dir);
  // Checked in this order, so the error names the first missing file: encoder, then decoder,
  // joiner, tokens.
  for (const std::string* file : {&files.encoder, &files.decoder, &files.joiner, &files.tokens}) {
    if (!path_exists(*file)) return fmt::format("missing {}", *file);
  }
  if (auto error = sherpa::check_library()) return std::move(*error);

  const std::string failed = "SherpaOnnxCreateOfflineRecognizer failed";
  // tried is itself a result: an error when the trial could not be run, else a flag telling
  // whether the files loaded and decoded there.
  const auto tried = sherpa::loads_apart(ears::kTryFlag, dir);
  if (!tried) return fmt::format("{}: cannot try the model files: {}", failed, tried.error());
  if (!*tried)
    return fmt::format("{}: the model files in {} are damaged or not this recogniser's", failed,
                       dir.string());
  // files outlives this call, so the pointers inside config stay valid while the library reads
  // them.
  const auto config = files.config(threads);
  const SherpaOnnxOfflineRecognizer* handle = SherpaOnnxCreateOfflineRecognizer(&config);
  if (handle == nullptr) return failed;
  return Ears(std::make_unique<SherpaRecognizer>(handle));
}

std::string Ears::transcribe(std::span<const float> samples) {
  return std::string(unicode::trim(engine_->decode(samples)));
}

namespace ears {

std::vector<fs::path> search_dirs() {
  std::vector<fs::path> dirs;
  if (auto value = env_text("QUARN_VOICE_MODELS")) dirs.emplace_back(*value);
  for (auto& dir : platform::default_model_dirs()) dirs.push_back(std::move(dir));
  return dirs;
}

std::string search_dirs_text() {
  std::string text;
  for (const auto& dir : search_dirs()) text += (text.empty() ? "" : ", ") + dir.string();
  return text.empty() ? "nowhere (set QUARN_VOICE_MODELS)" : text;
}

// silero_vad.onnx marks a speech models folder; the first search folder holding it wins, even when
// a later one also has it.
std::optional<fs::path> models_dir() { return find_models_root("silero_vad.onnx"); }

std::optional<fs::path> kokoro_models_dir() {
  return find_models_root(fs::path("kokoro-multi-lang-v1_0") / "model.onnx");
}

std::vector<float> i16_to_f32(std::span<const int16_t> samples) {
  std::vector<float> out;
  out.reserve(samples.size());
  for (int16_t s : samples) out.push_back(static_cast<float>(s) / 32768.0f);
  return out;
}

boost::system::result<std::vector<float>, std::string> read_wav_16k_mono(const fs::path& path) {
  auto read = read_regular_file(path, kMaxWavBytes);
  if (!read) return read.error();
  const std::string& bytes = *read;
  // Twelve bytes hold the RIFF id, the overall size and the WAVE id; the overall size field is
  // never read.
  if (bytes.size() < 12) return std::string("file too short for a RIFF header");
  if (bytes.compare(0, 4, "RIFF") != 0) return std::string("not RIFF");
  if (bytes.compare(8, 4, "WAVE") != 0) return std::string("not WAVE");

  uint16_t format = 0, channels = 0, bits = 0;
  uint32_t rate = 0;
  std::optional<size_t> data_at;
  uint64_t data_size = 0;
  // Offsets are 64-bit, so a size field near 2^32 cannot wrap them around.
  for (uint64_t at = 12; at + 8 <= bytes.size();) {
    // Each chunk is a 4-byte id and a 4-byte little-endian size, then the body; the walk stops
    // when fewer than 8 header bytes remain.
    const std::string_view id(bytes.data() + at, 4);
    const uint32_t size = u32_at(bytes, at + 4);
    const uint64_t body = at + 8;
    if (id == "fmt ") {
      // Only the first 16 bytes of fmt are read, so longer fmt chunks such as the extensible form
      // get past this and are judged by their format field.
      if (size < 16) return std::string("fmt chunk too small");
      if (body + 16 > bytes.size()) return std::string("fmt data truncated");
      format = u16_at(bytes, body);
      channels = u16_at(bytes, body + 2);
      rate = u32_at(bytes, body + 4);
      bits = u16_at(bytes, body + 14);
    } else if (id == "data") {
      // A later data chunk replaces an earlier one; its bounds are checked only after the walk.
      data_at = body;
      data_size = size;
    }
    // An odd body carries one pad byte: a 3-byte chunk at 36 moves the walk to 36 + 8 + 3 + 1 =
    // 48.
    at = body + size + (size % 2);
  }

  // These checks come after the walk, so fmt may follow data; a file without fmt fails here with
  // format 0.
  if (format != 1) return fmt::format("audio format {}", format);
  if (channels != 1) return fmt::format("channels {}", channels);
  if (rate != 16000) return fmt::format("sample rate {}", rate);
  if (bits != 16) return fmt::format("bits {}", bits);
  if (!data_at) return std::string("no data chunk");
  if (data_size % 2 != 0) return std::string("data size not multiple of 2");
  // A size near 2^32 fails here because the sum is 64-bit and exceeds the file length.
  if (*data_at + data_size > bytes.size()) return std::string("data chunk runs past the end of the file");

  std::vector<int16_t> samples;
  samples.reserve(data_size / 2);
  for (uint64_t i = 0; i < data_size; i += 2)
    samples.push_back(static_cast<int16_t>(u16_at(bytes, *data_at + i)));
  return i16_to_f32(samples);
}

int run_transcribe(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const auto models = models_dir();
  // Both messages can be printed together; either condition exits with 2 before any file is read.
  if (args.empty() || !models) {
    // With a file named the command was right, and the usage line would mislead.
    if (args.empty()) err << "usage: quarn-voice --transcribe FILE.wav (models: QUARN_VOICE_MODELS)\n";
    if (!models)
      err << "voice models not found: looked in " << search_dirs_text() << "; fetch them with "
          << platform::fetch_cmd_from_env() << '\n';
    return 2;
  }
  // The file is read before the model loads, so a bad file fails at once.
  auto samples = read_wav_16k_mono(args.front());
  if (!samples) {
    err << samples.error() << '\n';
    return 1;
  }
  // Four threads for the one-shot command; arguments after the first are not used.
  auto ears = Ears::load(*models, 4);
  if (!ears) {
    err << ears.error() << '\n';
    return 1;
  }
  out << ears->transcribe(*samples) << '\n';
  return 0;
}

int run_try(const std::vector<std::string>& args) {
  if (args.size() != 1) return 2;
  const RecognizerFiles files{fs::path(args[0])};
  const auto config = files.config(1);
  const SherpaOnnxOfflineRecognizer* handle = SherpaOnnxCreateOfflineRecognizer(&config);
  if (handle == nullptr) return 1;
  // A well-formed model in the wrong role loads and then crashes the first decode.
  SherpaRecognizer(handle).decode(std::vector<float>(kSampleRate / 2, 0.0f));
  // Reaching here means half a second of silence, 8000 samples at 16 kHz, decoded without
  // crashing; the temporary SherpaRecognizer has already destroyed the handle.
  return 0;
}

}  // namespace ears
}  // namespace voice
