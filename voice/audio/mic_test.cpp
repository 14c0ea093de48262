#include "voice/audio/mic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "common/durable_file.h"
#include "common/process.h"
#include "common/testing/temp_dir.h"
#include "voice/audio/vad.h"
#include "voice/testing/support.h"

namespace voice {
namespace {

namespace fs = std::filesystem;
using common::test::TempDir;
using common::test::write_text;

Frame frame_of(int16_t value) {
  Frame f;
  f.fill(value);
  return f;
}

TEST(MicTest, FramesAreAssembledFromOddPacketSizes) {
  // Three frames' worth of a ramp, little-endian, cut at odd places, then a silent packet.
  std::vector<uint8_t> bytes;
  for (int i = 0; i < 960; ++i) {
    const auto s = static_cast<uint16_t>(i * 67 - 30000);
    bytes.push_back(static_cast<uint8_t>(s & 0xFF));
    bytes.push_back(static_cast<uint8_t>(s >> 8));
  }
  FrameAssembler assembler;
  std::vector<Frame> frames;
  size_t at = 0;
  for (size_t packet : {1, 638, 3, 1, 700, 257, 320}) {
    assembler.append(std::span(bytes).subspan(at, packet));
    at += packet;
    while (auto f = assembler.take()) frames.push_back(*f);
    EXPECT_EQ(frames.size(), at / 640) << "after " << at << " bytes: no partial frame";
  }
  ASSERT_EQ(at, bytes.size());
  assembler.append_silence(640);
  frames.push_back(assembler.take().value());
  EXPECT_FALSE(assembler.take().has_value());
  ASSERT_EQ(frames.size(), 4u);
  for (int i = 0; i < 960; ++i)
    ASSERT_EQ(frames[i / 320][i % 320], static_cast<int16_t>(static_cast<uint16_t>(i * 67 - 30000))) << i;
  EXPECT_EQ(frames[3], frame_of(0));
}

TEST(MicTest, EchoReferenceKeepsTheNewestTwentyFive) {
  EchoReference reference;
  EXPECT_FALSE(reference.take().has_value());
  for (int16_t i = 1; i <= 26; ++i) reference.push(frame_of(i));
  EXPECT_EQ(reference.size(), 25u);
  EXPECT_EQ(reference.take(), frame_of(2)) << "the oldest was removed";
  EXPECT_EQ(reference.size(), 24u);
}

TEST(MicTest, ChannelIsBoundedAndEitherEndCanClose) {
  FrameChannel channel(2);
  EXPECT_TRUE(channel.send(frame_of(1)));
  EXPECT_TRUE(channel.send(frame_of(2)));
  bool third = true;
  std::thread sender([&] { third = channel.send(frame_of(3)); });  // waits: the channel is full
  EXPECT_EQ(channel.receive(), frame_of(1));                       // makes room
  sender.join();
  EXPECT_TRUE(third);
  channel.close_sender();
  EXPECT_EQ(channel.receive(), frame_of(2)) << "queued frames survive the sender";
  EXPECT_EQ(channel.receive(), frame_of(3));
  EXPECT_EQ(channel.receive(), std::nullopt);

  FrameChannel full(1);
  EXPECT_TRUE(full.send(frame_of(1)));
  bool blocked_send = true;
  std::thread waiting([&] { blocked_send = full.send(frame_of(2)); });
  full.close_receiver();  // the Mic was dropped
  waiting.join();
  EXPECT_FALSE(blocked_send);
  EXPECT_FALSE(full.send(frame_of(3)));
}

/// A Mic whose stream holds `frames` and then ends; `stop` sees whether it was dropped.
Mic scripted_mic(std::vector<Frame> frames, std::shared_ptr<std::atomic<bool>> stop = nullptr) {
  auto channel = std::make_shared<FrameChannel>(frames.size() + 1);
  for (const auto& f : frames) channel->send(f);
  channel->close_sender();
  return Mic(channel, stop ? stop : std::make_shared<std::atomic<bool>>(false));
}

/// A supervisor over scripted opens that records everything it does, in order.
struct SupervisorLog {
  std::vector<std::string> events;
  std::vector<boost::system::result<Mic, std::string>> opens;
  int pauses_left = 100;

