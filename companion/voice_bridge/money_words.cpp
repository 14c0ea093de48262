/*
 * Reads spoken money and numbers word by word. split_words and trim_word give the word views the
 * other functions work on. numbers_before_units uses word_to_number to turn number words before a
 * unit into digits. extract_money walks the words and calls parse_money_at at each one, which
 * checks for a pound sign or a following unit word and hands the number to normalize_money, then
 * cuts the amount and any price cue from the text.
 */
#include "companion/voice_bridge/money_words.h"

#include <algorithm>
#include <array>
#include <utility>

#include "common/text.h"
#include "common/utf8.h"

namespace companion::voice_quote {
namespace {

constexpr std::string_view kPoundSign = "\xC2\xA3";  // U+00A3 in UTF-8

constexpr std::array<std::string_view, 4> kMoneyUnits = {"gbp", "quid", "pound", "pounds"};
// The money units plus time words; a word is checked after lowering and trimming.
constexpr std::array<std::string_view, 10> kQuantityUnits = {"hr",   "hrs",  "day",   "gbp",   "hour",
                                                             "days", "quid", "hours", "pound", "pounds"};
// Compared after lowering and removing trailing ':', but without trim_word, so "for," is not a
// cue.
constexpr std::array<std::string_view, 4> kPriceCues = {"for", "cost", "price", "total"};

template <size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string join(const std::vector<std::string_view>& words) {
  std::string out;
  for (std::string_view w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

}  // namespace

Words split_words(std::string_view text) { return common::split_white_space(text); }

std::string_view trim_word(std::string_view word) {
  constexpr std::string_view kPunctuation = ",.;";
  while (!word.empty() && kPunctuation.find(word.front()) != std::string_view::npos) word.remove_prefix(1);
  while (!word.empty() && kPunctuation.find(word.back()) != std::string_view::npos) word.remove_suffix(1);
  return word;
}

bool money_unit(std::string_view lowered) { return listed(kMoneyUnits, lowered); }

std::optional<int> word_to_number(std::string_view word) {
  static constexpr std::array<std::string_view, 19> kOnes = {
      "one",     "two",     "three",     "four",     "five",    "six",      "seven",
      "eight",   "nine",    "ten",       "eleven",   "twelve",  "thirteen", "fourteen",
      "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
  static constexpr std::array<std::string_view, 8> kTens = {"twenty", "thirty",  "forty",  "fifty",
                                                            "sixty",  "seventy", "eighty", "ninety"};
  // For example, "Three," becomes "three", at index 2, giving 3; "forty" is at index 2 of kTens,
  // giving (2 + 2) * 10 = 40.
  const std::string lower = common::ascii_lower(trim_word(word));
  if (auto it = std::find(kOnes.begin(), kOnes.end(), lower); it != kOnes.end())
    return static_cast<int>(it - kOnes.begin()) + 1;
  if (auto it = std::find(kTens.begin(), kTens.end(), lower); it != kTens.end())
    return static_cast<int>(it - kTens.begin() + 2) * 10;
  return std::nullopt;
}

std::string numbers_before_units(std::string_view transcript) {
  const Words words = split_words(transcript);
  std::string out;
  auto add = [&out](std::string_view word) {
    if (!out.empty()) out += ' ';
    out += word;
  };
  // i moves past consumed words. For "twenty five quid", 20 plus 5 gives 25 and "quid" is a unit,
  // so "25" is added and i jumps to "quid", which the next pass adds as is. For "twenty five
  // apples" both words stay.
  for (size_t i = 0; i < words.size();) {
    const std::optional<int> n = word_to_number(words[i]);
    if (!n) {
      add(words[i++]);
      continue;
    }
    int value = *n;
    size_t j = i + 1;
    // "twenty five": a ten and a one before the unit.
    if (value >= 20 && j < words.size())
      if (const std::optional<int> m = word_to_number(words[j]); m && *m < 10) {
        value += *m;
        j = i + 2;
      }
    if (j < words.size() && listed(kQuantityUnits, common::ascii_lower(trim_word(words[j])))) {
      add(std::to_string(value));
      i = j;
    } else {
      add(words[i++]);
    }
  }
  return out;
}

std::optional<std::string> normalize_money(std::string_view text) {
  const size_t dot = text.find('.');
  std::string_view pounds_part = text.substr(0, dot);
  const std::string_view pence = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  // An empty pence part passes, so "45." gives "45.00"; "45.555" is rejected.
  if (pence.size() >= 3 || !all_digits(pence)) return std::nullopt;

  std::string pounds;
  // For "1,500", group 0 takes "1" and group 1 takes "500", giving "1500"; "12,34" fails on a
  // group of 2, and ",500" fails on an empty first group.
  for (size_t group = 0;; ++group) {
    const size_t comma = pounds_part.find(',');
    const std::string_view piece = pounds_part.substr(0, comma);
    if (comma == std::string_view::npos && group == 0) {
      pounds = piece;
      break;
    }
    // Thousands groups: the first of 1 to 3 characters, every later one of exactly 3.
    if (group == 0 ? (piece.empty() || piece.size() > 3) : piece.size() != 3) return std::nullopt;
    pounds += piece;
    if (comma == std::string_view::npos) break;
    pounds_part.remove_prefix(comma + 1);
  }
  // Nine digits cap the amount at "999,999,999"; ".50" fails here because its pounds are empty.
  if (pounds.empty() || pounds.size() > 9 || !all_digits(pounds)) return std::nullopt;

  // The pounds stay as spoken, leading zeros included: "007" is "007.00", not "7.00".
  pounds += '.';
  pounds += pence;
  // Pads the pence to two digits: "5" becomes "50", and no pence becomes "00".
  pounds.append(2 - pence.size(), '0');
  return pounds;
}

std::optional<MoneyAt> parse_money_at(const Words& words, size_t at) {
  if (at >= words.size()) return std::nullopt;
  const std::string_view word = trim_word(words[at]);
  // A word starting with the sign is judged only as a sign amount; if its number is not valid, the
  // following-unit case is not tried.
  if (word.starts_with(kPoundSign)) {
    std::optional<std::string> amount = normalize_money(word.substr(kPoundSign.size()));
    if (!amount) return std::nullopt;
    return MoneyAt{std::move(*amount), 1};
  }
  if (at + 1 < words.size() && money_unit(common::ascii_lower(trim_word(words[at + 1])))) {
    std::optional<std::string> amount = normalize_money(word);
    if (!amount) return std::nullopt;
    return MoneyAt{std::move(*amount), 2};
  }
  return std::nullopt;
}

Extracted extract_money(std::string_view text) {
  const Words words = split_words(text);
  // Only the first word where parse_money_at succeeds counts; later amounts stay in the rest.
  for (size_t i = 0; i < words.size(); ++i) {
    std::optional<MoneyAt> money = parse_money_at(words, i);
    if (!money) continue;
    std::string_view before = i > 0 ? words[i - 1] : std::string_view();
    while (before.ends_with(':')) before.remove_suffix(1);
    const bool cue = i > 0 && listed(kPriceCues, common::ascii_lower(before));
    std::vector<std::string_view> rest;
    for (size_t k = 0; k < words.size(); ++k) {
      const bool amount = k >= i && k < i + money->words;
      // For "logo for £450 today" the amount is "450.00" and the rest is "logo today"; for "total:
      // 45 quid" the rest is empty.
      if (!amount && !(cue && k + 1 == i)) rest.push_back(words[k]);
    }
    return Extracted{std::move(money->amount), join(rest)};
  }
  // With no amount the text is returned as given, not rejoined.
  return Extracted{std::nullopt, std::string(text)};
}

}  // namespace companion::voice_quote
