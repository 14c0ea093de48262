#pragma once
// One line of message text, fit to be typed into a terminal: the pushed-message notices and the
// station notices are both cleaned this way.

#include <cstddef>
#include <string>
#include <string_view>

namespace companion {

/// Cleans a text for one line of a terminal: control, zero-width, direction and white-space
/// characters are separators, a run of them becomes one blank (none at the start), the ends are
/// trimmed, and at most `max_chars` characters (code points) remain.
std::string sanitize_message_text(std::string_view text, size_t max_chars);

}  // namespace companion
