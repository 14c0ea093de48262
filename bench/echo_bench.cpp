// Echo reduction of quarn-voice's listening front end on a real sound server: spoken sentences
// are played through the program's own playback to the default sink, the microphone hears them
// on `--mic` (the monitor of a sink that a loopback module feeds, bench/echo.sh sets the delay),
// and every microphone frame goes through the echo reference queue and the echo canceller as in
// the conversation loop. Per sentence it reports the reduction (energy heard by the microphone
// over energy left after the canceller, in dB) and whether the conversation loop's detector
// (Silero gate plus the energy detector at its default threshold) would have started an
// utterance on what was left: a sentence heard as a question.
//
// With --single the reference goes through the queue and one canceller as before the delayed
// speaker path was handled: one queued frame per microphone frame, whatever waits behind it.
//
// usage: echo_bench --mic SOURCE [--plays N] [--label TEXT] [--single]
// The Silero model is QUARN_SILERO_MODEL when set, else the one the tests use.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/process.h"
#include "common/testing/temp_dir.h"
#include "voice/audio/aec.h"
#include "voice/audio/mic.h"
#include "voice/audio/vad.h"
#include "voice/speech/ears.h"
#include "voice/speech/mouth.h"
#include "voice/speech/sherpa.h"
#include "voice/testing/support.h"

