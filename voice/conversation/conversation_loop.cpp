/*
 * Runs the voice assistant's loop on one thread, fed by EventChannel, a queue of microphone
 * frames, answer pieces and answer results that drops the oldest frames when the loop falls
 * behind. Each frame may be echo-cancelled; then it is measured against a moving noise floor,
 * passed through energy detection and fed to the turn state machine. The machine's actions start a
 * question, cancel one or stop speech. A finished utterance is transcribed, checked for echo and
 * the wake word, then typed into a terminal or sent as a numbered question. Its answer pieces are
 * cut into sentences and spoken.
 */
#include "voice/conversation/conversation_loop.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "common/utf8.h"
#include "voice/audio/aec.h"
#include "voice/audio/smart_turn.h"
#include "voice/control/control_server.h"
#include "voice/control/log.h"
#include "voice/control/unicode.h"

namespace voice {
namespace {

using turn::Action;
using turn::State;

/// Frames kept from before a speech start: the 200 ms that the energy detector needed to decide.
constexpr size_t kPreRollFrames = 10;
/// 20 s of samples: a longer utterance is cut.
constexpr size_t kMaxUtterance = 320000;
// After a reply ends, utterances within these 60 s are accepted without the wake word.
constexpr uint64_t kFollowUpMs = 60000;
// A reply counts as done only 300 ms after its result arrived, and only once the speech service no
// longer reports speaking.
constexpr uint64_t kReplySettleMs = 300;
// Spoken sentences are kept this long for the echo check.
constexpr uint64_t kSpokenKeepSeconds = 20;

// Scales 16-bit samples by 1/32768 into [-1, 1); -32768 maps to exactly -1.0.
std::vector<float> to_float(std::span<const int16_t> samples) {
  std::vector<float> out(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) out[i] = static_cast<float>(samples[i]) / 32768.0f;
  return out;
}

/// "0.84s" or "730ms".
std::string duration_text(std::chrono::steady_clock::duration d) {
  // Below one second it gives whole milliseconds; above, seconds with two decimals, so 1234 ms
  // gives "1.23s".
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  return fmt::format("{:.2f}s", std::chrono::duration<double>(d).count());
}

// Joins with one space, adding no stray space when either side is empty.
std::string join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + " " + b;
}

// Counts runs of non-white-space code points in the decoded text, so "  a  b " gives 2.
size_t count_white_space_words(std::string_view text) {
  size_t count = 0;
  bool in_word = false;
  for (char32_t c : common::utf8_decode(text)) {
    const bool space = unicode::is_white_space(c);
    if (!space && !in_word) ++count;
    in_word = !space;
  }
  return count;
}

// Splits QUARN_VOICE_ACK at '|' into phrases and skips empty pieces, so "a||b|" gives a and b. An
// unset or invalid UTF-8 value falls back to the built-in list, while a set but empty value yields
// no phrases.
std::vector<std::string> acknowledgement_phrases() {
  const char* value = std::getenv("QUARN_VOICE_ACK");
  const std::string text = value != nullptr && common::is_valid_utf8(value) ? value : "Mhm.|Okay.|Got it.";
  std::vector<std::string> phrases;
  size_t start = 0;
  for (;;) {
    const size_t bar = text.find('|', start);
    std::string piece = text.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
    if (!piece.empty()) phrases.push_back(std::move(piece));
    if (bar == std::string::npos) return phrases;
    start = bar + 1;
  }
}

}  // namespace

// The base system prompt; handle_utterance appends the current date to it before each question.
const char* const kSystemPrompt =
    "You are Sorvia, Danrik's voice assistant in QUARN, talking out loud. Rules: answer in one or two short "
    "spoken sentences; no markdown, no lists. Reply in the language he speaks (Polish or English). He is "
    "Polish, English is his second language and he swears a lot: that is normal, never comment on it. Speech "
    "recognition may spell your name Zorvia or cut his words: never correct him, never mention it, guess "
    "what "
    "he means. Never lecture, never argue, never ask for respect, never say you are an AI. If he is angry, "
    "just say sorry once, briefly, and help. If you do not know or cannot do something, say so in one short "
    "sentence.";

// At least one frame is allowed, so a full queue always holds a frame that send can drop.
EventChannel::EventChannel(size_t max_frames) : max_frames_(std::max<size_t>(max_frames, 1)) {}

