/*
 * Implements the turn-taking state machine: `TurnManager::on` moves among Listening, UserSpeaking,
 * Thinking and Speaking and returns the actions the caller must carry out, in order. The one timed
 * rule is barge-in. While Speaking, a SpeechStart only records its time, later Ticks compare the
 * elapsed time with `barge_in_min_ms_`, and a SpeechEnd first discards it. `turn::name` gives each
 * state's label.
 */
#include "voice/conversation/turn.h"

namespace voice {

namespace turn {
std::string_view name(State state) {
  switch (state) {
    case State::Listening:
      return "Listening";
    case State::UserSpeaking:
      return "UserSpeaking";
    case State::Thinking:
      return "Thinking";
    case State::Speaking:
      return "Speaking";
  }
  // Reached only if `state` holds a value outside the four enumerators.
  return "Listening";
}
}  // namespace turn

std::vector<turn::Action> TurnManager::on(TurnEvent event, uint64_t now_ms) {
  using turn::Action;
  using turn::State;
  switch (state_) {
    case State::Listening:
      // In Listening, every event except SpeechStart is ignored with no action, including
      // UtteranceDone, ReplyDone and Tick.
      if (event == TurnEvent::SpeechStart) state_ = State::UserSpeaking;
      return {};
    case State::UserSpeaking:
      // SpeechEnd alone keeps the owner's turn; only UtteranceDone hands the floor to the
      // assistant.
      if (event != TurnEvent::UtteranceDone) return {};
      state_ = State::Thinking;
      return {Action::StartThinking};
    case State::Thinking:
      // Speech while thinking cancels at once, with no minimum duration, unlike barge-in during
      // Speaking.
      if (event == TurnEvent::SpeechStart) {
        state_ = State::UserSpeaking;
        return {Action::Cancel};
      }
      if (event == TurnEvent::ReplyStarted) state_ = State::Speaking;
      return {};
    case State::Speaking:
      switch (event) {
        case TurnEvent::SpeechStart:
          // A repeated SpeechStart overwrites the stored time, so the hold is measured from the
          // latest start.
          pending_speech_start_ = now_ms;
          return {};
        case TurnEvent::SpeechEnd:
          pending_speech_start_.reset();
          return {};
        case TurnEvent::ReplyDone:
          state_ = State::Listening;
          return {};
        case TurnEvent::Tick: {
          if (!pending_speech_start_) return {};
          // A clock earlier than the stored start counts as 0 ms held instead of wrapping the
          // unsigned subtraction: start 5000, now 100 gives 0.
          const uint64_t held = now_ms > *pending_speech_start_ ? now_ms - *pending_speech_start_ : 0;
          // With the default 200: start 1000, Tick 1199 gives 199 and does nothing; start 3000,
          // Tick 3200 gives 200 and interrupts.
          if (held < barge_in_min_ms_) return {};
          pending_speech_start_.reset();
          state_ = State::UserSpeaking;
          return {Action::StopSpeaking, Action::Cancel};
        }
        default:
          return {};
      }
  }
  return {};
}

void TurnManager::reset() {
  pending_speech_start_.reset();
  // Also restores the default 200 ms threshold.
  barge_in_min_ms_ = 200;
  state_ = turn::State::Listening;
}

}  // namespace voice
