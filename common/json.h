#pragma once
// JSON text in the forms both programs write and read.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace common {

/// Compact JSON text. Object members come out in ascending byte order of their keys (the
/// ordering of nlohmann::json's std::map); invalid UTF-8 inside strings becomes U+FFFD. A binary
/// value (nlohmann::json::binary) is written as the string of its padded standard base64, so that
/// bytes sent as base64 text are encoded once, straight into the text.
std::string json_text(const nlohmann::json& value);

/// The same text appended to `out`, for callers that reuse one buffer between large values.
void append_json_text(const nlohmann::json& value, std::string& out);

/// A JSON string literal for `text`, for records written field by field in a fixed order.
std::string json_quote(std::string_view text);

/// The length of json_text(value) and of json_quote(text), counted without writing the text: a
/// reply can be sized before it is built.
size_t json_text_size(const nlohmann::json& value);
size_t json_quoted_size(std::string_view text);

/// How deeply arrays and objects may nest in JSON that parse_json reads. Text from outside can be
/// small and still nest deep enough to exhaust the stack of any recursive copy or walk.
inline constexpr int kMaxJsonDepth = 256;

/// Parses exactly one JSON value (white space may surround it). Throws common::Error carrying the
/// parser's message, or a syntax error when arrays and objects nest deeper than kMaxJsonDepth.
/// With `refuse_duplicates`, an object that names one key twice is refused.
nlohmann::json parse_json(std::string_view text, bool refuse_duplicates = false);

/// Parses as parse_json does without the duplicate rule: the last value of a repeated member is
/// kept. Appends to `repeated` the JSON pointer of each member that an object names again, in text
/// order: {"a":[{"k":1,"k":2}]} notes "/a/0/k". A request read this way still lets the readers
/// whose records refuse a repeated member do so. Throws common::Error.
nlohmann::json parse_json_noting_repeats(std::string_view text, std::vector<std::string>& repeated);

}  // namespace common
