/*
 * Tests the streaming chat client Brain against scripted local HTTP servers. The tests check the
 * exact request bytes, how chunked and plain bodies become event lines, which answers and error
 * texts come back, and how cancellation, read time-outs and failed connections end a question.
 * Server scripts run while the test thread is inside ask, so Pieces lets a script pause until the
 * client has handed over a given number of pieces. Table tests also cover llm::parse_sse_line and
 * the SentenceChunker that cuts streamed pieces into sentences.
 */
#include "voice/conversation/brain.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/testing/scripted_server.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "common/unique_fd.h"

namespace voice {
namespace {

using namespace std::chrono_literals;
using common::test::ScopedEnv;

/// Pieces the client handed over, with a way to wait for the nth.
struct Pieces {
  // Guards got, because the server script and the piece callback run on different threads.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> got;
  void add(const std::string& piece) {
    std::lock_guard lock(mutex);
    got.push_back(piece);
    changed.notify_all();
  }
  // Returns false if fewer than n pieces came within 10 s, so a stalled client fails the assertion
  // instead of hanging the test.
  bool wait_for_count(size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return got.size() >= n; });
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return got.size();
  }
};

/// One scripted connection on 127.0.0.1 at a time; the script gets the connection.
class OneShotServer {
 public:
  // Adapts the one-argument script to ScriptedServer's callback and ignores the server reference.
  explicit OneShotServer(std::function<void(int fd)> script)
      : server_([script = std::move(script)](common::test::ScriptedServer&, int fd) { script(fd); }) {}
  std::string address() const { return server_.address(); }
  // The first request the server recorded, or an empty string if there was none.
  std::string request() const {
    const auto all = server_.requests();
    return all.empty() ? "" : all.front();
  }

 private:
  common::test::ScriptedServer server_;
};

// A failed ASSERT_TRUE returns only from this helper, so the calling script goes on running after
// the failure is recorded.
void send_text(int fd, std::string_view text) { ASSERT_TRUE(common::write_all(fd, text)); }

// Frames data as one HTTP/1.1 chunk: the hex length, CRLF, the bytes and CRLF, so "abc" becomes 3,
// CRLF, abc, CRLF.
std::string chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + std::string(data) + "\r\n";
}

// Builds one server-sent event carrying content as a delta. The content is spliced in without JSON
// escaping, so callers pass only text that needs none. event("part") is 50 bytes long.
std::string event(std::string_view content) {
  return "data: {\"choices\":[{\"delta\":{\"content\":\"" + std::string(content) + "\"}}]}\n\n";
}

// Status line and headers of a 200 chunked event stream, with no body yet.
const std::string kChunkedHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST(BrainTest, StreamsPiecesAsChunksArriveAndStopsAtTheEndMarker) {
  Pieces pieces;
  std::atomic<bool> cancel{false};
  OneShotServer server([&](int fd) {
    send_text(fd, kChunkedHead);
    // A line split across chunks, and an event per chunk; the first piece must reach the
    // callback before the server sends anything more.
    const std::string first = event("Hello");
    // Cuts at byte 10, inside the data line, so the client must join a line across chunk
    // boundaries before parsing it.
    send_text(fd, chunk(first.substr(0, 10)) + chunk(first.substr(10)));
    // Holds the script until the first piece was handed over. This proves pieces reach the
    // callback as they arrive and not at the end.
    ASSERT_TRUE(pieces.wait_for_count(1));
    // The chunk ends with a role-only delta, which must yield no piece.
    send_text(fd, chunk(event(" there.") + "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\n"));
    // No space after the colon and no zero-size last chunk follows, so the marker alone must end
    // the read.
    send_text(fd, chunk("data:[DONE]\n"));
    // The client must return at the marker without waiting for the close: wait for it to hang up.
    char c;
    ::recv(fd, &c, 1, 0);
  });
  const Brain brain{server.address(), "m1"};
  auto answer = brain.ask({{"user", "hi"}}, cancel, [&](const std::string& p) { pieces.add(p); });
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "Hello there.");
  // Exactly two pieces: the split line became one piece and the role-only delta gave none.
  EXPECT_EQ(pieces.got, (std::vector<std::string>{"Hello", " there."}));
}

