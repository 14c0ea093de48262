/*
 * Connects one station's multiplexer client, run in a pseudo-terminal, to a view as a stream of
 * JSON bodies. bind checks the station, starts the client on the pool and spawns read_terminal on
 * the io context to fill a shared chunk queue. next and next_within hand out a replay body first,
 * then merged output, plus a status body whenever a periodic pane check sees the agent status
 * change. The stream ends once the reader is done and the queue is drained, or when a status check
 * fails.
 */
#include "companion/terminals/terminal_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <mutex>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/error.h"
#include "companion/core/blocking.h"
#include "companion/core/platform.h"
#include "companion/terminals/pty.h"

namespace companion::terminals {

namespace asio = boost::asio;
using asio::awaitable;
using boost::system::error_code;
using common::Error;
using nlohmann::json;

namespace {

constexpr size_t kChunkBytes = 16384;
// With 16384-byte reads, at most 256 chunks (4 MiB) wait in the queue.
constexpr size_t kQueueChunks = 256;
constexpr size_t kMergedBytes = 131'072;  // the most one output body carries
constexpr size_t kMaxInputBytes = 65536;

auto no_throw(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

}  // namespace

// State shared by the stream, the detached reader and the pool tasks; it is held by shared_ptr so
// that the reader can outlive the TerminalStream.
struct TerminalStream::Impl {
  Impl(asio::io_context& io, asio::thread_pool& pool, VorndManager manager)
      : io(io), pool(pool), manager(std::move(manager)), reader(io), wake(io), space(io) {}

  asio::io_context& io;
  asio::thread_pool& pool;
  VorndManager manager;
  std::string station;
  SessionInfo info;
  StreamTimings timings;
  pty::PtyChild child;
  std::mutex writer_mutex;  // one write to the terminal at a time
  asio::posix::stream_descriptor reader;
  std::deque<std::string> chunks;
  bool reader_done = false;
  bool status_failed = false;
  bool replay_pending = true;
  asio::steady_timer wake;
  asio::steady_timer space;
  std::chrono::steady_clock::time_point last_status_check;

  // The next status check is due one status_period after the last one.
  std::chrono::steady_clock::time_point due() const { return last_status_check + timings.status_period; }
};

namespace {

/// Reads the terminal into the chunk queue until the client's output ends. Holds the queue at
/// 256 chunks: the client is not read while the web app's side is behind.
awaitable<void> read_terminal(std::shared_ptr<TerminalStream::Impl> s) {
  std::string buffer(kChunkBytes, '\0');
  for (;;) {
    while (s->chunks.size() >= kQueueChunks && !s->reader_done) {
      // There is no deadline: only take_ready or the destructor ends this wait, by cancelling
      // space.
      s->space.expires_at(std::chrono::steady_clock::time_point::max());
      error_code ec;
      co_await s->space.async_wait(no_throw(ec));
    }
    if (s->reader_done) break;
    error_code ec;
    size_t n = co_await s->reader.async_read_some(asio::buffer(buffer), no_throw(ec));
    if (ec || n == 0) break;  // EIO once the client has exited
    s->chunks.emplace_back(buffer.data(), n);
    // Cancelling wake ends a pending wait_ready so that the new chunk is taken at once.
    s->wake.cancel();
  }
  // This is also set on a read error or end of file, so ended() can become true once the queue
  // drains.
  s->reader_done = true;
  s->wake.cancel();
}

json replay_body(const SessionInfo& info) {
  return json{{"type", "replay"}, {"data", ""}, {"session", info.to_json()}, {"controller", true}};
}

/// A non-negative JSON integer that fits 16 bits, else the given error.
uint16_t dimension(const json& body, const char* key, const char* missing) {
  auto it = body.find(key);
  // Absent, negative or non-integer values give the `missing` message; 70000 passes this test and
  // then fails the range check below.
  if (it == body.end() || !(it->is_number_unsigned() || (it->is_number_integer() && it->get<int64_t>() >= 0)))
    throw Error(missing);
  uint64_t value = it->get<uint64_t>();
  if (value > 65535) throw Error("out of range integral type conversion attempted");
  return static_cast<uint16_t>(value);
}

void write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Waits up to 1 s for room, then retries; the loop ends only when everything is written or
    // another error is thrown.
    if (n < 0 && errno == EAGAIN) {
      // The descriptor is shared with the non-blocking reader: wait for room.
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 1000);
      continue;
    }
    throw Error::system(errno);
  }
}

}  // namespace

