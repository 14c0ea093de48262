#pragma once
// The answer side of the companion's small loopback HTTP servers (the sign-in callback, the Stripe
// key form): one request per connection, answered and closed.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace companion::loopback_http {

/// Header names lower-cased, values as received, in order.
using Headers = std::vector<std::pair<std::string, std::string>>;

/// One answer: status, headers (names as they are sent) and body.
struct Response {
  int status = 200;
  Headers headers;
  std::string body;
};

/// The status line, the headers, Content-Length and "Connection: close", then the body.
std::string serialise(const Response& response);

/// Sends the answer on the non-blocking socket `fd`, waiting with `writable` (false: give up)
/// whenever the socket is full, then shuts down its sending side. Errors end the send quietly:
/// the peer has gone.
void send(int fd, const Response& response, const std::function<bool()>& writable);

}  // namespace companion::loopback_http