// Only frames are bounded; other events are always queued. When frames_ reaches max_frames_, the
// oldest frame is removed, not the oldest event. With a limit of 2 and a queue of Frame, Delta,
// Frame, a new frame removes the first Frame and the Delta stays. The warning is logged once per
// run of drops, outside the lock, and dropping_ clears when the next frame fits.
void EventChannel::send(Ev event) {
  const bool frame = std::holds_alternative<Ev::Frame>(event.value);
  bool burst_starts = false;
  {
    std::lock_guard lock(mutex_);
    if (frame && frames_ == max_frames_) {
      const auto oldest = std::find_if(events_.begin(), events_.end(), [](const Ev& e) {
        return std::holds_alternative<Ev::Frame>(e.value);
      });
      events_.erase(oldest);
      --frames_;
      ++dropped_;
      burst_starts = !dropping_;
      dropping_ = true;
    } else if (frame) {
      dropping_ = false;
    }
    if (frame) ++frames_;
    events_.push_back(std::move(event));
  }
  // Notifies after the lock is released, so the woken receiver need not wait for the mutex.
  arrived_.notify_one();
  if (burst_starts)
    log(fmt::format("loop behind: {} microphone frames waiting, dropping the oldest", max_frames_));
}

// Blocks until any event is queued and keeps frames_ in step with the frames still in the queue.
Ev EventChannel::receive() {
  std::unique_lock lock(mutex_);
  arrived_.wait(lock, [&] { return !events_.empty(); });
  Ev event = std::move(events_.front());
  events_.pop_front();
  if (std::holds_alternative<Ev::Frame>(event.value)) --frames_;
  return event;
}

uint64_t EventChannel::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

LoopModels::LoopModels() = default;
LoopModels::LoopModels(LoopModels&&) noexcept = default;
LoopModels::~LoopModels() = default;

// Gives the share of heard words that appear anywhere in the spoken texts, or 0 when nothing was
// heard. With 5 heard words of which 3 were spoken, the share is 0.6, which handle_utterance drops
// as echo.
double echo_share(std::string_view heard, const std::vector<std::string>& spoken) {
  const auto heard_words = words(heard);
  if (heard_words.empty()) return 0;
  std::set<std::string> known;
  for (const auto& text : spoken) {
    for (auto& w : words(text)) known.insert(std::move(w));
  }
  const auto found = std::count_if(heard_words.begin(), heard_words.end(),
                                   [&](const auto& w) { return known.count(w) > 0; });
  return static_cast<double>(found) / static_cast<double>(heard_words.size());
}

// The history starts with the system prompt. follow_up_end_ starts at now, so the wake word is
// needed from the first utterance.
ConversationLoop::ConversationLoop(LoopSettings settings, LoopModels models, LoopWorld& world,
                                   std::shared_ptr<std::atomic<bool>> on, std::shared_ptr<LiveText> live)
    : settings_(std::move(settings)),
      models_(std::move(models)),
      world_(world),
      on_(std::move(on)),
      live_(std::move(live)),
      energy_(3, 15, static_cast<float>(settings_.vad_db)),
      cancel_(std::make_shared<std::atomic<bool>>(false)),
      history_{{"system", kSystemPrompt}} {
  follow_up_end_ = world_.now_ms();
}

ConversationLoop::~ConversationLoop() = default;

// Never returns; events are handled in arrival order on the calling thread.
void ConversationLoop::run(EventChannel& channel) {
  for (;;) handle(channel.receive());
}

void ConversationLoop::handle(const Ev& event) {
  if (const auto* frame = std::get_if<Ev::Frame>(&event.value)) on_frame(frame->samples);
  if (const auto* delta = std::get_if<Ev::Delta>(&event.value)) on_delta(*delta);
  if (const auto* done = std::get_if<Ev::Done>(&event.value)) on_done(*done);
}

// vad_db may be NaN; on_frame then uses the floor-based threshold alone.
float ConversationLoop::configured_threshold() const { return static_cast<float>(settings_.vad_db); }

// Replaces the detector, dropping any speech state it held, with the configured threshold until
// on_frame recomputes it.
void ConversationLoop::reset_energy() { energy_ = EnergyVad(3, 15, configured_threshold()); }

// Discards queued speaker reference frames, at most kMaxFrames per call.
void ConversationLoop::drain_reference() {
  for (size_t n = 0; n < EchoReference::kMaxFrames && world_.take_reference(); ++n) {
  }
}

