#pragma once
// JSON text in the forms both programs write and read.

#include <cstddef>
#include <memory>
#include <span>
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

namespace detail {
struct RepeatNoting;
}

/// The members that the objects of a JSON text name more than once. A repeat is kept as its key
/// and the object it stands in, and each object or array on the way to one as its place in its
/// parent, each stored once: noting costs no more than the text, however long the keys above a
/// repeat. Cheap to copy (views share what was noted); read from any thread once filled.
class RepeatedMembers {
 public:
  /// Whether the member at `pointer` (a JSON pointer: "/a/0/k", '~' and '/' in keys written "~0"
  /// and "~1") was named more than once by its object. A pointer names a place, not a value: in
  /// {"k":{"z":1,"z":2},"k":{}} "/k/z" counts, though the text keeps the last "k".
  bool contains(std::string_view pointer) const;
  /// The repeats inside the value at `pointer`, their pointers read from there:
  /// below("/a").contains("/k") is contains("/a/k").
  RepeatedMembers below(std::string_view pointer) const;
  /// How many times a member was named again: {"k":1,"k":2,"k":3} counts 2.
  size_t size() const;
  bool empty() const { return size() == 0; }

 private:
  friend struct detail::RepeatNoting;
  struct Notes;
  /// Whether the chain of places from `place` up spells `tokens` and ends at one of roots_.
  bool stands_at(size_t place, std::span<const std::string> tokens) const;

  bool is_root(size_t place) const;

  std::shared_ptr<const Notes> notes_;  // none: nothing noted
  /// The places standing for the value the pointers start at, in ascending order. A view may have
  /// many: {"b":{..},"b":{..}} gives "/b" two.
  std::vector<size_t> roots_;
};

/// Parses as parse_json does without the duplicate rule: the last value of a repeated member is
/// kept, and `repeated` is replaced by the members that an object names again. A request read
/// this way still lets the readers whose records refuse a repeated member do so. Throws
/// common::Error.
nlohmann::json parse_json_noting_repeats(std::string_view text, RepeatedMembers& repeated);

}  // namespace common
