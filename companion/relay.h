#pragma once
// The device relay and the `connect` command that holds it.

#include <filesystem>
#include <optional>

#include "companion/dispatch.h"

namespace companion::relay {

struct ConnectOptions {
  std::filesystem::path credentials;
  std::optional<std::filesystem::path> workspace;
};

/// The options of `connect`, checked. Throws common::Error with the usage messages.
ConnectOptions parse_connect(const Args& args);

/// `connect --credentials ABSOLUTE_PATH [--workspace DIRECTORY]`.
Dispatch dispatch(const Args& args);

}  // namespace companion::relay
