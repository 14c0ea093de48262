#include "common/http_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/testing/loopback_port.h"
#include "common/testing/scripted_server.h"
#include "common/testing/wait.h"
#include "common/unique_fd.h"

namespace common::http_server {
namespace {

using namespace std::chrono_literals;

/// What the server's port saw: the endings it was told of and the requests it answered. Tests
/// wait on it rather than on the clock.
class Seen {
 public:
  void ending(Ending e) {
    std::lock_guard lock(mutex_);
    endings_.push_back(e);
    changed_.notify_all();
  }
  void request(const Request& r) {
    std::lock_guard lock(mutex_);
    requests_.push_back(r);
    changed_.notify_all();
  }
  void frames(size_t n) {
    std::lock_guard lock(mutex_);
    frames_ += n;
    changed_.notify_all();
  }
  /// Waits (at most 20 s) until `done` holds.
  template <typename F>
  bool wait(F done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return done(endings_, requests_, frames_); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Ending> endings_;
  std::vector<Request> requests_;
  size_t frames_ = 0;
};

using FrameFn = std::function<Framing(std::string_view received, Ending ending)>;

/// A framer that judges everything received anew each time.
std::function<std::unique_ptr<Framer>()> framer_of(FrameFn frame) {
  struct Anew : Framer {
    explicit Anew(FrameFn f) : frame(std::move(f)) {}
    Framing feed(std::string_view received, Ending ending) override { return frame(received, ending); }
    FrameFn frame;
  };
  return [frame = std::move(frame)] { return std::make_unique<Anew>(frame); };
}

/// Frames a head that ends at an empty line and a body of "Content-Length: N" bytes; a head that
/// stops early is dropped.
FrameFn counting_frame(Seen& seen) {
  return [&seen](std::string_view received, Ending ending) {
    seen.frames(1);
    if (ending != Ending::none) seen.ending(ending);
    const size_t end = received.find("\r\n\r\n");
    if (end == std::string_view::npos) return Framing{};
    Framing framing{Framing::Kind::complete, end + 4, 0};
    if (const size_t at = received.find("Content-Length: "); at < end)
      framing.body_bytes = std::stoul(std::string(received.substr(at + 16, end - at - 16)));
    return framing;
  };
}

/// A port framed by counting_frame whose handler answers with the body's size.
Port counting_port(Seen& seen, std::function<void(const Request&)> also = nullptr) {
  Port port;
  port.framer = framer_of(counting_frame(seen));
  port.handle = [&seen, also](const Request& request) {
    seen.request(request);
    if (also) also(request);
    return "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-Body: " + std::to_string(request.body.size()) +
           "\r\n\r\n";
  };
  return port;
}

UniqueFd connect(uint16_t port) {
  UniqueFd fd(test::connect_to(port));
  timeval limit{20, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

/// Everything the server sends until it closes (a read that times out ends it too).
std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) out.append(buffer, static_cast<size_t>(n));
  return out;
}

std::string ask(uint16_t port, std::string_view request) {
  UniqueFd fd = connect(port);
  test::send_bytes(fd.get(), request);
  return read_all(fd.get());
}

/// A listener with room for many connections in its backlog.
int listening(const test::LoopbackPort& port) {
  ::listen(port.fd.get(), SOMAXCONN);
  return port.fd.get();
}

struct Served {
  explicit Served(Port port, Limits limits = {})
      : server((listening(listener), listener.fd.release()), std::move(port), limits) {}
  test::LoopbackPort listener{true};
  Server server;
};

TEST(HttpServerCoreTest, ManyIdleClientsDoNotHoldBackARequest) {
  Seen seen;
  Limits limits;
  limits.head_time = 60s;
  Served served(counting_port(seen), limits);
  // Each sends a byte of a head it never finishes, and stays.
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(connect(served.listener.port));
    test::send_bytes(idle.back().get(), "G");
  }
  ASSERT_TRUE(seen.wait([](auto&, auto&, size_t frames) { return frames >= 200; }));
  EXPECT_EQ(ask(served.listener.port, "GET / HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-Body: 0\r\n\r\n");
}

TEST(HttpServerCoreTest, HeadsAndBodiesThatStopAreClosedUnanswered) {
  struct Case {
    std::string name, sent;
    bool close_write;
    Ending ending;
  } cases[] = {
      {"head never finishes", "GET / HTTP/1.1\r\nHost: x", false, Ending::deadline},
      {"head cut short", "GET / HTTP/1.1\r\nHost: x", true, Ending::closed},
  };
  for (const auto& c : cases) {
    Seen seen;
    Limits limits;
    limits.head_time = 200ms;
    Served served(counting_port(seen), limits);
    UniqueFd fd = connect(served.listener.port);
    test::send_bytes(fd.get(), c.sent);
    if (c.close_write) ::shutdown(fd.get(), SHUT_WR);
    EXPECT_EQ(read_all(fd.get()), "") << c.name;
    ASSERT_TRUE(seen.wait([](auto& endings, auto&, size_t) { return !endings.empty(); })) << c.name;
    seen.wait([&](auto& endings, auto& requests, size_t) {
      EXPECT_EQ(endings, std::vector<Ending>{c.ending}) << c.name;
      EXPECT_TRUE(requests.empty()) << c.name;
      return true;
    });
  }
  // A body that stops short of its length is closed at the body's deadline.
  Seen seen;
  Limits limits;
  limits.body_time = 200ms;
  Served served(counting_port(seen), limits);
  UniqueFd fd = connect(served.listener.port);
  test::send_bytes(fd.get(), "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
  EXPECT_EQ(read_all(fd.get()), "");
  seen.wait([](auto&, auto& requests, size_t) {
    EXPECT_TRUE(requests.empty());
    return true;
  });
}

TEST(HttpServerCoreTest, ABodyOverTheLimitIsNotRead) {
  Seen seen;
  Limits limits;
  limits.max_body = 10;
  Served served(counting_port(seen), limits);
  const std::string at_limit = "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789";
  EXPECT_EQ(ask(served.listener.port, at_limit),
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-Body: 10\r\n\r\n");
  // Past the limit the handler is told, and no byte of the body is waited for.
  EXPECT_EQ(ask(served.listener.port, "POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-Body: 0\r\n\r\n");
  seen.wait([](auto&, auto& requests, size_t) {
    EXPECT_EQ(requests.size(), 2u);
    if (requests.size() == 2) {
      EXPECT_FALSE(requests[0].body_too_large);
      EXPECT_EQ(requests[0].body, "0123456789");
      EXPECT_TRUE(requests[1].body_too_large);
    }
    return true;
  });
}

TEST(HttpServerCoreTest, AnAnswerAfterTheHeadLeavesTheBodyUnread) {
  Seen seen;
  Port port = counting_port(seen);
  // Answers "not here" from the head alone, whatever body it declares.
  port.framer = framer_of([&seen, counted = counting_frame(seen)](std::string_view received, Ending ending) {
    Framing framing = counted(received, ending);
    if (framing.kind == Framing::Kind::complete && received.starts_with("GET /elsewhere "))
      return Framing{Framing::Kind::answer, 0, 0, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"};
    return framing;
  });
  Served served(std::move(port));
  EXPECT_EQ(ask(served.listener.port, "GET /elsewhere HTTP/1.1\r\nContent-Length: 100\r\n\r\n"),
            "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(ask(served.listener.port, "GET / HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-Body: 0\r\n\r\n");
  seen.wait([](auto&, auto& requests, size_t) {
    EXPECT_EQ(requests.size(), 1u) << "only the second reached the handler";
    return true;
  });
}

TEST(HttpServerCoreTest, ShutdownClosesClientsStillSendingAndFinishesAnswers) {
  Seen seen;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Held until released, or until a failed test's server goes.
  Served served(counting_port(seen, [released](const Request& request) {
    while (released.wait_for(10ms) != std::future_status::ready && !request.client_gone()) {
    }
  }));
  const uint16_t port = served.listener.port;
  UniqueFd answered = connect(port);
  test::send_bytes(answered.get(), "GET / HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(seen.wait([](auto&, auto& requests, size_t) { return !requests.empty(); }));
  UniqueFd sending = connect(port);
  test::send_bytes(sending.get(), "G");
  ASSERT_TRUE(seen.wait([](auto&, auto&, size_t frames) { return frames >= 2; }));

  served.server.shutdown();
  char byte;
  EXPECT_EQ(::recv(sending.get(), &byte, 1, 0), 0) << "closed unanswered";
  EXPECT_FALSE(served.server.wait(100ms)) << "a request is still being answered";
  release.set_value();
  EXPECT_EQ(read_all(answered.get()), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-Body: 0\r\n\r\n");
  EXPECT_TRUE(served.server.wait(20s));
  served.server.wait();  // the wait without a limit agrees
  EXPECT_FALSE(UniqueFd(test::connect_to(port))) << "nobody listens any more";
}

TEST(HttpServerCoreTest, OnlyAClientThatClosedOrResetIsGoneNotOneThatEndedItsSending) {
  enum class End { half_close, close, reset };
  for (const End end : {End::half_close, End::close, End::reset}) {
    SCOPED_TRACE(end == End::half_close ? "half-close" : end == End::close ? "close" : "reset");
    Seen seen;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<bool> saw_gone;
    Port port = counting_port(seen);
    // Works until released or told that nobody will read its reply.
    port.handle = [&, reply = port.handle](const Request& request) -> std::string {
      seen.request(request);
      while (released.wait_for(10ms) != std::future_status::ready) {
        if (request.client_gone()) {
          saw_gone.set_value(true);
          return {};
        }
      }
      saw_gone.set_value(false);
      return reply(request);
    };
    Served served(std::move(port));
    UniqueFd fd = connect(served.listener.port);
    test::send_bytes(fd.get(), "GET / HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(seen.wait([](auto&, auto& requests, size_t) { return !requests.empty(); }));
    if (end == End::half_close) {
      ::shutdown(fd.get(), SHUT_WR);
      // Once the server has seen the half-close, the start of the reply comes ahead of it.
      std::string start(9, '\0');
      ASSERT_EQ(::recv(fd.get(), start.data(), start.size(), MSG_WAITALL), 9);
      EXPECT_EQ(start, "HTTP/1.1 ");
      release.set_value();
      EXPECT_EQ(start + read_all(fd.get()), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-Body: 0\r\n\r\n");
      EXPECT_FALSE(saw_gone.get_future().get());
      continue;
    }
    if (end == End::reset) {
      const linger abort{1, 0};
      ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    fd = UniqueFd();
    auto gone = saw_gone.get_future();
    ASSERT_EQ(gone.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(gone.get());
    release.set_value();
  }
}

/// A port of two places, both taken by clients that sent one byte of a head, oldest first.
struct FullPort {
  FullPort() {
    limits.max_connections = 2;
    limits.head_time = 60s;
    served = std::make_unique<Served>(counting_port(seen), limits);
    for (size_t i = 0; i < clients.size(); ++i) {
      clients[i] = connect(served->listener.port);
      test::send_bytes(clients[i].get(), "G");
      EXPECT_TRUE(seen.wait([i](auto&, auto&, size_t frames) { return frames >= i + 1; }));
    }
  }
  Seen seen;
  Limits limits;
  std::unique_ptr<Served> served;
  std::array<UniqueFd, 2> clients;
};

TEST(HttpServerCoreTest, WhenEveryPlaceIsTakenTheOldestIdleClientMakesRoom) {
  FullPort full;
  Served& served = *full.served;
  UniqueFd& oldest = full.clients[0];
  EXPECT_EQ(ask(served.listener.port, "GET / HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-Body: 0\r\n\r\n");
  EXPECT_EQ(read_all(oldest.get()), "") << "closed to make room";
}

TEST(HttpServerCoreTest, AFullPortClosesNobodyUntilANewcomerArrives) {
  FullPort full;
  UniqueFd& first = full.clients[0];
  // Both places are taken and nobody waits: the first client may still finish its request.
  test::send_bytes(first.get(), "ET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(read_all(first.get()), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-Body: 0\r\n\r\n");
}

TEST(HttpServerCoreTest, DestructionEndsRunningHandlersAndLeavesNothingOpen) {
  {
    // Whatever a first server sets up once for the process (a sanitizer's own thread among
    // them) is not counted.
    Seen seen;
    Served first(counting_port(seen));
  }
  const auto threads = test::thread_ids();
  const size_t descriptors = test::descriptor_count();
  {
    Seen seen;
    std::atomic<bool> saw_gone = false;
    // The handler works until it is told nobody will read its reply.
    auto served = std::make_unique<Served>(counting_port(seen, [&](const Request& request) {
      while (!request.client_gone()) std::this_thread::yield();
      saw_gone = true;
    }));
    UniqueFd fd = connect(served->listener.port);
    test::send_bytes(fd.get(), "GET / HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(seen.wait([](auto&, auto& requests, size_t) { return !requests.empty(); }));
    served.reset();
    EXPECT_TRUE(saw_gone);
    EXPECT_EQ(read_all(fd.get()), "");
  }
  EXPECT_TRUE(test::wait_until([&] { return test::no_thread_but(threads); }));
  EXPECT_EQ(test::descriptor_count(), descriptors);
}

}  // namespace
}  // namespace common::http_server