// Appends the turn machine's actions for this event, stamped with the loop clock.
void ConversationLoop::feed(TurnEvent event, std::vector<turn::Action>& actions) {
  for (Action a : turn_.on(event, world_.now_ms())) actions.push_back(a);
}

// Runs one microphone frame through the numbered steps; turn actions gathered along the way are
// carried out at step 13.
void ConversationLoop::on_frame(const Frame& mic) {
  const uint64_t now = world_.now_ms();
  std::vector<Action> actions;
  // 1. Switched off: the turn starts again once switched on.
  if (!on_->load()) {
    // The speaker's output goes on queueing meanwhile; left there, those frames would stay ahead
    // of every later one, and each microphone frame would be cleaned against a reference half a
    // second older than its echo, which no echo canceller can remove.
    if (settings_.aec) {
      drain_reference();
      if (models_.aec) models_.aec->drop_reference();
    }
    if (terminal_mode()) erase_preview(true);
    // Resets only a turn in progress; a listening turn keeps its state.
    if (turn_.state() != State::Listening) turn_.reset();
    // Drops buffered speech and partial dictation, so nothing heard before switching off is sent
    // later.
    utterance_.clear();
    committed_.clear();
    committed_point_ = 0;
    return;
  }
  // 2. Echo cancellation.
  Frame clean = mic;
  // Feeds up to kMaxFrames queued reference frames to the canceller before cleaning this frame; if
  // process gives nothing back, the raw frame is used.
  if (settings_.aec && models_.aec) {
    for (size_t n = 0; n < EchoReference::kMaxFrames; ++n) {
      auto reference = world_.take_reference();
      if (!reference) break;
      models_.aec->add_reference(*reference);
    }
    if (auto out = models_.aec->process(mic); out) clean = *out;
    if (settings_.debug && frames_ % 25 == 0)
      log(fmt::format("dbg mic {:.0f} ref {:.0f} clean {:.0f} dBFS queue {}", vad::rms_dbfs(mic),
                      vad::rms_dbfs(models_.aec->reference()), vad::rms_dbfs(clean), models_.aec->queued()));
  }
  // 3. The text-to-speech service.
  if (turn_.state() == State::Listening || turn_.state() == State::UserSpeaking || settings_.aec) {
    ++frames_;
    if (frames_ % 10 == 0) poll_service(now);
  } else {
    // The reply ends once its result is more than 300 ms old and the service is silent. The
    // follow-up window then opens for 60 s and detection restarts from fresh state.
    if (reply_finished_ && now > *reply_finished_ + kReplySettleMs && !world_.kokoro_speaking()) {
      feed(TurnEvent::ReplyDone, actions);
      follow_up_end_ = now + kFollowUpMs;
      reset_energy();
      log("ready");
      reply_finished_.reset();
    }
    return;  // without echo cancellation nothing heard during a reply is analysed
  }
  // 4. Half duplex.
  if (!settings_.aec && speaking_poll_) {
    if (turn_.state() == State::UserSpeaking) utterance_.clear();
    reset_energy();
    turn_.reset();
    return;
  }
  // 5. Noise floor and threshold.
  const float level = vad::rms_dbfs(clean);
  // The floor drops at once to a quieter frame and otherwise rises 0.02 dB per frame, 1 dB per
  // second at 20 ms frames. Frames at or below -99 dBFS leave it unchanged.
  if (level > -99.0f) floor_ = level < floor_ ? level : floor_ + 0.02f;
  const float configured = configured_threshold();
  // The threshold never sits less than 12 dB above the floor: with a floor of -60 and -45
  // configured it stays -45; with a floor of -50 it becomes -38. A NaN setting uses floor + 12
  // alone.
  energy_.threshold = std::isnan(configured) ? floor_ + 12.0f : std::max(configured, floor_ + 12.0f);
  // 6.
  if (settings_.debug && frames_ % 500 == 0)
    log(fmt::format("dbg level {:.0f} floor {:.0f} thr {:.0f} in_speech {} state {} utter {} kokoro {}",
                    level, floor_, energy_.threshold, energy_.in_speech(), turn::name(turn_.state()),
                    utterance_.size(), speaking_poll_));
  // 7. Detection.
  const bool verdict = models_.gate ? models_.gate->voice(clean) : true;
  const VadEvent detected = energy_.push_gated(clean, verdict);
  // 8. Reading barge-in.
  if (terminal_mode() && settings_.aec && speaking_poll_ && energy_.in_speech() && level > floor_ + 18.0f) {
    if (++reading_barge_in_ == 25) {
      world_.stop_speaking();
      endpointer_.note_interrupt();
      log("barge-in: stopped reading");
    }
  } else {
    reading_barge_in_ = 0;
  }
  // 9. In terminal mode only the reading barge-in listens while the service reads aloud.
  if (terminal_mode() && speaking_poll_) {
    if (turn_.state() == State::UserSpeaking) {
      utterance_.clear();
      committed_.clear();
      committed_point_ = 0;
      turn_.reset();
    }
    return;
  }
  // 10. Buffering.
  if (turn_.state() == State::UserSpeaking) {
    utterance_.insert(utterance_.end(), clean.begin(), clean.end());
  } else {
    pre_roll_.push_back(clean);
    if (pre_roll_.size() > kPreRollFrames) pre_roll_.pop_front();
  }
  // 11. Turn events.
  switch (detected) {
    case VadEvent::SpeechStart:
      // Only a new turn starts a fresh utterance; a start during UserSpeaking continues the same
      // one.
      if (turn_.state() == State::Listening) {
        committed_.clear();
        utterance_.clear();
        for (const Frame& f : pre_roll_) utterance_.insert(utterance_.end(), f.begin(), f.end());
        pre_roll_.clear();
        committed_point_ = 0;
      }
      // New speech clears the pending silence and any model verdict, so the smart-turn model is
      // asked again after the next pause.
      endpointer_.silence_mark.reset();
      endpointer_.model_verdict.reset();
      turn_model_asked_ = false;
      feed(TurnEvent::SpeechStart, actions);
      break;
    case VadEvent::SpeechEnd:
      endpointer_.silence_mark = now;
      endpointer_.model_verdict.reset();
      turn_model_asked_ = false;
      // In terminal mode, a pause after more than 3200 new samples (0.2 s at 16 kHz) commits that
      // stretch's transcription. Later previews and the final text then only recognise samples
      // after committed_point_.
      if (terminal_mode() && turn_.state() == State::UserSpeaking &&
          utterance_.size() > committed_point_ + 3200) {
        committed_ = join(committed_, recognise(committed_point_));
        committed_point_ = utterance_.size();
      }
      feed(TurnEvent::SpeechEnd, actions);
      break;
    case VadEvent::None:
      feed(TurnEvent::Tick, actions);
      if (turn_.state() == State::UserSpeaking) {
        const bool cut = utterance_.size() > kMaxUtterance;
        // The smart-turn model runs once per pause, 300 ms after the silence began, on the whole
        // utterance; on failure the endpointer still gets nullopt.
        if (!turn_model_asked_ && endpointer_.silence_mark && now >= *endpointer_.silence_mark + 300) {
          if (models_.smart_turn) {
            const auto started = std::chrono::steady_clock::now();
            const auto samples = to_float(utterance_);
            auto probability = models_.smart_turn->complete(samples);
            if (probability) {
              endpointer_.apply_turn_probability(*probability);
              if (settings_.debug)
                log(fmt::format("smart turn {:.2f} in {} -> wait {} ms", *probability,
                                duration_text(std::chrono::steady_clock::now() - started),
                                endpointer_.wait_ms()));
            } else {
              log("smart turn error: " + probability.error());
              endpointer_.apply_turn_probability(std::nullopt);
            }
          }
          turn_model_asked_ = true;
        }
        // The endpointer decides when a pause is long enough; more than 320000 samples ends the
        // utterance regardless.
        if (endpointer_.tick(now) || cut) {
          if (cut) log("turn cut at 20 s");
          feed(TurnEvent::UtteranceDone, actions);
        }
      }
      break;
  }
  // 12. Dictation preview.
  if (terminal_mode() && turn_.state() == State::UserSpeaking && frames_ % 20 == 0 &&
      utterance_.size() > committed_point_ + 6400) {
    const std::string preview = join(committed_, recognise(committed_point_));
    if (!preview.empty()) {
      show("[VOICE] " + preview);
      set_live(preview);
    }
  }
  // 13.
  carry_out(actions);
}