  CaptureSupervisor supervisor() {
    return CaptureSupervisor{[this]() -> boost::system::result<Mic, std::string> {
                               events.push_back("open");
                               auto next = std::move(opens.front());
                               opens.erase(opens.begin());
                               return next;
                             },
                             [this](std::chrono::milliseconds wait) {
                               events.push_back("pause " + std::to_string(wait.count()));
                               return --pauses_left > 0;
                             },
                             [this](std::string_view line) { events.push_back("log " + std::string(line)); }};
  }
};

TEST(MicTest, MicrophoneSupervisorReopensEveryTwoSeconds) {
  SupervisorLog r;
  auto last_stop = std::make_shared<std::atomic<bool>>(false);
  r.opens.push_back(std::string("pulse: Connection refused"));
  r.opens.push_back(std::string("pulse: No such entity"));
  r.opens.push_back(scripted_mic({frame_of(1), frame_of(2)}));
  r.opens.push_back(scripted_mic({frame_of(3), frame_of(4), frame_of(5)}, last_stop));
  std::vector<int16_t> forwarded;
  r.supervisor().run_microphone([&](const Frame& f) {
    forwarded.push_back(f[0]);
    return f[0] != 4;  // the loop is gone when frame 4 arrives
  });
  const std::vector<std::string> expected = {
      "open",
      "log microphone error: pulse: Connection refused",
      "pause 2000",
      "open",
      "log microphone error: pulse: No such entity",
      "pause 2000",
      "open",
      "log microphone open",
      "log microphone closed, reopening",
      "pause 2000",
      "open",
      "log microphone open",
  };
  EXPECT_EQ(r.events, expected);
  EXPECT_EQ(forwarded, (std::vector<int16_t>{1, 2, 3, 4}));
  EXPECT_TRUE(*last_stop) << "the Mic was dropped when the loop went away";
}

TEST(MicTest, LoopbackSupervisorKeepsTheReferenceFilled) {
  SupervisorLog r;
  std::vector<Frame> thirty;
  for (int16_t i = 1; i <= 30; ++i) thirty.push_back(frame_of(i));
  r.opens.push_back(std::string("pulse: Connection refused"));
  r.opens.push_back(scripted_mic(thirty));
  r.pauses_left = 2;  // the test ends the thread at its second pause
  EchoReference reference;
  r.supervisor().run_loopback(reference);
  const std::vector<std::string> expected = {
      "open",
      "log speaker reference error: pulse: Connection refused",
      "pause 2000",
      "open",
      "log speaker reference open (pulse monitor)",
      "pause 2000",
  };
  EXPECT_EQ(r.events, expected);
  EXPECT_EQ(reference.size(), 25u);
  EXPECT_EQ(reference.take(), frame_of(6));
}

// ---- The real sound server ----------------------------------------------------------------

/// A WAV of one second of 1 kHz tone at a quarter of full scale (-15.05 dBFS) between two
/// quarter seconds of silence.
std::string tone_wav() {
  std::vector<int16_t> samples(4000, 0);
  for (int i = 0; i < 16000; ++i)
    samples.push_back(static_cast<int16_t>(std::lround(8192 * std::sin(2 * M_PI * 1000 * i / 16000))));
  samples.resize(samples.size() + 4000, 0);
  return test::wav_bytes(samples);
}
constexpr float kToneDbfs = -15.05f;  // 20 log10(8192 / sqrt 2 / 32767)

/// Plays `wav` with paplay on `device` (the default sink when empty) on a thread of its own.
class Player {
 public:
  Player(const fs::path& wav, const std::string& device) {
    std::vector<std::string> args;
    if (!device.empty()) args.push_back("--device=" + device);
    args.push_back(wav.string());
    thread_ = std::thread([this, args] {
      try {
        code_ = common::run_process(common::ProcessCommand("paplay", args)).code;
      } catch (const std::exception&) {
        code_ = -1;
      }
      done_ = true;
    });
  }
  ~Player() { finish(); }
  bool done() const { return done_; }
  int finish() {
    if (thread_.joinable()) thread_.join();
    return code_;
  }

