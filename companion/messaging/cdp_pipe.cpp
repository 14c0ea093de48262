#include "companion/messaging/cdp_pipe.h"

#include "common/error.h"

namespace companion::cdp_pipe {

Dispatch dispatch_helper(const Args& args) {
  if (args.empty() || args[0] != "--whatsapp-pipe-launcher") return Dispatch::not_mine;
  if (args.size() != 3) throw common::Error("Invalid CDP helper arguments");
  throw common::Error("The browser pipe launcher is not available in this build yet.");
}

}  // namespace companion::cdp_pipe
