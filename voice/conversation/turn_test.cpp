/*
 * Table-driven test of `TurnManager`. Each case feeds a fresh manager a sequence of events with
 * their times and checks both the returned actions and the resulting state after every step. It
 * then checks that `reset` returns to Listening from whatever state the case ended in. The cases
 * cover a whole turn with ignored events, speech during Thinking, barge-in at exactly the 200 ms
 * threshold versus 199 ms, and a clock running backwards.
 */
#include "voice/conversation/turn.h"

#include <gtest/gtest.h>

namespace voice {
namespace {

using turn::Action;
using turn::State;

TEST(TurnManagerTest, TransitionTable) {
  // One step: the event, the time passed to `on`, and the state and actions expected right after
  // that call.
  struct Step {
    TurnEvent event;
    uint64_t now;
    State state;
    std::vector<Action> actions;
  };
  // A named sequence of steps; the name labels any failure.
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"a whole turn",
       {{TurnEvent::Tick, 0, State::Listening, {}},
        {TurnEvent::UtteranceDone, 0, State::Listening, {}},
        {TurnEvent::SpeechStart, 0, State::UserSpeaking, {}},
        {TurnEvent::SpeechEnd, 10, State::UserSpeaking, {}},
        {TurnEvent::ReplyDone, 10, State::UserSpeaking, {}},
        {TurnEvent::UtteranceDone, 20, State::Thinking, {Action::StartThinking}},
        {TurnEvent::Tick, 30, State::Thinking, {}},
        {TurnEvent::ReplyStarted, 40, State::Speaking, {}},
        {TurnEvent::ReplyDone, 50, State::Listening, {}}}},
      {"speech while thinking cancels and starts a new turn",
       {{TurnEvent::SpeechStart, 0, State::UserSpeaking, {}},
        {TurnEvent::UtteranceDone, 0, State::Thinking, {Action::StartThinking}},
        {TurnEvent::SpeechStart, 5, State::UserSpeaking, {Action::Cancel}}}},
      {"a short interruption does not take the floor; a long one does",
       {{TurnEvent::SpeechStart, 0, State::UserSpeaking, {}},
        {TurnEvent::UtteranceDone, 0, State::Thinking, {Action::StartThinking}},
        {TurnEvent::ReplyStarted, 0, State::Speaking, {}},
        {TurnEvent::SpeechStart, 1000, State::Speaking, {}},
        {TurnEvent::Tick, 1199, State::Speaking, {}},
        {TurnEvent::SpeechEnd, 1199, State::Speaking, {}},
        {TurnEvent::Tick, 2000, State::Speaking, {}},
        {TurnEvent::SpeechStart, 3000, State::Speaking, {}},
        {TurnEvent::Tick, 3200, State::UserSpeaking, {Action::StopSpeaking, Action::Cancel}},
        {TurnEvent::Tick, 3400, State::UserSpeaking, {}}}},
      {"a clock behind the pending start counts as no time",
       {{TurnEvent::SpeechStart, 0, State::UserSpeaking, {}},
        {TurnEvent::UtteranceDone, 0, State::Thinking, {Action::StartThinking}},
        {TurnEvent::ReplyStarted, 0, State::Speaking, {}},
        {TurnEvent::SpeechStart, 5000, State::Speaking, {}},
        {TurnEvent::Tick, 100, State::Speaking, {}}}},
  };
  for (const auto& c : cases) {
    // A new manager for each case, so no pending speech start or state carries over between cases.
    TurnManager manager;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      // Actions are compared as whole vectors, so their order matters: a barge-in must give
      // StopSpeaking before Cancel.
      EXPECT_EQ(manager.on(s.event, s.now), s.actions) << c.name << ", step " << i;
      EXPECT_EQ(manager.state(), s.state) << c.name << ", step " << i;
    }
    // After the barge-in case this resets from UserSpeaking, after the clock case from Speaking
    // with a pending start.
    manager.reset();
    EXPECT_EQ(manager.state(), State::Listening);
  }
}

}  // namespace
}  // namespace voice
