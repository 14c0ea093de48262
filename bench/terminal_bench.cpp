// terminal_bench: a live terminal through the companion's relay connection, measured side by side
// with the same multiplexer session read directly in a pseudo-terminal.
//
//   terminal_bench [--mib N] [--keys N] [--rounds N] [--perf FILE]
//
// The benchmark plays the server: a WebSocket on 127.0.0.1 that serves /api/device/relay. It runs
// `quarn-companion connect` against it from a scratch folder (vornd beside a copy of the program,
// HOME and TMPDIR scratch, TMUX unset), starts two shell stations with rpc frames and measures
//   1. output throughput: terminal bytes per second until a marker printed after a file of known
//      size, through a view and through a direct client of the same size;
//   2. keystroke-to-echo latency (p50, p95), idle and while the other station floods output.
// Every frame and every pty read is timestamped on the io thread as it completes. Each process
// and tmux server the run starts is ended before it returns. Run it through bench/terminal.sh.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "bench/terminal_measure.h"
#include "common/base64.h"
#include "common/error.h"
#include "common/json.h"
#include "common/process.h"
#include "common/uuid.h"
#include "companion/core/platform.h"
#include "companion/terminals/pty.h"
#include "companion/terminals/terminals.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;
using common::Error;
using nlohmann::json;
using namespace std::chrono_literals;
using bench::Clock;
using bench::Run;
using bench::Screen;

// g++ 12 destroys some temporaries of a co_await full-expression twice: every value handed to an
// awaited call is a named local, and no structured binding takes a co_await result.
auto no_throw(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

constexpr const char* kStation = "right:pty:1";
constexpr const char* kFloodStation = "right:pty:2";
// The size every view's client runs at (terminals::bind); the direct client gets the same.
constexpr uint16_t kCols = 120;
constexpr uint16_t kRows = 40;
// Typed as `$((6*7))`, so the terminal's echo of the command line never contains the marker.
constexpr const char* kMarker = "TB-DONE-42";
constexpr const char* kMarkerCommand = "echo TB-DONE-$((6*7))";

struct Options {
  int mib = 32;
  int keys = 200;
  int rounds = 2;
  std::string perf_file;
};

/// Wakes the main coroutine whenever a frame or a pty read arrives. Only the main coroutine waits.
class Events {
 public:
  explicit Events(asio::io_context& io) : changed_(io), sleeper_(io) {}
  void notify() { changed_.cancel(); }

  /// Returns when `done()` holds (true) or `limit` has passed (false).
  awaitable<bool> wait_until(const std::function<bool()>& done, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() >= deadline) co_return false;
      changed_.expires_at(deadline);
      error_code ec;
      co_await changed_.async_wait(no_throw(ec));
    }
    co_return true;
  }
  awaitable<void> sleep(Clock::duration span) {
    sleeper_.expires_after(span);
    error_code ec;
    co_await sleeper_.async_wait(no_throw(ec));
  }
  /// Returns once the screen has been quiet for `quiet` (true) or after `limit` (false).
  awaitable<bool> settle(const Screen& screen, Clock::duration quiet, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      const auto now = Clock::now();
      const auto since = now - screen.last_output;
      if (screen.ready && since >= quiet) co_return true;
      if (now >= deadline) co_return false;
      co_await sleep(screen.ready ? quiet - since : Clock::duration(5ms));
    }
  }

 private:
  asio::steady_timer changed_;
  asio::steady_timer sleeper_;
};

/// Something to type into and watch: a view through the relay or a direct client.
class Terminal {
 public:
  virtual ~Terminal() = default;
  virtual Screen& screen() = 0;
  virtual awaitable<void> type(std::string bytes) = 0;
};

