#pragma once
// The conversation loop: microphone frames become turns, finished utterances become questions
// or dictation, and streamed answers are spoken sentence by sentence.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/system/result.hpp>

#include "voice/audio/endpoint.h"
#include "voice/audio/mic.h"
#include "voice/audio/vad.h"
#include "voice/conversation/brain.h"
#include "voice/conversation/turn.h"

namespace voice {

class EchoCanceller;
class SmartTurn;
struct LiveText;

/// One event of the loop's channel.
struct Ev {
  struct Frame {
    voice::Frame samples;
  };
  /// One streamed piece of the answer to question `question`.
  struct Delta {
    uint64_t question;
    std::string piece;
  };
  /// The final result of question `question`: the answer or an error text.
  struct Done {
    uint64_t question;
    boost::system::result<std::string, std::string> result;
  };
  std::variant<Frame, Delta, Done> value;
};

/// The loop's channel: senders never wait. Any thread may send; one thread receives. Microphone
/// frames are bounded: once `max_frames` wait, each new frame drops the oldest waiting one (a
/// loop that fell behind hears the present, and memory stays flat), with one log line per run of
/// drops. Answer events are never dropped.
class EventChannel {
 public:
  explicit EventChannel(size_t max_frames = 500);
  void send(Ev event);
  /// Blocks until an event arrives.
  Ev receive();
  /// Frames dropped so far.
  uint64_t dropped() const;

 private:
  size_t max_frames_;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Ev> events_;
  size_t frames_ = 0;
  uint64_t dropped_ = 0;
  bool dropping_ = false;
};

/// Everything the loop reaches outside itself: the clock, the other threads and the programs and
/// services it talks to. The program's implementation is `ProgramWorld`; tests script their own.
/// Called only from the loop's thread.
class LoopWorld {
 public:
  virtual ~LoopWorld() = default;
  /// Milliseconds since the loop started.
  virtual uint64_t now_ms() = 0;
  /// The oldest frame of the echo reference queue, taken off it.
  virtual std::optional<Frame> take_reference() = 0;
  virtual std::string transcribe(std::span<const float> samples) = 0;
  /// Whether the text-to-speech service says it is speaking, and what it is saying.
  virtual bool kokoro_speaking() = 0;
  virtual std::optional<std::string> spoken_text() = 0;
  /// Queues a sentence on the text-to-speech service; the error text on failure.
  virtual boost::system::result<void, std::string> speak(std::string_view sentence) = 0;
  virtual void stop_speaking() = 0;
  /// Dictation into the target terminal (term_send with the daemon address and target), in the
  /// order of the calls and without waiting for it; `done`, when given, gets the result later,
  /// possibly on another thread.
  virtual void term_send(std::string text, std::string options, std::function<void(bool sent)> done) = 0;
  /// The `date` program's answer, trimmed; empty when it cannot run.
  virtual std::string date_text() = 0;
  /// Starts the chat thread of question `question`: it asks with `history` and sends Delta and
  /// Done events back.
  virtual void start_chat(uint64_t question, std::shared_ptr<std::atomic<bool>> cancel,
                          std::vector<Message> history) = 0;
  /// Starts the acknowledgement thread that speaks `phrase`.
  virtual void acknowledge(std::string phrase) = 0;
};

struct LoopSettings {
  bool aec = true;
  bool wake = true;
  /// Terminal mode's target; none in chat mode.
  std::optional<std::string> target;
  double vad_db = -40.0;
  bool debug = false;
};

/// What the loop analyses audio with. The gate and the turn model are optional.
struct LoopModels {
  std::unique_ptr<EchoCanceller> aec;
  std::unique_ptr<VoiceGate> gate;
  std::unique_ptr<SmartTurn> smart_turn;
  LoopModels();
  LoopModels(LoopModels&&) noexcept;
  ~LoopModels();
};

/// The system prompt of chat mode.
extern const char* const kSystemPrompt;

/// The share of the heard words (`words`, counted with repetition) that occur among the words of
/// the spoken texts; 0 when the heard text has no words.
double echo_share(std::string_view heard, const std::vector<std::string>& spoken);

/// The loop's working state and its per-event algorithm. Owned by one thread (the main thread in
/// the program); other threads reach it only through the channel, `on` and `live`.
class ConversationLoop {
 public:
  ConversationLoop(LoopSettings settings, LoopModels models, LoopWorld& world,
                   std::shared_ptr<std::atomic<bool>> on, std::shared_ptr<LiveText> live);
  ~ConversationLoop();

  void handle(const Ev& event);
  /// Receives and handles events for ever.
  [[noreturn]] void run(EventChannel& channel);

  turn::State state() const { return turn_.state(); }
  const std::vector<Message>& history() const { return history_; }
  const Endpointer& endpointer() const { return endpointer_; }
  float noise_floor() const { return floor_; }
  float threshold() const { return energy_.threshold; }

 private:
  void on_frame(const Frame& mic);
  void on_delta(const Ev::Delta& delta);
  void on_done(const Ev::Done& done);
  void feed(TurnEvent event, std::vector<turn::Action>& actions);
  void poll_service(uint64_t now);
  void carry_out(const std::vector<turn::Action>& actions);
  void handle_utterance();
  void drop_utterance();
  void erase_preview(bool clear_live);
  void show(const std::string& text);
  void set_live(const std::string& text);
  void reset_energy();
  /// Drops every queued echo reference frame (at most the queue's 25).
  void drain_reference();
  std::string recognise(size_t from);
  bool terminal_mode() const { return settings_.target.has_value(); }
  float configured_threshold() const;

  LoopSettings settings_;
  LoopModels models_;
  LoopWorld& world_;
  std::shared_ptr<std::atomic<bool>> on_;
  std::shared_ptr<LiveText> live_;

  TurnManager turn_;
  EnergyVad energy_;
  Endpointer endpointer_;
  uint64_t frames_ = 0;
  float floor_ = -60.0f;
  bool turn_model_asked_ = false;
  std::vector<int16_t> utterance_;
  std::deque<Frame> pre_roll_;
  std::string committed_;
  size_t committed_point_ = 0;
  std::string shown_;
  bool speaking_poll_ = false;
  std::vector<std::pair<uint64_t, std::string>> spoken_;
  uint32_t reading_barge_in_ = 0;
  std::optional<uint64_t> reply_finished_;
  uint64_t follow_up_end_ = 0;
  /// The current question: its number and cancel flag. Events of an older question still speak
  /// and add to the history, but never move the turn.
  uint64_t question_ = 0;
  std::shared_ptr<std::atomic<bool>> cancel_;
  SentenceChunker chunker_;
  std::vector<Message> history_;
};

}  // namespace voice
