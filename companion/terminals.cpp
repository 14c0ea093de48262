/*
 * Derives account ids by hashing a label together with a folder path, builds the PATH handed to
 * child programs with the companion's tools folders added, and finds the multiplexer program. It
 * also claims the `terminal-check` command only to report that it is unavailable.
 */
#include "companion/terminals.h"

#include <cstdlib>
#include <vector>

#include "common/crypto.h"
#include "common/error.h"
#include "common/process.h"
#include "common/utf8.h"
#include "companion/platform.h"

namespace companion::terminals {

namespace fs = std::filesystem;

std::string account_of(std::string_view account_label, const fs::path& root) {
  std::error_code ec;
  // If the root cannot be resolved, its raw spelling is hashed instead.
  fs::path canonical = fs::canonical(root, ec);
  std::string input(account_label);
  // The NUL byte separates label and path, so the same characters split differently between the
  // two hash to different ids.
  input.push_back('\0');
  input += common::utf8_lossy((ec ? root : canonical).native());
  // Only 16 of the 32 digest bytes are kept, giving 32 hex digits.
  return common::lower_hex(common::sha256(input).data(), 16);
}

std::string account_id_for(std::string_view server, std::string_view device_id, const fs::path& root) {
  return account_of(std::string(server) + ":" + std::string(device_id), root);
}

std::string tools_path() {
  const char* path_env = std::getenv("PATH");
  std::optional<fs::path> data_home;
  if (const char* xdg = std::getenv("XDG_DATA_HOME")) {
    data_home = fs::path(xdg);
  } else if (const char* home = std::getenv("HOME")) {
    data_home = fs::path(home) / ".local/share";
  }

  std::vector<fs::path> entries;
  if (path_env != nullptr) {
    std::string_view rest(path_env);
    // Empty entries are kept; for example "a::b" gives three entries.
    for (;;) {
      auto colon = rest.find(':');
      entries.emplace_back(std::string(rest.substr(0, colon)));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (data_home) {
    const fs::path tools = *data_home / "quarn-companion" / "tools";
    for (const fs::path& extra : {tools, tools / "node"}) {
      bool present = false;
      // same_path compares entries, so a folder already present under another spelling is not
      // appended again.
      for (const auto& e : entries) present = present || platform::same_path(e, extra);
      if (!present) entries.push_back(extra);
    }
  }

  std::string joined;
  for (size_t i = 0; i < entries.size(); ++i) {
    // A folder whose name holds the separator cannot be carried by the list.
    if (entries[i].native().find(':') != std::string::npos) return path_env ? path_env : "";
    if (i > 0) joined += ':';
    joined += entries[i].native();
  }
  return joined;
}

fs::path vornd_binary(const fs::path& install_dir) {
  const std::string name = platform::exe_name("vornd");
  std::error_code ec;
  try {
    fs::path beside = common::executable_dir() / name;
    if (fs::is_regular_file(beside, ec)) return beside;
  } catch (const common::Error&) {
  }
  fs::path installed = install_dir / name;
  if (fs::is_regular_file(installed, ec)) return installed;
  // The bare name is left for a PATH search when the program is run.
  return name;
}

Dispatch dispatch(const Args& args) {
  if (args.empty() || args[0] != "terminal-check") return Dispatch::not_mine;
  throw common::Error("The terminal self-check is not available in this build yet.");
}

}  // namespace companion::terminals