TerminalStream::TerminalStream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

TerminalStream::~TerminalStream() {
  // Marking the reader done and cancelling its read and both timers lets read_terminal leave its
  // loop and wakes any waiter.
  auto s = impl_;
  s->reader_done = true;
  error_code ignored;
  s->reader.cancel(ignored);
  s->space.cancel();
  s->wake.cancel();
  // Ending the client may take a moment (it is asked to hang up first): not on the io thread.
  asio::post(s->pool, [child = std::make_shared<pty::PtyChild>(std::move(s->child))] { child->end(); });
}

int TerminalStream::client_pid() const { return impl_->child.pid(); }

std::optional<json> TerminalStream::take_ready() {
  Impl& s = *impl_;
  // The replay always leaves before any output.
  if (s.replay_pending) {
    s.replay_pending = false;
    return replay_body(s.info);
  }
  if (s.chunks.empty()) return std::nullopt;
  // Chunks that queued up while the web app's side was busy leave together, in one body.
  std::string data = std::move(s.chunks.front());
  s.chunks.pop_front();
  // Merging stops at 131072 bytes: eight full 16384-byte chunks make one body, and a ninth waits
  // for the next call.
  while (!s.chunks.empty() && data.size() + s.chunks.front().size() <= kMergedBytes) {
    data += s.chunks.front();
    s.chunks.pop_front();
  }
  // Room was made in the queue, so a reader held at the queue limit may go on.
  s.space.cancel();
  json body = json::object();
  body["data"] = common::base64_encode(data);
  body["type"] = "output";
  return body;
}

bool TerminalStream::ended() const {
  // A failed status check ends the stream at once; otherwise the replay and every queued chunk are
  // handed out first.
  return impl_->status_failed || (impl_->reader_done && impl_->chunks.empty() && !impl_->replay_pending);
}

bool TerminalStream::status_due() const { return std::chrono::steady_clock::now() >= impl_->due(); }

void TerminalStream::wake() { impl_->wake.cancel(); }

awaitable<void> TerminalStream::wait_ready(std::chrono::steady_clock::time_point until) {
  Impl& s = *impl_;
  // Returns at once when take_ready has something to give or the end is already visible.
  if (!s.chunks.empty() || s.reader_done || s.replay_pending) co_return;
  // Wakes at the next status check or at until, whichever is sooner, unless a new chunk cancels
  // the timer first.
  s.wake.expires_at(std::min(s.due(), until));
  error_code ec;
  co_await s.wake.async_wait(no_throw(ec));
}

awaitable<std::optional<json>> TerminalStream::check_status() {
  auto s = impl_;
  // The time is stamped before the query, so a slow or failing check still moves the next one a
  // full period on.
  s->last_status_check = std::chrono::steady_clock::now();
  std::vector<json> panes;
  try {
    panes = co_await run_blocking(s->pool, [&] { return s->manager.panes(s->station); });
  } catch (const Error&) {
    s->status_failed = true;
    co_return std::nullopt;
  }
  std::string status = pane_status(panes.empty() ? nullptr : &panes.front());
  // An unchanged status yields no body; only the period restarts.
  if (status == s->info.agent_status) co_return std::nullopt;
  s->info.agent_status = status;
  co_return json{{"type", "status"}, {"session", s->info.to_json()}, {"controller", true}};
}

awaitable<std::optional<json>> TerminalStream::next() {
  for (;;) {
    if (auto body = take_ready()) co_return body;
    if (ended()) co_return std::nullopt;
    if (status_due()) {
      auto body = co_await check_status();
      if (body) co_return body;
      if (ended()) co_return std::nullopt;
      continue;
    }
    co_await wait_ready();
  }
}

