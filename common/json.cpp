#include "common/json.h"

#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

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
    default:
      out += library_text(value);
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

}  // namespace

std::string json_text(const json& value) {
  std::string out;
  append_value(value, out);
  return out;
}

std::string json_quote(std::string_view text) { return json_text(json(std::string(text))); }

json parse_json(std::string_view text, bool refuse_duplicates) {
  if (auto at = too_deep_at(text))
    throw Error(fmt::format("syntax error at byte {}: arrays and objects nest deeper than {}", *at + 1,
                            kMaxJsonDepth));
  try {
    if (!refuse_duplicates) return json::parse(text);
    // One set of seen keys per open object; the parser reports keys before their values.
    std::vector<std::set<std::string>> open;
    std::string duplicate;
    auto check = [&](int, json::parse_event_t event, json& parsed) {
      switch (event) {
        case json::parse_event_t::object_start:
          open.emplace_back();
          break;
        case json::parse_event_t::object_end:
          open.pop_back();
          break;
        case json::parse_event_t::key:
          if (!open.back().insert(parsed.get<std::string>()).second && duplicate.empty())
            duplicate = parsed.get<std::string>();
          break;
        default:
          break;
      }
      return true;
    };
    json value = json::parse(text, check);
    if (!duplicate.empty()) throw Error(fmt::format("duplicate key \"{}\" in JSON object", duplicate));
    return value;
  } catch (const json::exception& e) {
    throw Error(e.what());
  }
}

}  // namespace common
