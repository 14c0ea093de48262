#include "voice/conversation/conversation_loop.h"

#include <deque>
#include <thread>

#include <gtest/gtest.h>

#include "common/testing/scripted_server.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "voice/control/control_server.h"

namespace voice {
namespace {

using namespace std::chrono_literals;
using common::test::ScopedEnv;
using turn::State;

/// A scripted world: a clock the test moves, a recogniser that answers from a list, and a record
/// of everything the loop asked of the service, the terminal and the chat.
class FakeWorld : public LoopWorld {
 public:
  uint64_t now = 0;
  std::deque<std::string> heard;
  std::vector<size_t> transcribed;  // sample counts
  bool speaking = false;
  std::optional<std::string> saying;
  std::vector<std::string> spoken, sent, acks;
  int stops = 0;
  bool terminal_ok = true;
  struct Chat {
    uint64_t question;
    std::shared_ptr<std::atomic<bool>> cancel;
    std::vector<Message> history;
  };
  std::vector<Chat> chats;

  uint64_t now_ms() override { return now; }
  std::deque<Frame> reference;  // the echo reference queue
  std::optional<Frame> take_reference() override {
    if (reference.empty()) return std::nullopt;
    Frame front = reference.front();
    reference.pop_front();
    return front;
  }
  std::string transcribe(std::span<const float> samples) override {
    transcribed.push_back(samples.size());
    if (heard.empty()) return "";
    std::string text = heard.front();
    heard.pop_front();
    return text;
  }
  bool kokoro_speaking() override { return speaking; }
  std::optional<std::string> spoken_text() override { return saying; }
  boost::system::result<void, std::string> speak(std::string_view sentence) override {
    spoken.emplace_back(sentence);
    return {};
  }
  void stop_speaking() override { ++stops; }
  void term_send(std::string text, std::string options, std::function<void(bool)> done) override {
    sent.push_back(text + "|" + options);
    if (done) done(terminal_ok);
  }
  std::string date_text() override { return "Monday 14 December 2026, 14:30"; }
  void start_chat(uint64_t question, std::shared_ptr<std::atomic<bool>> cancel,
                  std::vector<Message> history) override {
    chats.push_back({question, cancel, history});
    if (chat_thread) chat_thread(std::move(cancel), std::move(history));
  }
  /// When set, each question also gets a chat thread of its own, as in the program.
  std::function<void(std::shared_ptr<std::atomic<bool>>, std::vector<Message>)> chat_thread;
  void acknowledge(std::string phrase) override { acks.push_back(std::move(phrase)); }
};

Frame loud_frame() {
  Frame f;
  for (size_t i = 0; i < f.size(); ++i) f[i] = i % 2 ? 8000 : -8000;  // -12 dBFS
  return f;
}

/// Drives a loop frame by frame, 20 ms apart.
struct Harness {
  explicit Harness(LoopSettings settings) {
    on->store(true);
    loop = std::make_unique<ConversationLoop>(std::move(settings), LoopModels(), world, on, live);
  }
  void frames(size_t n, bool loud) {
    for (size_t i = 0; i < n; ++i) {
      world.now += 20;
      loop->handle(Ev{Ev::Frame{loud ? loud_frame() : Frame{}}});
    }
  }
  /// Quiet frames until the state changes (at most `limit`).
  size_t quiet_until_not(State state, size_t limit = 500) {
    size_t n = 0;
    while (loop->state() == state && n < limit) {
      frames(1, false);
      ++n;
    }
    return n;
  }
  /// One utterance: loud frames, then quiet until the turn ends.
  void say(const std::string& text, size_t loud_frames = 20) {
    world.heard.push_back(text);
    frames(loud_frames, true);
    quiet_until_not(State::UserSpeaking);
  }
  void delta(uint64_t question, std::string piece) {
    loop->handle(Ev{Ev::Delta{question, std::move(piece)}});
  }
  void done(uint64_t question, std::string answer) {
    loop->handle(Ev{Ev::Done{question, boost::system::result<std::string, std::string>(
                                           boost::system::in_place_value, std::move(answer))}});
  }
  std::string live_text() {
    std::lock_guard lock(live->mutex);
    return live->text;
  }

