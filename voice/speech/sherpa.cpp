/*
 * Compares the loaded library's version string with kVersion and keeps the path of the program
 * that runs model trials in a separate process. worker_program falls back to /proc/self/exe until
 * use_worker_program names another program. loads_apart runs that program with a flag and a path
 * and turns its exit code into a yes or no.
 */
#include "voice/speech/sherpa.h"

#include <signal.h>

#include <fmt/format.h>

#include "common/error.h"
#include "common/process.h"
#include "voice/speech/sherpa_api.h"

namespace voice::sherpa {

std::optional<std::string> version_error(std::string_view reported) {
  if (reported == kVersion) return std::nullopt;
  return fmt::format("sherpa-onnx {} found, {} needed", reported, kVersion);
}

std::optional<std::string> check_library() {
  const char* reported = SherpaOnnxGetVersionStr();
  // A null version string becomes "(unknown)" so that formatting never dereferences null. That
  // text still differs from kVersion and yields an error.
  return version_error(reported == nullptr ? "(unknown)" : reported);
}

namespace {

std::filesystem::path& named_worker() {
  // A function-local static, built on first use. It stays empty until use_worker_program sets it.
  static std::filesystem::path program;
  return program;
}

}  // namespace

std::filesystem::path worker_program() {
  return named_worker().empty() ? std::filesystem::path("/proc/self/exe") : named_worker();
}

void use_worker_program(std::filesystem::path program) { named_worker() = std::move(program); }

boost::system::result<bool, std::string> loads_apart(std::string_view flag,
                                                     const std::filesystem::path& path) {
  common::ProcessCommand command(worker_program().string(), {std::string(flag), path.string()});
  command.out = common::Stdio::null;
  command.err = common::Stdio::inherit;
  // The child is killed with SIGKILL if this process dies, so a trial never outlives its parent.
  command.parent_death_signal = SIGKILL;
  try {
    // Only exit code 0 counts as a successful load; any other code gives false.
    return common::run_process(command).code == 0;
  } catch (const common::Error& e) {
    // Failing to start the program is an error, which is kept apart from a false result.
    return boost::system::result<bool, std::string>(boost::system::in_place_error, e.message());
  }
}

}  // namespace voice::sherpa
