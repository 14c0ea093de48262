#pragma once
// Helpers shared by the voice tests: stand-in model folders and WAV bytes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace voice::test {

/// True in CI's run, where every resource a test needs has been installed.
bool in_ci();

/// Runs `script` from the test data folder with Debian's python3 (where python3-onnx lives) to
/// write a stand-in model folder, with `args` after the folder. Returns nothing on success, else the
/// script's error output.
std::optional<std::string> make_standin(std::string_view script, const std::filesystem::path& folder,
                                        const std::vector<std::string>& args = {});

/// Writes a stand-in Kokoro voice folder at `folder` (kokoro_standin.py, with espeak-ng's data
/// linked in). Nothing on success, else why it cannot be made.
std::optional<std::string> make_standin_kokoro(const std::filesystem::path& folder);

/// Stops `pid`, a child of this process, with SIGSTOP and returns once it has stopped: true then.
bool stop_child(int pid);

/// espeak-ng's data folder, as espeak-ng reports it ("... Data at: <folder>"); none without espeak-ng.
std::optional<std::filesystem::path> espeak_data();

/// Speaks `text` with espeak-ng into `dir`/speech.wav, 16 kHz mono 16-bit (sox converts the
/// rate). Nothing when espeak-ng or sox is missing or fails.
std::optional<std::filesystem::path> spoken_wav(const std::filesystem::path& dir, const std::string& text);

/// A WAV file of 16-bit mono samples at 16 kHz.
std::string wav_bytes(std::span<const int16_t> samples);

}  // namespace voice::test

/// Skips a test whose resource is missing, except in CI, where the test fails instead.
#define VOICE_SKIP_OUTSIDE_CI(why)                      \
  do {                                                  \
    if (!::voice::test::in_ci()) GTEST_SKIP() << (why); \
    FAIL() << (why);                                    \
  } while (0)