 private:
  std::thread thread_;
  std::atomic<bool> done_ = false;
  int code_ = -1;
};

/// Reads frames until the player has finished and half a second of silence followed (or 20 s of
/// frames), then checks that the tone arrived whole: its energy and its level. The energy does not
/// depend on where a busy sound server cut the tone into pieces.
void expect_the_tone(Mic& mic, const Player& player) {
  double energy = 0;
  std::vector<float> loud;
  int quiet_run = 0;
  for (int n = 0; n < 1000; ++n) {
    const auto frame = mic.next_frame();
    ASSERT_TRUE(frame.has_value()) << "the stream ended";
    const float level = vad::rms_dbfs(*frame);
    for (int16_t s : *frame) energy += static_cast<double>(s) * s;
    if (level > -40) loud.push_back(level);
    quiet_run = level < -60 ? quiet_run + 1 : 0;
    if (player.done() && !loud.empty() && quiet_run >= 25) break;
  }
  // 16000 samples of 8192 sin: 8192^2 / 2 each.
  const double expected = 8192.0 * 8192.0 / 2 * 16000;
  EXPECT_NEAR(10 * std::log10(energy / expected), 0.0, 0.5) << "the tone's energy in dB against the played";
  std::sort(loud.begin(), loud.end());
  ASSERT_FALSE(loud.empty());
  EXPECT_NEAR(loud[loud.size() / 2], kToneDbfs, 1.0) << "the median level of the loud frames";
}

// `mic` is the name of the variable the macro declares, so it cannot be parenthesised.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define OPEN_OR_SKIP(mic, expr)                                                           \
  auto mic = (expr);                                                                      \
  if (!mic && mic.error().find("Connection refused") != std::string::npos)                \
    VOICE_SKIP_OUTSIDE_CI("no PulseAudio server: scripts/start-sound-server starts one"); \
  ASSERT_TRUE(mic.has_value()) << mic.error()
// NOLINTEND(bugprone-macro-parentheses)

TEST(PulseCaptureTest, MicrophoneHearsAWavPlayedIntoTheRoom) {
  TempDir dir;
  write_text(dir / "tone.wav", tone_wav());
  // The room is a null sink; its monitor stands in for the microphone.
  OPEN_OR_SKIP(mic, Mic::open_pulse(false, "quarn_room.monitor"));
  Player player(dir / "tone.wav", "quarn_room");
  expect_the_tone(*mic, player);
  EXPECT_EQ(player.finish(), 0);
}

TEST(PulseCaptureTest, LoopbackDeliversWhatAnotherProgramPlays) {
  TempDir dir;
  write_text(dir / "tone.wav", tone_wav());
  OPEN_OR_SKIP(mic, Mic::open_loopback());
  Player player(dir / "tone.wav", "");
  expect_the_tone(*mic, player);
  EXPECT_EQ(player.finish(), 0);
}

/// Runs `pactl` with `args`; true when it succeeded.
bool pactl(const std::vector<std::string>& args) {
  try {
    return common::run_process(common::ProcessCommand("pactl", args)).code == 0;
  } catch (const std::exception&) {
    return false;
  }
}

TEST(PulseCaptureTest, AMicrophoneThatDeliversNothingForThreeSecondsEnds) {
  OPEN_OR_SKIP(mic, Mic::open_pulse(false, "quarn_room.monitor"));
  ASSERT_TRUE(mic->next_frame().has_value());
  // A suspended sink's monitor delivers nothing at all.
  ASSERT_TRUE(pactl({"suspend-sink", "quarn_room", "1"}));
  const auto suspended = std::chrono::steady_clock::now();
  while (mic->next_frame()) {
  }
  const auto took = std::chrono::steady_clock::now() - suspended;
  pactl({"suspend-sink", "quarn_room", "0"});
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::seconds(6));
}

TEST(PulseCaptureTest, AnUnknownDeviceIsAnError) {
  const auto mic = Mic::open_pulse(false, "no_such_source");
  if (!mic && mic.error().find("Connection refused") != std::string::npos)
    VOICE_SKIP_OUTSIDE_CI("no PulseAudio server: scripts/start-sound-server starts one");
  ASSERT_FALSE(mic.has_value());
  EXPECT_EQ(mic.error(), "pulse: No such entity");
}

}  // namespace
}  // namespace voice
