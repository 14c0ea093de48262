#include "companion/relay/relay_frames.h"

#include "common/error.h"
#include "common/json.h"
#include "common/json_repeats.h"

namespace companion::relay {

using common::Error;
using nlohmann::json;

InboundFrame parse_inbound(std::string_view text) {
  if (text.size() > kMaxFrameBytes) throw Error("Relay frame exceeds limit");
  std::vector<std::string> repeated;
  json frame = common::parse_json_noting_repeats(text, repeated);
  auto id = frame.is_object() ? frame.find("id") : frame.end();
  if (id == frame.end() || !id->is_string() || id->get_ref<const std::string&>().size() > kMaxIdBytes)
    throw Error("Relay request identity required");
  std::string id_text = id->get<std::string>();
  auto type = frame.find("type");
  if (type == frame.end() || !type->is_string()) throw Error("Unknown relay operation");
  const std::string& kind = type->get_ref<const std::string&>();
  if (kind == "rpc") return RpcFrame{std::move(id_text), std::move(frame), std::move(repeated)};
  if (kind == "attach") {
    auto station = frame.find("station");
    if (station == frame.end() || !station->is_string()) throw Error("Station required");
    return AttachFrame{std::move(id_text), station->get<std::string>()};
  }
  if (kind == "input") {
    auto body = frame.find("body");
    return InputFrame{std::move(id_text), body == frame.end() ? json(nullptr) : std::move(*body)};
  }
  if (kind == "detach") return DetachFrame{std::move(id_text)};
  throw Error("Unknown relay operation");
}

std::string response_frame(std::string_view id, const json& value) {
  std::string out;
  write_response_frame(out, id, value);
  return out;
}

void write_response_frame(std::string& out, std::string_view id, const json& value) {
  // The members in key order, as json_text writes an object, without copying the body into one.
  out.assign(R"({"body":)");
  common::append_json_text(value, out);
  out += R"(,"id":)";
  out += common::json_quote(id);
  out += R"(,"status":200,"type":"response"})";
}

std::string error_response_frame(std::string_view id, std::string_view message) {
  return common::json_text(json{{"body", {{"error", std::string(message)}}},
                                {"id", std::string(id)},
                                {"status", 400},
                                {"type", "response"}});
}

std::string stream_frame(std::string_view id, const json& body) {
  return common::json_text(json{{"body", body}, {"id", std::string(id)}, {"type", "stream"}});
}

json error_body(std::string_view message) {
  return json{{"message", std::string(message)}, {"type", "error"}};
}

}  // namespace companion::relay
