#pragma once
// The companion's own folder in the workspace, `<root>/.quarn`: the previews, the push targets and
// the message state, the multiplexer's configuration and the stations' start stamps.
//
// It is reached like every workspace folder: opened by walking down from the root without following
// a link, and used only through the *at calls on the descriptor, so a name swapped for a link
// meanwhile can never redirect a read or a write outside. A link where the folder is expected is
// refused. Blocking; callable from any thread.

#include <filesystem>

#include "common/unique_fd.h"

namespace companion::own_folder {

/// The folder's name in the workspace root.
inline constexpr const char* kName = ".quarn";

/// The refusal of a `.quarn` that is a link.
inline constexpr const char* kLinkRefusal = "The .quarn folder is a link.";

/// Opens `.quarn`, or the folder `sub` inside it when `sub` is given, making what is missing
/// with mode 0700 whichever caller comes first (a folder the user made is left as it is). Throws
/// common::Error: `link_refusal` when `.quarn` or `sub` is a link, else the system's error.
common::UniqueFd make(const std::filesystem::path& root, const char* sub = nullptr,
                      const char* link_refusal = kLinkRefusal);

/// The same without creating anything: empty when a folder is missing.
common::UniqueFd find(const std::filesystem::path& root, const char* sub = nullptr,
                      const char* link_refusal = kLinkRefusal);

}  // namespace companion::own_folder
