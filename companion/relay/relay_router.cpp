/*
 * Turns one rpc frame into a JSON reply. It first requires the method and path to be strings, then
 * offers a Request made of references and views to a fixed chain of subsystem handlers in turn.
 * The first handler that returns an engaged RouteOutcome supplies the answer, and a request no
 * handler claims throws. `request_kind` works apart from routing: it sorts a frame into quick or
 * long from its path alone, with any query stripped, so the caller can choose workers before the
 * request is routed.
 */
#include "companion/relay/relay_router.h"

#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "companion/core/tools.h"
#include "companion/messaging/message_push.h"
#include "companion/messaging/whatsapp_web.h"
#include "companion/payments/payments.h"
#include "companion/terminals/station_routes.h"
#include "companion/voice_bridge/voice.h"
#include "companion/workspace/workspace_routes.h"

namespace companion::relay {

using common::Error;
using nlohmann::json;

namespace {

// Holds only references and views into the caller's context and frame, so a Request must not
// outlive the `command` call that builds it.
struct Request {
  const RequestContext& context;
  std::string_view method;
  std::string_view path;
  const json& body;
  /// The body's members named twice, their pointers read from the body.
  const common::RepeatedMembers& repeated;
};

using Handler = RouteOutcome (*)(const Request&);

/// The handlers in the order they are offered a request.
constexpr Handler kChain[] = {
    [](const Request& r) {
      // First in the chain. The router test shows it claims every path under its own prefix and
      // answers unknown ones with its own error instead of falling through to later handlers.
      return telegram::handle(r.context.telegram, r.context.root, r.method, r.path, r.body);
    },
    [](const Request& r) { return tools::handle(r.method, r.path); },
    [](const Request& r) { return voice::handle(r.method, r.path, r.body); },
    [](const Request& r) { return whatsapp_web::handle(r.method, r.path, r.body); },
    [](const Request& r) {
      // The only handler given `repeated`, so it alone can refuse a body that names a member
      // twice, even though the parsed body keeps just the last value.
      return message_push::handle(r.context.root, r.method, r.path, r.body, r.repeated);
    },
    [](const Request& r) { return payments::handle(r.context.root, r.method, r.path, r.body); },
    [](const Request& r) { return terminals::handle(r.context.stations, r.method, r.path, r.body); },
    [](const Request& r) { return workspace::handle(r.context.root, r.method, r.path, r.body); },
};

}  // namespace

// Method is checked before path, so a frame that lacks both reports "Method required".
json command(const RequestContext& context, const json& frame, const common::RepeatedMembers& repeated) {
  auto method = frame.find("method");
  if (method == frame.end() || !method->is_string()) throw Error("Method required");
  auto path = frame.find("path");
  if (path == frame.end() || !path->is_string()) throw Error("Path required");
  auto body = frame.find("body");
  // Borrowed, never copied: a body can be large, and the handlers only read it.
  const json absent;
  const json& body_or_null = body == frame.end() ? absent : *body;
  // Rebases the frame-wide pointers onto the body: a member noted under "/body/targets/0" is seen
  // under "/targets/0", matching what the handlers receive as body.
  const common::RepeatedMembers in_body = repeated.below("/body");
  // get_ref borrows the strings inside `frame`, so method and path stay valid only while `frame`
  // lives.
  const Request request{context, method->get_ref<const std::string&>(), path->get_ref<const std::string&>(),
                        body_or_null, in_body};
  for (Handler handler : kChain) {
    // A declining handler returns an empty outcome. The first engaged one is moved out, so later
    // handlers never see a request an earlier one claimed.
    if (RouteOutcome outcome = handler(request)) return std::move(*outcome);
  }
  throw Error("Device operation not allowed");
}

// A frame without string method and path counts as quick, because `command` rejects it at once
// without blocking.
RequestKind request_kind(const json& frame) {
  auto method = frame.find("method");
  auto path = frame.find("path");
  if (method == frame.end() || !method->is_string() || path == frame.end() || !path->is_string())
    return RequestKind::kQuick;
  const std::string& text = path->get_ref<const std::string&>();
  // "/api/files/read?path=a" becomes "/api/files/read". With no '?', find returns npos and substr
  // keeps the whole path.
  const std::string_view route = std::string_view(text).substr(0, text.find('?'));
  constexpr std::string_view kQuickRoutes[] = {
      "/api/files",
      "/api/files/read",
      "/api/files/range",
      "/api/files/stat",
      "/api/files/upload/begin",
      "/api/files/upload/chunk",
      "/api/files/upload/status",
      "/api/files/upload/finish",
      "/api/files/upload/abort",
      "/api/tools/status",
  };
  // Exact match only, with the method ignored: "/api/files/" with a trailing slash, and every
  // "/api/terminals" path, is long.
  for (std::string_view quick : kQuickRoutes)
    if (route == quick) return RequestKind::kQuick;
  return RequestKind::kLong;
}

}  // namespace companion::relay
