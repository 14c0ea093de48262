/*
 * Table-driven gtest cases for the statement parsers and their helpers: each table pairs an input
 * with the fields, value or error message it must give, and a loop checks every row, printing the
 * input on failure. Errors are compared through message_of, which must give kNoError when nothing
 * should throw; expect_statement then parses again to compare the credits. Boundary tests build
 * statements exactly at and one step past each byte, line, column and transaction limit, and
 * fixture tests read sample exports from the test data directory.
 */
#include "companion/payments/bank_statement.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "common/durable_file.h"
#include "common/testing/error_message.h"

namespace companion::payments {

// gtest prints a BankTransaction in failure messages through this, as {date, "reference", pence}.
void PrintTo(const BankTransaction& t, std::ostream* os) {
  *os << "{" << t.date << ", \"" << t.reference << "\", " << t.amount_pence << "}";
}

namespace {

using common::test::message_of;
using Credits = std::vector<BankTransaction>;

// What message_of is expected to give when the call does not throw.
constexpr const char* kNoError = "(no error)";
// The same bytes as the parser's join between reference parts.
const std::string kDot = " \xC2\xB7 ";  // the join between reference parts
constexpr const char* kSemicolons =
    "The statement's columns are separated by semicolons, which are not read. Export it with commas between "
    "the columns.";

// Reads a sample statement by file name from the directory named by QUARN_PAYMENTS_TESTDATA.
std::string fixture(const char* name) {
  return common::read_file(std::string(QUARN_PAYMENTS_TESTDATA) + "/" + name);
}

TEST(ParseCsvRowTest, SplitsQuotesAndTrims) {
  struct Case {
    std::string line;
    std::vector<std::string> fields;
  } cases[] = {
      {"", {""}},
      {"a,b", {"a", "b"}},
      {" a , b ", {"a", "b"}},
      {"a,,b,", {"a", "", "b", ""}},
      {"\"a,b\",c", {"a,b", "c"}},
      {"\"a\"\"b\"", {"a\"b"}},
      {"\"\"", {""}},
      {"\"\"\"\"", {"\""}},
      {"  \" x \"  ,y", {"x", "y"}},    // white space inside the quotes is trimmed too
      {"\"a\"\xC2\xA0,b", {"a", "b"}},  // U+00A0 after a closing quote
      {"\xC2\xA3"
       "5,\xE2\x82\xAC",
       {"\xC2\xA3"
        "5",
        "\xE2\x82\xAC"}},
  };
  // Traces: "" gives one empty field; "a,,b," gives four with an empty last; in "  \" x \"  ,y"
  // the spaces around and inside the quotes all end up in the buffer and are trimmed, giving "x";
  // U+00A0 after a closing quote counts as white space.
  for (const auto& c : cases) EXPECT_EQ(parse_csv_row(c.line), c.fields) << c.line;
}

TEST(ParseCsvRowTest, RefusesBrokenQuotingAndTooManyColumns) {
  // 63 commas make 64 fields, the limit; 64 commas make 65.
  std::string columns_64(63, ',');
  std::string columns_65(64, ',');
  struct Case {
    std::string line;
    const char* message;
  } cases[] = {
      {"ab\"c", "Malformed CSV quoting"},        // a quote inside an unquoted field
      {"\"a\"b", "Malformed CSV quoting"},       // text after the closing quote
      {"\"a\" \"b\"", "Malformed CSV quoting"},  // a second quoted section
      {"\"abc", "Malformed CSV quoting"},        // still in quotes at the end
      {"x,\"abc", "Malformed CSV quoting"},
      {"\xEF\xBB\xBF\"Date\"", "Malformed CSV quoting"},  // U+FEFF is not white space
      {columns_64, kNoError},
      {columns_65, "Too many CSV columns"},
      {columns_65 + "\"", "Malformed CSV quoting"},  // the quoting fault wins over the count
  };
  // The last case has 65 fields and an open quote; the quoting error wins because the count is
  // checked only after the scan.
  for (const auto& c : cases) EXPECT_EQ(message_of([&] { parse_csv_row(c.line); }), c.message) << c.line;
  EXPECT_EQ(parse_csv_row(columns_64).size(), 64u);
}

TEST(ParseSignedPenceTest, ReadsMoneyText) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    std::string text;
    std::optional<int64_t> pence;
  } cases[] = {
      {"\xC2\xA3"
       "1,234.56",
       123456},
      {"-12.5", -1250},
      {"12", 1200},
      {".", 0},
      {".50", 50},
      {"5.", 500},
      {"0.05", 5},
      {"+5", 500},
      {"$ 1 000.5", 100050},
      {"\xE2\x82\xAC"
       "3",
       300},
      {"\xC2\xA0 7.00\t", 700},
      {"92233720368547758.07", kMax},
      {"-92233720368547758.07", -kMax},
      {"92233720368547758.08", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"(12.00)", std::nullopt},
      {"12.345", std::nullopt},
      {"1e3", std::nullopt},
      {"12 CR", std::nullopt},
      {"1..5", std::nullopt},
      {"--5", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {" , ", std::nullopt},
      {"\xEF\xBC\x91", std::nullopt},  // a full-width digit
  };
  // Traces: "$ 1 000.5" loses its $ and spaces, 1000 times 100 plus 50 is 100050;
  // "92233720368547758.07" is exactly the int64 maximum in pence and ".08" overflows; "12 CR"
  // keeps "CR" once spaces are stripped and fails the digit check.
  for (const auto& c : cases) EXPECT_EQ(parse_signed_pence(c.text), c.pence) << c.text;
}

TEST(SafeStatementReferenceTest, HidesControlsAndDefusesFormulas) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"=SUM(A1:A9)", "'=SUM(A1:A9)"},
      {"+44 20", "'+44 20"},
      {"-5", "'-5"},
      {"@cmd", "'@cmd"},
      {"\x01\x02\x7F", ""},
      {" a\tb ", "a b"},
      {"a\xE2\x80\x8B"
       "b",
       "a b"},  // U+200B
      {"a\xC2\x85"
       "b",
       "a b"},                    // U+0085
      {"\xE2\x80\xAE=x", "'=x"},  // U+202E, then a formula
      {"\xEF\xBB\xBF hi", "hi"},  // U+FEFF
      {"x\xE2\x81\xA0y", "x y"},  // U+2060
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  // Tabs, U+200B, U+0085 and U+2060 become spaces; with U+202E before "=x" the trim runs first, so
  // the apostrophe still goes in front.
  for (const auto& c : cases) EXPECT_EQ(safe_statement_reference(c.in), c.out) << c.in;
}

