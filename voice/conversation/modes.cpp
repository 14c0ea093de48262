/*
 * Runs the two serving modes that offer only the speech HTTP API, with no microphone.
 * run_serve_tts handles the standalone command: it takes the address from its first argument or
 * the environment, and it needs the models already present. It returns 1 for a bad address or a
 * failed bind and 2 for missing models. run_speaker_only starts the control server first, then
 * binds the speech address and starts a speaker that can fetch the models on first use. Both block
 * in serve(...)->wait() and return 0 once that returns.
 */
#include "voice/conversation/modes.h"

#include <cstdio>

#include <fmt/format.h>

#include "voice/control/control_server.h"
#include "voice/control/env.h"
#include "voice/control/firstrun.h"
#include "voice/control/log.h"
#include "voice/control/platform.h"
#include "voice/speech/ears.h"
#include "voice/speech/speaker.h"
#include "voice/speech/speaker_service.h"

namespace voice {
namespace {

constexpr const char* kKokoroDir = "kokoro-multi-lang-v1_0";

/// The start-up failures of the serving modes go to standard error without the log prefix.
void print_error(const std::string& text) { std::fputs(text.c_str(), stderr); }

}  // namespace

int run_serve_tts(const std::vector<std::string>& args) {
  // An address from the argument list is used as given; only the one taken from the environment is
  // checked by address_setting_error.
  const std::string address = args.empty() ? env("QUARN_VOICE_KOKORO", "127.0.0.1:8788") : args.front();
  if (args.empty()) {
    if (const auto refused = address_setting_error("QUARN_VOICE_KOKORO", address)) {
      print_error(*refused);
      return 1;
    }
  }
  const auto models = ears::models_dir();
  if (!models) {
    print_error(fmt::format("voice models not found (QUARN_VOICE_MODELS)\nlooked in {}; fetch them with {}\n",
                            ears::search_dirs_text(), platform::fetch_cmd_from_env()));
    return 2;
  }
  auto listener = http::listen_on(address);
  if (!listener) {
    print_error(fmt::format("bind {}: {}\n", address, listener.error()));
    return 1;
  }
  log(fmt::format("speaker: Kokoro API on http://{} (POST /speak /stop /render, GET /state)", address));
  const Speaker speaker = Speaker::start(*models / kKokoroDir, platform::tts_render_dir());
  // Requests are filtered by whether the listener is on loopback and by the origins listed in
  // QUARN_VOICE_ORIGINS.
  const http::Guard guard{listener->loopback, http::origins_from(env_text("QUARN_VOICE_ORIGINS"))};
  speaker::serve(std::move(*listener), speaker, {guard})->wait();
  return 0;
}

int run_speaker_only(const Settings& settings) {
  const auto origins = http::origins_from(settings.origins);
  // The presence of the models is checked once here, and the result seeds the first-run state that
  // the control server and the speaker share.
  const bool present = ears::kokoro_models_dir().has_value();
  auto first_run = FirstRun::from_env_kokoro(present);
  // The control server is held in `control` until the function returns, so it runs for as long as
  // the speech API does.
  const auto control = control_server(
      settings.ctl, ControlShared{std::make_shared<std::atomic<bool>>(settings.start_on),
                                  std::make_shared<LiveText>(), first_run, http::Guard{true, origins}});
  auto listener = http::listen_on(settings.kokoro);
  if (!listener) {
    print_error(fmt::format("bind {}: {}\n", settings.kokoro, listener.error()));
    return 1;
  }
  log(fmt::format("speaker-only: Kokoro API on http://{} (mic off, QUARN_VOICE_LISTEN=0)", settings.kokoro));
  if (!present)
    log(fmt::format(
        "voice models missing: no {} in {}; they will be fetched with {} at the first speak or render "
        "request, or POST /on",
        kKokoroDir, ears::search_dirs_text(), platform::fetch_cmd_from_env()));
  // The lambda looks for the models folder again each time it is called, so models fetched after
  // start-up are found; while they are still missing it returns nothing.
  const Speaker speaker = Speaker::start_with_firstrun(first_run, platform::tts_render_dir(), [] {
    auto root = ears::kokoro_models_dir();
    return root ? std::optional(*root / kKokoroDir) : std::nullopt;
  });
  const http::Guard guard{listener->loopback, origins};
  speaker::serve(std::move(*listener), speaker, {guard})->wait();
  return 0;
}

}  // namespace voice