void ConversationLoop::poll_service(uint64_t now) {
  // Records whether the service speaks and the text it reports, skipping a repeat of the last
  // entry, and forgets entries 20 s old. With echo cancellation the reply also ends here, because
  // on_frame's own reply-end branch is not reached then.
  speaking_poll_ = world_.kokoro_speaking();
  if (speaking_poll_) {
    auto text = world_.spoken_text();
    if (text && (spoken_.empty() || spoken_.back().second != *text))
      spoken_.emplace_back(now, std::move(*text));
  }
  std::erase_if(spoken_, [&](const auto& entry) {
    // min keeps the unsigned subtraction from wrapping when an entry's time is later than now.
    return (now - std::min(now, entry.first)) / 1000 >= kSpokenKeepSeconds;
  });
  if (settings_.aec && turn_.state() == State::Speaking && reply_finished_ &&
      now > *reply_finished_ + kReplySettleMs && !speaking_poll_) {
    turn_.on(TurnEvent::ReplyDone, now);
    follow_up_end_ = now + kFollowUpMs;
    log("ready");
    reply_finished_.reset();
  }
}

// Carries out the actions in order; StartThinking transcribes and acts on the utterance at once,
// on this thread.
void ConversationLoop::carry_out(const std::vector<Action>& actions) {
  for (Action action : actions) {
    switch (action) {
      case Action::StartThinking:
        handle_utterance();
        break;
      case Action::Cancel:
        cancel_->store(true);
        break;
      case Action::StopSpeaking:
        world_.stop_speaking();
        endpointer_.note_interrupt();
        log("barge-in: stopped speaking");
        break;
    }
  }
}

