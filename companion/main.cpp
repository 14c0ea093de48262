// quarn-companion: prepares the process and offers the command line to each dispatcher in turn.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>

#include "common/error.h"
#include "common/utf8.h"
#include "companion/core/pairing.h"
#include "companion/core/profile.h"
#include "companion/core/tools.h"
#include "companion/core/winlaunch.h"
#include "companion/messaging/cdp_pipe.h"
#include "companion/relay/relay.h"
#include "companion/terminals/agentsetup.h"
#include "companion/terminals/terminals.h"

namespace {

using companion::Args;
using companion::Dispatch;

/// The chain; the first dispatcher that claims the command line decides.
constexpr Dispatch (*kDispatchers[])(const Args&) = {
    companion::winlaunch::dispatch, companion::agentsetup::dispatch, companion::terminals::dispatch,
    companion::profile::dispatch,   companion::relay::dispatch,      companion::pairing::dispatch,
};

void run(const Args& args) {
  if (companion::cdp_pipe::dispatch_helper(args) == Dispatch::done) return;
  for (const auto& arg : args) {
    if (!common::is_valid_utf8(arg)) throw common::Error("Command-line arguments must be valid UTF-8 text.");
  }
  companion::winlaunch::prepare_env();
  ::setenv("PATH", companion::tools::tools_path().c_str(), 1);
  for (auto dispatch : kDispatchers) {
    if (dispatch(args) == Dispatch::done) return;
  }
  throw common::Error("Use --help, or open QUARN Companion from your application menu.");
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that goes away must surface as an error on its socket or pipe, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    run(Args(argv + 1, argv + argc));
    return 0;
  } catch (const common::Error& e) {
    std::cout.flush();
    std::cerr << e.report() << std::flush;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << common::Error(e.what()).report() << std::flush;
  }
  return 1;
}
