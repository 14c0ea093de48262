#pragma once
// The serving modes of quarn-voice: the text-to-speech service alone (`--serve-tts`) and the
// speaker-only mode that quarn-companion starts.

#include <string>
#include <vector>

namespace voice {

struct Settings;

/// `--serve-tts [ADDRESS]`: `args` are the arguments after the flag. Returns only on a start-up
/// failure: 2 without models, 1 when the address is not one (QUARN_VOICE_KOKORO named) or cannot be
/// bound.
int run_serve_tts(const std::vector<std::string>& args);

/// The text-to-speech service, the control port and the first-run download of the Kokoro model;
/// no microphone. Returns only when the service's address cannot be bound (1).
int run_speaker_only(const Settings& settings);

}  // namespace voice
