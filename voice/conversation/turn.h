#pragma once
// Turn-taking: who has the floor, the owner or the assistant, and when the owner interrupts.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace voice {

namespace turn {
enum class State { Listening, UserSpeaking, Thinking, Speaking };
enum class Action { StartThinking, Cancel, StopSpeaking };
std::string_view name(State state);
}  // namespace turn

enum class TurnEvent { SpeechStart, SpeechEnd, UtteranceDone, ReplyStarted, ReplyDone, Tick };

/// The turn state machine. Pure: fed events with the time in milliseconds, it answers the actions
/// the loop must carry out. Owned by the conversation loop's thread.
class TurnManager {
 public:
  std::vector<turn::Action> on(TurnEvent event, uint64_t now_ms);
  /// Back to Listening with no pending speech start.
  void reset();
  turn::State state() const { return state_; }

 private:
  /// When the owner began to speak over the assistant (only in Speaking).
  std::optional<uint64_t> pending_speech_start_;
  /// How long the owner must speak over the assistant to interrupt it.
  uint64_t barge_in_min_ms_ = 200;
  turn::State state_ = turn::State::Listening;
};

}  // namespace voice
