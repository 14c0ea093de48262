/*
 * Recognises the agent-setup command, requires --credentials with a path, loads those credentials,
 * discovers the roots and looks up the vornd binary, then refuses with a common::Error.
 */
#include "companion/agentsetup.h"

#include "common/error.h"
#include "companion/pairing.h"
#include "companion/profile.h"
#include "companion/terminals.h"

namespace companion::agentsetup {

void spawn(std::filesystem::path, std::filesystem::path, std::string, std::string) {}

Dispatch dispatch(const Args& args) {
  // Any other first argument leaves the command to another dispatcher.
  if (args.empty() || args[0] != "agent-setup") return Dispatch::not_mine;
  if (args.size() < 3 || args[1] != "--credentials") throw common::Error("Use agent-setup --credentials ABSOLUTE_PATH");
  pairing::Credentials credentials = pairing::load(args[2]);
  Roots roots = Roots::discover();
  terminals::vornd_binary();
  (void)credentials;
  throw common::Error("Coding-agent setup is not available in this build yet.");
}

}  // namespace companion::agentsetup
