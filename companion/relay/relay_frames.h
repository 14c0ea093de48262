#pragma once
// Relay frames: what the server sends (rpc, attach, input, detach) and what the companion sends
// back (response, stream), with the limits checked on every inbound message.

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "companion/core/route.h"

namespace companion::relay {

inline constexpr size_t kMaxFrameBytes = kMaxRelayFrameBytes;
inline constexpr size_t kMaxIdBytes = 64;

struct RpcFrame {
  std::string id;
  nlohmann::json frame;  // the whole object; the router reads method, path and body from it
  /// The members that an object of the frame names twice ("/body/targets/0/id"); the frame keeps
  /// the last value of each.
  common::RepeatedMembers repeated;
};
struct AttachFrame {
  std::string id;
  std::string station;
};
struct InputFrame {
  std::string id;
  nlohmann::json body;  // null when absent
};
struct DetachFrame {
  std::string id;
};
/// An rpc frame that is JSON but for a value no reader here can hold (a lone UTF-16 surrogate
/// escape, a number beyond the range of a double): only that request fails, with `message`.
struct RefusedFrame {
  std::string id;
  std::string message;
};
using InboundFrame = std::variant<RpcFrame, AttachFrame, InputFrame, DetachFrame, RefusedFrame>;

/// Checks and parses one inbound text message, in order: size, JSON, id, type, station. A
/// violation throws common::Error and ends the connection, except a frame whose id and type can
/// be read and whose only fault is such a value: an rpc frame is a RefusedFrame, and an input
/// frame whose only such values are lone surrogates is read with U+FFFD in their place.
InboundFrame parse_inbound(std::string_view text);

/// {"body":value,"id":id,"status":200,"type":"response"}
std::string response_frame(std::string_view id, const nlohmann::json& value);
/// The same frame written into `out` (its old text replaced, its capacity kept), so that one
/// buffer serves many large replies.
void write_response_frame(std::string& out, std::string_view id, const nlohmann::json& value);
/// {"body":{"error":message},"id":id,"status":400,"type":"response"}
std::string error_response_frame(std::string_view id, std::string_view message);
/// {"body":body,"id":id,"type":"stream"}
std::string stream_frame(std::string_view id, const nlohmann::json& body);
/// {"message":message,"type":"error"}
nlohmann::json error_body(std::string_view message);

}  // namespace companion::relay
