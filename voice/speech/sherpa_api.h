/*
 * Declares the parts of the sherpa-onnx C API this program calls: offline recognition, voice
 * activity detection and offline synthesis, as extern "C" structs and functions. A config struct
 * is zeroed, given a few fields as create_engine does, and passed by pointer to a Create function
 * that returns an opaque const handle. Each handle and each result has its own Destroy function.
 * The static_asserts at the end pin three top-level config sizes.
 */
#pragma once
// The part of sherpa-onnx's C API (libsherpa-onnx-c-api.so) that quarn-voice calls, declared here
// because the library ships without headers. Every struct mirrors the library's C API of version
// 1.13.8 field for field: sub-configs are embedded by value, so a struct is declared whole even
// where we set only a few of its fields. `sherpa::check_library` refuses any other version before
// a struct crosses the boundary.

#include <cstdint>

extern "C" {

// ---- Library identity ----------------------------------------------------------------------

const char* SherpaOnnxGetVersionStr();

// ---- Offline (whole-utterance) recognition -------------------------------------------------

struct SherpaOnnxFeatureConfig {
  // These two fields come first in the recogniser config, so their size fixes the offset of
  // model_config.
  int32_t sample_rate;
  int32_t feature_dim;
};

// Each family config below is embedded by value in SherpaOnnxOfflineModelConfig. Adding or
// removing a field changes the size checked by the 608-byte assert, and reordering fields moves
// every later member.
struct SherpaOnnxOfflineTransducerModelConfig {
  const char* encoder;
  const char* decoder;
  const char* joiner;
};
struct SherpaOnnxOfflineParaformerModelConfig {
  const char* model;
};
struct SherpaOnnxOfflineNemoEncDecCtcModelConfig {
  const char* model;
};
struct SherpaOnnxOfflineWhisperModelConfig {
  const char* encoder;
  const char* decoder;
  const char* language;
  const char* task;
  // These flags are int32_t, not bool; a bool would shrink the struct and shift what follows.
  int32_t tail_paddings;
  int32_t enable_token_timestamps;
  int32_t enable_segment_timestamps;
};
struct SherpaOnnxOfflineTdnnModelConfig {
  const char* model;
};
struct SherpaOnnxOfflineSenseVoiceModelConfig {
  const char* model;
  const char* language;
  int32_t use_itn;
};
struct SherpaOnnxOfflineMoonshineModelConfig {
  const char* preprocessor;
  const char* encoder;
  const char* uncached_decoder;
  const char* cached_decoder;
  const char* merged_decoder;
};
struct SherpaOnnxOfflineFireRedAsrModelConfig {
  const char* encoder;
  const char* decoder;
};
struct SherpaOnnxOfflineDolphinModelConfig {
  const char* model;
};
struct SherpaOnnxOfflineZipformerCtcModelConfig {
  const char* model;
};
struct SherpaOnnxOfflineCanaryModelConfig {
  const char* encoder;
  const char* decoder;
  const char* src_lang;
  const char* tgt_lang;
  int32_t use_pnc;
};
struct SherpaOnnxOfflineWenetCtcModelConfig {
  const char* model;
};
struct SherpaOnnxOfflineOmnilingualAsrCtcModelConfig {
  const char* model;
};
struct SherpaOnnxOfflineMedAsrCtcModelConfig {
  const char* model;
};
// Here pointers, ints and floats are mixed. An int32_t followed by a pointer is padded, so the
// same fields in a different order can change the total size.
struct SherpaOnnxOfflineFunASRNanoModelConfig {
  const char* encoder_adaptor;
  const char* llm;
  const char* embedding;
  const char* tokenizer;
  const char* system_prompt;
  const char* user_prompt;
  int32_t max_new_tokens;
  float temperature;
  float top_p;
  int32_t seed;
  const char* language;
  int32_t itn;
  const char* hotwords;
};
struct SherpaOnnxOfflineFireRedAsrCtcModelConfig {
  const char* model;
};
struct SherpaOnnxOfflineQwen3ASRModelConfig {
  const char* conv_frontend;
  const char* encoder;
  const char* decoder;
  const char* tokenizer;
  int32_t max_total_len;
  int32_t max_new_tokens;
  float temperature;
  float top_p;
  int32_t seed;
  const char* hotwords;
};
struct SherpaOnnxOfflineCohereTranscribeModelConfig {
  const char* encoder;
  const char* decoder;
  const char* language;
  int32_t use_punct;
  int32_t use_itn;
};

// transducer through tdnn come before tokens and num_threads. A change to any of those five
// structs moves both fields.
struct SherpaOnnxOfflineModelConfig {
  SherpaOnnxOfflineTransducerModelConfig transducer;
  SherpaOnnxOfflineParaformerModelConfig paraformer;
  SherpaOnnxOfflineNemoEncDecCtcModelConfig nemo_ctc;
  SherpaOnnxOfflineWhisperModelConfig whisper;
  SherpaOnnxOfflineTdnnModelConfig tdnn;
  const char* tokens;
  // This num_threads belongs to recognition; create_engine sets the synthesis config's own
  // num_threads.
  int32_t num_threads;
  int32_t debug;
  const char* provider;
  const char* model_type;
  const char* modeling_unit;
  const char* bpe_vocab;
  const char* telespeech_ctc;
  SherpaOnnxOfflineSenseVoiceModelConfig sense_voice;
  SherpaOnnxOfflineMoonshineModelConfig moonshine;
  SherpaOnnxOfflineFireRedAsrModelConfig fire_red_asr;
  SherpaOnnxOfflineDolphinModelConfig dolphin;
  SherpaOnnxOfflineZipformerCtcModelConfig zipformer_ctc;
  SherpaOnnxOfflineCanaryModelConfig canary;
  SherpaOnnxOfflineWenetCtcModelConfig wenet_ctc;
  SherpaOnnxOfflineOmnilingualAsrCtcModelConfig omnilingual;
  SherpaOnnxOfflineMedAsrCtcModelConfig medasr;
  SherpaOnnxOfflineFunASRNanoModelConfig funasr_nano;
  SherpaOnnxOfflineFireRedAsrCtcModelConfig fire_red_asr_ctc;
  SherpaOnnxOfflineQwen3ASRModelConfig qwen3_asr;
  // The last member, so anything appended after it grows the recogniser config past 608 bytes.
  SherpaOnnxOfflineCohereTranscribeModelConfig cohere_transcribe;
};

struct SherpaOnnxOfflineLMConfig {
  const char* model;
  float scale;
};
struct SherpaOnnxHomophoneReplacerConfig {
  const char* dict_dir;
  const char* lexicon;
  const char* rule_fsts;
};

// The struct passed to SherpaOnnxCreateOfflineRecognizer, whose size is asserted below.
struct SherpaOnnxOfflineRecognizerConfig {
  SherpaOnnxFeatureConfig feat_config;
  SherpaOnnxOfflineModelConfig model_config;
  SherpaOnnxOfflineLMConfig lm_config;
  const char* decoding_method;
  int32_t max_active_paths;
  const char* hotwords_file;
  float hotwords_score;
  const char* rule_fsts;
  const char* rule_fars;
  float blank_penalty;
  SherpaOnnxHomophoneReplacerConfig hr;
};

// These are declared but never defined, so they exist only behind the const pointers the library
// hands out and takes back.
struct SherpaOnnxOfflineRecognizer;
struct SherpaOnnxOfflineStream;

/// Only `text` is read; the rest is declared so that the layout stays honest.
struct SherpaOnnxOfflineRecognizerResult {
  const char* text;
  float* timestamps;
  int32_t count;
  const char* tokens;
  const char* const* tokens_arr;
  const char* json;
  const char* lang;
  const char* emotion;
  const char* event;
  float* durations;
  float* ys_log_probs;
  const float* segment_timestamps;
  const float* segment_durations;
  const char* segment_texts;
  const char* const* segment_texts_arr;
  // segment_count stays declared, even though it is never read, so that the struct keeps its full
  // size.
  int32_t segment_count;
};

// The returned handle is released with SherpaOnnxDestroyOfflineRecognizer.
const SherpaOnnxOfflineRecognizer* SherpaOnnxCreateOfflineRecognizer(
    const SherpaOnnxOfflineRecognizerConfig* config);
void SherpaOnnxDestroyOfflineRecognizer(const SherpaOnnxOfflineRecognizer* recognizer);
const SherpaOnnxOfflineStream* SherpaOnnxCreateOfflineStream(const SherpaOnnxOfflineRecognizer* recognizer);
void SherpaOnnxDestroyOfflineStream(const SherpaOnnxOfflineStream* stream);
// n is int32_t, so one call can pass at most 2147483647 samples.
void SherpaOnnxAcceptWaveformOffline(const SherpaOnnxOfflineStream* stream, int32_t sample_rate,
                                     const float* samples, int32_t n);
void SherpaOnnxDecodeOfflineStream(const SherpaOnnxOfflineRecognizer* recognizer,
                                   const SherpaOnnxOfflineStream* stream);
// The result is released with SherpaOnnxDestroyOfflineRecognizerResult.
const SherpaOnnxOfflineRecognizerResult* SherpaOnnxGetOfflineStreamResult(
    const SherpaOnnxOfflineStream* stream);
void SherpaOnnxDestroyOfflineRecognizerResult(const SherpaOnnxOfflineRecognizerResult* result);

// ---- Voice activity detection --------------------------------------------------------------

struct SherpaOnnxSileroVadModelConfig {
  const char* model;
  float threshold;
  float min_silence_duration;
  float min_speech_duration;
  int32_t window_size;
  float max_speech_duration;
};
struct SherpaOnnxTenVadModelConfig {
  const char* model;
  float threshold;
  float min_silence_duration;
  float min_speech_duration;
  int32_t window_size;
  float max_speech_duration;
};
// silero_vad comes first, and ten_vad comes after debug; the whole config is asserted at 88 bytes.
struct SherpaOnnxVadModelConfig {
  SherpaOnnxSileroVadModelConfig silero_vad;
  int32_t sample_rate;
  int32_t num_threads;
  const char* provider;
  int32_t debug;
  SherpaOnnxTenVadModelConfig ten_vad;
};

// n is the sample count for the samples pointer.
struct SherpaOnnxSpeechSegment {
  int32_t start;
  float* samples;
  int32_t n;
};

struct SherpaOnnxVoiceActivityDetector;

// The buffer size is given as a separate argument, not as a field of the config.
const SherpaOnnxVoiceActivityDetector* SherpaOnnxCreateVoiceActivityDetector(
    const SherpaOnnxVadModelConfig* config, float buffer_size_in_seconds);
void SherpaOnnxDestroyVoiceActivityDetector(const SherpaOnnxVoiceActivityDetector* vad);
void SherpaOnnxVoiceActivityDetectorAcceptWaveform(const SherpaOnnxVoiceActivityDetector* vad,
                                                   const float* samples, int32_t n);
int32_t SherpaOnnxVoiceActivityDetectorEmpty(const SherpaOnnxVoiceActivityDetector* vad);
int32_t SherpaOnnxVoiceActivityDetectorDetected(const SherpaOnnxVoiceActivityDetector* vad);
void SherpaOnnxVoiceActivityDetectorPop(const SherpaOnnxVoiceActivityDetector* vad);
// The segment returned here has its own destroy function, SherpaOnnxDestroySpeechSegment.
const SherpaOnnxSpeechSegment* SherpaOnnxVoiceActivityDetectorFront(
    const SherpaOnnxVoiceActivityDetector* vad);
void SherpaOnnxDestroySpeechSegment(const SherpaOnnxSpeechSegment* segment);
void SherpaOnnxVoiceActivityDetectorFlush(const SherpaOnnxVoiceActivityDetector* vad);

// ---- Offline speech synthesis --------------------------------------------------------------

struct SherpaOnnxOfflineTtsVitsModelConfig {
  // vits comes first in the synthesis model config, so its size fixes the offset of num_threads,
  // which create_engine sets.
  const char* model;
  const char* lexicon;
  const char* tokens;
  const char* data_dir;
  float noise_scale;
  float noise_scale_w;
  float length_scale;
  const char* dict_dir;
};
struct SherpaOnnxOfflineTtsMatchaModelConfig {
  const char* acoustic_model;
  const char* vocoder;
  const char* lexicon;
  const char* tokens;
  const char* data_dir;
  float noise_scale;
  float length_scale;
  const char* dict_dir;
};
// create_engine fills all eight fields of this config. The lang pointer is borrowed from the
// caller's string.
struct SherpaOnnxOfflineTtsKokoroModelConfig {
  const char* model;
  const char* voices;
  const char* tokens;
  const char* data_dir;
  // length_scale is a float between two pointers, so padding follows it on the way to dict_dir.
  float length_scale;
  const char* dict_dir;
  const char* lexicon;
  const char* lang;
};
struct SherpaOnnxOfflineTtsKittenModelConfig {
  const char* model;
  const char* voices;
  const char* tokens;
  const char* data_dir;
  float length_scale;
};
struct SherpaOnnxOfflineTtsZipvoiceModelConfig {
  const char* tokens;
  const char* encoder;
  const char* decoder;
  const char* vocoder;
  const char* data_dir;
  const char* lexicon;
  float feat_scale;
  float t_shift;
  float target_rms;
  float guidance_scale;
};
struct SherpaOnnxOfflineTtsPocketModelConfig {
  const char* lm_flow;
  const char* lm_main;
  const char* encoder;
  const char* decoder;
  const char* text_conditioner;
  const char* vocab_json;
  const char* token_scores_json;
  int32_t voice_embedding_cache_capacity;
};
struct SherpaOnnxOfflineTtsSupertonicModelConfig {
  const char* duration_predictor;
  const char* text_encoder;
  const char* vector_estimator;
  const char* vocoder;
  const char* tts_json;
  const char* unicode_indexer;
  const char* voice_style;
};
// create_engine sets model.num_threads here, and sets only kokoro among the families; memset
// leaves the other families zero.
struct SherpaOnnxOfflineTtsModelConfig {
  SherpaOnnxOfflineTtsVitsModelConfig vits;
  int32_t num_threads;
  int32_t debug;
  const char* provider;
  SherpaOnnxOfflineTtsMatchaModelConfig matcha;
  SherpaOnnxOfflineTtsKokoroModelConfig kokoro;
  SherpaOnnxOfflineTtsKittenModelConfig kitten;
  SherpaOnnxOfflineTtsZipvoiceModelConfig zipvoice;
  SherpaOnnxOfflineTtsPocketModelConfig pocket;
  SherpaOnnxOfflineTtsSupertonicModelConfig supertonic;
};
// The top-level synthesis config, asserted at 448 bytes. create_engine leaves every field after
// model at zero.
struct SherpaOnnxOfflineTtsConfig {
  SherpaOnnxOfflineTtsModelConfig model;
  const char* rule_fsts;
  int32_t max_num_sentences;
  const char* rule_fars;
  float silence_scale;
};

// Mouth::say rejects n < 0, null samples and sample_rate <= 0 before it copies n floats.
struct SherpaOnnxGeneratedAudio {
  const float* samples;
  int32_t n;
  int32_t sample_rate;
};

struct SherpaOnnxOfflineTts;

const SherpaOnnxOfflineTts* SherpaOnnxCreateOfflineTts(const SherpaOnnxOfflineTtsConfig* config);
void SherpaOnnxDestroyOfflineTts(const SherpaOnnxOfflineTts* tts);
// The result can be null. SherpaTts hands that null to take, and say reports it as "tts: audio is
// null".
const SherpaOnnxGeneratedAudio* SherpaOnnxOfflineTtsGenerate(const SherpaOnnxOfflineTts* tts,
                                                             const char* text, int32_t sid, float speed);
// SherpaTts calls this once after take, including when take throws.
void SherpaOnnxDestroyOfflineTtsGeneratedAudio(const SherpaOnnxGeneratedAudio* audio);

}  // extern "C"

// Sizes of the 1.13.8 build. The recogniser and synthesis configs match the memset of each in the
// library's own C++ wrapper; every field offset we set was checked against the config the library
// prints back when its debug flag is on.
static_assert(sizeof(SherpaOnnxOfflineRecognizerConfig) == 608);
// A size mismatch stops the build instead of passing shifted offsets to the library at run time.
static_assert(sizeof(SherpaOnnxOfflineTtsConfig) == 448);
// The recogniser and synthesis sizes alone do not cover the VAD config passed to
// SherpaOnnxCreateVoiceActivityDetector, so it gets its own check.
static_assert(sizeof(SherpaOnnxVadModelConfig) == 88);
