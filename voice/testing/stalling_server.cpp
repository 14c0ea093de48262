#include "voice/testing/stalling_server.h"

#include <chrono>

namespace voice::test {

namespace {

constexpr size_t kAnnounced = 10'000'000;
constexpr size_t kSent = 64 * 1024;

}  // namespace

StallingServer::StallingServer()
    : server_([this](common::test::ScriptedServer& server, int fd) {
        if (!common::test::send_bytes(fd,
                                      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                      "Content-Length: " +
                                          std::to_string(kAnnounced) + "\r\n\r\n" + std::string(kSent, 'x')))
          return;
        ++stalled_;
        // The client's end of the connection is the event awaited; the server's own end comes with
        // the test's.
        while (!server.stopping()) {
          if (server.wait_for_hang_up(fd, std::chrono::seconds(1))) {
            ++closed_;
            return;
          }
        }
      }) {}

}  // namespace voice::test
