/*
 * Tests the spoken-quote parser, its helpers and its route through tables of cases. Each parser
 * case runs one transcript through parse_transcript and compares the client name, address and
 * e-mail, the lines (cut down to description, quantity and unit price) and the missing-field list.
 * The helper checks pin edge cases: filler trimming, Unicode capitalising that can lengthen text,
 * word-start matching, street cues and the address split. The route checks pin the exact JSON
 * reply and its key order, the defaults for wrong-typed flags and templates, amounts kept as
 * spoken, and the empty and 5000-character limits. No test shares state with another.
 */
#include "companion/voice_bridge/voice_quote.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/testing/error_message.h"

namespace companion::voice_quote {
namespace {

using nlohmann::json;

// Put before amounts in the transcripts below; being two bytes, it checks that amounts are found
// after a multi-byte sign and that the sign never reaches a unit price.
const std::string kPoundSign = "\xC2\xA3";

// The part of a QuoteLineDraft the tables compare; vat and labour are checked only in the
// white-space and route tests. The defaulted == lets EXPECT_EQ compare whole vectors of lines.
struct Line {
  std::string description, quantity, unit_price;
  bool operator==(const Line&) const = default;
};
// Lets a failing EXPECT_EQ print each line as {description | quantity | unit price}, so a wrong
// split between fields shows at once.
std::ostream& operator<<(std::ostream& os, const Line& l) {
  return os << "{" << l.description << " | " << l.quantity << " | " << l.unit_price << "}";
}

// Keeps the draft's order, so element 0 is always the labour line and the material lines follow as
// heard.
std::vector<Line> lines_of(const VoiceQuoteDraft& draft) {
  std::vector<Line> out;
  for (const auto& l : draft.lines) out.push_back({l.description, l.quantity, l.unit_price});
  return out;
}

// Every case runs with vat_registered false and the "Trade" template, so only the parsed fields
// vary. Missing fields are listed in the parser's order: client name, client address, then each
// line's description before its unit price.
TEST(VoiceQuoteTest, ParsesTranscripts) {
  const struct {
    std::string transcript;
    std::string name, address, email;
    std::vector<Line> lines;
    std::vector<std::string> missing;
  } cases[] = {
      // The two worked examples.
      {"Quote for Pat Green at 12 High Street, fit new kitchen units, eight hours at " + kPoundSign +
           "45 an hour, materials " + kPoundSign + "350",
       "Pat Green",
       "12 High Street",
       "",
       {{"Fit new kitchen units", "8", "45.00"}, {"Materials", "1", "350.00"}},
       {}},
      {"Customer Mrs Reed, replace boiler, total 2,400 pounds, 2 days",
       "Mrs Reed",
       "",
       "",
       {{"Replace boiler", "1", "2400.00"}},
       {"client.address"}},
      // A rate unit with a comma after it is not marked; the rate lead still makes the rate.
      {"eight hours at " + kPoundSign + "45 an hour, fit new kitchen units",
       "",
       "",
       "",
       {{"Hour, fit new kitchen units", "8", "45.00"}},
       {"client.name", "client.address"}},
      // Hours and a bare amount: no rate, no fixed price, the amount stays in the description.
      {"8 hours, 300 pounds",
       "",
       "",
       "",
       {{"300 pounds", "8", ""}},
       {"client.name", "client.address", "lines.0.unitPrice"}},
      // Without hours the first amount prices the labour line.
      {"repair fence for " + kPoundSign + "120",
       "",
       "",
       "",
       {{"Repair fence", "1", "120.00"}},
       {"client.name", "client.address"}},
      {"painting, 3 days 200 pounds per day",
       "",
       "",
       "",
       {{"Painting", "3", "200.00"}},
       {"client.name", "client.address"}},
      {"wallpaper 2.5 hrs @ " + kPoundSign + "30 / hr.",
       "",
       "",
       "",
       {{"Wallpaper", "2.5", "30.00"}},
       {"client.name", "client.address"}},
      // A private remark empties the labour description; material lines stay.
      {"Quote for Pat Green, fit tap, profit margin 20 percent, materials " + kPoundSign + "50",
       "Pat Green",
       "",
       "",
       {{"", "1", ""}, {"Materials", "1", "50.00"}},
       {"client.address", "lines.0.description", "lines.0.unitPrice"}},
      // Full stops do not cut: the name candidate runs on into the price and is refused.
      {"Customer Jo Bloggs. Two hours at " + kPoundSign + "40 an hour.",
       "",
       "",
       "",
       {{"Customer Jo Bloggs.", "2", "40.00"}},
       {"client.name", "client.address"}},
      // "for " names a client only at the start of a clause; "quote for " anywhere.
      {"Fit shelves for Ann Lee",
       "",
       "",
       "",
       {{"Fit shelves for Ann Lee", "1", ""}},
       {"client.name", "client.address", "lines.0.unitPrice"}},
      {"fit shelves quote for ann lee",
       "Ann Lee",
       "",
       "",
       {{"Fit shelves", "1", ""}},
       {"client.address", "lines.0.unitPrice"}},
      // " at " takes times and counts for addresses, but never a price.
      {"look at 3 sockets", "", "3 sockets", "", {{"Look", "1", ""}}, {"client.name", "lines.0.unitPrice"}},
      {"see you at 5pm", "", "5pm", "", {{"See you", "1", ""}}, {"client.name", "lines.0.unitPrice"}},
      {"fix gate at " + kPoundSign + "40",
       "",
       "",
       "",
       {{"Fix gate at", "1", "40.00"}},
       {"client.name", "client.address"}},
      {"fix gate at 40 pounds",
       "",
       "",
       "",
       {{"Fix gate at", "1", "40.00"}},
       {"client.name", "client.address"}},
      // An address ends at " to " (and work, job, price, total); the rest stays in the clause.
      {"address 4 Mill Lane to fit boiler",
       "",
       "4 Mill Lane",
       "",
       {{"Fit boiler", "1", ""}},
       {"client.name", "lines.0.unitPrice"}},
      {"customer Ann Smith at 5 Oak Road price 300 pounds",
       "Ann Smith",
       "5 Oak Road",
       "",
       {{"", "1", "300.00"}},
       {"lines.0.description"}},
      // A whole clause is an address with a street suffix and no excluded text ("hr" in Christchurch).
      {"Client Bo Diaz, 14 Station Road, tiling",
       "Bo Diaz",
       "14 Station Road",
       "",
       {{"Tiling", "1", ""}},
       {"lines.0.unitPrice"}},
      {"3 Christchurch Close",
       "",
       "",
       "",
       {{"3 Christchurch Close", "1", ""}},
       {"client.name", "client.address", "lines.0.unitPrice"}},
      // The first name and address win; later ones are cut out and lost.
      {"client Ann, customer Bob, 1 Elm Street, 2 Oak Road",
       "Ann",
       "1 Elm Street",
       "",
       {{"", "1", ""}},
       {"lines.0.description", "lines.0.unitPrice"}},
      // E-mail: the cue word goes with it; a second address stays in the text.
      {"client Sam Hill, email sam@hill.example, fit tap",
       "Sam Hill",
       "",
       "sam@hill.example",
       {{"Fit tap", "1", ""}},
       {"client.address", "lines.0.unitPrice"}},
      {"E-mail (Sam@Hill.Example). then a@b.co",
       "",
       "",
       "Sam@Hill.Example",
       {{"Then a@b.co", "1", ""}},
       {"client.name", "client.address", "lines.0.unitPrice"}},
      {"ping @me.now, x@y",
       "",
       "",
       "",
       {{"Ping @me.now, x@y", "1", ""}},
       {"client.name", "client.address", "lines.0.unitPrice"}},
      // Materials: a trailing "plus" or "and" goes only as a whole word.
      {"fit tap and materials",
       "",
       "",
       "",
       {{"Fit tap", "1", ""}},
       {"client.name", "client.address", "lines.0.unitPrice"}},
      {"fix stand materials " + kPoundSign + "20",
       "",
       "",
       "",
       {{"Fix stand", "1", ""}, {"Materials", "1", "20.00"}},
       {"client.name", "client.address", "lines.0.unitPrice"}},
      {"new sink plus parts - copper pipe for " + kPoundSign + "80",
       "",
       "",
       "",
       {{"New sink", "1", ""}, {"Copper pipe", "1", "80.00"}},
       {"client.name", "client.address", "lines.0.unitPrice"}},
      {"surplus parts: " + kPoundSign + "5",
       "",
       "",
       "",
       {{"Surplus", "1", ""}, {"Materials", "1", "5.00"}},
       {"client.name", "client.address", "lines.0.unitPrice"}},
      {"materials \xC3\xA9"
       "clairs",
       "",
       "",
       "",
       {{"", "1", ""},
        {"\xC3\x89"
         "clairs",
         "1", ""}},
       {"client.name", "client.address", "lines.0.description", "lines.0.unitPrice", "lines.1.unitPrice"}},
      // Multi-byte text is never split, and capitalising can lengthen it.
      {"quote for \xC3\x9F"
       "mith \xC3\xA9lise at 1 Rue Street, \xC3\xA9tancher",
       "SSmith \xC3\x89lise",
       "1 Rue Street",
       "",
       {{"\xC3\x89tancher", "1", ""}},
       {"lines.0.unitPrice"}},
      // Description prefixes go once each, in order.
      {"job: to paint door",
       "",
       "",
       "",
       {{"Paint door", "1", ""}},
       {"client.name", "client.address", "lines.0.unitPrice"}},
      // Nothing recognisable still gives a draft.
      {";;;",
       "",
       "",
       "",
       {{"", "1", ""}},
       {"client.name", "client.address", "lines.0.description", "lines.0.unitPrice"}},
  };
  // The transcript is streamed after each failed expectation, so the failing case can be found
  // among the many in one test.
  for (const auto& c : cases) {
    const VoiceQuoteDraft d = parse_transcript(c.transcript, false, "Trade");
    EXPECT_EQ(d.client_name, c.name) << c.transcript;
    EXPECT_EQ(d.client_address, c.address) << c.transcript;
    EXPECT_EQ(d.client_email, c.email) << c.transcript;
    EXPECT_EQ(lines_of(d), c.lines) << c.transcript;
    EXPECT_EQ(d.missing_fields, c.missing) << c.transcript;
  }
}

// The two transcripts differ only in runs of spaces and newlines, so equal lines show that the
// parser collapses white space. The draft's transcript keeps the input byte for byte. "two hours"
// gives the quantity "2", and vat_registered true puts "20" on the labour line.
TEST(VoiceQuoteTest, WhiteSpaceRunsDoNotChangeTheDraft) {
  const VoiceQuoteDraft a = parse_transcript("fit  new\n\ntap,   two hours", true, "Plain");
  const VoiceQuoteDraft b = parse_transcript("fit new tap, two hours", true, "Plain");
  EXPECT_EQ(lines_of(a), lines_of(b));
  EXPECT_EQ(lines_of(a), (std::vector<Line>{{"Fit new tap", "2", ""}}));
  EXPECT_EQ(a.transcript, "fit  new\n\ntap,   two hours");
  EXPECT_EQ(a.lines[0].vat, "20");
  EXPECT_TRUE(a.lines[0].labour);
  EXPECT_EQ(a.template_name, "Plain");
}

// Worked example for clean_filler(", -word; "): trimming leaves ", -word;". The leading ',' goes,
// but the space after it stops the stripping, so '-' survives. The trailing ';' goes, and the
// final trim gives "-word".
TEST(VoiceQuoteTest, Helpers) {
  EXPECT_EQ(clean_filler(", -word; "), "-word");
  EXPECT_EQ(clean_filler("  :;word,-  "), "word");
  EXPECT_EQ(clean_filler(" , "), "");
  EXPECT_EQ(capitalize_first("\xC3\x9F"
                             "a"),
            "SSa");
  EXPECT_EQ(capitalize_first("\xC7\x86"
                             "x"),
            "\xC7\x84"
            "x");  // dž upper case, not title case
  EXPECT_EQ(capitalize_first("1abc"), "1abc");
  EXPECT_EQ(capitalize_first(""), "");
  // The needle need only start a word, not end one. "platform at home" matches at byte 9, after
  // the space. "materialsmith" matches at 0. "rawmaterials" is refused because 'w' comes before
  // the needle. In "x-parts", the '-' counts as a word break.
  EXPECT_EQ(find_word_prefix("platform at home", "at "), 9u);
  EXPECT_EQ(find_word_prefix("materialsmith", "materials"), 0u);
  EXPECT_EQ(find_word_prefix("rawmaterials", "materials"), std::nullopt);
  EXPECT_EQ(find_word_prefix("x-parts", "parts"), 2u);
  // A ',' at a word's end is trimmed before the suffix check, but a '.' is not. "stroad" fails
  // because the whole word must be a suffix.
  EXPECT_TRUE(has_address_cue("12 high st,"));
  EXPECT_FALSE(has_address_cue("12 high st."));
  EXPECT_FALSE(has_address_cue("stroad"));
  // " Total " is found despite its capital letter, and the rest keeps the cue word: "Total job".
  // With no cue, the whole text is the address and the rest is empty.
  EXPECT_EQ(split_address_and_rest(" 4 Mill Lane Total job "),
            (std::pair<std::string, std::string>{"4 Mill Lane", "Total job"}));
  EXPECT_EQ(split_address_and_rest("Mill Lane"), (std::pair<std::string, std::string>{"Mill Lane", ""}));
  EXPECT_EQ(join_non_empty(" a ", " b"), "a b");
  EXPECT_EQ(join_non_empty(" ", "b "), "b");
  EXPECT_EQ(join_non_empty("", ""), "");
}

// The transcript is echoed trimmed of its leading spaces and trailing newline. The quote adds the
// fixed "kind" and "status" fields to the draft. The second check compares dump() text, so it also
// pins the key order of every object, which nlohmann::json keeps sorted.
TEST(VoiceQuoteTest, Route) {
  const json reply =
      handle_quote({{"transcript", "  Customer Mrs Reed, replace boiler, total 2,400 pounds, 2 days\n"},
                    {"vatRegistered", true},
                    {"template", "Modern"}});
  EXPECT_EQ(reply, json::parse(R"({
    "missingFields": ["client.address"], "ok": true,
    "transcript": "Customer Mrs Reed, replace boiler, total 2,400 pounds, 2 days",
    "quote": {"cis": 0, "client": {"address": "", "email": "", "name": "Mrs Reed"}, "kind": "quote",
              "lines": [{"description": "Replace boiler", "labour": true, "quantity": "1",
                         "unitPrice": "2400.00", "vat": "20"}],
              "notes": "", "status": "draft", "template": "Modern"}})"));
  EXPECT_EQ(
      reply.dump(),
      R"({"missingFields":["client.address"],"ok":true,"quote":{"cis":0,"client":{"address":"","email":"",)"
      R"("name":"Mrs Reed"},"kind":"quote","lines":[{"description":"Replace boiler","labour":true,)"
      R"("quantity":"1","unitPrice":"2400.00","vat":"20"}],"notes":"","status":"draft","template":"Modern"},)"
      R"("transcript":"Customer Mrs Reed, replace boiler, total 2,400 pounds, 2 days"})");

  // Only a JSON boolean true counts as VAT registered: the string "true" gives "exempt". Template
  // names must match exactly, so "modern" falls back to "Trade".
  const json bare = handle_quote({{"transcript", ";"}, {"vatRegistered", "true"}, {"template", "modern"}});
  EXPECT_EQ(bare["quote"]["template"], "Trade");
  EXPECT_EQ(
      bare["quote"]["lines"],
      json::parse(R"([{"description":"","labour":true,"quantity":"1","unitPrice":"","vat":"exempt"}])"));
  EXPECT_EQ(bare["missingFields"],
            json::parse(R"(["client.name","client.address","lines.0.description","lines.0.unitPrice"])"));
  // A body without vatRegistered is accepted. A template of the wrong type also falls back to
  // "Trade".
  EXPECT_EQ(handle_quote({{"transcript", "x"}, {"template", "Plain"}})["quote"]["template"], "Plain");
  EXPECT_EQ(handle_quote({{"transcript", "x"}, {"template", 1}})["quote"]["template"], "Trade");
}

// Unit prices keep the digits as spoken, leading zeros included, and only gain ".00". A thousands
// comma is dropped: "1,500" gives "1500.00". "quid" after a bare number also marks an amount. Each
// case leaves the description "Fix tap".
TEST(VoiceQuoteTest, RouteKeepsAmountsAsSpoken) {
  const struct {
    std::string transcript, unit_price;
  } cases[] = {
      {"fix tap " + kPoundSign + "007", "007.00"},
      {"fix tap " + kPoundSign + "0", "0.00"},
      {"fix tap " + kPoundSign + "000000001", "000000001.00"},
      {"fix tap " + kPoundSign + "1,500", "1500.00"},
      {"fix tap 007 quid", "007.00"},
  };
  for (const auto& c : cases) {
    const json reply = handle_quote({{"transcript", c.transcript}});
    EXPECT_EQ(reply["quote"]["lines"][0]["unitPrice"], c.unit_price) << c.transcript;
    EXPECT_EQ(reply["quote"]["lines"][0]["description"], "Fix tap") << c.transcript;
  }
}

// A null body, a body without a transcript, and a non-string transcript all report the empty
// message, just as blank text does.
TEST(VoiceQuoteTest, TranscriptLimits) {
  using common::test::message_of;
  const std::string kEmpty = "Transcript is empty.";
  const std::string kLong = "Transcript is too long (max 5000 characters).";
  EXPECT_EQ(message_of([] { handle_quote(nullptr); }), kEmpty);
  EXPECT_EQ(message_of([] { handle_quote(json::object()); }), kEmpty);
  EXPECT_EQ(message_of([] { handle_quote({{"transcript", 5}}); }), kEmpty);
  EXPECT_EQ(message_of([] { handle_quote({{"transcript", " \n\t\xE3\x80\x80"}}); }), kEmpty);
  // 5000 characters, one of them two bytes, with white space around: accepted.
  const std::string at_limit = "\xC3\xA9" + std::string(4999, 'a');
  EXPECT_EQ(handle_quote({{"transcript", "  " + at_limit + "\n"}})["transcript"], at_limit);
  EXPECT_EQ(message_of([&] { handle_quote({{"transcript", at_limit + "a"}}); }), kLong);
  // The missing fields and the transcript sit at the top level of the reply, next to "quote", not
  // inside it.
  const json reply = handle_quote({{"transcript", "x"}});
  EXPECT_FALSE(reply["quote"].contains("missingFields"));
  EXPECT_FALSE(reply["quote"].contains("transcript"));
}

}  // namespace
}  // namespace companion::voice_quote