TEST(ExtractOfxTagTest, ClosedAndUnclosedElements) {
  struct Case {
    std::string text;
    std::optional<std::string> value;
  } cases[] = {
      {"<NAME>Acme\n<MEMO>x", "Acme"},
      {"<NAME>Acme\r\n<MEMO>x", "Acme"},
      {"<NAME>Acme<MEMO>x", "Acme"},
      {"<name>Acme Ltd</name>", "Acme Ltd"},
      {"<Name>  a<b>c\n</NAME>", "a<b>c"},
      {"<NAME>", ""},
      {"<NAME>   \n", ""},
      {"<NAM>x", std::nullopt},
      {"NAME>x", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string upper = c.text;
    // Builds the upper-case copy that extract_ofx_tag expects beside the original text.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // "<NAME>Acme<MEMO>x" stops at the next '<'; "<Name>  a<b>c\n</NAME>" is closed, so the value
    // runs to the closing tag, keeping '<' before trimming; "<NAM>x" has no match at all.
    EXPECT_EQ(extract_ofx_tag(c.text, upper, "NAME"), c.value) << c.text;
  }
}

TEST(NormalizeOfxDateTest, KeepsTheDay) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"20240115120000.000[0:GMT]", "2024-01-15"},
      {"20240115", "2024-01-15"},
      {"99999999", "9999-99-99"},
      {"2024011", ""},
      {"2024-01-15", ""},
      {"", ""},
  };
  // No range check happens here: "99999999" passes through, while "2024-01-15" has a hyphen within
  // its first eight bytes and gives "".
  for (const auto& c : cases) EXPECT_EQ(normalize_ofx_date(c.in), c.out) << c.in;
}

