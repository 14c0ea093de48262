#include "voice/control/control_server.h"

#include <chrono>
#include <string_view>
#include <vector>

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

/// The reply to one request head, or nothing to close the connection unanswered.
std::string answer(std::string_view raw_head, const ControlShared& shared) {
  const std::vector<std::string_view> lines = http::head_lines(raw_head);
  http::Head head;
  if (!lines.empty()) head.request_line = common::utf8_lossy(lines.front());
  for (size_t i = 1; i < lines.size(); ++i) {
    if (auto header = http::parse_header(common::utf8_lossy(lines[i])))
      head.headers.push_back(std::move(*header));
  }
  if (!shared.guard.allows(head)) return reply("403 Forbidden", R"({"err":"forbidden"})");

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
  return reply("200 OK", common::json_text(body));
}

}  // namespace

std::unique_ptr<common::http_server::Server> serve_control(http::Listener listener, ControlShared shared) {
  common::http_server::Limits limits;
  limits.head_time = kReadTime;
  // Every answer is quick: two threads keep one slow download start from holding up the rest.
  limits.workers = 2;
  common::http_server::Port port;
  // What arrived before the head's deadline or the client's close is judged as it is. A head
  // past the limits is refused, since the part that was not read could name another page.
  port.framer = [] {
    return std::make_unique<http::HeadFramer>(true, [](std::string_view problem) {
      return reply("431 Request Header Fields Too Large",
                   common::json_text(nlohmann::json{{"err", problem}}));
    });
  };
  port.handle = [shared = std::move(shared)](const common::http_server::Request& request) {
    return answer(request.head, shared);
  };
  return http::serve(std::move(listener), std::move(port), limits);
}

std::unique_ptr<common::http_server::Server> control_server(const std::string& address,
                                                            ControlShared shared) {
  auto listener = http::listen_on(address);
  if (!listener) {
    log(fmt::format("control port {} not bound: {}", address, listener.error()));
    return nullptr;
  }
  shared.guard.loopback = listener->loopback;
  log(fmt::format("control on http://{} (GET /state, POST /on, POST /off)", address));
  return serve_control(std::move(*listener), std::move(shared));
}

}  // namespace voice
