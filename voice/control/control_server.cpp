#include "voice/control/control_server.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/utf8.h"
#include "voice/control/firstrun.h"
#include "voice/control/log.h"

namespace voice {
namespace {

// The whole request head must arrive within this; a silent client still gets its answer then.
constexpr std::chrono::seconds kReadTime(2);

std::string reply(std::string_view status, const std::string& body) {
  // A refused page is not told it may read the refusal.
  const bool refused = status.starts_with("403");
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: application/json\r\n{}"
      "Cache-Control: no-store\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, refused ? "" : "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: GET, POST\r\n",
      body.size(), body);
}

void answer(http::Socket connection, const ControlShared& shared) {
  const http::Limits limits;
  http::Reader reader(connection.get(), kReadTime, std::chrono::steady_clock::now() + kReadTime);
  http::Head head;
  std::string line;
  // What arrived before a silent pause or a failed read is judged as it is; a head past the
  // limits is not answered, since the part that was not read could name another page.
  auto status = reader.read_line(line, limits.max_line);
  if (status == http::Reader::Status::too_long) return;
  if (status == http::Reader::Status::ok) {
    head.request_line = common::utf8_lossy(http::without_line_end(line));
    while ((status = reader.read_line(line, limits.max_line)) == http::Reader::Status::ok) {
      if (line == "\n" || line == "\r\n") break;
      if (head.headers.size() == limits.max_headers) return;
      if (auto header = http::parse_header(common::utf8_lossy(line)))
        head.headers.push_back(std::move(*header));
    }
    if (status == http::Reader::Status::too_long) return;
  }
  if (!shared.guard.allows(head)) {
    http::write_all(connection.get(), reply("403 Forbidden", R"({"err":"forbidden"})"));
    return;
  }

  const std::string& first = head.request_line;
  if (first.size() >= 8 && first.starts_with("POST /on")) {
    shared.on->store(true);
    shared.first_run->on_voice_on();
    log("CONVERSATION on (panel)");
  } else if (first.size() > 8 && first.starts_with("POST /off")) {
    shared.on->store(false);
    log("CONVERSATION off (panel)");
  }
  const firstrun::Snapshot snapshot = shared.first_run->snapshot();
  std::string live;
  {
    std::lock_guard lock(shared.live->mutex);
    live = shared.live->text;
  }
  const nlohmann::json body = {{"live", live},
                               {"models", firstrun::wire_text(snapshot.state)},
                               {"on", shared.on->load()},
                               {"progress", snapshot.progress}};
  http::write_all(connection.get(), reply("200 OK", common::json_text(body)));
}

}  // namespace

void serve_control(const http::Listener& listener, const ControlShared& shared) {
  // Connections are answered side by side, so a slow client never holds back the next one, such
  // as the companion's mute.
  http::serve_concurrently(listener, shared.max_connections,
                           [shared](http::Socket connection) { answer(std::move(connection), shared); });
}

void control_server(const std::string& address, ControlShared shared) {
  try {
    std::thread([address, shared = std::move(shared)]() mutable {
      auto listener = http::listen_on(address);
      if (!listener) return log(fmt::format("control port {} not bound: {}", address, listener.error()));
      shared.guard.loopback = listener->loopback;
      log(fmt::format("control on http://{} (GET /state, POST /on, POST /off)", address));
      serve_control(*listener, shared);
    }).detach();
  } catch (const std::system_error& e) {
    log(fmt::format("control port {}: {}", address, e.what()));
  }
}

}  // namespace voice
