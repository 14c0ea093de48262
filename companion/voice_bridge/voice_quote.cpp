/*
 * Turns a spoken job description into a draft quote: a labour line, material lines, client name,
 * address and e-mail, and the fields still missing. parse_transcript rewrites number words as
 * digits, takes the e-mail out, cuts the rest into clauses and passes each clause to read_clause.
 * read_clause fills one shared Working record: private remarks set a flag, material clauses become
 * lines, and other clauses give up a name and address and leave leftovers. The leftovers are then
 * joined and searched once for hours, a rate or a fixed price. handle_quote checks the request
 * JSON and shapes the draft into the reply.
 */
#include "companion/voice_bridge/voice_quote.h"

#include <algorithm>
#include <array>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/text.h"
#include "common/utf8.h"
#include "companion/voice_bridge/money_words.h"

namespace companion::voice_quote {
namespace {

using nlohmann::json;
using List = std::vector<std::string_view>;

// Counted in decoded code points, not bytes.
constexpr size_t kMaxTranscriptChars = 5000;

// Matched as substrings of the lower-cased clause. A matching clause is dropped whole, and the
// labour description is blanked.
const List kPrivateCues = {"internal note", "internal margin",     "internal instruction",
                           "private note",  "private instruction", "profit margin",
                           "do not tell",   "don't tell",          "off the record"};
const List kMaterialKeywords = {"materials", "material", "parts"};
// Tried in this order, so "quote for " wins over the bare "for ", which is accepted only at the
// clause start.
const List kClientCues = {"quote for ", "customer ", "client ", "for "};
const List kNameTerminators = {" at ", " address ", " work ", " job ", " price ", " total ", " to "};
// A name candidate containing any of these is rejected, so "for 2 hours" never becomes a client.
const List kNameRejections = {"\xC2\xA3", "pound", "quid", "hour"};
const List kStreetSuffixes = {"road", "rd",    "street", "st",  "lane",  "ln",    "close",   "avenue",
                              "ave",  "drive", "dr",     "way", "place", "court", "gardens", "crescent"};
// Used only by the fallback that takes a whole clause as an address.
const List kAddressExclusions = {"hour", "hours", "hr",    "hrs",       "\xC2\xA3", "pound", "pounds",
                                 "quid", "price", "total", "materials", "parts",    "quote"};
const List kAddressEndMarkers = {" work ", " job ", " price ", " total ", " to "};
const List kEmailCues = {"email", "e-mail"};
const List kDurationUnits = {"hr", "hrs", "day", "hour", "days", "hours"};
const List kRateLeads = {"at", "@"};
const List kRatePer = {"a", "an", "per", "/"};
const List kRateUnits = {"hr", "day", "hour"};
const List kFixedPriceWords = {"cost", "total", "fixed", "price"};
const List kDescriptionPrefixes = {"work:", "work ", "job:", "job ", "to "};

// Exact match; callers lower-case and strip the word first.
bool listed(const List& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}
// Substring match with no word boundaries.
bool contains_any(std::string_view text, const List& list) {
  return std::any_of(list.begin(), list.end(),
                     [&](std::string_view s) { return text.find(s) != std::string_view::npos; });
}
// ASCII only, so find_word_prefix treats any byte from 0x80 up before a match as a boundary.
bool ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string_view trim(std::string_view text) { return common::trim_white_space(text); }

std::string_view strip(std::string_view text, std::string_view chars) {
  while (!text.empty() && chars.find(text.front()) != std::string_view::npos) text.remove_prefix(1);
  while (!text.empty() && chars.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
  return text;
}

std::string join(const List& words, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += separator;
    out += words[i];
  }
  return out;
}

/// The second white-space word of a text, ',' trimmed from its ends and lower-cased, is a money
/// unit: "40 pounds" is a price, not a place.
bool second_word_is_money_unit(std::string_view text) {
  const Words words = split_words(text);
  return words.size() >= 2 && money_unit(common::ascii_lower(strip(words[1], ",")));
}

/// Removes `word` from the end of `text` as often as it ends with it as a whole word, so "stand"
/// keeps its "and" while "wood and" loses it.
void remove_trailing_word(std::string_view& text, std::string_view word) {
  // Repeats, so "wood and and" loses both, while "stand" keeps its "and" because 't' is not a
  // boundary.
  while (text.ends_with(word)) {
    const std::string_view before = text.substr(0, text.size() - word.size());
    if (!before.empty()) {
      // The character before: white space or ASCII punctuation ends a word; anything else,
      // letters outside ASCII included, belongs to it.
      size_t start = before.size() - 1;
      while (start > 0 && (static_cast<unsigned char>(before[start]) & 0xC0) == 0x80) --start;
      const std::u32string last = common::utf8_decode(before.substr(start));
      // A character that decodes to nothing is treated as a space, that is, as a boundary.
      const char32_t c = last.empty() ? U' ' : last.front();
      const bool boundary = common::is_white_space(c) || (c < 0x80 && !ascii_alnum(static_cast<char>(c)));
      if (!boundary) return;
    }
    // When nothing comes before, the whole text was the word and becomes empty.
    text = before;
  }
}

/// The e-mail address of a text (the first word that looks like one) and the text without it and
/// without the cue word "email" just before it.
std::pair<std::string, std::string> take_email(std::string_view text) {
  std::string email;
  List kept;
  std::string_view previous;
  for (std::string_view word : split_words(text)) {
    const std::string_view candidate = strip(word, "(),.;");
    if (email.empty() && candidate.find('@') != std::string_view::npos &&
        candidate.find('.') != std::string_view::npos && !candidate.starts_with('@') &&
        !candidate.ends_with('@')) {
      email = candidate;
      // Only the first candidate is taken; a later one stays in the text as an ordinary word.
      if (!kept.empty() && listed(kEmailCues, common::ascii_lower(strip(previous, "(),.;")))) kept.pop_back();
    } else {
      kept.push_back(word);
    }
    previous = word;
  }
  // The kept words are rejoined with single spaces.
  return {email, join(kept, " ")};
}

/// Cuts at ';', ',' (unless between two digits) and line breaks; trimmed, empty clauses dropped.
List clauses_of(std::string_view text) {
  // Example: "1,200 for Bob, 2 hours" is cut only at the second comma, because the first one sits
  // between two digits.
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  List clauses;
  size_t start = 0;
  // The pass at i == size closes the last clause.
  for (size_t i = 0; i <= text.size(); ++i) {
    bool cut = i == text.size() || text[i] == ';' || text[i] == '\n' || text[i] == '\r';
    if (i < text.size() && text[i] == ',')
      cut = !(i > 0 && i + 1 < text.size() && digit(text[i - 1]) && digit(text[i + 1]));
    if (!cut) continue;
    const std::string_view clause = trim(text.substr(start, i - start));
    if (!clause.empty()) clauses.push_back(clause);
    start = i + 1;
  }
  return clauses;
}

// State shared by all clauses of one transcript. The first name and first address found win, and
// vat is copied into every line.
struct Working {
  std::string name, address, email;
  std::vector<QuoteLineDraft> materials;
  std::vector<std::string> leftovers;
  bool private_remark = false;
  // "20" or "exempt", as set by parse_transcript.
  std::string vat;
};

/// The client name that a cue introduces, and the clause without it. Nothing when no cue gives an
/// acceptable name.
std::optional<std::pair<std::string, std::string>> take_name(std::string_view t) {
  // Searching the lower-cased copy and slicing the original relies on ascii_lower keeping byte
  // positions.
  const std::string lower = common::ascii_lower(t);
  for (std::string_view cue : kClientCues) {
    const std::optional<size_t> m = find_word_prefix(lower, cue);
    if (!m || (cue == "for " && *m != 0)) continue;
    const std::string_view rest = t.substr(*m + cue.size());
    const std::string lower_rest = common::ascii_lower(rest);
    size_t end = std::string::npos;
    for (std::string_view terminator : kNameTerminators) {
      const size_t at = lower_rest.find(terminator);
      if (at == std::string::npos) continue;
      // Example: in "for Jo Smith at 12 Mill Road", " at " ends the name "Jo Smith" and leaves "
      // at 12 Mill Road" for take_address.
      if (terminator == " at ") {
        const std::string_view after = trim(std::string_view(lower_rest).substr(at + terminator.size()));
        // "at £40" or "at 40 pounds" is a price, which does not end a name.
        if (after.starts_with("\xC2\xA3") || second_word_is_money_unit(after)) continue;
      }
      // The earliest terminator wins.
      end = std::min(end, at);
    }
    const std::string_view candidate = trim(rest.substr(0, end));
    // A rejected candidate moves on to the next cue instead of ending the search.
    if (contains_any(common::ascii_lower(candidate), kNameRejections)) continue;
    std::string name;
    for (std::string_view word : split_words(candidate)) {
      if (!name.empty()) name += ' ';
      // Only the first letter of each word is raised, so "jo mcneil" becomes "Jo Mcneil".
      name += capitalize_first(word);
    }
    const std::string_view after_name = end == std::string::npos ? std::string_view() : rest.substr(end);
    // The clause left over is the text before the cue joined to the text from the terminator on.
    return std::pair{name, join_non_empty(t.substr(0, *m), after_name)};
  }
  return std::nullopt;
}

/// The address of a clause, and the clause without it.
std::optional<std::pair<std::string, std::string>> take_address(std::string_view t, bool has_name) {
  const std::string lower = common::ascii_lower(t);
  if (const std::optional<size_t> g = find_word_prefix(lower, "address ")) {
    // 8 is the length of "address ".
    auto [address, rest] = split_address_and_rest(trim(t.substr(*g + 8)));
    return std::pair{address, join_non_empty(t.substr(0, *g), rest)};
  }
  // After "at ", the text counts as an address only if it starts with a digit or holds a street
  // word, and is not a price. When it fails, the whole-clause fallback below is skipped.
  if (const std::optional<size_t> g = find_word_prefix(lower, "at ")) {
    const std::string_view a = trim(t.substr(*g + 3));
    const std::string lower_a = common::ascii_lower(a);
    const bool address = !lower_a.starts_with("\xC2\xA3") && !second_word_is_money_unit(a) &&
                         ((!a.empty() && a[0] >= '0' && a[0] <= '9') || has_address_cue(lower_a));
    if (!address) return std::nullopt;
    auto [found, rest] = split_address_and_rest(a);
    return std::pair{found, join_non_empty(t.substr(0, *g), rest)};
  }
  // With no name in this clause, a clause holding a street word and none of the excluded words
  // becomes the whole address and leaves nothing behind.
  if (!has_name && has_address_cue(lower) && !contains_any(lower, kAddressExclusions))
    return std::pair{std::string(trim(t)), std::string()};
  return std::nullopt;
}

// The name is taken first because its terminators " at " and " address " leave the address text
// for take_address.
void ordinary_clause(std::string_view clause, Working& w) {
  std::string t(clause);
  std::string name;
  if (auto found = take_name(t)) {
    name = std::move(found->first);
    t = std::move(found->second);
  }
  std::string address;
  if (auto found = take_address(t, !name.empty())) {
    address = std::move(found->first);
    t = std::move(found->second);
  }
  // A name or address found in a later clause is still removed from its clause, and is then
  // discarded.
  if (w.name.empty()) w.name = name;
  if (w.address.empty()) w.address = address;
  // What survives goes to the leftovers, which later feed the labour line.
  if (std::string leftover = clean_filler(t); !leftover.empty()) w.leftovers.push_back(std::move(leftover));
}

void read_clause(std::string_view clause, Working& w) {
  const std::string lower = common::ascii_lower(clause);
  // The whole clause is discarded, including any price it holds.
  if (contains_any(lower, kPrivateCues)) {
    w.private_remark = true;
    return;
  }
  std::optional<size_t> p;
  size_t k = 0;
  // find_word_prefix checks only the left boundary, so "materials" must come before "material" for
  // k to cover the whole word.
  for (std::string_view keyword : kMaterialKeywords) {
    if ((p = find_word_prefix(lower, keyword))) {
      k = keyword.size();
      break;
    }
  }
  if (!p) {
    ordinary_clause(clause, w);
    return;
  }

  std::string_view before = trim(clause.substr(0, *p));
  // Example: "fit tap and materials £40" leaves "fit tap" for ordinary_clause and a "Materials"
  // line at 40.00.
  remove_trailing_word(before, "plus");
  remove_trailing_word(before, "and");
  before = trim(before);
  std::string_view after = clause.substr(*p + k);
  // Drops separators, as in "materials - " or "parts: ".
  while (!after.empty() && (after.front() == ' ' || after.front() == '-' || after.front() == ':'))
    after.remove_prefix(1);
  if (!after.empty()) {
    Extracted money = extract_money(after);
    const std::string rest = clean_filler(money.rest);
    // A material line is added only if it has a description or an amount. Its quantity is "1" and
    // labour is false.
    if (!rest.empty() || money.amount)
      w.materials.push_back({rest.empty() ? "Materials" : capitalize_first(rest), "1",
                             std::move(money.amount).value_or(""), w.vat, false});
  }
  if (!before.empty()) ordinary_clause(before, w);
}

// True for "2", "1.5" or "2."; false for "1,5", "." or "1.2.3".
bool is_number(std::string_view word) {
  const auto digits = std::count_if(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
  const auto dots = std::count(word.begin(), word.end(), '.');
  return digits > 0 && dots <= 1 && static_cast<size_t>(digits + dots) == word.size();
}

/// The labour line of the leftover texts: hours and an hourly rate, or a fixed price.
QuoteLineDraft extract_hours_and_price(const std::vector<std::string>& leftovers, const Working& w) {
  const std::string joined = join(List(leftovers.begin(), leftovers.end()), ", ");
  const Words words = split_words(joined);
  // Marks the words used for hours and rate; the words left unmarked become the description.
  std::vector<bool> marked(words.size(), false);
  auto lower_at = [&](size_t i) { return i < words.size() ? common::ascii_lower(words[i]) : std::string(); };

  std::optional<std::string_view> hours;
  std::optional<std::string> rate;
  // Only the first number followed by a duration unit is used; the loop stops there, whatever
  // follows.
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (!is_number(trim_word(words[i])) ||
        !listed(kDurationUnits, common::ascii_lower(trim_word(words[i + 1]))))
      continue;
    hours = trim_word(words[i]);
    marked[i] = marked[i + 1] = true;
    size_t k = i + 2;
    bool lead = false;
    if (listed(kRateLeads, lower_at(k))) {
      marked[k++] = true;
      lead = true;
    }
    // Example: "3 hours at £40 an hour" gives hours "3" and marks "at", "£40", "an" and "hour", so
    // the rate is "40.00". "3 hours £40 per hour" qualifies through per_unit. "3 hours £40" has
    // neither, so the amount stays unmarked.
    if (std::optional<MoneyAt> money = parse_money_at(words, k)) {
      size_t a = k + money->words;
      const bool per_unit = a + 1 < words.size() && listed(kRatePer, lower_at(a)) &&
                            listed(kRateUnits, strip(lower_at(a + 1), "."));
      if (lead || per_unit) {
        std::fill(marked.begin() + static_cast<ptrdiff_t>(k), marked.begin() + static_cast<ptrdiff_t>(a),
                  true);
        if (a < words.size() && listed(kRatePer, lower_at(a))) marked[a++] = true;
        if (a < words.size() && listed(kRateUnits, strip(lower_at(a), "."))) marked[a] = true;
        rate = std::move(money->amount);
      }
    }
    break;
  }
  List unmarked;
  for (size_t i = 0; i < words.size(); ++i)
    if (!marked[i]) unmarked.push_back(words[i]);
  const std::string remaining = join(unmarked, " ");

  // With no hours found, the quantity defaults to "1".
  QuoteLineDraft line{"", hours ? std::string(*hours) : "1", rate.value_or(""), w.vat, true};
  std::string source = remaining;
  if (!rate) {
    Extracted money = extract_money(remaining);
    // With no hours, the first amount left becomes the price, so "fix tap £60" gives 1 × 60.00.
    if (!hours || !money.amount) {
      line.unit_price = std::move(money.amount).value_or("");
      source = std::move(money.rest);
    } else if (std::any_of(unmarked.begin(), unmarked.end(), [](std::string_view word) {
                 return listed(kFixedPriceWords, common::ascii_lower(strip(word, ":")));
               })) {
      // "total 2,400 pounds, 2 days": one fixed price for the whole job.
      line.quantity = "1";
      // The hours are discarded, and their words stay out of the description.
      line.unit_price = std::move(*money.amount);
      source = std::move(money.rest);
    }
    // Otherwise an amount beside the hours is neither a rate nor a fixed price: it stays in the
    // description for the user to read.
  }

  std::string description = clean_filler(source);
  // Checked in turn against the updated text, so "work: to fit tap" loses "work:" and then "to ".
  for (std::string_view prefix : kDescriptionPrefixes)
    if (common::ascii_lower(description).starts_with(prefix))
      description = std::string(trim(std::string_view(description).substr(prefix.size())));
  description = clean_filler(description);
  if (!description.empty()) description = capitalize_first(description);
  // Any private remark anywhere blanks the description, which then shows as missing.
  if (w.private_remark) description.clear();
  line.description = std::move(description);
  return line;
}

json line_json(const QuoteLineDraft& line) {
  // The key names match the reply's JSON, with "unitPrice" in camel case.
  return {{"description", line.description},
          {"labour", line.labour},
          {"quantity", line.quantity},
          {"unitPrice", line.unit_price},
          {"vat", line.vat}};
}

}  // namespace

// Example: " - fit tap; " becomes "fit tap".
std::string clean_filler(std::string_view text) { return std::string(trim(strip(trim(text), ",-:;"))); }

std::string capitalize_first(std::string_view text) {
  if (text.empty()) return std::string(text);
  size_t length = 1;
  while (length < text.size() && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) ++length;
  const std::string_view first = text.substr(0, length);
  // An invalid first character leaves the text unchanged.
  if (!common::is_valid_utf8(first)) return std::string(text);
  std::string upper;
  // Full upper-casing in the root locale can change the byte length, as "ß" becomes "SS".
  icu::UnicodeString::fromUTF8(icu::StringPiece(first.data(), static_cast<int32_t>(first.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(upper);
  return upper + std::string(text.substr(length));
}

std::optional<size_t> find_word_prefix(std::string_view text, std::string_view needle) {
  // Needs a non-alphanumeric character or the text start before the match, but nothing after it,
  // so "material" matches inside "materials".
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1))
    if (at == 0 || !ascii_alnum(text[at - 1])) return at;
  return std::nullopt;
}

bool has_address_cue(std::string_view text) {
  const Words words = split_words(text);
  // Words are compared after stripping commas, so "Road," counts; callers pass lower-cased text.
  return std::any_of(words.begin(), words.end(),
                     [](std::string_view word) { return listed(kStreetSuffixes, strip(word, ",")); });
}

std::pair<std::string, std::string> split_address_and_rest(std::string_view text) {
  const std::string lower = common::ascii_lower(text);
  size_t end = std::string::npos;
  // The earliest end marker wins, and the rest keeps its leading word. Example: "12 Mill Road job
  // fix tap" gives "12 Mill Road" and "job fix tap".
  for (std::string_view marker : kAddressEndMarkers) end = std::min(end, lower.find(marker));
  if (end == std::string::npos) return {std::string(trim(text)), ""};
  return {std::string(trim(text.substr(0, end))), std::string(trim(text.substr(end)))};
}

std::string join_non_empty(std::string_view a, std::string_view b) {
  a = trim(a);
  b = trim(b);
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  return std::string(a) + " " + std::string(b);
}

VoiceQuoteDraft parse_transcript(std::string_view transcript, bool vat_registered,
                                 std::string_view template_name) {
  Working w;
  w.vat = vat_registered ? "20" : "exempt";
  // Number words are rewritten before the e-mail search and the clause cutting, so both see
  // digits.
  const std::string numbered = numbers_before_units(transcript);
  auto [email, text] = take_email(numbered);
  w.email = std::move(email);
  for (std::string_view c : clauses_of(text)) read_clause(c, w);

  VoiceQuoteDraft draft;
  // The labour line is always index 0 and the material lines follow, so "lines.0.unitPrice" always
  // refers to labour.
  draft.lines.push_back(extract_hours_and_price(w.leftovers, w));
  for (QuoteLineDraft& line : w.materials) draft.lines.push_back(std::move(line));
  if (w.name.empty()) draft.missing_fields.push_back("client.name");
  if (w.address.empty()) draft.missing_fields.push_back("client.address");
  for (size_t i = 0; i < draft.lines.size(); ++i) {
    if (draft.lines[i].description.empty())
      draft.missing_fields.push_back("lines." + std::to_string(i) + ".description");
    if (draft.lines[i].unit_price.empty())
      draft.missing_fields.push_back("lines." + std::to_string(i) + ".unitPrice");
  }
  draft.client_name = std::move(w.name);
  draft.client_address = std::move(w.address);
  draft.client_email = std::move(w.email);
  draft.template_name = template_name;
  // The draft keeps the transcript as given, not the rewritten text.
  draft.transcript = transcript;
  return draft;
}

json handle_quote(const json& body) {
  // Null when the body is not an object or lacks the key.
  auto member = [&](const char* key) -> const json* {
    if (!body.is_object()) return nullptr;
    auto it = body.find(key);
    return it == body.end() ? nullptr : &*it;
  };
  const json* text = member("transcript");
  // A missing or non-string transcript counts as empty and gets the same error.
  const std::string_view transcript =
      trim(text != nullptr && text->is_string() ? std::string_view(text->get_ref<const std::string&>()) : "");
  if (transcript.empty()) throw common::Error("Transcript is empty.");
  if (common::utf8_decode(transcript).size() > kMaxTranscriptChars)
    throw common::Error("Transcript is too long (max 5000 characters).");
  const json* vat = member("vatRegistered");
  const json* layout = member("template");
  std::string template_name = "Trade";
  // Any other value, a non-string included, falls back to "Trade".
  if (layout != nullptr && (*layout == "Modern" || *layout == "Plain"))
    template_name = layout->get<std::string>();

  // Only JSON true means VAT-registered; the string "true" does not.
  const VoiceQuoteDraft draft = parse_transcript(transcript, vat != nullptr && *vat == true, template_name);
  json lines = json::array();
  for (const QuoteLineDraft& line : draft.lines) lines.push_back(line_json(line));
  json quote = {
      {"cis", draft.cis},
      {"client",
       {{"address", draft.client_address}, {"email", draft.client_email}, {"name", draft.client_name}}},
      {"kind", "quote"},
      {"lines", std::move(lines)},
      {"notes", draft.notes},
      {"status", "draft"},
      {"template", draft.template_name}};
  return {{"missingFields", draft.missing_fields},
          {"ok", true},
          {"quote", std::move(quote)},
          {"transcript", draft.transcript}};
}

}  // namespace companion::voice_quote
