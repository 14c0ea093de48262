#include "voice/speech/speaker_service.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/http_status.h"
#include "common/json.h"
#include "common/mute_marker.h"
#include "common/text.h"
#include "common/utf8.h"
#include "voice/control/unicode.h"
#include "voice/speech/speaker.h"

namespace voice::speaker {
namespace {

using nlohmann::json;

constexpr size_t kMaxBody = 1 << 20;

std::string reply(int status, const json& body) {
  const std::string text = common::json_text(body);
  // A refused page is not told it may read the refusal.
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\n{}"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, common::http_reason(status), status == 403 ? "" : "Access-Control-Allow-Origin: *\r\n",
      text.size(), text);
}

/// The remainder of a Content-Length line: an unsigned decimal with one optional '+'; anything
/// else, overflow included, is 0.
size_t content_length(std::string_view line) {
  std::string_view value = unicode::trim(http::without_line_end(line).substr(15));
  if (value.starts_with('+')) value.remove_prefix(1);
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (value.empty() || ec != std::errc() || end != value.data() + value.size()) return 0;
  return static_cast<size_t>(n);
}

/// The rounded length as the shortest decimal of the 32-bit value, so 0.3 is written 0.3.
double seconds_field(float seconds) {
  const float rounded = std::round(seconds * 10.0f) / 10.0f;
  return std::stod(fmt::format("{}", rounded));
}

json snapshot_fields(const firstrun::Snapshot& s) {
  return {{"models", firstrun::wire_text(s.state)}, {"progress", s.progress}};
}

/// A language value as a refusal quotes it: a value of any length could be sent, and the reply
/// need not repeat more than its start.
std::string quoted_language(std::string_view language) {
  constexpr size_t kShownChars = 40;
  const std::string_view shown = common::utf8_prefix(language, kShownChars);
  return shown.size() == language.size() ? std::string(language) : std::string(shown) + "\u2026";
}

/// Why a speak or render request cannot be taken, or nothing.
std::optional<std::string> refusal(const std::optional<std::string>& body_problem, const std::string& text,
                                   float speed, const std::string& language) {
  if (body_problem) return body_problem;
  if (text.empty()) return "empty";
  if (!(std::isfinite(speed) && speed > 0.0f)) return "speed must be a finite number above 0";
  if (text.size() > kMaxTextBytes) return fmt::format("text too long: at most {} bytes", kMaxTextBytes);
  if (!supported_language(language))
    return fmt::format("unsupported lang \"{}\" (one of {})", quoted_language(language),
                       fmt::join(kLanguages, ", "));
  return std::nullopt;
}

std::string answer(const std::string& method, const std::string& path, const json& body,
                   const std::optional<std::string>& body_problem, Speaker& speaker,
                   const std::function<bool()>& client_gone) {
  auto string_field = [&](const char* key) -> std::optional<std::string> {
    if (body.is_object() && body.contains(key) && body[key].is_string()) return body[key].get<std::string>();
    return std::nullopt;
  };
  const std::string raw_text = string_field("text").value_or("");
  const std::string text(unicode::trim(raw_text));
  const int32_t speaker_id = voice_id(string_field("voice").value_or("af_heart"));
  float speed = 1.0f;
  if (body.is_object() && body.contains("speed") && body["speed"].is_number()) {
    // A number beyond the 32-bit float's range has no float value: it is taken as infinity, which
    // is refused.
    const double asked = body["speed"].get<double>();
    speed = std::abs(asked) <= std::numeric_limits<float>::max() ? static_cast<float>(asked)
                                                                 : std::numeric_limits<float>::infinity();
  }
  const bool queue = body.is_object() && body.contains("queue") && body["queue"] == true;
  const bool priority = body.is_object() && body.contains("priority") && body["priority"].is_boolean() &&
                        body["priority"].get<bool>();
  const std::string language = guess_lang(text, string_field("lang"));

  if (method == "POST" && path == "/speak") {
    if (auto refused = refusal(body_problem, text, speed, language)) return reply(400, {{"err", *refused}});
    // The owner muted the voice in the web app (the companion keeps the marker): say nothing.
    if (common::voice_muted()) return reply(200, {{"muted", true}, {"ok", true}});
    if (auto missing = speaker.ensure_ready()) return reply(503, snapshot_fields(*missing));
    if (!queue) speaker.stop();
    const std::optional<std::string> id =
        speaker.speak(text, speaker_id, speed, language, !queue || priority);
    if (!id) return reply(503, {{"err", kQueueFull}});
    return reply(200, {{"id", *id}, {"ok", true}});
  }
  if (method == "POST" && path == "/stop") {
    speaker.stop();
    return reply(200, {{"ok", true}});
  }
  if (method == "POST" && path == "/render") {
    if (auto refused = refusal(body_problem, text, speed, language))
      return reply(400, {{"err", *refused}, {"ok", false}});
    if (auto missing = speaker.ensure_ready()) {
      json fields = snapshot_fields(*missing);
      fields["ok"] = false;
      return reply(503, fields);
    }
    bool gone = false;
    auto rendered = speaker.render(text, speaker_id, speed, language, [&] { return gone = client_gone(); });
    if (gone) return {};  // nobody to answer
    if (!rendered && rendered.error() == kQueueFull) return reply(503, {{"err", kQueueFull}, {"ok", false}});
    if (!rendered) return reply(500, {{"err", rendered.error()}, {"ok", false}});
    return reply(200, {{"ok", true},
                       {"path", common::utf8_lossy(rendered->path.string())},
                       {"seconds", seconds_field(rendered->seconds)}});
  }
  if (method == "GET" && path == "/state") {
    const SpeakingState state = speaker.state();
    json fields = snapshot_fields(speaker.model_state());
    fields["engine"] = "quarn-voice";
    fields["speaking"] = state.speaking;
    fields["text"] = state.text;
    return reply(200, fields);
  }
  return reply(404, json::object());
}

/// The method and the path (up to '?'): the first two words of the request line.
std::array<std::string, 2> method_and_path(std::string_view request_line) {
  std::array<std::string, 2> words;
  size_t word = 0;
  for (size_t i = 0; i < request_line.size() && word < 2;) {
    while (i < request_line.size() && std::isspace(static_cast<unsigned char>(request_line[i]))) ++i;
    const size_t start = i;
    while (i < request_line.size() && !std::isspace(static_cast<unsigned char>(request_line[i]))) ++i;
    if (i > start) words[word++] = std::string(request_line.substr(start, i - start));
  }
  words[1] = words[1].substr(0, words[1].find('?'));
  return words;
}

/// Where a request ends: its head, then Content-Length bytes of body (0 without one). A head over
/// the limits is answered 431. Renders take the slow lane: each holds its thread until its sound
/// is written.
class RequestFramer : public common::http_server::Framer {
 public:
  common::http_server::Framing feed(std::string_view received, common::http_server::Ending ending) override {
    common::http_server::Framing framing = head_.feed(received, ending);
    if (framing.kind != common::http_server::Framing::Kind::complete) return framing;
    const std::vector<std::string_view> lines = http::head_lines(received.substr(0, framing.head_bytes));
    if (!lines.empty() && method_and_path(lines[0]) == std::array<std::string, 2>{"POST", "/render"})
      framing.lane = common::http_server::Lane::slow;
    for (size_t i = 1; i < lines.size(); ++i) {
      // Matched on the raw line, so "Content-Length :" (a space before the colon) is no length;
      // the last one counts.
      if (lines[i].size() >= 15 && common::ascii_lower(lines[i].substr(0, 15)) == "content-length:")
        framing.body_bytes = content_length(lines[i]);
    }
    return framing;
  }

