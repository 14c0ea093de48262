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
  /// Connections answered at once, each on a thread of its own.
  size_t max_connections = 8;
};

/// Binds `address` and serves it on a detached thread of its own; returns at once. A port that
/// cannot be bound is logged ("control port <address> busy") and leaves the program without one.
void control_server(const std::string& address, ControlShared shared);

/// Answers connections, several at once, until the listener is closed. A client that has not
/// sent its request head within 2 s is judged by what it sent by then.
void serve_control(const http::Listener& listener, const ControlShared& shared);

}  // namespace voice
