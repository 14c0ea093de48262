#include "common/json.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <simdjson.h>
#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/error.h"
#include "common/utf8.h"

namespace common {

using nlohmann::json;

namespace {

std::string library_text(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The same text as the library writes, faster for the large strings of terminal output and file
// ranges: runs of bytes that need no escape are copied whole.
void append_string(const std::string& text, std::string& out) {
  if (!is_valid_utf8(text)) {
    out += library_text(json(text));  // the library's own replacement of invalid sequences
    return;
  }
  // Grow once, with room for the few escapes and members that follow, rather than by doubling
  // while copying runs of a large string.
  if (out.capacity() - out.size() < text.size() + 2)
    out.reserve(out.size() + text.size() + text.size() / 8 + 64);
  out += '"';
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += fmt::format("\\u{:04x}", c);
    }
  }
  out.append(text, run, std::string::npos);
  out += '"';
}

void append_value(const json& value, std::string& out) {
  switch (value.type()) {
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        append_string(key, out);
        out += ':';
        append_value(member, out);
      }
      out += '}';
      break;
    }
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        append_value(element, out);
      }
      out += ']';
      break;
    }
    case json::value_t::string:
      append_string(value.get_ref<const std::string&>(), out);
      break;
    case json::value_t::binary: {
      // Encoded straight into the text: a file range's bytes never exist as a base64 string.
      const auto& bytes = value.get_binary();
      const size_t at = out.size();
      out.resize(at + 2 + base64_encoded_size(bytes.size()));
      out[at] = '"';
      base64_encode_into(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                         out.data() + at + 1);
      out.back() = '"';
      break;
    }
    default:
      out += library_text(value);
  }
}

size_t string_size(std::string_view text) {
  if (!is_valid_utf8(text)) return library_text(json(std::string(text))).size();
  size_t size = text.size() + 2;
  for (const char byte : text) {
    const auto c = static_cast<unsigned char>(byte);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // The short escapes take one byte more, the rest (\u00XX) five more, as append_string writes.
    const bool short_escape =
        c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
    size += short_escape ? 1 : 5;
  }
  return size;
}

size_t value_size(const json& value) {
  switch (value.type()) {
    case json::value_t::object: {
      size_t size = 2 + (value.empty() ? 0 : value.size() - 1);  // braces and commas
      for (const auto& [key, member] : value.items()) size += string_size(key) + 1 + value_size(member);
      return size;
    }
    case json::value_t::array: {
      size_t size = 2 + (value.empty() ? 0 : value.size() - 1);
      for (const auto& element : value) size += value_size(element);
      return size;
    }
    case json::value_t::string:
      return string_size(value.get_ref<const std::string&>());
    case json::value_t::binary:
      return 2 + base64_encoded_size(value.get_binary().size());
    default:
      return library_text(value).size();
  }
}

/// The byte offset at which `text` opens its (kMaxJsonDepth + 1)th nested array or object, if
/// it does. Brackets inside strings do not count. Runs before the parser, which builds values
/// recursively.
std::optional<size_t> too_deep_at(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return i;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return std::nullopt;
}

// Texts this long (upload chunks, large request bodies) go through simdjson first: the library's
// own lexer copies them character by character.
constexpr size_t kFastParseBytes = 65'536;

/// What a parse does with a member that its object names twice: the last value is kept, and the
/// member is refused or, with `noted`, noted there.
struct Repeats {
  bool refuse = false;
  RepeatedMembers* noted = nullptr;
};

}  // namespace

struct RepeatedMembers::Notes {
  static constexpr size_t kTop = SIZE_MAX;  // the place of the text's own value
  /// An object or array that holds a repeat, or holds one that does: its parent's place and its
  /// key or index there.
  struct Place {
    size_t parent;
    std::string token;
  };
  struct Repeat {
    size_t object;  // its place
    std::string key;
  };
  std::vector<Place> places;
  std::vector<Repeat> repeats;
};

namespace detail {

/// Notes repeats while a parser walks a text, from the arrays and objects open around the value
/// being read. A container gets its place only once a repeat inside it needs one, so each is
/// stored at most once, and a repeat costs its own key.
struct RepeatNoting {
  using Notes = RepeatedMembers::Notes;
  static constexpr size_t kUnmade = SIZE_MAX - 1;
  struct Level {
    bool array = false;
    size_t index = 0;      // of the element being read
    std::string_view key;  // of the member being read; the parser keeps it while its value is read
    size_t place = kUnmade;
  };

  std::shared_ptr<Notes> notes = std::make_shared<Notes>();
  std::vector<Level> open;

  void enter(bool array) { open.push_back({array, 0, {}, open.empty() ? Notes::kTop : kUnmade}); }
  void leave() { open.pop_back(); }
  /// The innermost open object names `key` again.
  void note(std::string_view key) { notes->repeats.push_back({place(open.size() - 1), std::string(key)}); }
  void publish(RepeatedMembers& out) {
    out.notes_ = std::move(notes);
    out.roots_ = {Notes::kTop};
  }