 private:
  http::HeadFramer head_{false, [](std::string_view problem) { return reply(431, {{"err", problem}}); }};
};

/// The reply to one whole request, or nothing to close the connection unanswered.
std::string handle(const common::http_server::Request& request, Speaker speaker, const http::Guard& guard) {
  // An empty stream is an empty request line; bytes that are not UTF-8 end the connection without
  // a reply (too many header lines were answered 431 by the framer).
  const std::vector<std::string_view> lines = http::head_lines(request.head);
  http::Head head;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!unicode::valid_utf8(lines[i])) return {};
    if (i == 0) {
      head.request_line = std::string(lines[i]);
      continue;
    }
    if (auto header = http::parse_header(lines[i])) head.headers.push_back(std::move(*header));
  }
  if (!guard.allows(head)) return reply(403, {{"err", "forbidden"}});
  // A body past the limit is not read at all: the request is refused for it.
  std::optional<std::string> body_problem;
  if (request.body_too_large) body_problem = fmt::format("body larger than {} bytes", kMaxBody);
  // A body that does not parse, or nests deeper than the shared reader allows, counts as null;
  // speech requests are told what was wrong with it.
  json body;
  try {
    if (!request.body.empty()) body = common::parse_json(request.body);
  } catch (const common::Error& e) {
    body_problem = std::string("body is not JSON: ") + e.what();
  }

  const auto [method, path] = method_and_path(head.request_line);
  return answer(method, path, body, body_problem, speaker, request.client_gone);
}

}  // namespace

