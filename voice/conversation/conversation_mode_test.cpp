/*
 * Runs the built quarn-voice program as a child process and checks one full conversation turn from
 * outside. The test sets up three loopback peers first: a fake chat server that streams a fixed
 * answer, a fake speech server that records each speak request, and a free control port. It then
 * starts the child with environment settings that point at them and that turn off the optional
 * models. A tone is played into the room device whose monitor the child captures. The test passes
 * when the chat request, the two spoken sentences and the logged answer all appear within their
 * time limits.
 */
#include "voice/conversation/conversation_mode.h"

#include <chrono>
#include <cmath>

#include <gtest/gtest.h>

#include "common/durable_file.h"
#include "common/process.h"
#include "common/testing/fake_http_server.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "voice/control/http_server.h"
#include "voice/testing/support.h"

namespace voice {
namespace {

namespace fs = std::filesystem;
using common::test::FakeHttpServer;
using common::test::RecordedRequest;
using common::test::TempDir;
using common::test::wait_until;
using common::test::write_text;

/// The sound server's address ("Server String" of pactl info), for a child whose HOME is elsewhere.
std::optional<std::string> sound_server() {
  // The address is read from the human-readable output of `pactl info`, so the program must be
  // present and must exit with 0.
  const auto info = common::run_process(common::ProcessCommand("pactl", {"info"}));
  const std::string key = "Server String: ";
  const size_t at = info.out.find(key);
  if (info.code != 0 || at == std::string::npos) return std::nullopt;
  // Takes the text between the key and the end of its line: for "Server String: abc\nX" the key
  // starts at 0, the newline is at 18 and the length is 18 - 0 - 15 = 3, giving "abc". If there is
  // no newline the length wraps to a huge value and substr stops at the end.
  return info.out.substr(at + key.size(), info.out.find('\n', at) - at - key.size());
}

// A new user starts conversation mode: a sound played into the room is heard through the sound
// server, recognised (by the stand-in recogniser), asked of the chat server, and the answer's
// sentences are queued on the text-to-speech port.
TEST(PulseConversationTest, WhatIsSaidIsAskedAndTheAnswerSpoken) {
  const auto server = sound_server();
  if (!server) VOICE_SKIP_OUTSIDE_CI("no sound server");
  TempDir home;
  const fs::path models = home / "models";
  // The file holds a marker rather than a model; QUARN_VOICE_SILERO is set to 0 below.
  write_text(models / "silero_vad.onnx", "marker");
  // A script is installed as the recogniser's model folder; when it cannot be made, the returned
  // text becomes the skip reason.
  if (auto error =
          test::make_standin("parakeet_standin.py", models / "sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8"))
    VOICE_SKIP_OUTSIDE_CI(*error);
  FakeHttpServer chat([](const RecordedRequest&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n") +
           "data: {\"choices\":[{\"delta\":{\"content\":\"Hello there. How\"}}]}\n\n" +
           "data: {\"choices\":[{\"delta\":{\"content\":\" can I help?\"}}]}\n\ndata: [DONE]\n\n";
  });
  FakeHttpServer speech([](const RecordedRequest& r) {
    // GET requests get an idle state, and every other request gets an id, so any POST counts as
    // accepted.
    if (r.method == "GET") return FakeHttpServer::reply(200, "application/json", R"({"speaking":false})");
    return FakeHttpServer::reply(200, "application/json", R"({"id":"r1"})");
  });
  // Asks for port 0 on loopback and keeps only the port number the system chose, for the child's
  // control port.
  const uint16_t ctl = http::listen_on("127.0.0.1:0")->port;

  common::ProcessCommand command(std::string(QUARN_BIN_DIR) + "/quarn-voice");
  // HOME points at the temporary folder and the two data-folder variables are removed, so HOME
  // alone is left for the child to place its files by.
  command.set_env("HOME", home.path().string()).remove_env("LOCALAPPDATA").remove_env("XDG_DATA_HOME");
  for (const auto& [name, value] : std::map<std::string, std::string>{
           {"QUARN_VOICE_LISTEN", "1"},
           {"QUARN_VOICE_MODELS", models.string()},
           {"QUARN_VOICE_BRAIN", "127.0.0.1:" + std::to_string(chat.port())},
           {"QUARN_VOICE_MODEL", "test-model"},
           {"QUARN_VOICE_KOKORO", "127.0.0.1:" + std::to_string(speech.port())},
           {"QUARN_VOICE_LOCAL_TTS", "0"},
           {"QUARN_VOICE_CTL", "127.0.0.1:" + std::to_string(ctl)},
           {"QUARN_VOICE_AEC", "0"},
           {"QUARN_VOICE_WAKE", "0"},
           {"QUARN_VOICE_SMART_TURN", "0"},
           {"QUARN_VOICE_SILERO", "0"},
           {"PULSE_SOURCE", "quarn_room.monitor"},
           {"PULSE_SERVER", *server},
       })
    command.set_env(name, value);
  // These variables might be set in the test runner's own environment; removing them makes the
  // child start with no target, which is what the "target None" line below expects.
  command.remove_env("QUARN_VOICE_TARGET").remove_env("QUARN_VOICE_START_ON").remove_env("QUARN_VOICE_DEBUG");
  common::Child voice(command, home / "stdout", home / "stderr");
  auto err = [&] { return fs::exists(home / "stderr") ? common::read_file(home / "stderr") : std::string(); };
  // Standard error is polled for up to 30 seconds because the child loads its recogniser before it
  // prints this line.
  ASSERT_TRUE(
      wait_until([&] { return err().find("[quarn-voice] listening. target None") != std::string::npos; },
                 std::chrono::seconds(30)))
      << err();
  EXPECT_NE(err().find("ears loaded in "), std::string::npos);

  // A second of tone between silences, played into the room the microphone hears.
  std::vector<int16_t> samples(48000, 0);
  // Samples 8000 to 23999 carry the tone, 16000 samples in all, with 8000 silent samples before
  // and 24000 after, so the speech has a clear start and end.
  for (size_t i = 8000; i < 24000; ++i)
    samples[i] = static_cast<int16_t>(16000 * std::sin(2 * M_PI * 440 * i / 16000));
  write_text(home / "tone.wav", test::wav_bytes(samples));
  // PULSE_SOURCE is the monitor of quarn_room, so what is played on that device is what the child
  // hears.
  const auto played = common::run_process(
      common::ProcessCommand("paplay", {"--device=quarn_room", (home / "tone.wav").string()}),
      std::chrono::seconds(20));
  ASSERT_EQ(played.code, 0) << played.err;

  ASSERT_TRUE(wait_until([&] { return !chat.requests().empty(); }, std::chrono::seconds(30))) << err();
  const auto asked = chat.requests()[0];
  EXPECT_EQ(asked.target, "/v1/chat/completions");
  // The match is on the serialized tail of the body: the user turn holding "hi", then the
  // configured model with streaming on. nlohmann::json writes object keys in sorted order, so the
  // key order here is fixed.
  EXPECT_NE(asked.body.find(R"({"content":"hi","role":"user"}],"model":"test-model","stream":true})"),
            std::string::npos)
      << asked.body;
  auto speaks = [&] {
    std::vector<std::string> bodies;
    for (const auto& r : speech.requests())
      if (r.method == "POST" && r.target == "/speak") bodies.push_back(r.body);
    return bodies;
  };
  ASSERT_TRUE(wait_until([&] { return speaks().size() >= 2; }, std::chrono::seconds(30))) << err();
  EXPECT_NE(speaks()[0].find(R"("text":"Hello there.")"), std::string::npos) << speaks()[0];
  EXPECT_NE(speaks()[1].find(R"("text":"How can I help?")"), std::string::npos) << speaks()[1];
  EXPECT_TRUE(wait_until(
      [&] {
        // The whole answer is logged once, joined from both deltas, after the speaking is done.
        return err().find("[quarn-voice] answered: Hello there. How can I help?\n") != std::string::npos;
      },
      std::chrono::seconds(30)))
      << err();
}

}  // namespace
}  // namespace voice
