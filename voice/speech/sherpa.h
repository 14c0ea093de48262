#pragma once
// Guards around the sherpa-onnx C API library: the version our declarations mirror, and model
// loads tried first where a crash cannot take the program down.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

namespace voice::sherpa {

/// The only library version whose struct layouts voice/sherpa_api.h mirrors.
inline constexpr std::string_view kVersion = "1.13.8";

/// The error text for a library reporting `reported`, or nothing when it is kVersion exactly.
std::optional<std::string> version_error(std::string_view reported);

/// `version_error` for the loaded library. Every load calls it before handing over a config.
std::optional<std::string> check_library();

/// The program that runs model work in a process of its own (load trials, the synthesis
/// worker): this program itself, unless `use_worker_program` named another.
std::filesystem::path worker_program();
/// For programs that are not quarn-voice (the tests, the benches): they name the built one.
void use_worker_program(std::filesystem::path program);

/// Runs `worker_program() <flag> <path>`, a mode that loads the model at `path` and uses it once,
/// and waits for it: true when it succeeded, false when it failed or crashed, an error when it
/// could not be started. sherpa-onnx aborts the whole process when a model file is damaged;
/// trying the load in another process first turns that into a false here. A fresh program and
/// not a fork: a forked copy of a process whose other threads run may find a lock taken for
/// ever, and the library's loads take locks. Its standard error is this program's.
boost::system::result<bool, std::string> loads_apart(std::string_view flag,
                                                     const std::filesystem::path& path);

}  // namespace voice::sherpa
