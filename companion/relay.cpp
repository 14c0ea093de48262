#include "companion/relay.h"

#include "common/error.h"

namespace companion::relay {

using common::Error;

ConnectOptions parse_connect(const Args& args) {
  std::optional<std::filesystem::path> credentials;
  std::optional<std::filesystem::path> workspace;
  for (size_t i = 1; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) throw Error("Each option requires a value");
    if (args[i] == "--credentials" && !credentials) {
      credentials = args[i + 1];
    } else if (args[i] == "--workspace" && !workspace) {
      workspace = args[i + 1];
    } else {
      throw Error("Use connect --credentials ABSOLUTE_PATH --workspace ABSOLUTE_DIRECTORY");
    }
  }
  if (!credentials) throw Error("--credentials required");
  if (!credentials->is_absolute()) throw Error("Absolute credentials path required");
  return {*credentials, workspace};
}

Dispatch dispatch(const Args& args) {
  if (args.empty() || args[0] != "connect") return Dispatch::not_mine;
  ConnectOptions options = parse_connect(args);
  (void)options;
  throw Error("The connect command is not available in this build yet.");
}

}  // namespace companion::relay
