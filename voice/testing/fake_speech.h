#pragma once
// A fake synthesis engine and sound sink for the speech worker, recording what they were asked.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "voice/speech/mouth.h"
#include "voice/speech/sherpa_api.h"
#include "voice/speech/speaker.h"

namespace voice::test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

/// What the fake engines and the fake sink did, and switches that hold them mid-work.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> said, played, loads;
  /// The last text said before each idle moment the worker gave the engines.
  std::vector<std::string> idle_after;
  std::vector<int32_t> speakers;
  std::string last_said;
  bool hold_say = false, hold_play = false;
  int playing = 0;  // plays in progress
  int32_t rate = 1000;
  std::vector<float> sound = {0.5f, -0.25f};
  /// When set, the sound for a text instead of `sound`.
  std::function<std::vector<float>(const std::string&)> sound_for;
  std::string failing_language = "xx";
  /// When not empty, every playback fails with this text.
  std::string play_error;
  /// The stop flag of the playback in progress, if any.
  const std::atomic<bool>* playing_stop = nullptr;

  /// Whether the playback in progress has been told to stop. The flag is raised by the stop
  /// itself, so this needs no waiting.
  /// `said` read under the lock, for checks made while an engine thread may still run.
  std::vector<std::string> said_so_far() {
    std::lock_guard lock(mutex);
    return said;
  }
  bool told_to_stop() {
    std::lock_guard lock(mutex);
    return playing_stop != nullptr && playing_stop->load();
  }
  template <typename Pred>
  bool wait(Pred pred, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, pred);
  }
  void set(bool Recorder::*flag, bool value) {
    std::lock_guard lock(mutex);
    this->*flag = value;
    changed.notify_all();
  }
};

struct FakeEngine : Mouth::Engine {
  std::shared_ptr<Recorder> rec;
  explicit FakeEngine(std::shared_ptr<Recorder> r) : rec(std::move(r)) {}
  std::optional<std::string> generate(
      const std::string& text, int32_t speaker_id, float,
      const std::function<void(const SherpaOnnxGeneratedAudio*)>& take) override {
    std::unique_lock lock(rec->mutex);
    rec->said.push_back(text);
    rec->speakers.push_back(speaker_id);
    rec->last_said = text;
    rec->changed.notify_all();
    rec->changed.wait(lock, [&] { return !rec->hold_say; });
    const std::vector<float> sound = rec->sound_for ? rec->sound_for(text) : rec->sound;
    const SherpaOnnxGeneratedAudio audio{sound.data(), static_cast<int32_t>(sound.size()), rec->rate};
    lock.unlock();
    take(text == "Broken." ? nullptr : &audio);
    return std::nullopt;
  }
  void idle() override {
    std::lock_guard lock(rec->mutex);
    rec->idle_after.push_back(rec->last_said);
    rec->changed.notify_all();
  }
};

inline speaker::Options fake_options(const std::shared_ptr<Recorder>& rec,
                                     std::chrono::milliseconds render_timeout = 10s) {
  speaker::Options options;
  options.render_timeout = render_timeout;
  options.backend.load = [rec](const fs::path&, int32_t threads,
                               const std::string& language) -> boost::system::result<Mouth, std::string> {
    EXPECT_GE(threads, 1);
    EXPECT_LE(threads, 4);
    std::lock_guard lock(rec->mutex);
    rec->loads.push_back(language);
    rec->changed.notify_all();
    if (language == rec->failing_language) return std::string("missing file: model.onnx");
    return Mouth(std::make_unique<FakeEngine>(rec));
  };
  options.backend.play = [rec](std::span<const float>, uint32_t,
                               const std::atomic<bool>& stop) -> boost::system::result<void, std::string> {
    std::unique_lock lock(rec->mutex);
    const std::string text = rec->last_said;
    ++rec->playing;
    rec->playing_stop = &stop;
    rec->changed.notify_all();
    while (rec->hold_play && !stop.load()) rec->changed.wait_for(lock, 5ms);
    rec->playing_stop = nullptr;
    --rec->playing;
    rec->played.push_back(stop.load() ? text + " (stopped)" : text);
    rec->changed.notify_all();
    if (!rec->play_error.empty()) return rec->play_error;
    return {};
  };
  return options;
}

}  // namespace voice::test