struct StatementCase {
  std::string text;
  Credits credits;
  const char* message = kNoError;
};

void expect_statement(const StatementCase& c, Credits (*parse)(std::string_view)) {
  EXPECT_EQ(message_of([&] { parse(c.text); }), c.message) << c.text;
  if (std::string(c.message) == kNoError) {
    // Parses a second time only when no error is expected, since parse would throw otherwise.
    EXPECT_EQ(parse(c.text), c.credits) << c.text;
  }
}

TEST(ParseBankCsvTest, Statements) {
  const StatementCase cases[] = {
      {"Date,Description,Amount\n03/02/2024,Invoice INV-7 thanks,120.00\n",
       {{"2024-02-03", "Invoice INV-7 thanks", 12000}}},
      {"\n  \r\nDate,Amount\n2024-01-02,5\n", {{"2024-01-02", "2024-01-02 5", 500}}},
      {"\n \r\n\t\n", {}, "Empty CSV bank statement"},
      {"", {}, "Empty CSV bank statement"},
      // Money In decides over Amount; an empty money-in field is not a credit.
      {"Date,Amount,Money In,Reference\n2024-01-02,50.00,,A\n2024-01-03,,20.00,B",
       {{"2024-01-03", "B", 2000}}},
      {"Date,Reference,Amount\n2024-02-03,Refund,-5.00\n2024-02-04,Nil,0\n2024-02-05,Empty,\n", {}},
      {"Date,Reference,Amount\n2024-02-03,Refund,(5.00)", {}, "Invalid statement amount"},
      {"\xEF\xBB\xBF"
       "Date,Amount\n2024-01-02,1",
       {{"2024-01-02", "2024-01-02 1", 100}}},
      {"\xEF\xBB\xBF\"Date\",Amount\n2024-01-02,1", {}, "Malformed CSV quoting"},
      {"Date,Amount,Currency\n2024-01-02,5.00,usd", {}, "Only GBP statements are supported"},
      {"Date,Amount,Currency\n2024-01-02,5.00,", {}, "Only GBP statements are supported"},
      {"Date,Amount,Currency\n2024-01-02,-5.00,usd\n2024-01-03,5.00, gbp ",
       {{"2024-01-03", "2024-01-03 5.00 gbp", 500}}},
      {"Date,Amount,Reference\n2024-01-02,1.00,=SUM(A1:A9)", {{"2024-01-02", "'=SUM(A1:A9)", 100}}},
      {"Date,Amount,Reference\n2024-01-02,1.00,\x01\x02", {{"2024-01-02", "", 100}}},
      {"Date,Name,Amount,Memo\n2024-01-02,ACME, 1.00 ,\n2024-01-03,ACME,2,INV-1",
       {{"2024-01-02", "ACME", 100}, {"2024-01-03", "ACME" + kDot + "INV-1", 200}}},
      {"Created,Date,Amount (GBP),Details\n2024-01-02,junk,1,x", {{"2024-01-02", "x", 100}}},
      {"DATE,VALUE,PAYEE\n2024-01-02,1,x", {{"2024-01-02", "x", 100}}},
      {"Date,In,Payee\n2024-01-02,1,x", {{"2024-01-02", "x", 100}}},
      {"Amount,Reference\n1,a", {}, "Statement date column required"},
      {"Foo\n", {}, "Statement date column required"},
      // Columns separated by semicolons are named as such, quoted or not; a header that is no
      // statement with semicolons either keeps the comma rules' message.
      {"Date;Description;Amount\n03/02/2024;INV-7;120,00", {}, kSemicolons},
      {"\"Date\";\"Amount\"\n\"2024-01-02\";\"1\"", {}, kSemicolons},
      {"Booking date;Money in,Memo\n2024-01-02;1,x", {}, kSemicolons},
      {"Date;Notes\n2024-01-02;a", {}, "Statement date column required"},
      {"Amount;Reference\n1;a", {}, "Statement date column required"},
      {"Date,Amount,Memo\n2024-01-02,1,a;b", {{"2024-01-02", "a;b", 100}}},
      {"Date,Reference\n2024-01-02,a", {}, "CSV header must include an Amount or Money In / Credit column"},
      {"Date,Amount\n2024-01-02,1,extra", {}, "Malformed CSV column count"},
      {"Date,Amount\n2024-01-02,\"1", {}, "Malformed CSV quoting"},
  };
  // Traces: with no reference column the reference is the row joined with spaces ("2024-01-02 5");
  // the USD debit passes because debits are skipped before the currency check; "Booking date;Money
  // in,Memo" reports semicolons because turning each ';' into ',' yields a date and a credit
  // column.
  for (const auto& c : cases) expect_statement(c, parse_bank_csv);
}

