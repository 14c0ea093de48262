#pragma once
// The text-to-speech port: GET /state, POST /speak, /stop and /render over HTTP/1.1, one request
// per connection, answered with compact JSON.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "voice/control/http_server.h"

namespace voice {

class Speaker;

namespace speaker {

struct ServeOptions {
  http::Guard guard;
  /// Connection threads that may run at once; further connections wait in the listen backlog.
  size_t max_connections = 64;
  /// How long a client may take to send its whole request, head and body.
  std::chrono::milliseconds request_time{5000};
};

/// Accepts connections and answers each on a detached thread of its own. Returns only when the
/// listener is closed (the program's listeners never are).
void serve(const http::Listener& listener, const Speaker& speaker, const ServeOptions& options);

/// Answers one request on `connection` and closes it. Runs on a connection thread. A request
/// that has not fully arrived within `request_time` is closed unanswered.
void handle(http::Socket connection, Speaker speaker, const http::Guard& guard,
            std::chrono::milliseconds request_time);

/// The language to speak `text` in: `language` unless it is absent, empty or "auto"; otherwise
/// "pl" when the text looks Polish, else "en-us".
std::string guess_lang(std::string_view text, const std::optional<std::string>& language);

}  // namespace speaker
}  // namespace voice
