/*
 * Table test for terminal_notice: each input is paired with the typed text it should give or, when
 * the call throws, the error's message. The cases cover the case-exact label check, repeated
 * labels, newlines and tabs turned into spaces, swapped and untouched punctuation, and the length
 * limit.
 */
#include "companion/terminals/notice.h"

#include <gtest/gtest.h>

#include "common/error.h"

namespace companion::terminals {
namespace {

TEST(NoticeTest, NoticeText) {
  struct Case {
    std::string in;
    std::string out;  // or the error message
  } cases[] = {
      {"[QUARN] Message: see you at 5! (ok?)",
       "[QUARN] Message: see you at 5\xEF\xBC\x81 \xEF\xBC\x88ok\xEF\xBC\x9F\xEF\xBC\x89"},
      {"[QUARN]Message", "Only labelled QUARN notices may be injected"},
      {"[quarn] Message", "Only labelled QUARN notices may be injected"},
      {"[QUARN] line\none\ttab", "[QUARN] line one tab"},
      {"[QUARN] [QUARN] twice", "[QUARN] twice"},
      {"[QUARN]    ", "[QUARN] \xEF\xBC\xBBQUARN\xEF\xBC\xBD"},
      {"[QUARN] \"q\" 'a' $%&*;<>[\\]^`{|} #+,-./:=@_~",
       "[QUARN] \xE2\x80\x9Dq\xE2\x80\x9D \xE2\x80\x99"
       "a\xE2\x80\x99 "
       "\xEF\xBC\x84\xEF\xBC\x85\xEF\xBC\x86\xEF\xBC\x8A\xEF\xBC\x9B\xEF\xBC\x9C\xEF\xBC\x9E\xEF\xBC\xBB\xEF"
       "\xBC\xBC"
       "\xEF\xBC\xBD\xEF\xBC\xBE\xEF\xBD\x80\xEF\xBD\x9B\xEF\xBD\x9C\xEF\xBD\x9D #+,-./:=@_~"},
  };
  for (const auto& c : cases) {
    std::string got;
    // Catching common::Error lets one table hold both the outputs and the refusals.
    try {
      got = terminal_notice(c.in);
    } catch (const common::Error& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.out) << c.in;
  }
  // 1200 characters: 1000 characters of cleaned text, label included.
  std::string longer = "[QUARN] " + std::string(1192, 'a');
  // 992 is 1000 less the 8 bytes of the label.
  EXPECT_EQ(terminal_notice(longer), "[QUARN] " + std::string(992, 'a'));
}

}  // namespace
}  // namespace companion::terminals
