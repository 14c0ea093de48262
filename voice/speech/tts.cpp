#include "voice/speech/tts.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json.h"
#include "voice/control/http_client.h"
#include "voice/control/http_server.h"
#include "voice/control/unicode.h"

namespace voice {
namespace {

constexpr int kTimeoutMs = 3000;
constexpr int kProbeReadMs = 2000;

using Text = boost::system::result<std::string, std::string>;
Text text_error(std::string e) { return Text(boost::system::in_place_error, std::move(e)); }
Text text_value(std::string v) { return Text(boost::system::in_place_value, std::move(v)); }

/// Reads to the end of the stream. The error is the system's text; with `partial`, a failed
/// read ends the reading and what arrived is kept.
boost::system::result<std::string, std::string> read_all(int fd, bool partial) {
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (partial) return text_value(std::move(out));
      return text_error(std::strerror(errno == EAGAIN ? ETIMEDOUT : errno));
    }
    if (n == 0) return text_value(std::move(out));
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

namespace tts {

Kokoro Kokoro::make(std::string address) { return Kokoro(std::move(address), "af_heart"); }

boost::system::result<PostReply, std::string> Kokoro::post(std::string_view path,
                                                           std::string_view body) const {
  auto s = http::connect_to(address_, kTimeoutMs);
  if (!s) return s.error();
  http::set_read_timeout(s->get(), kTimeoutMs);
  const std::string request = fmt::format(
      "POST {} HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      path, address_, body.size(), body);
  if (!http::write_all(s->get(), request)) return std::string(std::strerror(errno));
  auto text = read_all(s->get(), false);
  if (!text) return text.error();
  if (!unicode::valid_utf8(*text)) return std::string("stream did not contain valid UTF-8");
  if (text->size() < 10 || !text->starts_with("HTTP/1.")) return std::string("no HTTP status");
  const size_t end = std::min(text->find(' ', 9), text->size());
  PostReply reply;
  const auto [ptr, ec] = std::from_chars(text->data() + 9, text->data() + end, reply.status);
  if (ec != std::errc() || ptr != text->data() + end)
    return std::string(end == 9 ? "cannot parse integer from empty string" : "invalid digit found in string");
  if (const size_t blank = text->find("\r\n\r\n"); blank != std::string::npos)
    reply.body = text->substr(blank + 4);
  return reply;
}

boost::system::result<std::string, std::string> Kokoro::speak(std::string_view text) const {
  // The keys in this order, as the server's protocol lists them.
  const std::string body = fmt::format(R"({{"lang":"auto","queue":true,"text":{},"voice":{}}})",
                                       common::json_quote(text), common::json_quote(voice_));
  auto reply = post("/speak", body);
  if (!reply) return text_error(reply.error());
  if (reply->status != 200) return text_error(fmt::format("kokoro {}", reply->status));
  const auto json = nlohmann::json::parse(reply->body, nullptr, false);
  if (json.is_object() && json.contains("id") && json["id"].is_string())
    return text_value(json["id"].get<std::string>());
  return text_value("");
}

boost::system::result<void, std::string> Kokoro::stop() const {
  auto reply = post("/stop", "{}");
  if (!reply) return reply.error();
  if (reply->status != 200) return fmt::format("kokoro {}", reply->status);
  return {};
}

}  // namespace tts

bool kokoro_speaking(const std::string& address) {
  auto s = http::connect_to(address, -1);
  if (!s) return false;
  http::set_read_timeout(s->get(), kProbeReadMs);
  http::write_all(s->get(),
                  fmt::format("GET /state HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", address));
  const std::string text = *read_all(s->get(), true);
  return text.find("\"speaking\": true") != std::string::npos ||
         text.find("\"speaking\":true") != std::string::npos;
}

}  // namespace voice