/// The server's side of the relay: one WebSocket from the companion, read by one coroutine that
/// timestamps every frame as its read completes, written only by the main coroutine.
class Relay {
 public:
  Relay(asio::io_context& io, Events& events)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), events_(events) {}

  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  pid_t companion = -1;

  /// Takes the companion's WebSocket upgrade (any bearer token) and starts reading frames.
  awaitable<void> accept(Clock::duration limit) {
    asio::steady_timer guard(acceptor_.get_executor());
    guard.expires_after(limit);
    guard.async_wait([this](error_code ec) {
      if (!ec) acceptor_.close(ec);
    });
    error_code ec;
    tcp::socket socket = co_await acceptor_.async_accept(no_throw(ec));
    guard.cancel();
    if (ec) throw Error(fmt::format("the companion did not connect: {}", ec.message()));
    // Our own small frames (keystrokes) leave at once, as a relay server's should.
    socket.set_option(tcp::no_delay(true), ec);
    beast::tcp_stream stream(std::move(socket));
    stream.expires_after(10s);
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    co_await http::async_read(stream, buffer, req, no_throw(ec));
    if (ec) throw Error(fmt::format("reading the upgrade: {}", ec.message()));
    if (!websocket::is_upgrade(req) || req.target() != "/api/device/relay" ||
        req[http::field::authorization].substr(0, 7) != "Bearer ")
      throw Error(fmt::format("unexpected request {}", std::string(req.target())));
    ws_ = std::make_shared<websocket::stream<beast::tcp_stream>>(std::move(stream));
    beast::get_lowest_layer(*ws_).expires_never();
    ws_->read_message_max(8 * 1024 * 1024);
    co_await ws_->async_accept(req, no_throw(ec));
    if (ec) throw Error(fmt::format("WebSocket accept: {}", ec.message()));
    asio::co_spawn(acceptor_.get_executor(), read_frames(ws_), asio::detached);
  }

  awaitable<void> send(const json& frame) {
    const std::string text = common::json_text(frame);
    ws_->text(true);
    error_code ec;
    co_await ws_->async_write(asio::buffer(text), no_throw(ec));
    if (ec) throw Error(fmt::format("relay write: {}", ec.message()));
  }

  awaitable<json> rpc(const std::string& method, const std::string& path) {
    const std::string id = fmt::format("bench-{}", next_id_++);
    const json frame{{"id", id}, {"type", "rpc"}, {"method", method}, {"path", path}};
    co_await send(frame);
    const std::function<bool()> answered = [&] { return responses_.count(id) != 0 || closed_; };
    co_await events_.wait_until(answered, 60s);
    auto it = responses_.find(id);
    if (it == responses_.end()) throw Error(fmt::format("no answer to {} {}", method, path));
    co_return it->second;
  }

  Screen& view(const std::string& id) { return views_[id]; }
  /// Time the reader spent parsing frames and decoding output since the last call.
  Clock::duration take_handling() { return std::exchange(handling_, Clock::duration{}); }

  void close() {
    if (!ws_) return;
    error_code ignored;
    beast::get_lowest_layer(*ws_).socket().close(ignored);
  }

 private:
  awaitable<void> read_frames(std::shared_ptr<websocket::stream<beast::tcp_stream>> ws) {
    beast::flat_buffer buffer;
    for (;;) {
      error_code ec;
      co_await ws->async_read(buffer, no_throw(ec));
      const auto at = Clock::now();
      if (ec) break;
      const auto data = buffer.cdata();
      on_frame(std::string_view(static_cast<const char*>(data.data()), data.size()), at);
      buffer.consume(buffer.size());
      handling_ += Clock::now() - at;
      events_.notify();
    }
    closed_ = true;
    events_.notify();
  }

  void on_frame(std::string_view text, Clock::time_point at) {
    json frame = json::parse(text);
    const std::string type = frame.value("type", "");
    const std::string id = frame.value("id", "");
    if (type == "response") {
      responses_[id] = std::move(frame);
      return;
    }
    if (type != "stream") return;
    const json& body = frame["body"];
    const std::string kind = body.value("type", "");
    Screen& screen = views_[id];
    if (kind == "replay") {
      screen.ready = true;
      screen.last_output = at;
    } else if (kind == "output") {
      std::optional<std::string> bytes = common::base64_decode(body["data"].get_ref<const std::string&>());
      if (!bytes) throw Error("output that is not canonical base64");
      screen.feed(*bytes, at);
    } else if (kind == "error") {
      std::fprintf(stderr, "view %s: %s\n", id.c_str(), body.value("message", "").c_str());
    }
  }

  tcp::acceptor acceptor_;
  Events& events_;
  std::shared_ptr<websocket::stream<beast::tcp_stream>> ws_;
  std::map<std::string, Screen> views_;
  std::map<std::string, json> responses_;
  int next_id_ = 1;
  bool closed_ = false;
  Clock::duration handling_{};
};