TEST(BrainTest, RequestBytesWithAndWithoutNoThink) {
  // Only "1" adds the reasoning field; "yes" and an unset variable both leave it out.
  for (const char* no_think : std::initializer_list<const char*>{"1", "yes", nullptr}) {
    ScopedEnv env("QUARN_VOICE_NO_THINK", no_think);
    std::atomic<bool> cancel{false};
    // Replies with the end marker and a last chunk, so each iteration gets an empty successful
    // answer.
    OneShotServer server([](int fd) { send_text(fd, kChunkedHead + chunk("data: [DONE]\n") + "0\r\n\r\n"); });
    const Brain brain{server.address(), "qwen3:8b"};
    // The user text holds a two-byte UTF-8 character and quotes, so the body must keep those bytes
    // and escape only the quotes.
    auto answer = brain.ask({{"system", "Be brief."}, {"user", "Caf\xc3\xa9 \"now\""}}, cancel, [](auto&) {});
    ASSERT_TRUE(answer) << answer.error();
    // Keys appear in sorted order inside each object. The request must match byte for byte,
    // including a Content-Length computed from this body.
    const std::string body =
        std::string(R"({"messages":[{"content":"Be brief.","role":"system"},)") +
        R"({"content":"Café \"now\"","role":"user"}],"model":"qwen3:8b",)" +
        (no_think && std::string_view(no_think) == "1" ? R"("reasoning_effort":"none",)" : "") +
        R"("stream":true})";
    EXPECT_EQ(server.request(), "POST /v1/chat/completions HTTP/1.1\r\nHost: " + server.address() +
                                    "\r\nContent-Type: application/json\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body)
        << (no_think ? no_think : "(unset)");
  }
}

// Each case pairs a raw reply with the expected result, written as "ok:" plus the answer or as the
// exact error text. In the cut-short case the 50-byte event leaves 500 - 50 = 450 bytes unread,
// which is the count in the error.
TEST(BrainTest, AnswersAndErrorsOfTheServer) {
  struct Case {
    const char* name;
    std::string reply;
    std::string result;  // "ok:<answer>" or the error text
  } cases[] = {
      {"role-only deltas",
       kChunkedHead + chunk("data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\n") + "0\r\n\r\n",
       "ok:"},
      {"404 with JSON",
       "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: "
       "28\r\n\r\n{\"error\":\"model not found\"}",
       "brain 404"},
      {"no transfer encoding, last line without a line feed",
       "HTTP/1.1 200 OK\r\n\r\n" + event("One.") + "Data: " + event("skipped") +
           "data: {\"choices\":[{\"delta\":{\"content\":\"Two\"}}]}",
       "ok:One.Two"},
      {"skipped lines",
       kChunkedHead +
           chunk(
               "data: not json\ndata: {\"choices\":[]}\ndata: {\"choices\":[{\"delta\":{\"content\":5}}]}\n" +
               event("x")) +
           "0\r\n\r\n",
       "ok:x"},
      {"status line without a code", "HTTP/1.1\r\n\r\n", "read status: Unsupported HTTP version in response"},
      {"code too large", "HTTP/1.1 70000 Big\r\n\r\n",
       "read status: Unsupported response code in HTTP response"},
      {"huge chunk size", kChunkedHead + "7fffffffffffffff\r\nabc",
       "read body: transfer closed with outstanding read data remaining"},
      {"short chunk", kChunkedHead + "10\r\nabc",
       "read body: transfer closed with outstanding read data remaining"},
      {"chunk without CRLF", kChunkedHead + "3\r\nabc",
       "read body: transfer closed with outstanding read data remaining"},
      {"size beyond 64 bits", kChunkedHead + chunk(event("z")) + "1ffffffffffffffff\r\n",
       "read body: Too long hexadecimal number in chunked-encoding"},
      {"bad chunk size", kChunkedHead + chunk(event("first")) + "zz\r\n" + event("second"),
       "read body: Illegal or missing hexadecimal sequence in chunked-encoding"},
      {"Content-Length cut short", "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n" + event("part"),
       "read body: transfer closed with 450 bytes remaining to read"},
      {"500 carrying events",
       "HTTP/1.1 500 Internal Server Error\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(event("never")) +
           "0\r\n\r\n",
       "brain 500"},
      {"plain JSON instead of a stream",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n"
       "{\"choices\":[{\"message\":{\"role\":\"assistant\",\"content\":\"Plain.\"}}]}",
       "ok:Plain."},
      {"plain JSON without an answer", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{}", "ok:"},
  };
  // Each case gets a fresh server, so every reply arrives on a new connection.
  for (const auto& c : cases) {
    std::atomic<bool> cancel{false};
    OneShotServer server([&](int fd) { send_text(fd, c.reply); });
    const Brain brain{server.address(), "m"};
    std::string spoken;
    auto answer = brain.ask({{"user", "q"}}, cancel, [&](const std::string& p) { spoken += p; });
    // Folding success and failure into one string makes a result of the wrong kind show up as a
    // plain mismatch.
    EXPECT_EQ(answer ? "ok:" + *answer : answer.error(), c.result) << c.name;
    // A non-2xx status with an event body must give an error without ever calling the callback.
    if (c.result == "brain 500") {
      EXPECT_EQ(spoken, "") << "a refusal's events were handed on";
    }
  }
}

// A 200 reply with neither a length nor chunking is read until the connection closes. The client
// must therefore stop at its own bound of 4194304 bytes, which is 4 MiB.
TEST(BrainTest, AnUnendingBodyEndsWithAnErrorPastItsBound) {
  std::atomic<bool> cancel{false};
  OneShotServer server([](int fd) {
    std::string head = "HTTP/1.1 200 OK\r\n\r\n";
    send_text(fd, head);
    const std::string block(1 << 16, 'a');
    // Writes 64 KiB blocks until a write fails, which happens once the client hangs up.
    while (common::write_all(fd, block)) {
    }
  });
  const Brain brain{server.address(), "m"};
  auto answer = brain.ask({{"user", "q"}}, cancel, [](auto&) {});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "read body: answer larger than 4194304 bytes");
}