 private:
  /// The place of the open container at `level`, made with those of its parents that have none yet.
  size_t place(size_t level) {
    size_t made = level;
    while (open[made].place == kUnmade) --made;  // the outermost always has one
    for (size_t i = made + 1; i <= level; ++i) {
      const Level& parent = open[i - 1];
      notes->places.push_back(
          {parent.place, parent.array ? std::to_string(parent.index) : std::string(parent.key)});
      open[i].place = notes->places.size() - 1;
    }
    return open[level].place;
  }
};

}  // namespace detail

namespace {

struct CopyState {
  Repeats repeats;
  bool zero_seen = false;                      // "-0" is a signed integer to the library, "0" an unsigned one
  std::optional<detail::RepeatNoting> noting;  // while repeats are noted
};

/// Copies a simdjson value into `out`, the way nlohmann's parser builds it (non-negative integers
/// unsigned, a repeated key's last value kept). False when the library's parser must decide
/// instead: nesting deeper than kMaxJsonDepth, or a repeated key while they are refused.
bool copy_element(simdjson::dom::element from, json& out, int depth, CopyState& state) {
  switch (from.type()) {
    case simdjson::dom::element_type::ARRAY: {
      if (depth >= kMaxJsonDepth) return false;
      out = json::array();
      if (state.noting) state.noting->enter(true);
      for (simdjson::dom::element element : simdjson::dom::array(from)) {
        if (state.noting) state.noting->open.back().index = out.size();
        out.push_back(nullptr);
        if (!copy_element(element, out.back(), depth + 1, state)) return false;
      }
      if (state.noting) state.noting->leave();
      return true;
    }
    case simdjson::dom::element_type::OBJECT: {
      if (depth >= kMaxJsonDepth) return false;
      out = json::object();
      auto& members = out.get_ref<json::object_t&>();
      if (state.noting) state.noting->enter(false);
      for (simdjson::dom::key_value_pair field : simdjson::dom::object(from)) {
        auto [it, added] = members.try_emplace(std::string(field.key));
        if (!added && state.repeats.refuse) return false;
        if (state.noting) {
          state.noting->open.back().key = field.key;
          if (!added) state.noting->note(field.key);
        }
        if (!copy_element(field.value, it->second, depth + 1, state)) return false;
      }
      if (state.noting) state.noting->leave();
      return true;
    }
    case simdjson::dom::element_type::INT64: {
      const int64_t v = from.get_int64().value_unsafe();
      state.zero_seen = state.zero_seen || v == 0;
      if (v >= 0)
        out = static_cast<uint64_t>(v);
      else
        out = v;
      return true;
    }
    case simdjson::dom::element_type::UINT64:
      out = from.get_uint64().value_unsafe();
      return true;
    case simdjson::dom::element_type::DOUBLE:
      out = from.get_double().value_unsafe();
      return true;
    case simdjson::dom::element_type::STRING:
      out = std::string(from.get_string().value_unsafe());
      return true;
    case simdjson::dom::element_type::BOOL:
      out = from.get_bool().value_unsafe();
      return true;
    case simdjson::dom::element_type::NULL_VALUE:
      out = nullptr;
      return true;
  }
  return false;
}

/// The value of a long text parsed by simdjson, or nullopt whenever the library's parser must
/// decide (any error, so its messages stay the ones callers see).
std::optional<json> fast_parse(std::string_view text, Repeats repeats) {
  // One parser per thread keeps its buffers for the next request.
  thread_local simdjson::dom::parser parser;
  if (parser.capacity() < text.size() || parser.max_depth() != kMaxJsonDepth + 1) {
    if (parser.allocate(text.size(), kMaxJsonDepth + 1) != simdjson::SUCCESS) return std::nullopt;
  }
  simdjson::dom::element root;
  if (parser.parse(text.data(), text.size(), true).get(root) != simdjson::SUCCESS) return std::nullopt;
  json value;
  CopyState state{repeats, false, {}};
  if (repeats.noted) state.noting.emplace();
  if (!copy_element(root, value, 0, state) || (state.zero_seen && text.find("-0") != std::string_view::npos))
    return std::nullopt;  // the library's parser notes the repeats again
  if (state.noting) state.noting->publish(*repeats.noted);
  return value;
}

}  // namespace

std::string json_text(const json& value) {
  std::string out;
  append_value(value, out);
  return out;
}

void append_json_text(const json& value, std::string& out) { append_value(value, out); }

std::string json_quote(std::string_view text) { return json_text(json(std::string(text))); }

size_t json_text_size(const json& value) { return value_size(value); }

size_t json_quoted_size(std::string_view text) { return string_size(text); }