/// An attached view of a station, through the relay.
class RelayView : public Terminal {
 public:
  RelayView(Relay& relay, std::string id) : relay_(relay), id_(std::move(id)) {}
  Screen& screen() override { return relay_.view(id_); }
  awaitable<void> type(std::string bytes) override {
    const json frame{{"id", id_},
                     {"type", "input"},
                     {"body", {{"type", "input"}, {"data", common::base64_encode(bytes)}}}};
    co_await relay_.send(frame);
  }
  awaitable<void> attach(const std::string& station) {
    const json frame{{"id", id_}, {"type", "attach"}, {"station", station}};
    co_await relay_.send(frame);
  }
  awaitable<void> detach() {
    const json frame{{"id", id_}, {"type", "detach"}};
    co_await relay_.send(frame);
  }

 private:
  Relay& relay_;
  std::string id_;
};

/// The multiplexer's client for a station in a pseudo-terminal of the view's size, started as the
/// companion starts a view's client, read on the io thread with nothing in between.
class DirectClient : public Terminal {
 public:
  DirectClient(asio::io_context& io, Events& events, const common::ProcessCommand& command)
      : state_(std::make_shared<State>(io)) {
    state_->child = companion::pty::spawn(command, kCols, kRows);
    const int fd = ::dup(state_->child.master());
    if (fd < 0) throw Error::system(errno);
    state_->fd.assign(fd);
    state_->screen.ready = true;
    state_->screen.last_output = Clock::now();
    asio::co_spawn(io, read(state_, events), asio::detached);
  }
  ~DirectClient() override {
    error_code ignored;
    state_->fd.close(ignored);
    state_->child.end();
  }
  Screen& screen() override { return state_->screen; }
  awaitable<void> type(std::string bytes) override {
    error_code ec;
    co_await asio::async_write(state_->fd, asio::buffer(bytes), no_throw(ec));
    if (ec) throw Error(fmt::format("pty write: {}", ec.message()));
  }
  pid_t pid() const { return state_->child.pid(); }

 private:
  struct State {
    explicit State(asio::io_context& io) : fd(io) {}
    asio::posix::stream_descriptor fd;
    companion::pty::PtyChild child;
    Screen screen;
  };
  // The same read size as a view's reader.
  static awaitable<void> read(std::shared_ptr<State> state, Events& events) {
    std::string buffer(16384, '\0');
    for (;;) {
      error_code ec;
      const size_t n = co_await state->fd.async_read_some(asio::buffer(buffer), no_throw(ec));
      const auto at = Clock::now();
      if (ec || n == 0) break;
      state->screen.feed(std::string_view(buffer.data(), n), at);
      events.notify();
    }
  }
  std::shared_ptr<State> state_;
};

struct Bench {
  asio::io_context& io;
  Events& events;
  Relay& relay;
  const Options& options;
  const fs::path& root;
  const companion::terminals::VorndManager& stations;
  std::string command;        // prints the file, then the marker
  std::string flood_command;  // a bounded loop over the file
  int next_view = 1;
  bool profiled = false;  // perf records the first relay run only

  std::string view_id() { return fmt::format("view-{}", next_view++); }

