#pragma once
// Guards around the sherpa-onnx C API library: the version our declarations mirror, and model
// loads tried first where a crash cannot take the program down.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace voice::sherpa {

/// The only library version whose struct layouts voice/sherpa_api.h mirrors.
inline constexpr std::string_view kVersion = "1.13.8";

/// The error text for a library reporting `reported`, or nothing when it is kVersion exactly.
std::optional<std::string> version_error(std::string_view reported);

/// `version_error` for the loaded library. Every load calls it before handing over a config.
std::optional<std::string> check_library();

/// Runs `create` in a forked copy of this process and reports whether it returned true there.
/// sherpa-onnx aborts the whole process when a model file is damaged; trying the load in a child
/// first turns that into a false here. Blocks for the whole child load. The child is a copy of
/// the calling thread alone, so call it while no other thread can hold a lock that `create`
/// takes: model loads hold ORT_LOCK, which keeps every other load out.
bool loads_in_child(const std::function<bool()>& create);

}  // namespace voice::sherpa
