// From the end of an utterance to the first sentence queued for speech, in conversation mode's
// chat path: the loop ends the turn, the chat thread asks a chat server on loopback that answers at
// once, and the loop queues the first streamed sentence. Beside it, in the same run, the bare
// loopback exchange with that server: what is left is the program's own share.
//
// usage: conversation_bench [ROUNDS]

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "common/http_client.h"
#include "common/testing/fake_http_server.h"
#include "voice/control/control_server.h"
#include "voice/conversation/conversation_loop.h"

namespace {

using Clock = std::chrono::steady_clock;
using voice::Ev;
using voice::Frame;

const std::string kAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
    "4e\r\ndata: {\"choices\":[{\"delta\":{\"content\":\"Half past two. Anything else?\"}}]}\n\n\r\n"
    "d\r\ndata: [DONE]\n\r\n0\r\n\r\n";

class BenchWorld : public voice::LoopWorld {
 public:
  BenchWorld(std::string brain, voice::EventChannel& channel) : brain_(std::move(brain)), channel_(channel) {}
  uint64_t now_ms() override {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count());
  }
  std::optional<Frame> take_reference() override { return std::nullopt; }
  std::string transcribe(std::span<const float>) override { return "what time is it"; }
  bool kokoro_speaking() override { return false; }
  std::optional<std::string> spoken_text() override { return std::nullopt; }
  boost::system::result<void, std::string> speak(std::string_view) override {
    if (!first_spoken) first_spoken = Clock::now();
    return {};
  }
  void stop_speaking() override {}
  void term_send(std::string, std::string, std::function<void(bool sent)> done) override { done(true); }
  std::string date_text() override { return "Monday 14 December 2026, 14:30"; }
  void start_chat(uint64_t question, std::shared_ptr<std::atomic<bool>> cancel,
                  std::vector<voice::Message> history) override {
    chat_started = Clock::now();
    std::thread([this, question, cancel, history = std::move(history)] {
      const voice::Brain brain{brain_, "bench"};
      auto answer = brain.ask(history, *cancel, [&](const std::string& piece) {
        channel_.send(Ev{Ev::Delta{question, piece}});
      });
      channel_.send(Ev{Ev::Done{question, std::move(answer)}});
    }).detach();
  }
  void acknowledge(std::string) override {}

  std::optional<Clock::time_point> first_spoken;
  Clock::time_point chat_started;

 private:
  std::string brain_;
  voice::EventChannel& channel_;
  Clock::time_point start_ = Clock::now();
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void report(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("%-44s p50 %7.3f ms   p95 %7.3f ms   max %7.3f ms\n", what, v[v.size() / 2],
              v[v.size() * 95 / 100], v.back());
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 100;
  if (argc > 1) {
    // A whole number of rounds, at least one: the report needs a figure to show.
    const std::string_view text = argv[1];
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), rounds);
    if (argc > 2 || error != std::errc() || end != text.data() + text.size() || rounds < 1) {
      std::fprintf(stderr, "usage: conversation_bench [ROUNDS]   (ROUNDS: a whole number, 1 or more)\n");
      return 2;
    }
  }
  common::test::FakeHttpServer chat([](const common::test::RecordedRequest&) { return kAnswer; });
  const std::string address = "127.0.0.1:" + std::to_string(chat.port());

  Frame loud;
  for (size_t i = 0; i < loud.size(); ++i) loud[i] = i % 2 ? 8000 : -8000;
  std::vector<double> turn_end, to_chat, bare;
  common::HttpClientOptions options;
  options.no_proxy = true;
  const common::HttpClient client(options);
  for (int round = 0; round < rounds; ++round) {
    voice::EventChannel channel;
    BenchWorld world(address, channel);
    voice::LoopSettings settings;
    settings.aec = false;
    settings.wake = false;
    auto on = std::make_shared<std::atomic<bool>>(true);
    voice::ConversationLoop loop(settings, voice::LoopModels(), world, on,
                                 std::make_shared<voice::LiveText>());
    for (int i = 0; i < 20; ++i) loop.handle(Ev{Ev::Frame{loud}});
    // Quiet frames until the turn ends; a frame's time is real, so the endpointer's 1.2 s pass.
    Clock::time_point ended;
    while (loop.state() == voice::turn::State::UserSpeaking) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const auto before = Clock::now();
      loop.handle(Ev{Ev::Frame{Frame{}}});
      ended = before;
    }
    while (!world.first_spoken) loop.handle(channel.receive());
    turn_end.push_back(ms(*world.first_spoken - ended));
    to_chat.push_back(ms(world.chat_started - ended));

    // The same exchange with the server alone, on the same client library: connect, request, read
    // the whole answer.
    const auto started = Clock::now();
    common::HttpRequest request;
    request.method = "POST";
    request.url = "http://" + address + "/v1/chat/completions";
    request.body = R"({"messages":[],"model":"bench","stream":true})";
    (void)client.send(request, 1 << 20);
    bare.push_back(ms(Clock::now() - started));
  }
  std::printf("%d rounds, chat server on loopback answering at once\n", rounds);
  report("end of utterance -> first sentence queued", turn_end);
  report("  of which: end of utterance -> chat thread", to_chat);
  report("bare loopback exchange with the server", bare);
  return 0;
}