std::unique_ptr<common::http_server::Server> serve(http::Listener listener, const Speaker& speaker,
                                                   const ServeOptions& options) {
  common::http_server::Limits limits;
  limits.max_connections = options.max_connections;
  limits.head_time = options.head_time;
  limits.body_time = options.body_time;
  limits.max_body = kMaxBody;
  limits.workers = options.workers;
  limits.slow_workers = options.render_workers;
  limits.slow_waiting = options.render_waiting;
  common::http_server::Port port;
  port.framer = [] { return std::make_unique<RequestFramer>(); };
  port.busy = [text = fmt::format("too many renders: {} running or waiting",
                                  options.render_workers + options.render_waiting)] {
    return reply(503, {{"err", text}, {"ok", false}});
  };
  // Each request works on its own copy of the speaker handle.
  port.handle = [speaker, guard = options.guard](const common::http_server::Request& request) {
    return handle(request, speaker, guard);
  };
  return http::serve(std::move(listener), std::move(port), limits);
}

std::string guess_lang(std::string_view text, const std::optional<std::string>& language) {
  if (language && !language->empty() && *language != "auto") return *language;
  static const std::u32string kMarks = U"ąćęłńóśźż";
  static const std::array<std::u32string_view, 15> kWords = {
      U"nie",   U"że",   U"czy",  U"jest",  U"się",    U"już",    U"teraz", U"kurwa",
      U"przez", U"żeby", U"może", U"tylko", U"jestem", U"będzie", U"mówię"};
  const std::u32string lowered = common::utf8_decode(unicode::lower(text));
  size_t letters = 0, marks = 0, words = 0;
  for (char32_t c : lowered) {
    if (unicode::is_alphabetic(c)) ++letters;
    if (kMarks.find(c) != std::u32string::npos) ++marks;
  }
  auto count_word = [&](std::u32string_view w) {
    const std::u32string_view strip = U".,!?:;";
    while (!w.empty() && strip.find(w.front()) != std::u32string_view::npos) w.remove_prefix(1);
    while (!w.empty() && strip.find(w.back()) != std::u32string_view::npos) w.remove_suffix(1);
    if (std::find(kWords.begin(), kWords.end(), w) != kWords.end()) ++words;
  };
  size_t start = 0;
  for (size_t i = 0; i <= lowered.size(); ++i) {
    if (i == lowered.size() || unicode::is_white_space(lowered[i])) {
      if (i > start) count_word(std::u32string_view(lowered).substr(start, i - start));
      start = i + 1;
    }
  }
  letters = std::max<size_t>(letters, 1);
  if (marks * 40 >= letters) return "pl";
  if (marks == 0) return words > 3 ? "pl" : "en-us";
  return words > 1 ? "pl" : "en-us";
}

}  // namespace voice::speaker