namespace {

json parse_with(std::string_view text, Repeats repeats) {
  if (text.size() >= kFastParseBytes) {
    if (auto value = fast_parse(text, repeats)) return std::move(*value);
  }
  if (auto at = too_deep_at(text))
    throw Error(fmt::format("syntax error at byte {}: arrays and objects nest deeper than {}", *at + 1,
                            kMaxJsonDepth));
  try {
    if (!repeats.refuse && !repeats.noted) return json::parse(text);
    // Per open array or object, the keys seen. The parser reports a key before its value, and a
    // container's end but no value event for it.
    std::vector<std::set<std::string>> keys;
    std::optional<detail::RepeatNoting> noting;
    if (repeats.noted) noting.emplace();
    std::string duplicate;
    auto element_done = [&] {
      if (noting && !noting->open.empty() && noting->open.back().array) ++noting->open.back().index;
    };
    auto check = [&](int, json::parse_event_t event, json& parsed) {
      switch (event) {
        case json::parse_event_t::object_start:
        case json::parse_event_t::array_start:
          keys.emplace_back();
          if (noting) noting->enter(event == json::parse_event_t::array_start);
          break;
        case json::parse_event_t::object_end:
        case json::parse_event_t::array_end:
          keys.pop_back();
          if (noting) noting->leave();
          element_done();
          break;
        case json::parse_event_t::value:
          element_done();
          break;
        case json::parse_event_t::key: {
          auto [key, added] = keys.back().insert(std::move(parsed.get_ref<std::string&>()));
          if (noting) noting->open.back().key = *key;  // kept by the set while the value is read
          if (added) break;
          if (duplicate.empty()) duplicate = *key;
          if (noting) noting->note(*key);
          break;
        }
      }
      return true;
    };
    json value = json::parse(text, check);
    if (repeats.refuse && !duplicate.empty())
      throw Error(fmt::format("duplicate key \"{}\" in JSON object", duplicate));
    if (noting) noting->publish(*repeats.noted);
    return value;
  } catch (const json::exception& e) {
    throw Error(e.what());
  }
}

}  // namespace

json parse_json(std::string_view text, bool refuse_duplicates) {
  return parse_with(text, Repeats{refuse_duplicates, nullptr});
}

json parse_json_noting_repeats(std::string_view text, RepeatedMembers& repeated) {
  repeated = RepeatedMembers();
  return parse_with(text, Repeats{false, &repeated});
}

namespace {

/// The reference tokens of a JSON pointer, unescaped; none when `pointer` is not one.
std::optional<std::vector<std::string>> pointer_tokens(std::string_view pointer) {
  try {
    json::json_pointer path{std::string(pointer)};
    std::vector<std::string> tokens;
    for (; !path.empty(); path.pop_back()) tokens.push_back(path.back());
    return std::vector<std::string>(tokens.rbegin(), tokens.rend());
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

bool RepeatedMembers::stands_at(size_t place, std::span<const std::string> tokens) const {
  for (auto token = tokens.rbegin(); token != tokens.rend(); ++token) {
    if (place == Notes::kTop || notes_->places[place].token != *token) return false;
    place = notes_->places[place].parent;
  }
  return is_root(place);
}

bool RepeatedMembers::is_root(size_t place) const {
  return std::binary_search(roots_.begin(), roots_.end(), place);
}

bool RepeatedMembers::contains(std::string_view pointer) const {
  const std::optional<std::vector<std::string>> tokens = pointer_tokens(pointer);
  if (!notes_ || !tokens || tokens->empty()) return false;
  const std::span<const std::string> parents(tokens->data(), tokens->size() - 1);
  for (const Notes::Repeat& repeat : notes_->repeats)
    if (repeat.key == tokens->back() && stands_at(repeat.object, parents)) return true;
  return false;
}

RepeatedMembers RepeatedMembers::below(std::string_view pointer) const {
  const std::optional<std::vector<std::string>> tokens = pointer_tokens(pointer);
  RepeatedMembers view;
  if (!notes_ || !tokens) return view;
  view.notes_ = notes_;
  if (tokens->empty()) view.roots_ = roots_;
  for (size_t place = 0; place < notes_->places.size() && !tokens->empty(); ++place)
    if (stands_at(place, *tokens)) view.roots_.push_back(place);
  return view;
}

size_t RepeatedMembers::size() const {
  if (!notes_) return 0;
  if (is_root(Notes::kTop)) return notes_->repeats.size();
  // Which places lie within a root, in one pass: a place is always made after its parent.
  std::vector<bool> within(notes_->places.size());
  for (size_t place = 0; place < within.size(); ++place) {
    const size_t parent = notes_->places[place].parent;
    within[place] = is_root(place) || (parent != Notes::kTop && within[parent]);
  }
  return std::count_if(notes_->repeats.begin(), notes_->repeats.end(), [&](const Notes::Repeat& repeat) {
    return repeat.object != Notes::kTop && within[repeat.object];
  });
}

}  // namespace common