  FakeWorld world;
  std::shared_ptr<std::atomic<bool>> on = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<LiveText> live = std::make_shared<LiveText>();
  std::unique_ptr<ConversationLoop> loop;
};

LoopSettings chat(bool aec = false, bool wake = false) {
  LoopSettings s;
  s.aec = aec;
  s.wake = wake;
  return s;
}

TEST(ConversationLoopTest, AQuestionIsAskedAnsweredSpokenAndTheTurnReturns) {
  Harness h(chat());
  testing::internal::CaptureStderr();
  h.frames(12, false);
  h.world.heard.push_back("What time is it?");
  h.frames(20, true);
  EXPECT_EQ(h.loop->state(), State::UserSpeaking);
  // 15 quiet frames end the speech, then the endpointer's 1200 ms.
  const size_t quiet = h.quiet_until_not(State::UserSpeaking);
  EXPECT_EQ(quiet, 15u + 60u);
  EXPECT_EQ(h.loop->state(), State::Thinking);
  // The utterance starts with the ten frames up to the one that started it: 7 quiet, 3 loud.
  ASSERT_EQ(h.world.transcribed.size(), 1u);
  EXPECT_EQ(h.world.transcribed[0], (10 + 17 + quiet) * 320);
  ASSERT_EQ(h.world.chats.size(), 1u);
  const auto& history = h.world.chats[0].history;
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].content, std::string(kSystemPrompt) + " Now: Monday 14 December 2026, 14:30.");
  EXPECT_EQ(history[1].role, "user");
  EXPECT_EQ(history[1].content, "What time is it?");

  h.delta(1, "It is half");
  EXPECT_EQ(h.loop->state(), State::Speaking);
  h.delta(1, " past two. Any");
  h.done(1, "It is half past two. Anything else?");
  EXPECT_EQ(h.world.spoken, (std::vector<std::string>{"It is half past two.", "Any"}));
  EXPECT_EQ(h.loop->history().back().content, "It is half past two. Anything else?");
  // Without echo cancellation: back to listening at the first frame 300 ms after the answer
  // for which the service says it is silent.
  h.world.speaking = true;
  h.frames(30, false);
  EXPECT_EQ(h.loop->state(), State::Speaking);
  h.world.speaking = false;
  h.frames(1, false);
  EXPECT_EQ(h.loop->state(), State::Listening);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[quarn-voice] heard ("), std::string::npos) << log;
  EXPECT_NE(log.find("): What time is it?\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[quarn-voice] answered: It is half past two. Anything else?\n[quarn-voice] ready\n"),
            std::string::npos)
      << log;
}

TEST(ConversationLoopTest, WakeWordOutsideTheFollowUpWindowOnly) {
  Harness h(chat(false, true));
  testing::internal::CaptureStderr();
  h.say("What is the weather");
  EXPECT_TRUE(h.world.chats.empty());  // dropped: no name, first utterance
  EXPECT_EQ(h.loop->state(), State::Listening);
  h.say("Zorviana, what is the weather");
  ASSERT_EQ(h.world.chats.size(), 1u);
  h.done(1, "Sunny.");
  h.frames(20, false);
  EXPECT_EQ(h.loop->state(), State::Listening);
  h.say("and tomorrow");  // within 60 s of the answer
  EXPECT_EQ(h.world.chats.size(), 2u);
  h.done(2, "Rain.");
  h.frames(20, false);
  h.world.now += 61000;
  h.say("and the day after");
  EXPECT_EQ(h.world.chats.size(), 2u);
  testing::internal::GetCapturedStderr();
}

TEST(ConversationLoopTest, DropsOwnEchoWaitWordsAndSingleLetters) {
  Harness h(chat(true));
  testing::internal::CaptureStderr();
  // The service said this within the last 20 s: the microphone hearing it is the echo.
  h.world.speaking = true;
  h.world.saying = "The meeting moved to Friday.";
  h.frames(10, false);
  h.world.speaking = false;
  h.say("the meeting moved to friday");
  h.say("stop");
  h.say("a");
  h.say("wait I need to think about this");
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[quarn-voice] dropped own echo (100% match)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[quarn-voice] owner asked to wait: now waits 1800 ms\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[quarn-voice] owner asked to wait: now waits 2400 ms\n"), std::string::npos) << log;
  ASSERT_EQ(h.world.chats.size(), 1u);  // only the long sentence with a wait word is asked
  EXPECT_EQ(h.world.chats[0].history.back().content, "wait I need to think about this");
  EXPECT_EQ(h.loop->endpointer().wait_ms(), 2400u);
}

TEST(ConversationLoopTest, BargeInCancelsAndLateEventsOfTheOldQuestionChangeNothing) {
  Harness h(chat(true));
  testing::internal::CaptureStderr();
  h.say("first question");
  h.delta(1, "A long answer. ");
  h.world.speaking = true;
  EXPECT_EQ(h.loop->state(), State::Speaking);
  // The detector needs 300 ms of quiet to end speech, so any speech it starts while the answer
  // plays lasts the 200 ms that take the floor (shorter ones are the turn manager's own table).
  // Long enough: the owner takes the floor.
  h.world.heard.push_back("second question");
  h.frames(20, true);
  EXPECT_EQ(h.loop->state(), State::UserSpeaking);
  EXPECT_EQ(h.world.stops, 1);
  EXPECT_TRUE(h.world.chats[0].cancel->load());
  h.world.speaking = false;
  h.quiet_until_not(State::UserSpeaking);
  ASSERT_EQ(h.world.chats.size(), 2u);
  EXPECT_FALSE(h.world.chats[1].cancel->load());
  // The first question ends late: not spoken, not in the history, the turn stays.
  h.delta(1, "more of the old answer. ");
  h.loop->handle(Ev{Ev::Done{
      1, boost::system::result<std::string, std::string>(boost::system::in_place_error, "cancelled")}});
  EXPECT_EQ(h.loop->state(), State::Thinking);
  EXPECT_EQ(h.world.spoken, (std::vector<std::string>{"A long answer."}));
  // The new answer starts; the old answer's finish time no longer counts, so polls while the
  // service is between sentences keep the turn, and the owner can interrupt again.
  h.delta(2, "New answer. ");
  h.frames(40, false);
  EXPECT_EQ(h.loop->state(), State::Speaking);
  h.world.speaking = true;
  h.frames(20, true);
  EXPECT_EQ(h.world.stops, 2);
  EXPECT_TRUE(h.world.chats[1].cancel->load());
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[quarn-voice] barge-in: stopped speaking\n"), std::string::npos);
  EXPECT_NE(log.find("[quarn-voice] brain: cancelled\n"), std::string::npos);
}

TEST(ConversationLoopTest, LongUtteranceIsCutAtTwentySeconds) {
  Harness h(chat());
  testing::internal::CaptureStderr();
  h.world.heard.push_back("on and on");
  h.frames(1010, true);
  EXPECT_EQ(h.loop->state(), State::Thinking);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[quarn-voice] turn cut at 20 s\n"),
            std::string::npos);
}