namespace {

namespace fs = std::filesystem;
using namespace voice;
using namespace std::chrono_literals;

const std::vector<std::string> kSentences = {
    "The quote for the kitchen comes to four hundred and twenty pounds, labour included.",
    "I have sent the invoice to Mrs Walker and asked her to pay by Friday.",
    "Your next job is at nine tomorrow morning, on Station Road.",
    "Would you like me to read the last message from the plumber again?",
};

double energy(std::span<const int16_t> frame) {
  double sum = 0;
  for (int16_t s : frame) sum += static_cast<double>(s) * s;
  return sum;
}

struct PlayResult {
  double heard = 0, left = 0;  // energies
  int starts = 0;              // utterances the detector would have started
  size_t frames = 0;
  double reduction_db() const { return left > 0 ? 10 * std::log10(heard / left) : 99.0; }
};

int run(const std::string& mic_device, int plays, const std::string& label, bool single) {
  common::test::TempDir dir;
  std::vector<std::vector<float>> speech;
  for (size_t i = 0; i < kSentences.size(); ++i) {
    fs::create_directories(dir / std::to_string(i));
    auto wav = test::spoken_wav(dir / std::to_string(i), kSentences[i]);
    if (!wav) {
      std::cerr << "espeak-ng and sox are needed\n";
      return 1;
    }
    auto samples = ears::read_wav_16k_mono(*wav);
    if (!samples) {
      std::cerr << samples.error() << "\n";
      return 1;
    }
    // espeak-ng speaks at about -20 dBFS; a loudspeaker heard in a room is at least this loud.
    for (float& s : *samples) s = std::clamp(s * 2.0f, -1.0f, 1.0f);
    speech.push_back(std::move(*samples));
  }
  const char* silero = std::getenv("QUARN_SILERO_MODEL");
  fs::copy_file(silero != nullptr ? silero : QUARN_SILERO_MODEL, dir / "silero_vad.onnx");
  auto gate = VoiceGate::load(dir.path());
  if (!gate) {
    std::cerr << "silero: " << gate.error() << "\n";
    return 1;
  }

  auto reference = std::make_shared<EchoReference>();
  auto loopback = Mic::open_pulse(true);
  if (!loopback) {
    std::cerr << "speaker reference: " << loopback.error() << "\n";
    return 1;
  }
  std::thread([reference, l = std::move(*loopback)]() mutable {
    while (auto frame = l.next_frame()) reference->push(*frame);
  }).detach();
  auto mic = Mic::open_pulse(false, mic_device.c_str());
  if (!mic) {
    std::cerr << "microphone: " << mic.error() << "\n";
    return 1;
  }

  // -1 between sentences; the sentence's number while it plays and for 600 ms after (the tail of
  // a delayed echo).
  std::atomic<int> playing{-1};
  std::atomic<bool> done{false};
  std::thread player([&] {
    const std::atomic<bool> never{false};
    std::this_thread::sleep_for(2s);
    for (int p = 0; p < plays; ++p) {
      playing = p;
      const auto& s = speech[static_cast<size_t>(p) % speech.size()];
      if (auto played = mouth::play(s, 16000, never); !played)
        std::cerr << "play: " << played.error() << "\n";
      std::this_thread::sleep_for(600ms);
      playing = -1;
      std::this_thread::sleep_for(1400ms);
    }
    done = true;
  });

  Aec aec;
  EchoCanceller canceller;
  EnergyVad detector(3, 15, -40.0f);
  float floor = 0.0f;
  std::vector<PlayResult> results(static_cast<size_t>(plays));
  std::vector<size_t> backlog;
  while (!done) {
    auto frame = mic->next_frame();
    if (!frame) {
      std::cerr << "microphone closed\n";
      return 1;
    }
    // The conversation loop's steps 2, 5 and 7.
    Frame clean = *frame;
    if (single) {
      backlog.push_back(reference->size());
      const Frame ref = reference->take().value_or(Frame{});
      if (auto out = aec.process(*frame, ref); out) std::copy(out->begin(), out->end(), clean.begin());
    } else {
      for (size_t n = 0; n < EchoReference::kMaxFrames; ++n) {
        auto ref = reference->take();
        if (!ref) break;
        canceller.add_reference(*ref);
      }
      backlog.push_back(canceller.queued());
      if (auto out = canceller.process(*frame); out) clean = *out;
    }
    const float level = vad::rms_dbfs(clean);
    if (level > -99.0f) floor = level < floor ? level : floor + 0.02f;
    detector.threshold = std::max(-40.0f, floor + 12.0f);
    const VadEvent event = detector.push_gated(clean, gate->voice(clean));
    if (const int p = playing.load(); p >= 0) {
      PlayResult& r = results[static_cast<size_t>(p)];
      r.heard += energy(*frame);
      r.left += energy(clean);
      ++r.frames;
      if (event == VadEvent::SpeechStart) ++r.starts;
    }
  }
  player.join();

  std::vector<double> reductions;
  int heard_as_question = 0;
  std::string per_play;
  for (const PlayResult& r : results) {
    reductions.push_back(r.reduction_db());
    if (r.starts > 0) ++heard_as_question;
    per_play += fmt::format(" {:.0f}{}", r.reduction_db(), r.starts > 0 ? "*" : "");
  }
  std::sort(reductions.begin(), reductions.end());
  std::sort(backlog.begin(), backlog.end());
  fmt::print(
      "{:<12} median {:5.1f} dB  min {:5.1f} dB  heard {}/{}  reference backlog median {} max {} frames  "
      "per sentence:{}\n",
      label, reductions[reductions.size() / 2], reductions.front(), heard_as_question, plays,
      backlog[backlog.size() / 2], backlog.back(), per_play);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // This program is not quarn-voice: the model load trials run in the one built beside it.
  voice::sherpa::use_worker_program(common::executable_dir() / "quarn-voice");
  std::string mic, label = "run";
  int plays = 8;
  bool single = false;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--single") {
      single = true;
      continue;
    }
    if (i + 1 == argc) {
      mic.clear();
      break;
    }
    if (flag == "--mic") {
      mic = argv[i + 1];
    } else if (flag == "--plays") {
      plays = std::atoi(argv[i + 1]);
    } else if (flag == "--label") {
      label = argv[i + 1];
    }
    ++i;
  }
  if (mic.empty() || plays < 1) {
    std::cerr << "usage: echo_bench --mic SOURCE [--plays N] [--label TEXT] [--single]\n";
    return 2;
  }
  return run(mic, plays, label, single);
}
