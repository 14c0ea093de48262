#pragma once
// Word-level readers of spoken money and numbers, for the spoken-quote parser: number words
// before units become digits, a money amount is recognised in a word list and cut out of a
// phrase. Pure functions over UTF-8 text; they answer nothing when they do not recognise their
// input. Amounts are texts, kept as spoken: pounds (leading zeros included), '.' and two pence
// digits.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace companion::voice_quote {

/// The words of a text split at runs of Unicode white space, each a view into the text.
using Words = std::vector<std::string_view>;
Words split_words(std::string_view text);

/// A word without the word punctuation ',', '.' and ';' at either end.
std::string_view trim_word(std::string_view word);

/// Whether a word in ASCII lower case names the currency: "gbp", "quid", "pound" or "pounds".
bool money_unit(std::string_view lowered);

/// "one" to "nine", "ten" to "nineteen" and the tens "twenty" to "ninety", in any ASCII case and
/// with word punctuation around it; nothing for every other word (digits and hyphenated
/// compounds included).
std::optional<int> word_to_number(std::string_view word);

/// The transcript with spoken numbers that stand before a quantity unit ("eight hours",
/// "twenty five quid") written in digits, and its words joined with single spaces.
std::string numbers_before_units(std::string_view transcript);

/// The amount text of a number text: 1 to 9 pound digits (thousands groups of three separated by
/// ',' allowed), optionally '.' and one or two pence digits, written as the pounds without their
/// commas, '.' and two pence digits. "1,500" gives "1500.00", "45.5" "45.50", "007" "007.00".
std::optional<std::string> normalize_money(std::string_view text);

struct MoneyAt {
  std::string amount;
  /// How many words the amount took: 1 ("£45") or 2 ("45 pounds").
  size_t words = 0;
};
/// The amount that starts at `words[at]`: a number with the pound sign joined to it, or a number
/// followed by a money unit word ("gbp", "quid", "pound", "pounds").
std::optional<MoneyAt> parse_money_at(const Words& words, size_t at);

struct Extracted {
  std::optional<std::string> amount;
  /// The text without the amount's words and a price cue word just before them ("for", "cost",
  /// "price", "total", trailing ':' ignored), joined with single spaces; the text unchanged when
  /// no amount was found.
  std::string rest;
};
/// The first amount of a text, and the rest.
Extracted extract_money(std::string_view text);

}  // namespace companion::voice_quote