TEST(BrainTest, CancelAndTimeOut) {
  {  // Cancelled before the call: nothing connects.
    // The flag is set before the call, so the unreachable port 1 is never tried.
    std::atomic<bool> cancel{true};
    const Brain brain{"127.0.0.1:1", "m"};
    EXPECT_EQ(brain.ask({}, cancel, [](auto&) {}).error(), "cancelled");
  }
  {  // Cancelled while streaming: the next line is not handed over, even with status 200.
    Pieces pieces;
    std::atomic<bool> cancel{false};
    OneShotServer server([&](int fd) {
      // The second event is sent only after the first piece arrived and cancel was set, so the
      // client must check the flag between lines.
      send_text(fd, kChunkedHead + chunk(event("first")));
      ASSERT_TRUE(pieces.wait_for_count(1));
      cancel = true;
      send_text(fd, chunk(event("second")) + "0\r\n\r\n");
    });
    const Brain brain{server.address(), "m"};
    EXPECT_EQ(brain.ask({}, cancel, [&](const std::string& p) { pieces.add(p); }).error(), "cancelled");
    // Only the first piece was delivered.
    EXPECT_EQ(pieces.count(), 1u);
  }
  {  // A server that never answers: the read time-out ends the question.
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    // Keeps the connection open without sending anything until the test is done, so only the read
    // time-out can end ask.
    OneShotServer server([&](int) {
      std::unique_lock lock(mutex);
      done.wait(lock, [&] { return finished; });
    });
    std::atomic<bool> cancel{false};
    Brain brain{server.address(), "m"};
    // Shortened so the case takes 200 ms; the expected error names this value.
    brain.read_timeout = 200ms;
    EXPECT_EQ(brain.ask({}, cancel, [](auto&) {}).error(), "read status: no data for 200 ms");
    // Releases the script only after ask has returned.
    std::lock_guard lock(mutex);
    finished = true;
    done.notify_all();
  }
  {  // Nothing listening.
    std::atomic<bool> cancel{false};
    // Binds a loopback socket without listening, so a connect to its port is refused while this
    // socket keeps the port occupied.
    common::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // sin_port is left at 0, so the kernel picks a free port, which getsockname then reads back.
    ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    const Brain brain{"127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), "m"};
    EXPECT_EQ(brain.ask({}, cancel, [](auto&) {}).error(), "connect failed");
    // A second ask on the same Brain must fail the same way.
    EXPECT_TRUE(brain.ask({}, cancel, [](auto&) {}).error() == "connect failed");
    // A non-numeric port fails in name resolution, before any connect is tried.
    const Brain nowhere{"127.0.0.1:no-such-port", "m"};
    EXPECT_TRUE(nowhere.ask({}, cancel, [](auto&) {}).error().starts_with("resolve: "));
  }
}

// Only a line starting with lower-case "data:" counts, and spaces around [DONE] are allowed. Empty
// or null content, a missing choice or delta, and broken JSON all give neither a piece nor the
// end.
TEST(SseTest, LinesTable) {
  struct Case {
    std::string_view line;
    std::optional<std::string> piece;
    bool end;
  } cases[] = {
      {"data: [DONE]", std::nullopt, true},
      {"data:[DONE]", std::nullopt, true},
      {"data:  [DONE]  ", std::nullopt, true},
      {"Data: [DONE]", std::nullopt, false},
      {" data: [DONE]", std::nullopt, false},
      {"data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}", "hi", false},
      {"data:{\"choices\":[{\"delta\":{\"content\":\"\"}}]}", std::nullopt, false},
      {"data: {\"choices\":[{\"delta\":{\"content\":null}}]}", std::nullopt, false},
      {"data: {\"choices\":[]}", std::nullopt, false},
      {"data: {\"choices\":{}}", std::nullopt, false},
      {"data: {\"choices\":[{\"delta\":{}}]}", std::nullopt, false},
      {"event: message", std::nullopt, false},
      {"data: [1,2", std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto got = llm::parse_sse_line(c.line);
    EXPECT_EQ(std::holds_alternative<llm::StreamEnd>(got), c.end) << c.line;
    const auto* piece = std::get_if<std::string>(&got);
    // Turns the variant into an optional piece, so one comparison covers both having a piece and
    // having none.
    EXPECT_EQ(piece ? std::optional(*piece) : std::nullopt, c.piece) << c.line;
  }
}

// Pushes each case's pieces in order and collects every sentence that push returns. A trailing end
// mark is held until later text shows how it goes on, so "It costs 3." waits and joins "5 euros.".
// Each period of an ellipsis ends a sentence, a cut needs no following space, and white space
// between sentences is dropped.
TEST(SentenceChunkerTest, CutsSentencesPieceByPiece) {
  struct Case {
    std::vector<std::string_view> pieces;
    std::vector<std::string> sentences;
    std::optional<std::string> left;
  } cases[] = {
      {{"It costs 3."}, {}, "It costs 3."},
      {{"It costs 3.", "5 euros. Okay"}, {"It costs 3.5 euros."}, "Okay"},
      {{"Wait... what?"}, {"Wait.", ".", ".", "what?"}, std::nullopt},
      {{"Hi!How are you?\n", "Fine"}, {"Hi!", "How are you?"}, "Fine"},
      {{"   "}, {}, std::nullopt},
      {{"Grüße aus Köln! Ça va?"}, {"Grüße aus Köln!", "Ça va?"}, std::nullopt},
      {{"Version 2.0 is out"}, {}, "Version 2.0 is out"},
      // Ends split from their sentences, and pieces that hold several ends or none.
      {{"Hello", " world", "!", " Next"}, {"Hello world!"}, "Next"},
      {{"Pi is 3", ".", "14 today", ". Yes"}, {"Pi is 3.14 today."}, "Yes"},
      {{"End.", " Next."}, {"End."}, "Next."},
      {{"A.", "\nB"}, {"A."}, "B"},
      {{"", "One. Two? Three", "", "!"}, {"One.", "Two?", "Three!"}, std::nullopt},
      {{"O", "n", "e", ".", " ", "T", "w", "o", "?", " ", "3", ".", "5"}, {"One.", "Two?"}, "3.5"},
      {{"No end in sight", " at all", " here"}, {}, "No end in sight at all here"},
      // UTF-8 sequences split between pieces: "Grüße! Ça va?" and an ideographic space (U+3000)
      // around a sentence.
      {{"Gr\xC3",
        "\xBC\xC3\x9F"
        "e! \xC3",
        "\x87"
        "a va?"},
       {"Gr\xC3\xBC\xC3\x9F"
        "e!",
        "\xC3\x87"
        "a va?"},
       std::nullopt},
      {{"\xE3\x80", "\x80Hi.\xE3", "\x80\x80", "Yo"}, {"Hi."}, "Yo"},
  };
  for (const auto& c : cases) {
    SentenceChunker chunker;
    std::vector<std::string> got;
    for (auto piece : c.pieces) {
      for (auto& s : chunker.push(piece)) got.push_back(s);
    }
    EXPECT_EQ(got, c.sentences) << c.pieces[0];
    // flush must give back the held remainder exactly once.
    EXPECT_EQ(chunker.flush(), c.left) << c.pieces[0];
    // A second flush has nothing left to give.
    EXPECT_EQ(chunker.flush(), std::nullopt);
  }
}

}  // namespace
}  // namespace voice
