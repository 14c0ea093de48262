/*
 * Provides a scratch install for running quarn-companion in tests: a temporary folder holding a
 * copy of the program in bin/, a home/ folder, and an env map that every run copies into its
 * command. run waits up to 60 s for the result, while start returns a child whose output goes to
 * numbered files that output reads back.
 */
#include "companion/testing_env.h"

#include <fmt/format.h>

#include "common/durable_file.h"
#include "common/error.h"

namespace companion::testing {

namespace fs = std::filesystem;

Sandbox::Sandbox() {
  fs::create_directories(bin());
  fs::create_directories(home());
  fs::copy_file(fs::path(QUARN_BIN_DIR) / "quarn-companion", program());
  // A nullopt entry removes the variable from the child's environment; HOME and PATH are then set
  // to fixed values.
  for (const char* name :
       {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR", "LOCALAPPDATA", "USERPROFILE", "QUARN_WORKSPACE",
        "QUARN_ACCOUNT_ID", "QUARN_TELEGRAM_URL", "QUARN_TELEGRAM_DEV_PROFILE", "TMUX"})
    env[name] = std::nullopt;
  env["HOME"] = home().string();
  env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
}

common::ProcessResult Sandbox::run(const std::vector<std::string>& args) const {
  common::ProcessCommand cmd(program().string(), args);
  cmd.env = env;
  return common::run_process(cmd, std::chrono::seconds(60));
}

// For example, n 1 sends output to out-1.txt and err-1.txt under the root.
std::unique_ptr<common::Child> Sandbox::start(const std::vector<std::string>& args, int n) const {
  common::ProcessCommand cmd(program().string(), args);
  cmd.env = env;
  return std::make_unique<common::Child>(cmd, root() / fmt::format("out-{}.txt", n),
                                         root() / fmt::format("err-{}.txt", n));
}

// A missing or unreadable file gives an empty text instead of an error, so a test can poll before
// the child writes.
std::string Sandbox::output(const char* stream, int n) const {
  try {
    return common::read_file(root() / fmt::format("{}-{}.txt", stream, n));
  } catch (const common::Error&) {
    return "";
  }
}

void Sandbox::add_program(const std::string& name, const std::string& script) const {
  fs::path path = bin() / name;
  common::testing::write_text(path, "#!/bin/sh\n" + script);
  fs::permissions(path, fs::perms::owner_all);
}

fs::path Sandbox::write_credentials(const std::string& name, const std::string& server,
                                    const std::string& device_id) const {
  fs::path path = root() / name;
  common::testing::write_text(
      path, fmt::format(R"({{"version":1,"server":"{}","device_id":"{}","device_token":"{}"}})", server, device_id,
                        std::string(64, 'a')));
  return path;
}

}  // namespace companion::testing
