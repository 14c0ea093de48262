#include "companion/voice_bridge/money_words.h"

#include <gtest/gtest.h>

namespace companion::voice_quote {
namespace {

const std::string kPound = "\xC2\xA3";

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

TEST(MoneyWordsTest, NormalizeMoney) {
  const struct {
    std::string text;
    std::optional<Pence> pence;
  } cases[] = {
      {"1,500", 150000},
      {"45.5", 4550},
      {"007", 700},
      {"12,50", std::nullopt},
      {"1234567890", std::nullopt},
      {"999999999.99", 99999999999},
      {"45.505", std::nullopt},
      {"1,500.5", 150050},
      {"1,5000", std::nullopt},
      {".50", std::nullopt},
      {"", std::nullopt},
      {"12,345,678", 1234567800},
      {"1234,567", std::nullopt},
      {",500", std::nullopt},
      {"45.", 4500},
      {"45.x", std::nullopt},
      {"4a", std::nullopt},
      {"1.2.3", std::nullopt},
      {"\xD9\xA3", std::nullopt},  // an Arabic-Indic digit is not an ASCII digit
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_money(c.text), c.pence) << c.text;
}

TEST(MoneyWordsTest, ParseMoneyAt) {
  const struct {
    std::string text;
    size_t at;
    std::optional<Pence> pence;
    size_t words;
  } cases[] = {
      {kPound + "45", 0, 4500, 1},
      {"at " + kPound + "1,200.50.", 1, 120050, 1},
      {"300 pounds", 0, 30000, 2},
      {"300 Quid, more", 0, 30000, 2},
      {"20 gbp", 0, 2000, 2},
      {kPound + "45 pounds", 0, 4500, 1},  // the sign decides: one word
      {kPound + " 45", 0, std::nullopt, 0},
      {"45 " + kPound, 0, std::nullopt, 0},
      {kPound + "abc pounds", 0, std::nullopt, 0},
      {"300", 0, std::nullopt, 0},
      {"300 pounds", 1, std::nullopt, 0},
      {"300 pounds", 2, std::nullopt, 0},
      {"lots pounds", 0, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    const auto money = parse_money_at(split_words(c.text), c.at);
    ASSERT_EQ(money.has_value(), c.pence.has_value()) << c.text;
    if (!money) continue;
    EXPECT_EQ(money->pence, *c.pence) << c.text;
    EXPECT_EQ(money->words, c.words) << c.text;
  }
}

TEST(MoneyWordsTest, ExtractMoney) {
  const struct {
    std::string text;
    std::optional<Pence> pence;
    std::string rest;
  } cases[] = {
      {"new boiler for " + kPound + "1,200", 120000, "new boiler"},
      {"Total: 300 pounds plus VAT", 30000, "plus VAT"},
      {"price is " + kPound + "40", 4000, "price is"},
      {"fit new tap", std::nullopt, "fit new tap"},
      {"  fit  new tap ", std::nullopt, "  fit  new tap "},
      {kPound + "45 pounds fee", 4500, "pounds fee"},
      {"cost:: 10 quid then " + kPound + "5", 1000, "then " + kPound + "5"},
      {"for, " + kPound + "9", 900, "for,"},
      {"caf\xC3\xA9  " + kPound + "3.5\xC2\xA0ok", 350, "caf\xC3\xA9 ok"},
  };
  for (const auto& c : cases) {
    const Extracted e = extract_money(c.text);
    EXPECT_EQ(e.pence, c.pence) << c.text;
    EXPECT_EQ(e.rest, c.rest) << c.text;
  }
}

TEST(MoneyWordsTest, AmountText) {
  EXPECT_EQ(amount_text(4500), "45.00");
  EXPECT_EQ(amount_text(150050), "1500.50");
  EXPECT_EQ(amount_text(7), "0.07");
  EXPECT_EQ(amount_text(99999999999), "999999999.99");
}

}  // namespace
}  // namespace companion::voice_quote
