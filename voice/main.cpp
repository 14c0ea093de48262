// quarn-voice: picks the mode from the first argument and runs it.

#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "voice/audio/smart_turn.h"
#include "voice/audio/vad.h"
#include "voice/control/env.h"
#include "voice/conversation/conversation_mode.h"
#include "voice/conversation/modes.h"
#include "voice/speech/ears.h"
#include "voice/speech/synth_worker.h"

namespace {

using Mode = int (*)(const std::vector<std::string>& args);

int transcribe(const std::vector<std::string>& args) {
  return voice::ears::run_transcribe(args, std::cout, std::cerr);
}

int check_turn_model(const std::vector<std::string>& args) {
  return voice::smartturn::run_check(args, std::cout, std::cerr);
}

/// The argument modes, by their flag. The flag must be the first argument.
struct ModeEntry {
  std::string_view flag;
  Mode run;
} constexpr kModes[] = {
    {"--serve-tts", voice::run_serve_tts},         {"--transcribe", transcribe},
    {"--check-turn-model", check_turn_model},      {voice::synth_worker::kFlag, voice::synth_worker::run},
    {voice::ears::kTryFlag, voice::ears::run_try}, {voice::vad::kTryFlag, voice::vad::run_try},
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty()) {
    for (const auto& mode : kModes) {
      if (args.front() == mode.flag) return mode.run({args.begin() + 1, args.end()});
    }
  }
  // Any other first argument is ignored, as if there were none.
  const voice::Settings settings = voice::Settings::from_env();
  // Checked before anything is bound: the control port is started before the speech port, and a
  // port past 65535 would otherwise be bound as another one.
  if (const auto refused = settings.address_error()) {
    std::cerr << *refused;
    return 1;
  }
  if (!settings.listen) return voice::run_speaker_only(settings);
  voice::run_conversation(settings);
}