TEST(ConversationLoopTest, HistoryKeepsTheSixLatestExchanges) {
  Harness h(chat());
  testing::internal::CaptureStderr();
  for (int i = 1; i <= 7; ++i) {
    h.say("question " + std::to_string(i));
    h.done(static_cast<uint64_t>(i), "answer " + std::to_string(i));
    h.frames(20, false);
  }
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(h.world.chats.size(), 7u);
  const auto& last = h.world.chats.back().history;
  // The 14th message removed the oldest exchange: the system message, five whole exchanges and
  // the new question.
  ASSERT_EQ(last.size(), 12u);
  EXPECT_EQ(last[1].content, "question 2");
  EXPECT_EQ(last[2].content, "answer 2");
  EXPECT_EQ(last[11].content, "question 7");
}

TEST(ConversationLoopTest, DictationPreviewIsTypedExtendedAndRetyped) {
  LoopSettings s = chat();
  s.target = "vornd";
  Harness h(s);
  testing::internal::CaptureStderr();
  ScopedEnv ack("QUARN_VOICE_ACK", "|Okay.|");
  // Previews every 20 frames once 400 ms of new audio exist.
  h.world.heard = {"hello", "hello wor"};
  h.frames(60, true);
  EXPECT_EQ(h.world.sent, (std::vector<std::string>{"[VOICE] hello|", " wor|"}));
  EXPECT_EQ(h.live_text(), "hello wor");
  h.world.heard = {"yellow world"};
  h.frames(20, true);
  // A changed recognition: the whole preview is erased with one DEL per character, typed anew.
  ASSERT_EQ(h.world.sent.size(), 4u);
  EXPECT_EQ(h.world.sent[2], std::string(17, '\x7f') + "|?raw=1");
  EXPECT_EQ(h.world.sent[3], "[VOICE] yellow world|");
  h.world.heard = {"yellow world again"};
  h.quiet_until_not(State::UserSpeaking);
  // The final text: only the missing tail, then Enter; the acknowledgement is spoken.
  const auto n = h.world.sent.size();
  ASSERT_GE(n, 2u);
  EXPECT_EQ(h.world.sent[n - 2], " again|");
  EXPECT_EQ(h.world.sent[n - 1], "\r|?raw=1");
  EXPECT_EQ(h.world.acks, std::vector<std::string>{"Okay."});
  EXPECT_EQ(h.live_text(), "");
  EXPECT_EQ(h.loop->state(), State::Listening);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "[quarn-voice] sent to terminal vornd: yellow world again (ok)\n"),
            std::string::npos);
}