TEST(ParseBankCsvTest, Dates) {
  struct Case {
    std::string field;
    std::optional<std::string> date;  // nullopt: "Invalid statement date"
  } cases[] = {
      {"2024-01-15", "2024-01-15"},
      {"2024-1-5", "2024-1-5"},
      {"15/01/2024", "2024-01-15"},
      {"15-01-2024 09:30", "2024-01-15"},
      {"2024-01-15T10:00:00Z", "2024-01-15"},
      {"2024-02-29", "2024-02-29"},
      {"0001-01-01", "0001-01-01"},
      {"1/2/2024", std::nullopt},
      {"2023-02-29", std::nullopt},
      {"2024-13-01", std::nullopt},
      {"2024-00-10", std::nullopt},
      {"15.01.2024", std::nullopt},
      {"12345-01-01", std::nullopt},
      {"2024-01-15\xC2\xA0", "2024-01-15"},  // trimmed first
      {"2024\xE2\x80\x93"
       "01-15",
       std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // The field is quoted so that dates with spaces reach the parser as one field.
    const std::string text = "Date,Amount,Reference\n\"" + c.field + "\",1,r\n";
    if (c.date) {
      EXPECT_EQ(parse_bank_csv(text), (Credits{{*c.date, "r", 100}})) << c.field;
    } else {
      // Examples: "1/2/2024" is under ten bytes, kept, and has no hyphen; "12345-01-01" keeps a
      // five-digit year; the en dash makes its field non-ASCII and so empty.
      EXPECT_EQ(message_of([&] { parse_bank_csv(text); }), "Invalid statement date") << c.field;
    }
  }
}

TEST(ParseBankCsvTest, LimitsHoldAtTheBoundary) {
  // 2,001 lines (header and 2,000 rows) are read; a 2,002nd line is refused even when blank.
  std::string lines = "Date,Amount\n";
  // 2,000 rows after the header make 2,001 lines, the limit.
  for (int i = 0; i < 2000; ++i) lines += "2024-01-02,1\n";
  EXPECT_EQ(parse_bank_csv(lines).size(), 2000u);
  // One more "\n" makes 2,002 line feeds; "x" adds a non-empty tail line; both exceed the limit.
  EXPECT_EQ(message_of([&] { parse_bank_csv(lines + "\n"); }), "Statement too large");
  EXPECT_EQ(message_of([&] { parse_bank_csv(lines + "x"); }), "Statement too large");

  // Exactly 2,000,000 bytes are read; one more is refused.
  std::string big = "Date,Amount,Reference\n";
  const std::string row_start = "2024-01-02,1,";
  size_t rows = 0;
  // Rows of at most 7,000 bytes stay under the 8,000-byte row limit; the last row is shortened so
  // the text is exactly 2,000,000 bytes, far fewer lines than the line limit.
  while (big.size() < 2'000'000) {
    const size_t room = std::min<size_t>(2'000'000 - big.size(), 7000);
    // Keeps the filler count, room less 14, above zero for the final row.
    ASSERT_GT(room, row_start.size() + 1);
    big += row_start + std::string(room - row_start.size() - 1, 'r') + "\n";
    ++rows;
  }
  ASSERT_EQ(big.size(), 2'000'000u);
  EXPECT_EQ(parse_bank_csv(big).size(), rows);
  // One trailing space makes 2,000,001 bytes.
  EXPECT_EQ(message_of([&] { parse_bank_csv(big + " "); }), "Statement too large");

  // Header and row lengths count after trimming: 8,000 bytes are read, 8,001 refused.
  const std::string header = "Date,Amount," + std::string(8000 - 12, 'h');
  ASSERT_EQ(header.size(), 8000u);
  // Two spaces each side make an 8,004-byte line, accepted because length counts after trimming;
  // with no data rows nothing throws.
  EXPECT_EQ(message_of([&] { parse_bank_csv("  " + header + "  \n"); }), kNoError);
  EXPECT_EQ(message_of([&] { parse_bank_csv(header + "h\n"); }), "Statement header too large");
  const std::string row = "2024-01-02,1," + std::string(8000 - 13, 'r');
  ASSERT_EQ(row.size(), 8000u);
  // The tab and trailing space are trimmed, leaving an 8,000-byte row.
  EXPECT_EQ(parse_bank_csv("Date,Amount,Ref\n\t" + row + " \n").size(), 1u);
  EXPECT_EQ(message_of([&] { parse_bank_csv("Date,Amount,Ref\n" + row + "r\n"); }),
            "Statement row too large");

  // 64 columns in the header and the rows are read; 65 are refused.
  std::string wide_header = "Date,Amount", wide_row = "2024-01-02,1";
  // Indexes 2 to 63 add 62 columns to the first two, 64 in all; each row comma adds an empty
  // field.
  for (int i = 2; i < 64; ++i) wide_header += ",c", wide_row += ",";
  EXPECT_EQ(parse_bank_csv(wide_header + "\n" + wide_row).size(), 1u);
  // The header has no semicolon, so parse_csv_row's error comes back unchanged.
  EXPECT_EQ(message_of([&] { parse_bank_csv(wide_header + ",c\n"); }), "Too many CSV columns");
  EXPECT_EQ(message_of([&] { parse_bank_csv(wide_header + "\n" + wide_row + ","); }), "Too many CSV columns");
}

TEST(ParseBankCsvTest, ExportWithByteOrderMarkDayFirstDatesAndMoneyIn) {
  // The second reference starts with '=', so it comes back with an apostrophe in front.
  EXPECT_EQ(
      parse_bank_csv(fixture("bom_money_in.csv")),
      (Credits{{"2024-01-15", "INV-1001 Smith, J", 125000}, {"2024-02-01", "'=HYPERLINK(\"x\")", 1250}}));
}

TEST(ParseBankOfxTest, Statements) {
  const StatementCase cases[] = {
      {"<OFX>\n<STMTTRN>\n<DTPOSTED>20240115\n<TRNAMT>25.00\n<NAME>ACME LTD\n<FITID>123\n</STMTTRN>",
       {{"2024-01-15", "ACME LTD" + kDot + "123", 2500}}},
      {"<OFX><STMTTRN><DTPOSTED>20240115<trnamt>-25.00<NAME>x</STMTTRN></OFX>", {}},
      {"<OFX><STMTTRN><DTPOSTED>20240115<TRNAMT>0.00</STMTTRN></OFX>", {}},
      // Reference parts in a fixed order whatever the order in the block; empty ones dropped.
      {"<OFX><STMTTRN><FITID>F<REFNUM>R<MEMO><NAME>N<DTPOSTED>20240115<TRNAMT>1</STMTTRN>",
       {{"2024-01-15", "N" + kDot + "R" + kDot + "F", 100}}},
      {"<OFX><STMTTRN><DTPOSTED>20240115<TRNAMT>1<NAME>=cmd</STMTTRN>", {{"2024-01-15", "'=cmd", 100}}},
      {"<stmttrn><dtposted>20240101<trnamt>1</stmttrn>", {{"2024-01-01", "", 100}}},
      {"<OFX><CURDEF>EUR<STMTTRN><TRNAMT>x</STMTTRN>", {}, "Only GBP statements are supported"},
      {"<CURDEF>GBPX\n<OFX>", {}, "Only GBP statements are supported"},
      {"<OFX><CURDEF> gbp </CURDEF><STMTTRN><DTPOSTED>20240101<TRNAMT>1</STMTTRN>",
       {{"2024-01-01", "", 100}}},
      {"OFXHEADER:100\n<OFX>\n</OFX>\n", {}},
      {"hello, world", {}, "Invalid OFX/QFX bank statement"},
      {"", {}, "Invalid OFX/QFX bank statement"},
      {"<OFX><STMTTRN><TRNAMT>1", {}, "Unclosed OFX transaction"},
      {"<OFX><STMTTRN><STMTTRN></STMTTRN></STMTTRN>", {}, "Nested OFX transaction"},
      {"<OFX><STMTTRN><DTPOSTED>20240101</STMTTRN>", {}, "Invalid statement amount"},
      {"<OFX><STMTTRN><DTPOSTED>20240101<TRNAMT>abc</STMTTRN>", {}, "Invalid statement amount"},
      {"<OFX><STMTTRN><TRNAMT>1</STMTTRN>", {}, "Invalid statement date"},
      {"<OFX><STMTTRN><DTPOSTED>2024011<TRNAMT>1</STMTTRN>", {}, "Invalid statement date"},
      {"<OFX><STMTTRN><DTPOSTED>20240230<TRNAMT>1</STMTTRN>", {}, "Invalid statement date"},
  };
  // Traces: lower-case "<stmttrn>" without <OFX> is read because the search runs on the upper-case
  // copy; the EUR case fails on currency before its unreadable amount, since CURDEF is checked
  // first; a header with an empty OFX element gives an empty list.
  for (const auto& c : cases) expect_statement(c, parse_bank_ofx);
}

TEST(ParseBankOfxTest, LimitsHoldAtTheBoundary) {
  const std::string credit = "<STMTTRN><DTPOSTED>20240101<TRNAMT>1</STMTTRN>\n";
  const std::string debit = "<STMTTRN><DTPOSTED>20240101<TRNAMT>-1</STMTTRN>\n";
  // The leading debit is read but not counted toward the 2,000-credit limit.
  std::string statement = "<OFX>\n" + debit;
  for (int i = 0; i < 2000; ++i) statement += credit;
  EXPECT_EQ(parse_bank_ofx(statement).size(), 2000u);
  EXPECT_EQ(message_of([&] { parse_bank_ofx(statement + credit); }), "Too many statement transactions");

  std::string big = "<OFX>" + credit;
  // Spaces pad the text to exactly 2,000,000 bytes and are ignored after the last block.
  big += std::string(2'000'000 - big.size(), ' ');
  EXPECT_EQ(parse_bank_ofx(big).size(), 1u);
  EXPECT_EQ(message_of([&] { parse_bank_ofx(big + " "); }), "Statement too large");
}

TEST(ParseBankOfxTest, SgmlStatementWithUnclosedElements) {
  // Expected references follow the parser's NAME, MEMO, REFNUM, FITID order, each value in its own
  // case.
  EXPECT_EQ(parse_bank_ofx(fixture("sgml.ofx")),
            (Credits{{"2024-01-15", "ACME LTD" + kDot + "123", 2500},
                     {"2024-01-20", "J Smith" + kDot + "inv-1001" + kDot + "125", 125000}}));
}

TEST(ParseBankOfxTest, XmlQfxStatement) {
  EXPECT_EQ(parse_bank_ofx(fixture("xml.qfx")),
            (Credits{{"2024-02-03", "Invoice INV-7" + kDot + "Thanks" + kDot + "2024020301", 12000}}));
}

}  // namespace
}  // namespace companion::payments
