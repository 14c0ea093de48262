#pragma once
// Spoken quotes: the draft quote that a spoken job description turns into, the parser that makes
// it, and the route POST /api/voice/quote. Fixed word and phrase rules, no state between calls.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace companion::voice_quote {

/// One line of a draft. Quantities are text as heard; nothing here does arithmetic on them.
struct QuoteLineDraft {
  std::string description;
  /// The hours or days as heard (digits, at most one point) on the labour line, else "1".
  std::string quantity;
  /// The price of one unit as an amount text ("45.00", "007.00"), or empty when none was heard.
  std::string unit_price;
  /// "20" when the user is VAT registered, else "exempt".
  std::string vat;
  bool labour = false;
};

struct VoiceQuoteDraft {
  std::string client_name;
  std::string client_address;
  std::string client_email;
  /// The labour line first, then the material lines in the order heard.
  std::vector<QuoteLineDraft> lines;
  std::string notes;
  /// "Trade", "Plain" or "Modern".
  std::string template_name;
  /// "client.name", "client.address", "lines.N.description", "lines.N.unitPrice", in that order.
  std::vector<std::string> missing_fields;
  std::string transcript;
  uint8_t cis = 0;
};

/// POST /api/voice/quote: the body {"transcript", "vatRegistered", "template"} turned into
/// {"missingFields", "ok", "quote", "transcript"}. Throws common::Error "Transcript is empty." or
/// "Transcript is too long (max 5000 characters).".
nlohmann::json handle_quote(const nlohmann::json& body);

/// The draft of a trimmed, non-empty transcript. Never fails: what is not found stays empty and
/// is listed in the missing fields.
VoiceQuoteDraft parse_transcript(std::string_view transcript, bool vat_registered,
                                 std::string_view template_name);

/// The text trimmed, then without ',', '-', ':' and ';' at either end (up to the first other
/// character, white space included), then trimmed again.
std::string clean_filler(std::string_view text);
/// The text with its first character in its Unicode upper case (possibly several characters).
std::string capitalize_first(std::string_view text);
/// The byte position of the first `needle` that starts a word (at the start of the text or after
/// a byte that is not an ASCII letter or digit).
std::optional<size_t> find_word_prefix(std::string_view text, std::string_view needle);
/// Whether a word of the (lower-cased) text, ',' trimmed from its ends, is a street suffix.
bool has_address_cue(std::string_view text);
/// The address and what follows it: the text is cut at the first " work ", " job ", " price ",
/// " total " or " to "; both parts trimmed.
std::pair<std::string, std::string> split_address_and_rest(std::string_view text);
/// Both texts trimmed and joined with one space; only the non-empty one when the other is empty.
std::string join_non_empty(std::string_view a, std::string_view b);

}  // namespace companion::voice_quote
