#pragma once
// The request router: one rpc frame in, one JSON value or error out. It is the ordered chain of
// the subsystems' route handlers and nothing else; each subsystem answers its own routes.

#include <filesystem>
#include <nlohmann/json_fwd.hpp>

#include "common/json.h"
#include "companion/messaging/telegram.h"
#include "companion/terminals/terminals.h"

namespace companion::relay {

/// What every request gets from its connection.
struct RequestContext {
  terminals::VorndManager stations;
  std::filesystem::path root;
  TelegramAdapter telegram;
};

/// Offers the request to the handler chain; the first that claims it answers, and when none does
/// it fails with "Device operation not allowed". `repeated` holds the frame's members named twice,
/// as the frame parser notes them. Blocks until the handler is done. Throws common::Error with the
/// reply's message.
nlohmann::json command(const RequestContext& context, const nlohmann::json& frame,
                       const common::RepeatedMembers& repeated = {});

/// How long a request's handler may block, which decides the workers it runs on: quick ones (file
/// status, ranged and plain file reads and writes, upload steps, tool status) touch one file or
/// nothing, while the rest may run programs or call other services for many seconds.
enum class RequestKind { kQuick, kLong };

/// The kind of an rpc frame, from its method and path alone; a frame the router will refuse is
/// quick.
RequestKind request_kind(const nlohmann::json& frame);

}  // namespace companion::relay
