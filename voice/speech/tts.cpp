#include "voice/speech/tts.h"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/http_client.h"
#include "common/json.h"

namespace voice {
namespace {

constexpr std::chrono::seconds kTimeout(3);
constexpr std::chrono::seconds kProbeTime(2);
/// More than any reply of a text-to-speech port.
constexpr size_t kMaxReply = 1 << 20;

using Text = boost::system::result<std::string, std::string>;
Text text_error(std::string e) { return Text(boost::system::in_place_error, std::move(e)); }
Text text_value(std::string v) { return Text(boost::system::in_place_value, std::move(v)); }

/// One exchange with the port at `address`; the error is the transport's text. The port is
/// named by its address, so no proxy of the environment applies.
boost::system::result<common::HttpResponse, std::string> exchange(const common::HttpRequest& request,
                                                                  std::chrono::milliseconds connect,
                                                                  std::chrono::milliseconds total) {
  common::HttpClientOptions options;
  options.connect_timeout = connect;
  options.total_timeout = total;
  options.no_proxy = true;
  try {
    return common::HttpClient(options).send(request, kMaxReply);
  } catch (const common::Error& e) {
    return std::string(e.message());
  }
}

}  // namespace

namespace tts {

Kokoro Kokoro::make(std::string address) { return Kokoro(std::move(address), "af_heart"); }

boost::system::result<PostReply, std::string> Kokoro::post(std::string_view path,
                                                           std::string_view body) const {
  common::HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("http://{}{}", address_, path);
  // After the Host that the address gives, these lines in this order, as the port has always
  // been sent them.
  request.headers = {{"Content-Type", "application/json"},
                     {"Content-Length", std::to_string(body.size())},
                     {"Connection", "close"}};
  request.without = {"Accept"};
  request.body = std::string(body);
  // 3 s to connect, then 3 s for the reply.
  auto response = exchange(request, kTimeout, 2 * kTimeout);
  if (!response) return response.error();
  if (response->body_error) return *response->body_error;
  return PostReply{static_cast<uint16_t>(response->status), std::move(response->body)};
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

std::optional<std::string> kokoro_state(const std::string& address) {
  common::HttpRequest request;
  request.url = fmt::format("http://{}/state", address);
  request.headers = {{"Connection", "close"}};
  request.without = {"Accept"};
  auto response = exchange(request, kProbeTime, kProbeTime);
  if (!response) return std::nullopt;
  // A reply cut short is judged by what arrived.
  return std::move(response->body);
}

bool state_says_speaking(std::string_view state) {
  return state.find("\"speaking\": true") != std::string_view::npos ||
         state.find("\"speaking\":true") != std::string_view::npos;
}

bool kokoro_speaking(const std::string& address) {
  return state_says_speaking(kokoro_state(address).value_or(""));
}

}  // namespace voice