// Transcribes the utterance from sample from to its end; the clamp turns a stale point into an
// empty slice.
std::string ConversationLoop::recognise(size_t from) {
  from = std::min(from, utterance_.size());
  const auto samples = to_float(std::span<const int16_t>(utterance_).subspan(from));
  return world_.transcribe(samples);
}

void ConversationLoop::on_delta(const Ev::Delta& delta) {
  if (delta.question != question_) return;  // a cancelled question's late piece is never spoken
  std::vector<Action> actions;
  // The first piece of the current answer moves the turn on from Thinking.
  if (turn_.state() == State::Thinking) feed(TurnEvent::ReplyStarted, actions);
  // Each complete sentence is recorded for the echo check before it is queued for speech; a
  // queueing failure is only logged.
  for (const std::string& sentence : chunker_.push(delta.piece)) {
    spoken_.emplace_back(world_.now_ms(), sentence);
    if (auto queued = world_.speak(sentence); !queued) log("kokoro: " + queued.error());
  }
}

// Speaks what the chunker still holds and adds the answer to history, both only for the current
// question; errors are only logged.
void ConversationLoop::on_done(const Ev::Done& done) {
  const bool current = done.question == question_;
  if (current) {
    if (auto rest = chunker_.flush()) (void)world_.speak(*rest);
  }
  if (done.result) {
    log("answered: " + *done.result);
    if (current) history_.push_back({"assistant", *done.result});
  } else {
    log("brain: " + done.result.error());
  }
  if (!current) return;  // a cancelled question's result never moves the current turn
  std::vector<Action> actions;
  if (turn_.state() == State::Thinking) feed(TurnEvent::ReplyStarted, actions);
  // Starts the settle delay that on_frame or poll_service waits out before ending the reply.
  reply_finished_ = world_.now_ms();
}

void ConversationLoop::set_live(const std::string& text) {
  std::lock_guard lock(live_->mutex);
  live_->text = text;
}

// Sends as many '\x7f' bytes as shown_ has code points, not bytes.
void ConversationLoop::erase_preview(bool clear_live) {
  if (!shown_.empty()) {
    world_.term_send(std::string(common::utf8_decode(shown_).size(), '\x7f'), "?raw=1", {});
    if (clear_live) set_live("");
  }
  shown_.clear();
}

// Updates the terminal preview in place. If text extends what is shown, only the new tail is sent,
// so going from "[VOICE] hel" to "[VOICE] hello" sends "lo". Otherwise the old preview is erased
// and the whole text is sent.
void ConversationLoop::show(const std::string& text) {
  if (text.size() < shown_.size() || !text.starts_with(shown_)) {
    erase_preview(false);
    world_.term_send(text, "", {});
  } else if (text.size() > shown_.size()) {
    world_.term_send(text.substr(shown_.size()), "", {});
  }
  shown_ = text;
}

