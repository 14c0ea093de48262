/*
 * Starts and runs the voice conversation program. It brings up the control port, waits for the
 * voice models and loads the recogniser, optionally serves text-to-speech in this process, and
 * loads the optional turn and voice-gate models. It then starts capture threads that feed an
 * EventChannel and hands everything to a ConversationLoop whose run never returns. ProgramWorld
 * connects the loop to the steady clock, the echo reference queue, the recogniser, the Kokoro
 * service, the terminal typist and detached chat threads. Chat threads post their Delta and Done
 * events back through the same channel the microphone uses.
 */
#include "voice/conversation/conversation_mode.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/process.h"
#include "common/utf8.h"
#include "voice/audio/aec.h"
#include "voice/audio/mic.h"
#include "voice/audio/smart_turn.h"
#include "voice/audio/vad.h"
#include "voice/control/control_server.h"
#include "voice/control/env.h"
#include "voice/control/firstrun.h"
#include "voice/control/log.h"
#include "voice/control/platform.h"
#include "voice/control/unicode.h"
#include "voice/conversation/conversation_loop.h"
#include "voice/conversation/dictation.h"
#include "voice/speech/ears.h"
#include "voice/speech/speaker.h"
#include "voice/speech/speaker_service.h"
#include "voice/speech/tts.h"

namespace voice {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kKokoroDir = "kokoro-multi-lang-v1_0";

/// "2.41s" or "850ms".
std::string load_time(Clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // Below one second it shows whole milliseconds; otherwise it shows seconds with two decimals, so
  // 850 ms gives "850ms" and 2410 ms gives "2.41s".
  if (ms < 1000) return fmt::format("{}ms", ms);
  return fmt::format("{:.2f}s", std::chrono::duration<double>(d).count());
}

/// The program's world: the real clock, the echo reference queue, the recogniser, the
/// text-to-speech service on its port, the terminal and the chat threads.
class ProgramWorld : public LoopWorld {
 public:
  ProgramWorld(const Settings& settings, Ears ears, std::shared_ptr<EchoReference> reference,
               std::shared_ptr<EventChannel> channel)
      : settings_(settings),
        ears_(std::move(ears)),
        reference_(std::move(reference)),
        channel_(std::move(channel)),
        kokoro_(tts::Kokoro::make(settings.kokoro)),
        started_(Clock::now()) {}

  // This counts from the world's construction on a steady clock, so changes to the wall clock
  // never move the loop's timers.
  uint64_t now_ms() override {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count());
  }
  std::optional<Frame> take_reference() override { return reference_->take(); }
  std::string transcribe(std::span<const float> samples) override { return ears_.transcribe(samples); }
  bool kokoro_speaking() override {
    // The body is kept in last_state_ so spoken_text can read it without a second request; an
    // unavailable state becomes the empty string, which the next check reads.
    last_state_ = voice::kokoro_state(settings_.kokoro).value_or("");
    return voice::state_says_speaking(last_state_);
  }
  // The loop asks for the text only right after asking whether the service speaks: one GET /state
  // answers both.
  std::optional<std::string> spoken_text() override {
    // Parsing without exceptions turns an empty or malformed body into a non-object, so the method
    // gives nullopt instead of throwing. A missing, non-string or empty "text" field also gives
    // nullopt.
    const auto state = nlohmann::json::parse(last_state_, nullptr, /*allow_exceptions=*/false);
    if (!state.is_object()) return std::nullopt;
    const auto text = state.find("text");
    if (text == state.end() || !text->is_string() || text->get_ref<const std::string&>().empty())
      return std::nullopt;
    return text->get<std::string>();
  }
  boost::system::result<void, std::string> speak(std::string_view sentence) override {
    auto queued = kokoro_.speak(sentence);
    // This turns the service's error into the error text the loop logs.
    if (!queued) return queued.error();
    return {};
  }
  // The result of stop is discarded; the loop goes on either way.
  void stop_speaking() override { (void)kokoro_.stop(); }
  void term_send(std::string text, std::string options, std::function<void(bool)> done) override {
    typist_.type(std::move(text), std::move(options), std::move(done));
  }
  std::string date_text() override {
    try {
      // The process is limited to five seconds. Only common::Error is caught and turned into the
      // empty answer.
      const auto result = common::run_process(common::ProcessCommand("date", {"+%A %d %B %Y, %H:%M"}),
                                              std::chrono::seconds(5));
      return std::string(unicode::trim(common::utf8_lossy(result.out)));
    } catch (const common::Error&) {
      return "";  // no date program: the question is asked without the date
    }
  }
  void start_chat(uint64_t question, std::shared_ptr<std::atomic<bool>> cancel,
                  std::vector<Message> history) override {
    // Each question gets its own Brain on a detached thread. Every piece goes out as a Delta
    // tagged with the question number, so the loop can tell stale questions apart. A Done is sent
    // after ask returns, cancelled or not. The thread holds its own copy of the channel pointer,
    // and the shared cancel flag is the loop's only way to end it.
    std::thread([channel = channel_, brain = Brain{settings_.brain, settings_.model}, question,
                 cancel = std::move(cancel), history = std::move(history)] {
      auto answer = brain.ask(history, *cancel, [&](const std::string& piece) {
        channel->send(Ev{Ev::Delta{question, piece}});
      });
      channel->send(Ev{Ev::Done{question, std::move(answer)}});
    }).detach();
  }
  void acknowledge(std::string phrase) override {
    // Each acknowledgement gets a fresh client on its own detached thread, so the loop never waits
    // for it to speak. A failure to queue is ignored.
    std::thread([address = settings_.kokoro, phrase = std::move(phrase)] {
      (void)tts::Kokoro::make(address).speak(phrase);
    }).detach();
  }

