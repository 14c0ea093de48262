#pragma once
// A blocking HTTP(S) client over libcurl: no redirects followed, bounded bodies, deadlines.

#include <chrono>
#include <cstddef>
#include <cstdint>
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

  const HttpClientOptions& options() const { return options_; }

 private:
  HttpClientOptions options_;
};

}  // namespace common
