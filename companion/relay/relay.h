#pragma once
// The device relay and the `connect` command that holds it.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "companion/core/dispatch.h"
#include "companion/messaging/telegram.h"
#include "companion/terminals/terminals.h"

namespace companion::relay {

struct ConnectOptions {
  std::filesystem::path credentials;
  std::optional<std::filesystem::path> workspace;
};

/// The options of `connect`, checked. Throws common::Error with the usage messages.
ConnectOptions parse_connect(const Args& args);

/// `connect --credentials ABSOLUTE_PATH [--workspace DIRECTORY]`.
Dispatch dispatch(const Args& args);

/// The connect sequence up to the relay: lock, profile, workspace, stations, side services,
/// banner; then the relay loop. Returns only by throwing the error that ended it.
[[noreturn]] void connect(const ConnectOptions& options);

/// What the relay loop serves with, owned by `connect` for the whole run.
struct RelayInputs {
  std::string server;
  std::string token;
  terminals::VorndManager stations;
  std::filesystem::path root;
  TelegramAdapter telegram;
};

struct RelayTimings {
  std::chrono::milliseconds reconnect_pause{5000};
  std::chrono::milliseconds ping_interval{20000};
  /// TCP connect, TLS and the WebSocket handshake together.
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds revocation_timeout{5000};
};

/// Runs the relay loop on this thread, raced against Ctrl+C. Ctrl+C ends the process at once
/// with exit code 0; otherwise this returns only by throwing the loop's error (a confirmed
/// revocation, or a failure to install the Ctrl+C handler or to set up the revocation check).
[[noreturn]] void run_relay(RelayInputs inputs, const RelayTimings& timings = {});

}  // namespace companion::relay
