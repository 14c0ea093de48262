#include "companion/relay/relay_frames.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "common/error.h"
#include "common/json.h"
#include "common/text.h"

namespace companion::relay {

using common::Error;
using nlohmann::json;

namespace {

/// `repeated`: the members the sender gave more than once, for the routes that refuse them.
InboundFrame checked(json frame, common::RepeatedMembers repeated = {}) {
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

std::optional<unsigned> hex4(std::string_view text, size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  unsigned value = 0;
  for (size_t i = at; i < at + 4; ++i) {
    const int digit = common::hex_digit_value(text[i]);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return value;
}

/// `text` with every lone surrogate escape read as an escape of U+FFFD and every number beyond the range
/// of a double read as 0, and the first such value named; none when there is none. Only the
/// lexical shape is looked at: the parser judges the result.
struct Mended {
  std::string text;
  std::string problem;
  bool number = false;  // a number was mended, not only surrogates
};
std::optional<Mended> mend(std::string_view text) {
  Mended out;
  out.text.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (in_string && c == '\\' && i + 1 < text.size() && text[i + 1] == 'u') {
      const std::optional<unsigned> unit = hex4(text, i + 2);
      const bool high = unit && *unit >= 0xD800 && *unit <= 0xDBFF;
      const bool low = unit && *unit >= 0xDC00 && *unit <= 0xDFFF;
      if (high && i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') {
        const std::optional<unsigned> next = hex4(text, i + 8);
        if (next && *next >= 0xDC00 && *next <= 0xDFFF) {
          out.text.append(text.substr(i, 12));
          i += 12;
          continue;
        }
      }
      if (high || low) {
        if (out.problem.empty())
          out.problem = fmt::format("a lone surrogate escape (\\u{}) in a string", text.substr(i + 2, 4));
        out.text += "\\ufffd";
        i += 6;
        continue;
      }
      out.text.append(text.substr(i, 2));
      i += 2;
    } else if (in_string && c == '\\') {
      out.text.append(text.substr(i, std::min<size_t>(2, text.size() - i)));
      i += 2;
    } else if (c == '"') {
      in_string = !in_string;
      out.text += c;
      ++i;
    } else if (!in_string && (c == '-' || (c >= '0' && c <= '9'))) {
      size_t end = i + 1;
      while (end < text.size() && std::strchr("0123456789+-.eE", text[end]) != nullptr) ++end;
      const std::string number(text.substr(i, end - i));
      errno = 0;
      const double value = std::strtod(number.c_str(), nullptr);
      if (errno == ERANGE && std::isinf(value)) {
        if (out.problem.empty())
          out.problem = fmt::format("the number {} is out of range",
                                    number.size() > 24 ? number.substr(0, 24) + "..." : number);
        out.text += '0';
        out.number = true;
      } else {
        out.text += number;
      }
      i = end;
    } else {
      out.text += c;
      ++i;
    }
  }
  if (out.problem.empty()) return std::nullopt;
  return out;
}

/// A frame whose only fault is a value no reader here can hold, or none when it has another
/// fault, or its id or type cannot be read as sent. An rpc frame is refused (a RefusedFrame). An
/// input frame carries what the user typed: each lone surrogate in it is read as U+FFFD, as a
/// browser's text encoder writes half an emoji, and the input goes on.
std::optional<InboundFrame> mended_frame(std::string_view text) {
  std::optional<Mended> mended = mend(text);
  if (!mended) return std::nullopt;
  try {
    InboundFrame frame = checked(common::parse_json(mended->text));
    const std::string& id = std::visit([](const auto& f) -> const std::string& { return f.id; }, frame);
    // An id that held a lone surrogate is not the id that was sent.
    if (id.find("\xEF\xBF\xBD") != std::string::npos) return std::nullopt;
    if (auto* rpc = std::get_if<RpcFrame>(&frame))
      return RefusedFrame{std::move(rpc->id), "Request cannot be read: " + mended->problem + "."};
    if (std::holds_alternative<InputFrame>(frame) && !mended->number) return frame;
    return std::nullopt;
  } catch (const Error&) {
    return std::nullopt;  // another fault: the frame's own error stands
  }
}

}  // namespace

InboundFrame parse_inbound(std::string_view text) {
  if (text.size() > kMaxFrameBytes) throw Error("Relay frame exceeds limit");
  std::optional<json> frame;
  std::optional<Error> unreadable;
  common::RepeatedMembers repeated;
  try {
    frame = common::parse_json_noting_repeats(text, repeated);
  } catch (const Error& e) {
    unreadable = e;
  }
  if (!unreadable) return checked(std::move(*frame), std::move(repeated));
  if (std::optional<InboundFrame> mended = mended_frame(text)) return std::move(*mended);
  throw *unreadable;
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
