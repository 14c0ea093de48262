/*
 * Builds the text typed into a station for a notice: the text must start with the exact label, is
 * cleaned with a limit of 1000, has its leading labels collapsed to one, and each code point that
 * is a quote or shell-active ASCII is swapped for a look-alike.
 */
#include "companion/terminals/notice.h"

#include "common/error.h"
#include "common/utf8.h"
#include "companion/core/message_text.h"

namespace companion::terminals {

using common::Error;

std::string terminal_notice(std::string_view text) {
  static constexpr std::string_view kLabel = "[QUARN] ";
  if (text.substr(0, kLabel.size()) != kLabel) throw Error("Only labelled QUARN notices may be injected");
  std::string cleaned = sanitize_message_text(text, 1000);
  // Stripping every leading copy of the label means "[QUARN] [QUARN] twice" is typed as "[QUARN]
  // twice".
  std::string_view rest = cleaned;
  while (rest.substr(0, kLabel.size()) == kLabel) rest.remove_prefix(kLabel.size());
  std::string out(kLabel);
  for (char32_t c : common::utf8_decode(rest)) {
    char32_t look = c;
    switch (c) {
      case U'"':
        look = 0x201D;
        break;
      case U'\'':
        look = 0x2019;
        break;
      case U'!':
      case U'$':
      case U'%':
      case U'&':
      case U'(':
      case U')':
      case U'*':
      case U';':
      case U'<':
      case U'>':
      case U'?':
      case U'[':
      case U'\\':
      case U']':
      case U'^':
      case U'`':
      case U'{':
      case U'|':
      case U'}':
        // For example, '$' (0x24) becomes 0xFF04.
        look = c - 0x21 + 0xFF01;  // the fullwidth block mirrors ASCII from '!'
        break;
      default:
        break;
    }
    common::utf8_append(out, look);
  }
  return out;
}

}  // namespace companion::terminals
