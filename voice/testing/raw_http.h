#pragma once
// Raw HTTP exchanges with a local port: the bytes sent exactly as written, the reply read to the
// end of the stream.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/unique_fd.h"

namespace voice::test {

/// Connects to 127.0.0.1:`port`, sends `request`, half-closes when `close_write`, and returns
/// everything the server sent before it closed. Fails the test when no connection can be made.
std::string exchange(uint16_t port, std::string_view request, bool close_write = true);

/// A connection to 127.0.0.1:`port` whose reads give up after `read_timeout`. Fails the test and
/// gives an empty one when no connection can be made.
common::UniqueFd connect_to(uint16_t port, std::chrono::milliseconds read_timeout = std::chrono::seconds(20));

/// Sends all of `bytes`; false once the server stopped reading.
bool send_all(int fd, std::string_view bytes);

/// Everything the server sends until it closes; nothing when a read times out first.
std::optional<std::string> read_to_end(int fd);

/// `exchange` by a client that waits at most `limit` for each read of the reply: nothing when the
/// server keeps it waiting longer.
std::optional<std::string> exchange_within(uint16_t port, std::string_view request,
                                           std::chrono::milliseconds limit);

/// Slow clients: each connects at once and then sends one byte of an endless request head every
/// `every`, until the server closes the connection or the object goes.
class Tricklers {
 public:
  Tricklers(uint16_t port, int count, std::chrono::milliseconds every);
  ~Tricklers();
  Tricklers(const Tricklers&) = delete;
  Tricklers& operator=(const Tricklers&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace voice::test
