// The `connect` command: everything before the relay loop, strictly in order.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "common/error.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "companion/core/pairing.h"
#include "companion/core/platform.h"
#include "companion/core/profile.h"
#include "companion/payments/payments.h"
#include "companion/relay/relay.h"
#include "companion/terminals/agentsetup.h"
#include "companion/voice_bridge/voice.h"
#include "companion/workspace/files.h"
#include "companion/workspace/upload.h"

namespace companion::relay {

namespace fs = std::filesystem;
using common::Error;

ConnectOptions parse_connect(const Args& args) {
  std::optional<fs::path> credentials;
  std::optional<fs::path> workspace;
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

namespace {

/// Takes the single-instance lock on the credentials file and keeps it for the life of the
/// process. The descriptor is close-on-exec, so no child ever holds the lock after we exit.
void lock_credentials(const fs::path& path) {
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw Error::system(errno, path);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    throw Error("This paired device already has a running companion. Close it before starting another.",
                err == EWOULDBLOCK ? Error("lock acquisition failed because the operation would block")
                                   : Error::system(err));
  }
  // Deliberately never closed: the lock lives as long as the process.
  fd.release();
}

}  // namespace

void connect(const ConnectOptions& options) {
  pairing::Credentials credentials = pairing::load(options.credentials);
  lock_credentials(options.credentials);
  Roots roots = Roots::discover();
  profile::Profile profile = profile::Profile::make(credentials.server, credentials.device_id);
  profile::persist(profile, roots);
  fs::path chosen = profile::resolve_workspace(profile, roots.data, options.workspace);

  std::error_code ec;
  fs::create_directories(chosen, ec);
  if (ec) throw Error::system(ec.value(), chosen);
  fs::path canonical = fs::canonical(chosen, ec);
  if (ec) throw Error::system(ec.value(), chosen);
  const fs::path root = platform::plain_path(canonical);
  // Temporary files of writes and uploads that a crash cut short; ten minutes is far longer than
  // any write of ours takes, so another agent's write in progress is left alone.
  files::remove_stale_temporaries(root, std::chrono::minutes(10));
  // Uploads nobody went on with for a week are not coming back. A sweep that cannot run (an inbox
  // that is a link, say) only leaves them; the upload routes report that inbox themselves.
  upload::Sweep swept = upload::remove_abandoned(root, std::chrono::hours(24 * 7));
  if (!swept.failure.empty())
    std::cerr << "Abandoned uploads were not removed: " << swept.failure << "\n" << std::flush;

  TelegramAdapter telegram(profile::telegram_endpoint(profile, roots));
  terminals::VorndManager stations = terminals::VorndManager(root, credentials.account_label())
                                         .with_overrides(profile::terminal_overrides(profile, roots));
  if (!profile::owner_account(profile, roots)) {
    try {
      profile::set_owner_account_if_empty(profile, roots, stations.account_id());
    } catch (const Error&) {
      // The owner is recorded on a later connect; the relay works without it.
    }
  }

  int resumed = 0;
  for (const char* station : terminals::kStations) {
    if (!stations.stamped(station)) continue;
    if (stations.running(station)) continue;
    try {
      stations.start_server(station);
      ++resumed;
    } catch (const Error&) {
      // A station that cannot resume stays stopped; the web app can start it.
    }
  }
  if (resumed > 0) std::cerr << "Resumed " << resumed << " QUARN terminal(s) in Vornd.\n" << std::flush;

  agentsetup::spawn(stations.program(), roots.data, credentials.server, credentials.device_id);
  voice::spawn_windows_voice(credentials.server);
  payments::initialize_profile(roots.state, profile.id());
  payments::spawn();

  std::cout << "Workspace: " << common::utf8_lossy(root.native()) << "\n"
            << "Keep this window open. Ctrl+C disconnects Companion. Vornd terminals continue.\n"
            << std::flush;
  run_relay(RelayInputs{credentials.server, credentials.device_token, std::move(stations), root,
                        std::move(telegram)});
}

Dispatch dispatch(const Args& args) {
  if (args.empty() || args[0] != "connect") return Dispatch::not_mine;
  ConnectOptions options = parse_connect(args);
  try {
    connect(options);
  } catch (const Error& e) {
    // Request tasks may still hold worker threads in handlers that take minutes; end the
    // process here rather than wait for them in static destructors.
    std::cout.flush();
    std::cerr << e.report();
    platform::end_process(1);
  }
}

}  // namespace companion::relay
