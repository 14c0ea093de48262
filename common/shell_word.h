#pragma once
// Text for a POSIX shell's command line.

#include <string>
#include <string_view>

namespace common {

/// A word for a POSIX shell: kept as it is when it holds only characters the shell never treats
/// specially (letters, digits and "@%+=:,./-_"), else single-quoted.
std::string shell_word(std::string_view text);

}  // namespace common