TEST(ConversationLoopTest, NoiseFloorAndThreshold) {
  LoopSettings s = chat();
  s.vad_db = -40;
  Harness h(s);
  h.frames(5, false);  // digital silence leaves the floor alone
  EXPECT_FLOAT_EQ(h.loop->noise_floor(), -60.0f);
  EXPECT_FLOAT_EQ(h.loop->threshold(), -40.0f);
  Frame quiet;
  quiet.fill(18);  // about -65 dBFS: the floor falls to it at once
  h.world.now += 20;
  h.loop->handle(Ev{Ev::Frame{quiet}});
  EXPECT_NEAR(h.loop->noise_floor(), vad::rms_dbfs(quiet), 1e-4);
  Frame hum;
  hum.fill(183);  // about -45 dBFS, the level of a steady hum
  for (int i = 0; i < 3000; ++i) {
    h.world.now += 20;
    h.loop->handle(Ev{Ev::Frame{hum}});
  }
  EXPECT_NEAR(h.loop->noise_floor(), vad::rms_dbfs(hum), 0.05);
  EXPECT_NEAR(h.loop->threshold(), vad::rms_dbfs(hum) + 12, 0.05);
}

TEST(ConversationLoopTest, SwitchedOffDropsTheEchoReferenceThatQueuedMeanwhile) {
  Harness h(chat(/*aec=*/true));
  h.on->store(false);
  h.world.reference.assign(EchoReference::kMaxFrames, loud_frame());
  h.frames(1, false);
  EXPECT_TRUE(h.world.reference.empty()) << "taken and dropped while off";
  // Without echo cancellation nobody takes the queue; the loop leaves it alone.
  Harness plain(chat());
  plain.on->store(false);
  plain.world.reference.assign(3, loud_frame());
  plain.frames(1, false);
  EXPECT_EQ(plain.world.reference.size(), 3u);
}

TEST(ConversationLoopTest, SwitchedOffForgetsTheTurn) {
  Harness h(chat());
  h.frames(10, true);
  EXPECT_EQ(h.loop->state(), State::UserSpeaking);
  h.on->store(false);
  h.frames(1, true);
  EXPECT_EQ(h.loop->state(), State::Listening);
  h.frames(200, true);
  EXPECT_TRUE(h.world.transcribed.empty());
}

TEST(ConversationLoopTest, CancelledQuestionsLeaveNoThreadsOrConnectionsBehind) {
  // A chat server that trickles an answer without a line end for as long as anyone listens.
  common::test::ScriptedServer server([](common::test::ScriptedServer& s, int fd) {
    if (!common::test::send_bytes(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n")) return;
    while (!s.stopping() && common::test::send_bytes(fd, "a")) std::this_thread::sleep_for(20ms);
  });
  const auto threads = common::test::thread_ids();
  const size_t descriptors = common::test::descriptor_count();
  std::atomic<int> running{0};
  Harness h(chat(true));
  h.world.chat_thread = [&](std::shared_ptr<std::atomic<bool>> cancel, std::vector<Message> history) {
    ++running;
    std::thread([&running, address = server.address(), cancel = std::move(cancel),
                 history = std::move(history)] {
      (void)Brain{address, "m"}.ask(history, *cancel, [](const std::string&) {});
      --running;
    }).detach();
  };
  testing::internal::CaptureStderr();
  h.say("question 0");
  for (uint64_t question = 1; question <= 10; ++question) {
    // The answer plays; the owner talks over it: the question is cancelled, a new one asked.
    h.delta(question, "A long answer. ");
    h.world.speaking = true;
    h.world.heard.push_back("question " + std::to_string(question));
    h.frames(20, true);
    h.world.speaking = false;
    h.quiet_until_not(State::UserSpeaking);
    ASSERT_TRUE(h.world.chats[question - 1].cancel->load());
  }
  ASSERT_EQ(h.world.chats.size(), 11u);
  h.world.chats.back().cancel->store(true);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(common::test::wait_until([&] { return running.load() == 0; }, 5s))
      << running.load() << " still asking";
  EXPECT_TRUE(common::test::wait_until([&] { return common::test::no_thread_but(threads); }, 5s));
  EXPECT_TRUE(common::test::wait_until([&] { return common::test::descriptor_count() == descriptors; }, 5s));
}

TEST(EventChannelTest, DropsTheOldestFramesButNoAnswerEvents) {
  EventChannel channel(3);
  testing::internal::CaptureStderr();
  for (int16_t i = 0; i < 5; ++i) {
    Frame f{};
    f[0] = i;
    channel.send(Ev{Ev::Frame{f}});
    if (i == 1) channel.send(Ev{Ev::Delta{1, "kept"}});
  }
  channel.send(Ev{Ev::Delta{1, "also kept"}});
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(channel.dropped(), 2u);
  std::vector<std::string> got;
  for (int n = 0; n < 5; ++n) {
    const Ev e = channel.receive();
    if (const auto* f = std::get_if<Ev::Frame>(&e.value)) got.push_back(std::to_string(f->samples[0]));
    if (const auto* d = std::get_if<Ev::Delta>(&e.value)) got.push_back(d->piece);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"kept", "2", "3", "4", "also kept"}));
  EXPECT_EQ(log, "[quarn-voice] loop behind: 3 microphone frames waiting, dropping the oldest\n");
}

}  // namespace
}  // namespace voice