awaitable<std::optional<json>> TerminalStream::next_within(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto body = take_ready()) co_return body;
    if (ended() || std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
    if (status_due()) {
      auto body = co_await check_status();
      if (body) co_return body;
      continue;
    }
    co_await wait_ready(deadline);
  }
}

awaitable<void> TerminalStream::input(const json& body) {
  auto s = impl_;
  // A body that is not an object, or whose type is not a string, gets an empty kind and ends at
  // the final error.
  const json* type = body.is_object() && body.contains("type") ? &body["type"] : nullptr;
  const std::string kind = type != nullptr && type->is_string() ? type->get<std::string>() : std::string();
  if (kind == "input") {
    auto data = body.find("data");
    if (data == body.end() || !data->is_string()) throw Error("Input required");
    std::string bytes = common::base64_decode_checked(data->get_ref<const std::string&>());
    if (bytes.size() > kMaxInputBytes) throw Error("Input too large");
    s->manager.record_owner_input(s->station);
    if (bytes.empty()) co_return;
    const int fd = s->child.master();
    // write_all can block while it polls for room, so it runs on the pool; writer_mutex keeps the
    // bytes of two inputs from interleaving.
    co_await run_blocking(s->pool, [&] {
      std::lock_guard lock(s->writer_mutex);
      write_all(fd, bytes);
    });
    co_return;
  }
  if (kind == "resize") {
    uint16_t cols = dimension(body, "cols", "Columns required");
    uint16_t rows = dimension(body, "rows", "Rows required");
    // The terminal is resized before info changes, so a failure leaves the stored size as it was.
    size_ok(cols, rows);
    pty::resize(s->child.master(), cols, rows);
    s->info.cols = cols;
    s->info.rows = rows;
    co_return;
  }
  if (kind == "claim") co_return;
  throw Error("Invalid terminal input");
}

awaitable<std::unique_ptr<TerminalStream>> bind(const VorndManager& manager, std::string_view station_view,
                                                asio::io_context& io, asio::thread_pool& pool,
                                                StreamTimings timings) {
  const std::string station(station_view);
  // Throws for an id that is not a station, before anything is started.
  station_command(station);
  auto s = std::make_shared<TerminalStream::Impl>(io, pool, manager);
  s->station = station;
  s->timings = timings;
  // The pane list and the client's start block; they run on the pool.
  co_await run_blocking(pool, [&] {
    std::vector<json> panes;
    try {
      panes = manager.panes(station);
    } catch (const Error& e) {
      // A pane list that cannot be read is reported as StationNotRunning.
      throw StationNotRunning(e);
    }
    common::ProcessCommand cmd = platform::vornd_command_pty(manager.program());
    cmd.args = {"--session", manager.session_name(station)};
    cmd.cwd = manager.root();
    cmd.set_env("TERM", "xterm-256color").set_env("VORND_CONFIG_PATH", manager.config_file().string());
    // The client starts at 120 x 40; the view's resize input sets the real size.
    s->child = pty::spawn(cmd, 120, 40);
    s->info = manager.info(station, true, pane_status(panes.empty() ? nullptr : &panes.front()));
  });
  // The reader gets its own duplicate for asio to own and close, while child keeps the master;
  // both share one open file, which is why write_all handles EAGAIN.
  int reader_fd = ::dup(s->child.master());
  if (reader_fd < 0) throw Error::system(errno);
  ::fcntl(reader_fd, F_SETFD, FD_CLOEXEC);
  // dup does not copy close-on-exec, so it was set again above to keep later children from
  // inheriting the reader.
  s->reader.assign(reader_fd);
  s->last_status_check = std::chrono::steady_clock::now();
  // The detached reader holds its own shared_ptr to the state, so it runs until a read fails or
  // the destructor cancels it.
  asio::co_spawn(io, read_terminal(s), asio::detached);
  co_return std::make_unique<TerminalStream>(s);
}

}  // namespace companion::terminals