  std::unique_ptr<DirectClient> direct(const char* station) {
    common::ProcessCommand cmd = companion::platform::vornd_command_pty(stations.program());
    cmd.args = {"--session", stations.session_name(station)};
    cmd.cwd = stations.root();
    cmd.set_env("TERM", "xterm-256color").set_env("VORND_CONFIG_PATH", stations.config_file().string());
    return std::make_unique<DirectClient>(io, events, cmd);
  }

  awaitable<Run> throughput(Terminal& term, bool through_relay) {
    Screen& screen = term.screen();
    if (!co_await events.settle(screen, 300ms, 10s)) throw Error("the terminal never went quiet");
    screen.watch_marker(kMarker);
    const uint64_t bytes0 = screen.bytes;
    const uint64_t chunks0 = screen.chunks;
    const bench::CpuSnapshot cpu0 = bench::cpu_snapshot(root, relay.companion);
    relay.take_handling();
    std::optional<bench::Profiler> profiler;
    if (through_relay && !options.perf_file.empty() && !profiled) {
      profiler.emplace(options.perf_file, bench::pids(cpu0));
      profiled = true;
    }
    const auto t0 = Clock::now();
    std::string typed = command + "\r";
    co_await term.type(typed);
    const std::function<bool()> done = [&] { return screen.marker_at.has_value(); };
    if (!co_await events.wait_until(done, 90s)) throw Error("the marker never came");
    if (profiler) {
      profiler.reset();
      // While the copies of the programs still exist, for their symbols.
      bench::write_perf_reports(options.perf_file);
    }
    Run run;
    run.seconds = std::chrono::duration<double>(*screen.marker_at - t0).count();
    run.bytes = screen.bytes - bytes0;
    run.chunks = screen.chunks - chunks0;
    run.everything_drawn = run.bytes >= static_cast<uint64_t>(options.mib) << 20;
    run.cpu = bench::cpu_used(cpu0, bench::cpu_snapshot(root, relay.companion));
    run.reader_seconds = std::chrono::duration<double>(relay.take_handling()).count();
    co_return run;
  }

  awaitable<Run> relay_throughput() {
    RelayView view(relay, view_id());
    co_await view.attach(kStation);
    Run run = co_await throughput(view, true);
    co_await view.detach();
    co_await events.sleep(300ms);  // the view's client ends off the io thread
    co_return run;
  }

  awaitable<Run> direct_throughput() {
    std::unique_ptr<DirectClient> client = direct(kStation);
    Run run = co_await throughput(*client, false);
    co_return run;
  }

  /// Types one printable key and times its echo, then erases it; `keys` times.
  awaitable<bench::Latency> keystrokes(Terminal& term) {
    static constexpr char kKeys[] = "{}|~";
    Screen& screen = term.screen();
    bench::Latency latency;
    for (int i = 0; i < options.keys; ++i) {
      co_await events.settle(screen, 20ms, 2s);
      const char key = kKeys[i % 4];
      screen.watch_key(key);
      const auto t0 = Clock::now();
      std::string typed(1, key);
      co_await term.type(typed);
      const std::function<bool()> echoed = [&] { return screen.key_at.has_value(); };
      if (co_await events.wait_until(echoed, 2s))
        latency.ms.push_back(std::chrono::duration<double, std::milli>(*screen.key_at - t0).count());
      else
        ++latency.missed;
      screen.watch_key(0);
      const uint64_t before = screen.chunks;
      std::string erase("\x7f");
      co_await term.type(erase);
      const std::function<bool()> erased = [&] { return screen.chunks > before; };
      co_await events.wait_until(erased, 2s);
    }
    co_return latency;
  }

  awaitable<bench::Latency> relay_latency() {
    RelayView view(relay, view_id());
    co_await view.attach(kStation);
    co_await events.settle(view.screen(), 300ms, 10s);
    bench::Latency latency = co_await keystrokes(view);
    co_await view.detach();
    co_await events.sleep(300ms);
    co_return latency;
  }

  awaitable<bench::Latency> direct_latency() {
    std::unique_ptr<DirectClient> client = direct(kStation);
    co_await events.settle(client->screen(), 300ms, 10s);
    bench::Latency latency = co_await keystrokes(*client);
    co_return latency;
  }

