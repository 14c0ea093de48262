#pragma once
// The notices typed into a station: labelled, cleaned, and with shell-active characters replaced
// by look-alikes so that a notice can never run as a command.

#include <string>
#include <string_view>

namespace companion::terminals {

/// The text to type for a labelled notice. Throws when the label is missing.
std::string terminal_notice(std::string_view text);

}  // namespace companion::terminals
