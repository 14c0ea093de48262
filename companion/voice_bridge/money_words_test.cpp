/*
 * Table-driven checks of the spoken-money helpers: single number words read as integers, number
 * words rewritten as digits before unit words, digit strings normalised to pounds and pence, an
 * amount read at one word position, and the first amount taken out of a sentence. Each row goes
 * through one helper, and its input is streamed into the failure message so that a failing row
 * names itself.
 */
#include "companion/voice_bridge/money_words.h"

#include <gtest/gtest.h>

namespace companion::voice_quote {
namespace {

// The UTF-8 bytes of the pound sign, joined onto inputs so that the tables can stay in ASCII.
const std::string kPound = "\xC2\xA3";

// Only single words from one to ninety are accepted, in any case, with ',', '.' or ';' around
// them; hyphenated compounds, digits, zero, "hundred" and a trailing ':' all give nothing.
TEST(MoneyWordsTest, WordToNumber) {
  const struct {
    std::string word;
    std::optional<int> value;
  } cases[] = {
      {"one", 1},          {"nine", 9},
      {"ten", 10},         {"nineteen", 19},
      {"twenty", 20},      {"ninety", 90},
      {"Twenty,", 20},     {"EIGHT.", 8},
      {";forty;", 40},     {"twenty-five", std::nullopt},
      {"8", std::nullopt}, {"zero", std::nullopt},
      {"a", std::nullopt}, {"hundred", std::nullopt},
      {"", std::nullopt},  {"eight:", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(word_to_number(c.word), c.value) << c.word;
}

// A number word becomes digits only when a unit word follows it. "twenty five" joins into 25, but
// in "twenty ten hours" only "ten" converts because it cannot be the ones of twenty. Runs of white
// space, line breaks included, collapse to one space.
TEST(MoneyWordsTest, NumbersBeforeUnits) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"eight hours", "8 hours"},
      {"twenty five quid", "25 quid"},
      {"ninety nine pounds.", "99 pounds."},
      {"three coats of paint", "three coats of paint"},
      {"twenty ten hours", "twenty 10 hours"},
      {"twenty five", "twenty five"},
      {"Two  days\nwork", "2 days work"},
      {"eleven Hrs, one hr", "11 Hrs, 1 hr"},
      {"forty, pounds", "40 pounds"},  // the number word's own punctuation goes with it
      {"twenty-five quid", "twenty-five quid"},
      {"caf\xC3\xA9 one day", "caf\xC3\xA9 1 day"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(numbers_before_units(c.in), c.out) << c.in;
}

// The pound digits keep their leading zeros and are limited to nine. Commas must follow a first
// group of one to three digits and split off groups of exactly three. Pence take zero to two
// digits and are padded to two.
TEST(MoneyWordsTest, NormalizeMoney) {
  const struct {
    std::string text;
    std::optional<std::string> amount;
  } cases[] = {
      {"1,500", "1500.00"},
      {"45.5", "45.50"},
      {"007", "007.00"},  // the pounds stay as spoken
      {"0", "0.00"},
      {"000000001", "000000001.00"},
      {"0,500", "0500.00"},
      {"007.5", "007.50"},
      {"12,50", std::nullopt},
      {"1234567890", std::nullopt},
      {"0000000001", std::nullopt},  // ten digits, even if most are zeros
      {"999999999.99", "999999999.99"},
      {"45.505", std::nullopt},
      {"1,500.5", "1500.50"},
      {"1,5000", std::nullopt},
      {".50", std::nullopt},
      {"", std::nullopt},
      {"12,345,678", "12345678.00"},
      {"1234,567", std::nullopt},
      {",500", std::nullopt},
      {"45.", "45.00"},
      {"45.07", "45.07"},
      {"45.x", std::nullopt},
      {"4a", std::nullopt},
      {"1.2.3", std::nullopt},
      {"\xD9\xA3", std::nullopt},  // an Arabic-Indic digit is not an ASCII digit
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_money(c.text), c.amount) << c.text;
}

// "words" is how many words the amount used. A pound-sign word uses one, even when a unit follows
// it. A number followed by a unit word uses two. The sign must touch the digits, and a bare number
// or an index at the unit gives nothing.
TEST(MoneyWordsTest, ParseMoneyAt) {
  const struct {
    std::string text;
    size_t at;
    std::optional<std::string> amount;
    size_t words;
  } cases[] = {
      {kPound + "45", 0, "45.00", 1},
      {"at " + kPound + "1,200.50.", 1, "1200.50", 1},
      {"300 pounds", 0, "300.00", 2},
      {"300 Quid, more", 0, "300.00", 2},
      {"20 gbp", 0, "20.00", 2},
      {"07 quid", 0, "07.00", 2},
      {kPound + "45 pounds", 0, "45.00", 1},  // the sign decides: one word
      {kPound + " 45", 0, std::nullopt, 0},
      {"45 " + kPound, 0, std::nullopt, 0},
      {kPound + "abc pounds", 0, std::nullopt, 0},
      {"300", 0, std::nullopt, 0},
      {"300 pounds", 1, std::nullopt, 0},
      {"300 pounds", 2, std::nullopt, 0},
      {"lots pounds", 0, std::nullopt, 0},
  };
  // ASSERT_EQ ends the test on a presence mismatch, so *c.amount is never read from an empty
  // optional.
  for (const auto& c : cases) {
    const auto money = parse_money_at(split_words(c.text), c.at);
    ASSERT_EQ(money.has_value(), c.amount.has_value()) << c.text;
    if (!money) continue;
    EXPECT_EQ(money->amount, *c.amount) << c.text;
    EXPECT_EQ(money->words, c.words) << c.text;
  }
}

// Only the first amount is taken. Some words before it go with it, as "for" and "Total:" do, while
// "for," keeps its place. With no amount, rest is the input unchanged, spacing included. A
// no-break space separates words like any other white space.
TEST(MoneyWordsTest, ExtractMoney) {
  const struct {
    std::string text;
    std::optional<std::string> amount;
    std::string rest;
  } cases[] = {
      {"new boiler for " + kPound + "1,200", "1200.00", "new boiler"},
      {"Total: 300 pounds plus VAT", "300.00", "plus VAT"},
      {"price is " + kPound + "40", "40.00", "price is"},
      {"fit new tap", std::nullopt, "fit new tap"},
      {"  fit  new tap ", std::nullopt, "  fit  new tap "},
      {kPound + "45 pounds fee", "45.00", "pounds fee"},
      {"cost:: 10 quid then " + kPound + "5", "10.00", "then " + kPound + "5"},
      {"for, " + kPound + "9", "9.00", "for,"},
      {"fix tap " + kPound + "007", "007.00", "fix tap"},
      {"caf\xC3\xA9  " + kPound + "3.5\xC2\xA0ok", "3.50", "caf\xC3\xA9 ok"},
  };
  for (const auto& c : cases) {
    const Extracted e = extract_money(c.text);
    EXPECT_EQ(e.amount, c.amount) << c.text;
    EXPECT_EQ(e.rest, c.rest) << c.text;
  }
}

}  // namespace
}  // namespace companion::voice_quote
