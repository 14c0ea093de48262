#pragma once
// The text-to-speech port: GET /state, POST /speak, /stop and /render over HTTP/1.1, one request
// per connection, answered with compact JSON.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "voice/control/http_server.h"

namespace voice {

class Speaker;

namespace speaker {

struct ServeOptions {
  http::Guard guard;
  /// Connections open at once (common::http_server::Limits).
  size_t max_connections = 256;
  /// How long a client may take to send its request head, and then its body; a request that has
  /// not fully arrived by then is closed unanswered.
  std::chrono::milliseconds head_time{5000};
  std::chrono::milliseconds body_time{5000};
  /// Threads that answer every request but renders: state, speak (which only queues), stop.
  size_t workers = 4;
  /// Threads that answer renders, each holding one until its sound is written, and renders that
  /// may wait for one; a render past both is refused with 503, "too many renders: N running or
  /// waiting".
  size_t render_workers = 8;
  size_t render_waiting = 56;
};

/// Serves `listener` until the result goes: connections are read on the server's io thread and
/// answered on its pool.
std::unique_ptr<common::http_server::Server> serve(http::Listener listener, const Speaker& speaker,
                                                   const ServeOptions& options);

/// The language to speak `text` in: `language` unless it is absent, empty or "auto"; otherwise
/// "pl" when the text looks Polish, else "en-us".
std::string guess_lang(std::string_view text, const std::optional<std::string>& language);

}  // namespace speaker
}  // namespace voice
