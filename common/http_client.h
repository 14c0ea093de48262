#pragma once
// A blocking HTTP(S) client over libcurl: no redirects followed, bounded bodies, deadlines, and a
// streaming form that hands the body on as it arrives and can be cancelled at any moment.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common {

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds total_timeout{15000};
  /// Verify TLS peers against the system's public roots.
  bool verify_tls = true;
  /// Connect directly, whatever proxy the environment names.
  bool no_proxy = false;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  /// Names of headers curl adds by itself ("Accept") that must not be sent.
  std::vector<std::string> without = {};
};

/// What came back. Redirects are never followed: a 3xx is returned like any other status.
struct HttpResponse {
  int status = 0;
  std::string reason;  // the status line's reason phrase, possibly empty
  /// Header names lower-cased, values as sent (leading and trailing white space removed), in order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  /// The body was cut because it exceeded the limit given to send().
  bool body_truncated = false;
  /// Set when the status line and headers arrived but reading the body then failed (reset,
  /// time-out, short body): the transport's message. `body` holds what was read.
  std::optional<std::string> body_error;

  /// The first header of that (lower-case) name.
  const std::string* header(std::string_view lower_name) const;
};

/// Bounds and the stop switch of one streamed exchange.
struct StreamControl {
  /// The whole exchange, connecting included, ends with a failure after this.
  std::chrono::milliseconds total_timeout{std::chrono::minutes(5)};
  /// Ends the exchange with a failure when no byte of the response arrives for this long.
  std::chrono::milliseconds no_progress_timeout{std::chrono::minutes(2)};
  /// Set from any thread to end the exchange; it is seen within about 20 ms whatever the server
  /// does, and the connection is closed before stream() returns.
  const std::atomic<bool>* cancel = nullptr;
  /// A response head (status line and headers) longer than this fails the exchange.
  size_t max_head_bytes = 64 * 1024;
};

/// How a streamed exchange ended.
struct StreamResult {
  enum class End {
    complete,   // the whole body arrived (by its length, its last chunk, or the server's close)
    stopped,    // the body handler said stop
    cancelled,  // the cancel flag was seen
    failed,     // see `error`
  };
  End end = End::failed;
  /// Status, reason and headers; `body` stays empty. Status 0 while no head arrived.
  HttpResponse head;
  /// Whether the whole head arrived before the end.
  bool head_complete = false;
  /// The failure in words: curl's text or "no data for N ms", "took longer than N ms", ...
  std::string error;
  /// Where a failure came: the address was malformed or did not resolve, no connection was made, or later.
  enum class Stage { address, connect, exchange };
  Stage failed_at = Stage::exchange;
};

/// Takes the body's bytes as they arrive, after the final head is complete (so `head.status` is
/// known); false ends the exchange (StreamResult::End::stopped).
using BodySink = std::function<bool(const HttpResponse& head, std::string_view bytes)>;

/// One client; safe to share between threads (each send() uses its own transfer).
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});

  /// Sends the request and reads at most `body_limit` bytes of body. A body that goes past the
  /// limit stops the transfer as soon as the limit is crossed and sets `body_truncated` (the
  /// bytes read so far stay in `body`). Throws common::Error for transport failures before the
  /// headers are complete (resolve, connect, TLS, time-out, reset), with curl's text as the
  /// message; a failure while reading the body is reported in `body_error` instead.
  HttpResponse send(const HttpRequest& request, size_t body_limit = SIZE_MAX) const;

  /// Sends the request and hands the response body to `sink` piece by piece as it arrives,
  /// whatever its framing (chunked, Content-Length, or up to the close), on the calling thread.
  /// Never throws for the exchange itself: every way it ends is in the result. A malformed chunk,
  /// a body cut short of its length or last chunk, a time-out and an over-long head fail with
  /// curl's or our own words. The connect time-out of the options applies; their total time-out
  /// does not (the control's does).
  StreamResult stream(const HttpRequest& request, const StreamControl& control, const BodySink& sink) const;

  const HttpClientOptions& options() const { return options_; }

 private:
  HttpClientOptions options_;
};

}  // namespace common