  /// Starts the flood in the other station and measures while it runs; returns its rate too.
  awaitable<bench::Latency> flooded(Terminal& flood, Terminal& keys, double& flood_mbps) {
    co_await events.settle(flood.screen(), 300ms, 10s);
    co_await events.settle(keys.screen(), 300ms, 10s);
    std::string typed = flood_command + "\r";
    co_await flood.type(typed);
    co_await events.sleep(500ms);  // into its stride
    const uint64_t bytes0 = flood.screen().bytes;
    const auto t0 = Clock::now();
    bench::Latency latency = co_await keystrokes(keys);
    flood_mbps = static_cast<double>(flood.screen().bytes - bytes0) /
                 std::chrono::duration<double>(Clock::now() - t0).count() / 1e6;
    std::string interrupt("\x03");
    co_await flood.type(interrupt);
    if (!co_await events.settle(flood.screen(), 500ms, 20s)) throw Error("the flood did not stop");
    co_return latency;
  }

  awaitable<bench::Latency> relay_flooded(double& flood_mbps) {
    RelayView flood(relay, view_id());
    co_await flood.attach(kFloodStation);
    RelayView keys(relay, view_id());
    co_await keys.attach(kStation);
    bench::Latency latency = co_await flooded(flood, keys, flood_mbps);
    co_await flood.detach();
    co_await keys.detach();
    co_await events.sleep(300ms);
    co_return latency;
  }

  awaitable<bench::Latency> direct_flooded(double& flood_mbps) {
    std::unique_ptr<DirectClient> flood = direct(kFloodStation);
    std::unique_ptr<DirectClient> keys = direct(kStation);
    bench::Latency latency = co_await flooded(*flood, *keys, flood_mbps);
    co_return latency;
  }

  awaitable<void> run() {
    for (const char* station : {kStation, kFloodStation}) {
      const std::string path = fmt::format("/api/terminals/{}/start", bench::percent_colons(station));
      json started = co_await relay.rpc("POST", path);
      if (started.value("status", 0) != 200)
        throw Error(fmt::format("starting {}: {}", station, started.dump()));
    }
    std::printf(
        "== Output throughput: `cat` of a %d MiB file of 200-column base64 lines, then a marker, in a\n"
        "   %ux%u terminal. Terminal data is what tmux draws for its client: when the client's terminal\n"
        "   falls %u bytes behind, tmux drops what it had queued and redraws later. The tmux server\n"
        "   writes to each client's terminal itself, so the client process stays idle.\n",
        options.mib, kCols, kRows, 8u * kCols * kRows);
    std::vector<Run> relayed, direct_runs;
    for (int round = 0; round < options.rounds; ++round) {
      relayed.push_back(co_await relay_throughput());
      bench::print_run(fmt::format("relay  #{}", round + 1), relayed.back());
      direct_runs.push_back(co_await direct_throughput());
      bench::print_run(fmt::format("direct #{}", round + 1), direct_runs.back());
    }
    bench::print_throughput_summary(relayed, direct_runs, static_cast<uint64_t>(options.mib) << 20);

    std::printf("\n== Keystroke-to-echo latency, %d keys each, ms (a key, its echo, a backspace)\n",
                options.keys);
    bench::Latency relay_idle = co_await relay_latency();
    bench::print_latency("relay, idle", relay_idle);
    bench::Latency direct_idle = co_await direct_latency();
    bench::print_latency("direct pty, idle", direct_idle);
    double relay_flood_mbps = 0, direct_flood_mbps = 0;
    bench::Latency relay_busy = co_await relay_flooded(relay_flood_mbps);
    bench::print_latency(fmt::format("relay, {} flooding ({:.1f} MB/s)", kFloodStation, relay_flood_mbps),
                         relay_busy);
    bench::Latency direct_busy = co_await direct_flooded(direct_flood_mbps);
    bench::print_latency(
        fmt::format("direct pty, {} flooding ({:.1f} MB/s)", kFloodStation, direct_flood_mbps), direct_busy);
    bench::print_latency_ratios(relay_idle, direct_idle, relay_busy, direct_busy);

    for (const char* station : {kStation, kFloodStation}) {
      const std::string path = fmt::format("/api/terminals/{}/stop", bench::percent_colons(station));
      co_await relay.rpc("POST", path);
    }
  }
};

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) throw Error(fmt::format("{} needs a value", arg));
    const std::string value = argv[++i];
    if (arg == "--mib")
      options.mib = std::clamp(std::stoi(value), 1, 1024);
    else if (arg == "--keys")
      options.keys = std::clamp(std::stoi(value), 1, 2000);
    else if (arg == "--rounds")
      options.rounds = std::clamp(std::stoi(value), 1, 10);
    else if (arg == "--perf")
      options.perf_file = fs::absolute(value).string();
    else
      throw Error("Use: terminal_bench [--mib N] [--keys N] [--rounds N] [--perf FILE]");
  }
  return options;
}

