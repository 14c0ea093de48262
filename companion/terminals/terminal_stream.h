#pragma once
// One live view of a station: the multiplexer's client in a pseudo-terminal, its output as
// stream bodies, keystrokes and resizes going the other way.
//
// Everything here runs on the io thread; blocking steps (pane lists, writes to the terminal)
// go to the worker pool.

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "common/error.h"
#include "companion/terminals/terminals.h"

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace companion::terminals {

class TerminalStream {
 public:
  struct Impl;
  explicit TerminalStream(std::shared_ptr<Impl> impl);
  /// Ends this view's client; the station's session keeps running.
  ~TerminalStream();
  TerminalStream(const TerminalStream&) = delete;
  TerminalStream& operator=(const TerminalStream&) = delete;

  /// The next body: the replay first, then output and status changes; none once the view ended.
  boost::asio::awaitable<std::optional<nlohmann::json>> next();
  /// Applies one input body (keystrokes, resize, claim). Throws common::Error.
  boost::asio::awaitable<void> input(const nlohmann::json& body);

  // For a caller that serves its own inputs too (the relay's stream pump): it takes what is
  // ready without waiting, and sleeps in wait_ready() until output, the status clock or wake().
  /// The replay or an output chunk that is ready now.
  std::optional<nlohmann::json> take_ready();
  /// The client's output has ended and every chunk has been taken.
  bool ended() const;
  bool status_due() const;
  /// Asks the station's pane list: a status body when the agent's status changed; `ended()`
  /// becomes true when the list fails.
  boost::asio::awaitable<std::optional<nlohmann::json>> check_status();
  /// Returns when output arrives, the client ends, the status clock runs out, wake() is called,
  /// or `until` passes.
  boost::asio::awaitable<void> wait_ready(
      std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());
  /// The next body within `limit` (none when nothing came or the view ended); nothing is lost
  /// when it gives up.
  boost::asio::awaitable<std::optional<nlohmann::json>> next_within(std::chrono::milliseconds limit);
  void wake();

  /// The client process (tests use it to see that a view's end ends its client).
  int client_pid() const;

 private:
  std::shared_ptr<Impl> impl_;
};

/// The failure of `bind` when the station's multiplexer does not answer: the station is not
/// started, as opposed to a view that could not be opened for another reason.
class StationNotRunning : public common::Error {
 public:
  explicit StationNotRunning(const common::Error& cause)
      : common::Error("This terminal is not running. Use Start terminal.", cause) {}
};

struct StreamTimings {
  std::chrono::milliseconds status_period{2000};
};

/// Opens a view of a running station: 120 x 40 cells, the multiplexer's client attached.
/// Throws "Invalid terminal station", StationNotRunning, or the error of the client's start.
boost::asio::awaitable<std::unique_ptr<TerminalStream>> bind(const VorndManager& manager,
                                                             std::string_view station,
                                                             boost::asio::io_context& io,
                                                             boost::asio::thread_pool& pool,
                                                             StreamTimings timings = {});

/// `terminal-check [ROOT]`: starts a shell station, types into it through a view and waits for
/// the answer. Throws "terminal check failed" (or the failing step's error) when it fails.
Dispatch terminal_check(const Args& args);

}  // namespace companion::terminals