// Ends the turn without a reply by feeding ReplyStarted and then ReplyDone, ignoring their
// actions.
void ConversationLoop::drop_utterance() {
  if (terminal_mode()) erase_preview(true);
  std::vector<Action> ignored;
  feed(TurnEvent::ReplyStarted, ignored);
  feed(TurnEvent::ReplyDone, ignored);
}

// Drops the finished utterance, types it into the terminal or asks it as a question; in every case
// utterance_ is cleared first.
void ConversationLoop::handle_utterance() {
  // 1-2. Recognise the utterance.
  const size_t from = terminal_mode() ? std::min(committed_point_, utterance_.size()) : 0;
  const auto samples = to_float(std::span<const int16_t>(utterance_).subspan(from));
  utterance_.clear();
  const auto started = std::chrono::steady_clock::now();
  const std::string text = world_.transcribe(samples);
  const auto took = std::chrono::steady_clock::now() - started;
  // 3-4.
  const std::string full = terminal_mode() && !committed_.empty() ? join(committed_, text) : text;
  committed_.clear();
  log(fmt::format("heard ({}): {}", duration_text(took), full));
  // 5. The assistant's own voice.
  std::vector<std::string> spoken;
  for (const auto& entry : spoken_) spoken.push_back(entry.second);
  // When at least 60% of the heard words match recent spoken text, the assistant is taken to be
  // hearing itself.
  if (const double share = echo_share(full, spoken); share >= 0.6) {
    log(fmt::format("dropped own echo ({:.0f}% match)", share * 100));
    drop_utterance();
    return;
  }
  // 6. Wait words.
  if (endpointer_.note_text(full)) {
    log(fmt::format("owner asked to wait: now waits {} ms", endpointer_.wait_ms()));
    if (count_white_space_words(full) <= 4) {
      drop_utterance();
      return;
    }
  }
  // 7-8. The wake word, and text enough to act on.
  const uint64_t now = world_.now_ms();
  bool accepted = true;
  // Outside terminal mode, with the wake word on and the follow-up window past, the lower-cased
  // text must hold one of the two accepted spellings.
  if (!terminal_mode() && settings_.wake && now >= follow_up_end_) {
    const std::string lower = unicode::lower(full);
    accepted = lower.find("sorvi") != std::string::npos || lower.find("zorvi") != std::string::npos;
  }
  // Text shorter than two bytes after trimming is too little to act on.
  if (!accepted || unicode::trim(full).size() < 2) {
    drop_utterance();
    return;
  }
  if (terminal_mode()) {
    // 9. Dictation.
    show("[VOICE] " + full);
    const auto phrases = acknowledgement_phrases();
    std::optional<std::string> phrase;
    // frames_ / 7 differs between utterances, so the phrase rotates without a random source.
    if (!phrases.empty()) phrase = phrases[(frames_ / 7) % phrases.size()];
    // The Enter key's result comes once the terminal has taken it; the loop goes on meanwhile.
    world_.term_send("\r", "?raw=1", [&world = world_, target = *settings_.target, full, phrase](bool sent) {
      log(fmt::format("sent to terminal {}: {} ({})", target, full, sent ? "ok" : "FAILED"));
      if (sent && phrase) world.acknowledge(*phrase);
    });
    set_live("");
    shown_.clear();
    std::vector<Action> ignored;
    feed(TurnEvent::ReplyStarted, ignored);
    feed(TurnEvent::ReplyDone, ignored);
    return;
  }
  // 10. A question.
  history_.front().content = fmt::format("{} Now: {}.", kSystemPrompt, world_.date_text());
  // Past 12 entries, the two oldest after the system prompt are dropped, so 13 entries become 11
  // and then 12 with the new user turn.
  if (history_.size() > 12) history_.erase(history_.begin() + 1, history_.begin() + 3);
  history_.push_back({"user", full});
  // A new number makes on_delta and on_done ignore late events of older questions.
  ++question_;
  // A fresh flag is needed, since an earlier Cancel may have set the old one.
  cancel_ = std::make_shared<std::atomic<bool>>(false);
  // A fresh chunker drops any half sentence left from the previous answer.
  chunker_ = SentenceChunker();
  // A new question's answer must be able to end, and be interrupted, on its own terms.
  reply_finished_.reset();
  world_.start_chat(question_, cancel_, history_);
}

}  // namespace voice
