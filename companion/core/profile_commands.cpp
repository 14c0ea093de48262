// The small commands that serve outside callers: workspace-path, telegram and profile.

#include <iostream>

#include "common/error.h"
#include "companion/core/pairing.h"
#include "companion/core/platform.h"
#include "companion/core/profile.h"

namespace companion::profile {

namespace fs = std::filesystem;
using common::Error;

namespace {

Profile profile_of_credentials(const std::string& path) {
  // The path must be absolute before loading, and nothing is persisted here.
  if (!fs::path(path).is_absolute()) throw Error("An absolute credential path is required");
  pairing::Credentials c = pairing::load(path);
  return Profile::make(c.server, c.device_id);
}

void workspace_path_command(const Args& args) {
  // Roots are discovered before the arguments are checked, so an environment error is reported
  // before a usage error.
  Roots roots = Roots::discover();
  if (args.size() != 3 || (args[1] != "--profile-id" && args[1] != "--credentials"))
    throw Error("Use workspace-path --profile-id PROFILE_ID or --credentials PATH");
  Profile p = args[1] == "--profile-id" ? Profile::load(args[2], roots) : profile_of_credentials(args[2]);
  // With no request, resolve_workspace may save a choice as a side effect of printing it.
  std::cout << resolve_workspace(p, roots.data, std::nullopt).native() << '\n' << std::flush;
}

// Declared noreturn, so dispatch never reaches its return after this command.
[[noreturn]] void telegram_command(const Args& args) {
  if (args.size() != 3 || args[1] != "--profile-id") throw Error("Use telegram --profile-id PROFILE_ID");
  Roots roots = Roots::discover();
  Profile p = Profile::load(args[2], roots);
  fs::path dir = telegram_dir(p, roots);
  private_directory(dir);
  uint16_t port = telegram_port(p, roots);
  fs::path program = bundled_binary("quarn-telegram");
  common::ProcessCommand cmd(program.string(), {"serve"});
  // TG_BIND carries the same saved port that telegram_endpoint builds its address from.
  cmd.set_env("TG_DIR", dir.string()).set_env("TG_BIND", "127.0.0.1:" + std::to_string(port));
  cmd.in = cmd.out = cmd.err = common::Stdio::inherit;
  platform::exec_or_wait(cmd);
}

void profile_command(const Args& args) {
  if (args.size() != 3 || args[1] != "--credentials") throw Error("Use profile --credentials ABSOLUTE_PATH");
  if (!fs::path(args[2]).is_absolute()) throw Error("An absolute credential path is required");
  // Credentials are loaded before roots are discovered, so a bad credential file fails first.
  pairing::Credentials c = pairing::load(args[2]);
  Roots roots = Roots::discover();
  Profile p = Profile::make(c.server, c.device_id);
  // persist runs before on_device_paired, so the notification follows a published or matching
  // profile.json.
  persist(p, roots);
  pairing::on_device_paired(c.server, c.device_id);
  std::cout << p.id() << '\n' << std::flush;
}

}  // namespace

Dispatch dispatch(const Args& args) {
  // Errors from the commands propagate as exceptions rather than as a Dispatch value.
  if (args.empty()) return Dispatch::not_mine;
  if (args[0] == "workspace-path") {
    workspace_path_command(args);
  } else if (args[0] == "telegram") {
    telegram_command(args);
  } else if (args[0] == "profile") {
    profile_command(args);
  } else {
    return Dispatch::not_mine;
  }
  return Dispatch::done;
}

}  // namespace companion::profile