 private:
  // This is a reference, so the Settings passed to run_conversation must outlive the world; they
  // do, because loop.run never returns.
  const Settings& settings_;
  Ears ears_;
  std::shared_ptr<EchoReference> reference_;
  std::shared_ptr<EventChannel> channel_;
  tts::Kokoro kokoro_;
  Clock::time_point started_;
  std::string last_state_;  // the body of the last GET /state
  // Last, so it is gone (its sends done) before what they use.
  Typist typist_{[this](std::string_view text, const std::string& options) {
    // Without a target, the empty string is passed as the terminal target.
    return voice::term_send(settings_.termd, settings_.target.value_or(""), text, options);
  }};
};

/// Waits for the models and loads the recogniser, for as long as it takes.
std::pair<Ears, std::filesystem::path> load_ears(FirstRun& first_run) {
  // The loop retries for ever. Missing models or a failed load mark the first run failed, and the
  // next pass waits until it is ready again.
  for (;;) {
    first_run.wait_until_ready();
    const auto models = ears::models_dir();
    if (!models) {
      first_run.mark_failed("voice models missing");
      continue;
    }
    const auto started = Clock::now();
    auto loaded = Ears::load(*models, 4);
    if (!loaded) {
      log("voice models missing \u2014 " + loaded.error());
      first_run.mark_failed("load failed: " + loaded.error());
      continue;
    }
    log(fmt::format("ears loaded in {} from {}", load_time(Clock::now() - started), models->string()));
    return {std::move(*loaded), *models};
  }
}

}  // namespace

void run_conversation(const Settings& settings) {
  const auto origins = http::origins_from(settings.origins);
  auto on = std::make_shared<std::atomic<bool>>(settings.start_on);
  auto live = std::make_shared<LiveText>();
  // 1-3. The control port, and the models.
  auto first_run = FirstRun::from_env(ears::models_dir().has_value());
  // The ports serve until the program ends.
  const auto control =
      control_server(settings.ctl, ControlShared{on, live, first_run, http::Guard{true, origins}});
  // Missing models are downloaded at once only when voice starts on; otherwise the download waits
  // for the control port's POST /on.
  if (first_run->snapshot().state == firstrun::State::Missing) {
    if (on->load()) {
      log("voice models missing \u2014 downloading them now");
      first_run->on_voice_on();
    } else {
      log("voice models missing \u2014 waiting for POST /on to download");
    }
  }
  // 4-5.
  auto [ears, models] = load_ears(*first_run);
  // 6. The text-to-speech service, in this process when its port is free.
  std::unique_ptr<common::http_server::Server> tts_port;
  if (settings.local_tts) {
    // When the port is already taken, listen_on fails and the existing server on that address is
    // used. tts_port keeps serving only while it stays in scope.
    if (auto listener = http::listen_on(settings.kokoro)) {
      const Speaker speaker = Speaker::start(models / kKokoroDir, platform::tts_render_dir());
      const http::Guard guard{listener->loopback, origins};
      tts_port = speaker::serve(std::move(*listener), speaker, {guard});
      log("speaker: local Kokoro on " + settings.kokoro);
    } else {
      log("speaker: using the Kokoro server already on " + settings.kokoro);
    }
  }
  // 7-8. The optional models.
  LoopModels loop_models;
  // A failed load of either optional model is only logged, and the loop runs without it.
  if (settings.smart_turn) {
    if (auto turn = SmartTurn::load(models)) {
      loop_models.smart_turn = std::make_unique<SmartTurn>(std::move(*turn));
      log("smart turn on");
    } else {
      log("smart turn off: " + turn.error());
    }
  }
  if (settings.silero) {
    if (auto gate = VoiceGate::load(models)) {
      loop_models.gate = std::make_unique<VoiceGate>(std::move(*gate));
      log("silero voice gate on");
    } else {
      log("silero voice gate off: " + gate.error());
    }
  }
  // 10-12. The channel, the microphone and, with echo cancellation, the loopback.
  auto channel = std::make_shared<EventChannel>();
  std::thread([channel] {
    // Every microphone frame goes into the channel. Returning true keeps capture going, and the
    // channel drops the oldest frames when the loop falls behind.
    CaptureSupervisor::with(&Mic::open_capture).run_microphone([channel](const Frame& frame) {
      channel->send(Ev{Ev::Frame{frame}});
      return true;
    });
  }).detach();
  auto reference = std::make_shared<EchoReference>();
  // The loopback is captured only with echo cancellation on. Otherwise nothing fills the reference
  // queue.
  if (settings.aec) {
    std::thread([reference] {
      CaptureSupervisor::with(&Mic::open_loopback).run_loopback(*reference);
    }).detach();
  }
  // 13-15. The loop's working state.
  loop_models.aec = std::make_unique<EchoCanceller>();
  ProgramWorld world(settings, std::move(ears), reference, channel);
  // The fields follow LoopSettings' order: aec, wake, target, vad_db, debug.
  LoopSettings loop_settings{settings.aec, settings.wake, settings.target, settings.vad_db, settings.debug};
  ConversationLoop loop(std::move(loop_settings), std::move(loop_models), world, on, live);
  log(fmt::format("listening. target {}, vad {} dBFS, brain {} ({}), kokoro {}, aec {}, wake word {}",
                  settings.target ? fmt::format("Some(\"{}\")", *settings.target) : "None", settings.vad_db,
                  settings.brain, settings.model, settings.kokoro, settings.aec, settings.wake));
  // 16.
  loop.run(*channel);
}

}  // namespace voice
