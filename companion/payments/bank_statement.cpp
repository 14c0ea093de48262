/*
 * Reads the credits of a GBP bank statement from CSV or OFX/QFX text. parse_bank_csv counts and
 * splits the lines, takes the first non-blank line as a header that choose_columns turns into
 * column indexes, then sends each data row through parse_csv_row and csv_credit. parse_bank_ofx
 * upper-cases one copy of the text and cuts each STMTTRN block out of both copies at the same
 * positions, reading elements with extract_ofx_tag. Both paths use parse_signed_pence for money,
 * statement_date to check the normalized date and safe_statement_reference for the reference. Size
 * limits are checked before or during parsing, and any fault throws common::Error, so no partial
 * list escapes.
 */
#include "companion/payments/bank_statement.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>

#include "common/error.h"
#include "common/text.h"
#include "common/utf8.h"

namespace companion::payments {
namespace {

using common::Error;

// The header plus 2,000 data rows; count_lines counts blank lines too, so an extra trailing line
// feed counts against the limit.
constexpr size_t kMaxCsvLines = 2'001;
// Compared with each header or row line after it has been trimmed.
constexpr size_t kMaxCsvLineBytes = 8'000;
constexpr size_t kMaxCsvFields = 64;
// Only credits count toward this; debits and zero amounts are skipped before the check.
constexpr size_t kMaxOfxCredits = 2'000;

constexpr std::string_view kBom = "\xEF\xBB\xBF";          // U+FEFF
constexpr std::string_view kReferenceJoin = " \xC2\xB7 ";  // space, U+00B7, space

// Lower-case spellings, compared exactly with header_name's output. The first header cell matching
// a list wins, so "Created,Date" picks Created as the date.
constexpr std::array<std::string_view, 5> kDateNames = {"date", "created", "posted date", "booking date",
                                                        "transaction date"};
constexpr std::array<std::string_view, 4> kAmountNames = {"amount", "amount (gbp)", "value", "gbp"};
constexpr std::array<std::string_view, 5> kCreditNames = {"credit", "credit amount", "money in", "paid in",
                                                          "in"};
// Unlike the lists above, every matching column is kept in header order and their values are
// joined.
constexpr std::array<std::string_view, 10> kReferenceNames = {
    "reference", "description", "details", "narrative",    "memo",
    "name",      "payee",       "notes",   "counterparty", "counter party"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_gbp(std::string_view code) { return common::equal_ignoring_ascii_case(code, "GBP"); }

/// Characters that a reference must not carry: C0 and C1 controls, zero-width and direction
/// marks, line and paragraph separators, invisible operators and the byte order mark.
bool hidden_character(char32_t c) {
  // Tab (0x09) falls in the first range, so tabs become spaces like the other controls.
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF;
}

/// All digits, one to `max` of them, read as a number.
std::optional<unsigned> small_number(std::string_view digits, size_t max) {
  // At most four digits keeps the value at or below 9999, so the loop cannot overflow.
  if (digits.empty() || digits.size() > max) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

/// Year-month-day joined by hyphens (year of one to four digits, month and day of one or two),
/// naming a day that exists.
bool statement_date(std::string_view text) {
  // The day is everything after the second hyphen, so a third hyphen puts a non-digit into the day
  // and fails.
  size_t first = text.find('-');
  if (first == std::string_view::npos) return false;
  size_t second = text.find('-', first + 1);
  if (second == std::string_view::npos) return false;
  auto year = small_number(text.substr(0, first), 4);
  auto month = small_number(text.substr(first + 1, second - first - 1), 2);
  auto day = small_number(text.substr(second + 1), 2);
  if (!year || !month || !day) return false;
  // chrono's ok() rejects month 0 or 13 and days the month lacks, with leap years: 2024-02-29
  // passes, 2023-02-29 fails.
  return std::chrono::year_month_day{std::chrono::year{static_cast<int>(*year)}, std::chrono::month{*month},
                                     std::chrono::day{*day}}
      .ok();
}

/// A CSV date field rewritten towards year-month-day: ISO dates lose any time after them, and
/// day/month/year (slashes or hyphens) is turned round. Non-ASCII text gives "" so that it fails.
std::string normalize_csv_date(std::string_view field) {
  // The empty result has no hyphen, so statement_date rejects it.
  if (std::any_of(field.begin(), field.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    return {};
  // Shorter fields such as "2024-1-5" pass unchanged and are judged by statement_date as they
  // stand.
  if (field.size() < 10) return std::string(field);
  // ISO shape: "2024-01-15T10:00:00Z" becomes "2024-01-15".
  if (field[4] == '-' && field[7] == '-') return std::string(field.substr(0, 10));
  auto separator = [](char c) { return c == '-' || c == '/'; };
  // Day first: in "15-01-2024 09:30" bytes 6 to 9 are the year, 3 and 4 the month, 0 and 1 the
  // day, giving "2024-01-15". Shapes matching neither branch, such as "15.01.2024", come back
  // unchanged and fail later.
  if (separator(field[2]) && separator(field[5])) {
    std::string out(field.substr(6, 4));
    out += '-';
    out += field.substr(3, 2);
    out += '-';
    out += field.substr(0, 2);
    return out;
  }
  return std::string(field);
}

/// A header cell as the vocabulary spells it: trimmed, byte order marks gone, ASCII lower case.
std::string header_name(std::string_view cell) {
  std::string_view name = common::trim_white_space(cell);
  while (name.starts_with(kBom)) name.remove_prefix(kBom.size());
  return common::ascii_lower(name);
}

template <size_t N>
bool named(const std::string& name, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Column indexes from the header; an empty optional means the column is absent.
struct Columns {
  std::optional<size_t> date, amount, credit, currency;
  std::vector<size_t> reference;
};

Columns choose_columns(const std::vector<std::string>& header) {
  Columns columns;
  for (size_t i = 0; i < header.size(); ++i) {
    const std::string name = header_name(header[i]);
    if (!columns.date && named(name, kDateNames)) columns.date = i;
    if (!columns.amount && named(name, kAmountNames)) columns.amount = i;
    if (!columns.credit && named(name, kCreditNames)) columns.credit = i;
    if (!columns.currency && name == "currency") columns.currency = i;
    if (named(name, kReferenceNames)) columns.reference.push_back(i);
  }
  // Checked in this order, so a header lacking both a date and any money column reports the date.
  if (!columns.date) throw Error("Statement date column required");
  if (!columns.amount && !columns.credit)
    throw Error("CSV header must include an Amount or Money In / Credit column");
  return columns;
}

/// Whether a header that the comma rules cannot read names a date and an amount column once its
/// semicolons are taken as the separators: a statement exported with ';' between its columns.
bool separated_by_semicolons(std::string_view header_line) {
  // Only a header holding a semicolon can be this case.
  if (header_line.find(';') == std::string_view::npos) return false;
  std::string commas(header_line);
  std::replace(commas.begin(), commas.end(), ';', ',');
  try {
    // Quoting faults from parse_csv_row are caught too. Example: "Booking date;Money in,Memo"
    // becomes three comma columns with a date and a credit, so the answer is true.
    choose_columns(parse_csv_row(commas));
    return true;
  } catch (const Error&) {
    return false;  // not a statement either way: the comma rules' message stands
  }
}

/// The lines of a text split at line feeds, each without a carriage return before its line feed;
/// text after the last line feed is a line only when it is not empty.
std::vector<std::string_view> split_lines(std::string_view text) {
  // Example: "a\r\nb" gives "a" and "b"; "a\n" gives only "a".
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Counts the lines split_lines would return without building them, so the limit is checked before
// splitting. Example: "a\nb" is one feed plus a tail, 2; "a\n\n" is 2 feeds and no tail, 2.
size_t count_lines(std::string_view text) {
  size_t feeds = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  bool tail = !text.empty() && text.back() != '\n';
  return feeds + (tail ? 1 : 0);
}

/// One data row as a credit, or nullopt when the row is not a credit.
std::optional<BankTransaction> csv_credit(const std::vector<std::string>& row, const Columns& columns) {
  // Precondition: the row has as many fields as the header, which parse_bank_csv checks, so every
  // index is in range. When a credit column exists the amount column is never read, even where the
  // credit field is empty.
  const std::string& money = columns.credit ? row[*columns.credit] : row[*columns.amount];
  // An empty money field is no movement and is skipped before any amount or currency check.
  if (money.empty()) return std::nullopt;
  std::optional<int64_t> pence = parse_signed_pence(money);
  if (!pence) throw Error("Invalid statement amount");
  // Debits and zero amounts leave before the currency check, so a non-GBP debit does not fail the
  // statement.
  if (*pence <= 0) return std::nullopt;
  // An empty currency field also fails is_gbp.
  if (columns.currency && !is_gbp(row[*columns.currency])) throw Error("Only GBP statements are supported");

  BankTransaction credit;
  credit.amount_pence = *pence;
  credit.date = normalize_csv_date(row[*columns.date]);
  if (!statement_date(credit.date)) throw Error("Invalid statement date");

  std::string reference;
  if (!columns.reference.empty()) {
    for (size_t i : columns.reference) {
      if (row[i].empty()) continue;  // fields come trimmed from parse_csv_row
      if (!reference.empty()) reference += kReferenceJoin;
      reference += row[i];
    }
  } else {
    // With no reference column the whole row, date and amount included, is joined with single
    // spaces, e.g. "2024-01-02 5".
    for (size_t i = 0; i < row.size(); ++i) {
      if (i > 0) reference += ' ';
      reference += row[i];
    }
  }
  credit.reference = safe_statement_reference(reference);
  return credit;
}

}  // namespace

// A quoted section may start only where the field holds nothing but white space, a doubled quote
// inside it is one literal quote, and after its closing quote only white space may come before the
// next comma.
std::vector<std::string> parse_csv_row(std::string_view line) {
  std::vector<std::string> fields;
  size_t count = 0;
  std::string buffer;
  bool in_quotes = false;
  // Set when a quote closes and cleared at the next comma by finish_field.
  bool after_closing_quote = false;
  auto finish_field = [&] {
    // Counting goes on past the limit so that a quoting fault later in the row still wins.
    if (++count <= kMaxCsvFields) fields.emplace_back(common::trim_white_space(buffer));
    buffer.clear();
    in_quotes = false;
    after_closing_quote = false;
  };
  const auto malformed = [] { return Error("Malformed CSV quoting"); };

  for (size_t i = 0; i < line.size();) {
    const char c = line[i];
    if (in_quotes) {
      // Inside quotes "" stands for one quote: "\"a\"\"b\"" gives a"b.
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        buffer += '"';
        i += 2;
      } else if (c == '"') {
        in_quotes = false;
        after_closing_quote = true;
        ++i;
      } else {
        buffer += c;
        ++i;
      }
    } else if (c == ',') {
      finish_field();
      ++i;
    } else if (c == '"') {
      // White space before the opening quote stays in the buffer and is trimmed at finish_field;
      // any other text, or a second quoted section, is malformed.
      if (after_closing_quote || !common::trim_white_space(buffer).empty()) throw malformed();
      in_quotes = true;
      ++i;
    } else if (after_closing_quote) {
      size_t length = 0;
      // A whole UTF-8 character is decoded so that multi-byte white space such as U+00A0 is
      // accepted and copied intact; length says how many bytes to step.
      if (!common::is_white_space(common::utf8_decode_at(line, i, &length))) throw malformed();
      buffer.append(line.substr(i, length));
      i += length;
    } else {
      buffer += c;
      ++i;
    }
  }
  if (in_quotes) throw malformed();
  // The last field is always finished, so an empty line gives one empty field and a trailing comma
  // an empty last field.
  finish_field();
  // Checked only after the full scan, so a quoting fault later in the row throws first.
  if (count > kMaxCsvFields) throw Error("Too many CSV columns");
  return fields;
}

std::optional<int64_t> parse_signed_pence(std::string_view text) {
  std::string_view trimmed = common::trim_white_space(text);
  std::string s;
  // £, €, $, commas and spaces are dropped anywhere, not only at the front: "$ 1 000.5" becomes
  // "1000.5". Every other byte is kept for the checks below.
  for (size_t i = 0; i < trimmed.size();) {
    std::string_view rest = trimmed.substr(i);
    if (rest.starts_with("\xC2\xA3")) {  // £
      i += 2;
    } else if (rest.starts_with("\xE2\x82\xAC")) {  // €
      i += 3;
    } else if (rest[0] == '$' || rest[0] == ',' || rest[0] == ' ') {
      i += 1;
    } else {
      s += rest[0];
      i += 1;
    }
  }
  if (s.empty()) return std::nullopt;
  bool negative = false;
  std::string_view number = s;
  // One sign only; "--5" leaves "-5", whose '-' fails the check below.
  if (number[0] == '-' || number[0] == '+') {
    negative = number[0] == '-';
    number.remove_prefix(1);
    if (number.empty()) return std::nullopt;
  }
  // Letters, brackets and the like fail here: "(12.00)", "1e3", "12 CR".
  if (!std::all_of(number.begin(), number.end(), [](char c) { return is_digit(c) || c == '.'; }))
    return std::nullopt;

  // The whole part is before the first dot; with no dot the fraction is "0".
  size_t dot = number.find('.');
  std::string_view whole_text = number.substr(0, dot);
  std::string fraction_text = dot == std::string_view::npos ? "0" : std::string(number.substr(dot + 1));
  if (fraction_text.size() > 2) return std::nullopt;
  // Pads to two digits: ".5" gives 50 pence, "5." gives 00.
  fraction_text.resize(2, '0');
  // A second dot lands in the fraction and fails here: "1..5" leaves ".5".
  if (!is_digit(fraction_text[0]) || !is_digit(fraction_text[1])) return std::nullopt;
  const int64_t fraction = (fraction_text[0] - '0') * 10 + (fraction_text[1] - '0');

  int64_t whole = 0;
  // An empty whole part, as in ".50" or ".", counts as 0.
  if (!whole_text.empty()) {
    auto [end, error] = std::from_chars(whole_text.data(), whole_text.data() + whole_text.size(), whole);
    // from_chars fails on a whole part beyond int64, such as "9223372036854775808".
    if (error != std::errc() || end != whole_text.data() + whole_text.size()) return std::nullopt;
  }
  int64_t pence = 0;
  // Worked: "92233720368547758.07" is 9223372036854775800 plus 7, exactly the int64 maximum; ".08"
  // overflows on the add. The magnitude never exceeds that maximum, so the negation below cannot
  // overflow.
  if (__builtin_mul_overflow(whole, int64_t{100}, &pence) || __builtin_add_overflow(pence, fraction, &pence))
    return std::nullopt;
  return negative ? -pence : pence;
}

std::string safe_statement_reference(std::string_view text) {
  std::string visible;
  visible.reserve(text.size());
  // Each hidden code point becomes one space, so neighbouring words stay apart.
  for (char32_t c : common::utf8_decode(text)) common::utf8_append(visible, hidden_character(c) ? U' ' : c);
  // Trimming comes before the formula check, so a leading hidden character cannot shield "=":
  // U+202E then "=x" gives "'=x".
  std::string out(common::trim_white_space(visible));
  if (!out.empty() && (out[0] == '=' || out[0] == '+' || out[0] == '-' || out[0] == '@'))
    out.insert(0, 1, '\'');
  return out;
}

std::optional<std::string> extract_ofx_tag(std::string_view text, std::string_view upper,
                                           std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  // Only the first occurrence of the element is read.
  size_t at = upper.find(open);
  if (at == std::string_view::npos) return std::nullopt;
  const size_t start = at + open.size();
  size_t end = upper.find(close, start);
  // An unclosed value ends at the next line break or '<', or at the text's end; find_first_of's
  // npos is larger than any size, so min picks the size.
  if (end == std::string_view::npos) end = std::min(upper.find_first_of("\n\r<", start), upper.size());
  // Upper-casing ASCII keeps every byte where it was, so the positions hold in `text` too.
  if (start >= text.size()) return std::string();
  return std::string(common::trim_white_space(text.substr(start, end - start)));
}

std::string normalize_ofx_date(std::string_view text) {
  // The first eight digits are taken as YYYYMMDD with no range check: "99999999" gives
  // "9999-99-99", which statement_date rejects later.
  size_t digits = 0;
  while (digits < text.size() && is_digit(text[digits])) ++digits;
  if (digits < 8) return {};
  std::string out(text.substr(0, 4));
  out += '-';
  out += text.substr(4, 2);
  out += '-';
  out += text.substr(6, 2);
  return out;
}

std::vector<BankTransaction> parse_bank_csv(std::string_view text) {
  // Both limits are checked before splitting.
  if (text.size() > kMaxStatementBytes || count_lines(text) > kMaxCsvLines)
    throw Error("Statement too large");
  const std::vector<std::string_view> lines = split_lines(text);

  size_t at = 0;
  while (at < lines.size() && common::trim_white_space(lines[at]).empty()) ++at;
  if (at == lines.size()) throw Error("Empty CSV bank statement");
  std::string_view header_line = common::trim_white_space(lines[at]);
  if (header_line.size() > kMaxCsvLineBytes) throw Error("Statement header too large");
  std::vector<std::string> header;
  Columns columns;
  // Any header fault gets a second look for semicolons; otherwise the first error is rethrown
  // unchanged.
  try {
    header = parse_csv_row(header_line);
    columns = choose_columns(header);
  } catch (const Error&) {
    if (separated_by_semicolons(header_line))
      throw Error(
          "The statement's columns are separated by semicolons, which are not read. Export it with "
          "commas between the columns.");
    throw;
  }

  std::vector<BankTransaction> credits;
  for (++at; at < lines.size(); ++at) {
    std::string_view line = common::trim_white_space(lines[at]);
    if (line.empty()) continue;
    if (line.size() > kMaxCsvLineBytes) throw Error("Statement row too large");
    const std::vector<std::string> row = parse_csv_row(line);
    // Every row needs exactly the header's column count, which also keeps csv_credit's indexes in
    // range.
    if (row.size() != header.size()) throw Error("Malformed CSV column count");
    if (auto credit = csv_credit(row, columns)) credits.push_back(std::move(*credit));
  }
  return credits;
}

std::vector<BankTransaction> parse_bank_ofx(std::string_view text) {
  if (text.size() > kMaxStatementBytes) throw Error("Statement too large");
  // Searches run on this copy, while values are cut from `text` at the same positions.
  const std::string upper = common::ascii_upper(text);
  // Only the first CURDEF is checked, before any transaction; a statement without one is accepted.
  if (auto currency = extract_ofx_tag(text, upper, "CURDEF"); currency && !is_gbp(*currency))
    throw Error("Only GBP statements are supported");

  constexpr std::string_view kOpen = "<STMTTRN>";
  constexpr std::string_view kClose = "</STMTTRN>";
  std::vector<BankTransaction> credits;
  // Each search resumes just after the previous block's closing tag.
  for (size_t at = upper.find(kOpen); at != std::string::npos; at = upper.find(kOpen, at)) {
    const size_t start = at + kOpen.size();
    const size_t end = upper.find(kClose, start);
    if (end == std::string::npos) throw Error("Unclosed OFX transaction");
    const std::string_view block = text.substr(start, end - start);
    const std::string_view upper_block = std::string_view(upper).substr(start, end - start);
    // A second opening tag before the closing one means a nested block.
    if (upper_block.find(kOpen) != std::string_view::npos) throw Error("Nested OFX transaction");
    at = end + kClose.size();

    std::optional<int64_t> pence;
    // A missing TRNAMT leaves pence empty and fails like an unreadable amount.
    if (auto amount = extract_ofx_tag(block, upper_block, "TRNAMT")) pence = parse_signed_pence(*amount);
    if (!pence) throw Error("Invalid statement amount");
    if (*pence <= 0) continue;

    BankTransaction credit;
    credit.amount_pence = *pence;
    credit.date = normalize_ofx_date(extract_ofx_tag(block, upper_block, "DTPOSTED").value_or(""));
    if (!statement_date(credit.date)) throw Error("Invalid statement date");
    std::string reference;
    // The parts join in this fixed order whatever their order in the block; missing or empty parts
    // are skipped.
    for (std::string_view tag : {"NAME", "MEMO", "REFNUM", "FITID"}) {
      std::optional<std::string> part = extract_ofx_tag(block, upper_block, tag);
      if (!part || part->empty()) continue;
      if (!reference.empty()) reference += kReferenceJoin;
      reference += *part;
    }
    credit.reference = safe_statement_reference(reference);
    credits.push_back(std::move(credit));
    // Checked after adding, so 2,000 credits pass and the 2,001st throws.
    if (credits.size() > kMaxOfxCredits) throw Error("Too many statement transactions");
  }
  // Checked after the loop, so blocks without an OFX element are still read, and OFX with no
  // blocks gives an empty list.
  if (upper.find("<OFX>") == std::string::npos && upper.find(kOpen) == std::string::npos)
    throw Error("Invalid OFX/QFX bank statement");
  return credits;
}

}  // namespace companion::payments
