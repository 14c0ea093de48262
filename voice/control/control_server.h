#pragma once
// The control port: every request is answered with the voice program's state (on, live text,
// models, progress); POST /on and POST /off switch the conversation.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "voice/control/http_server.h"

namespace voice {

class FirstRun;

/// The running dictation text, written by the conversation loop and reported here.
struct LiveText {
  mutable std::mutex mutex;
  std::string text;
};

/// What the control port reads and switches; shared with the rest of the program.
struct ControlShared {
  std::shared_ptr<std::atomic<bool>> on;
  std::shared_ptr<LiveText> live;
  std::shared_ptr<FirstRun> first_run;
  http::Guard guard;
};

/// Binds `address` and serves it until the result goes. A port that cannot be bound is logged
/// ("control port <address> not bound: <the system's reason>") and leaves the program without
/// one: the result is then empty.
std::unique_ptr<common::http_server::Server> control_server(const std::string& address, ControlShared shared);

/// Serves `listener` until the result goes: hundreds of connections open at once, read on the
/// server's io thread, answered on a pool of two threads. A client that has not sent its request
/// head within 2 s is judged by what it sent by then; a request body is never read.
std::unique_ptr<common::http_server::Server> serve_control(http::Listener listener, ControlShared shared);

}  // namespace voice
