#pragma once
// A loopback HTTP/1.1 server for tests: answers each request from a handler and records what it got.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common::test {

struct RecordedRequest {
  std::string method;
  std::string target;                                        // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  const std::string* header(std::string_view lower_name) const;
};

/// Raw reply bytes, sent as they are (status line, headers, body), then the connection closes.
using RawReply = std::string;
using Handler = std::function<RawReply(const RecordedRequest&)>;

/// Listens on 127.0.0.1 on a free port from construction until destruction; one thread.
class FakeHttpServer {
 public:
  explicit FakeHttpServer(Handler handler);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  uint16_t port() const;
  /// "http://127.0.0.1:PORT"
  std::string base_url() const;
  std::vector<RecordedRequest> requests() const;

  /// A reply with the given status, headers and body, and a Content-Length.
  static RawReply reply(int status, const std::string& content_type, const std::string& body,
                        const std::vector<std::pair<std::string, std::string>>& extra_headers = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace common::test