int run(const Options& options) {
  const fs::path here = common::executable_dir();
  bench::Scratch scratch;
  const fs::path& root = scratch.root();
  const fs::path workspace = fs::canonical(root / "ws");
  for (const char* program : {"quarn-companion", "vornd"})
    fs::copy_file(here / program, root / "bin" / program);
  bench::use_scratch_environment(root);

  const fs::path data = root / "lines.txt";
  const fs::path small = root / "small.txt";
  bench::write_base64_lines(data, static_cast<uint64_t>(options.mib) << 20);
  bench::write_base64_lines(small, 1 << 20);

  asio::io_context io(1);
  Events events(io);
  Relay relay(io, events);
  const std::string server = fmt::format("http://127.0.0.1:{}/", relay.port());
  const std::string device = common::uuid_v4();
  const fs::path credentials = root / "device.json";
  {
    std::random_device random;
    std::string token;
    for (int i = 0; i < 64; ++i) token += "0123456789abcdef"[random() % 16];
    std::ofstream(credentials) << common::json_text(
        json{{"version", 1}, {"server", server}, {"device_id", device}, {"device_token", token}});
  }
  companion::terminals::VorndManager stations(workspace, server + ":" + device, root / "bin" / "vornd");
  // Whatever happens, the stations' tmux servers end with the run.
  bench::SessionReaper reaper(stations, {kStation, kFloodStation});

  common::ProcessCommand cmd(
      (root / "bin" / "quarn-companion").string(),
      {"connect", "--credentials", credentials.string(), "--workspace", workspace.string()});
  common::Child companion(cmd, root / "companion.out", root / "companion.err");
  relay.companion = companion.pid();

  Bench bench{io,
              events,
              relay,
              options,
              root,
              stations,
              fmt::format("cat {}; {}", data.string(), kMarkerCommand),
              fmt::format("timeout 120 sh -c 'while :; do cat {}; done'", small.string())};
  std::exception_ptr failure;
  bool finished = false;
  auto main_task = [&]() -> awaitable<void> {
    co_await relay.accept(20s);
    co_await bench.run();
  };
  asio::co_spawn(io, main_task(), [&](std::exception_ptr e) {
    failure = e;
    finished = true;
    relay.close();
  });
  // Ctrl+C or a kill ends the run the same way a failure does: every process and server stopped.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](error_code ec, int) {
    if (ec) return;
    failure = std::make_exception_ptr(Error("interrupted"));
    finished = true;
    relay.close();
  });
  while (!finished && io.run_one() > 0) {
  }
  error_code ignored;
  signals.cancel(ignored);
  companion.signal(SIGINT);
  companion.wait_for(5s);
  if (failure) {
    std::fprintf(stderr, "companion stderr:\n%s\n", bench::read_text(root / "companion.err").c_str());
    std::rethrow_exception(failure);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return run(parse_options(argc, argv));
  } catch (const Error& e) {
    std::fprintf(stderr, "%s", e.report().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
  }
  return 1;
}
