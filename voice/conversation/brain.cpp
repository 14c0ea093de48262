#include "voice/conversation/brain.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/text.h"
#include "common/utf8.h"
#include "voice/control/http_client.h"
#include "voice/control/http_server.h"
#include "voice/control/unicode.h"

namespace voice {
namespace {

using nlohmann::json;
using Answer = boost::system::result<std::string, std::string>;

constexpr int kConnectMs = 5000;
/// Status and header lines are short; a longer one is not a chat server's.
constexpr size_t kMaxHeadLine = 8192;
/// Chunk data is taken in pieces of at most this size, so a huge declared size allocates nothing.
constexpr size_t kReadPiece = 64 * 1024;

Answer failure(std::string text) { return Answer(boost::system::in_place_error, std::move(text)); }

std::string describe(http::Reader::Status status) {
  switch (status) {
    case http::Reader::Status::eof:
      return "connection closed";
    case http::Reader::Status::too_long:
      return "line too long";
    default:
      return "no data in time, or the connection failed";
  }
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

/// The chunk size of a size line: hexadecimal with an optional "+"; nothing ends the body.
std::optional<uint64_t> chunk_size(std::string_view line) {
  line = trim(line.substr(0, line.find(';')));
  if (line.starts_with('+')) line.remove_prefix(1);
  if (line.empty()) return std::nullopt;
  uint64_t size = 0;
  const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
  if (ec != std::errc() || end != line.data() + line.size() || size == 0) return std::nullopt;
  return size;
}

/// Reads the answer's lines and hands each to the line handler.
class Stream {
 public:
  Stream(const std::atomic<bool>& cancel, const std::function<void(const std::string&)>& on_piece)
      : cancel_(cancel), on_piece_(on_piece) {}

  /// Takes every complete line out of `pending` (and, with `last`, what remains). False once the
  /// handler says stop.
  bool drain(std::string& pending, bool last) {
    size_t start = 0;
    bool go_on = true;
    while (go_on) {
      const size_t nl = pending.find('\n', start);
      if (nl == std::string::npos) break;
      go_on = handle(std::string_view(pending).substr(start, nl - start));
      start = nl + 1;
    }
    pending.erase(0, start);
    if (go_on && last && !pending.empty()) go_on = handle(pending);
    return go_on;
  }

  bool cancelled() const { return cancelled_; }
  std::string& answer() { return answer_; }

 private:
  bool handle(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (cancel_.load()) {
      cancelled_ = true;
      return false;
    }
    const std::string text = common::utf8_lossy(line);
    auto outcome = llm::parse_sse_line(text);
    if (std::holds_alternative<llm::StreamEnd>(outcome)) return false;
    if (auto* piece = std::get_if<std::string>(&outcome)) {
      on_piece_(*piece);
      answer_ += *piece;
    }
    return true;
  }

  const std::atomic<bool>& cancel_;
  const std::function<void(const std::string&)>& on_piece_;
  std::string answer_;
  bool cancelled_ = false;
};

}  // namespace

Answer Brain::ask(const std::vector<Message>& messages, const std::atomic<bool>& cancel,
                  const std::function<void(const std::string&)>& on_piece) const {
  if (cancel.load()) return failure("cancelled");
  const std::string body = brain::request_body(model, messages);
  auto socket = http::connect_to(address, kConnectMs, http::Attempt::every_address);
  if (!socket) {
    // Every connect failure reads the same; only the resolver's own failure is told apart.
    if (socket.error() == "connect failed") return failure("connect failed");
    return failure("resolve: " + socket.error());
  }
  const std::string request = fmt::format(
      "POST /v1/chat/completions HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      address, body.size(), body);
  if (!http::write_all(socket->get(), request))
    return failure(fmt::format("write: {}", std::strerror(errno)));

  http::Reader reader(socket->get(), read_timeout);
  std::string line;
  if (auto got = reader.read_line(line, kMaxHeadLine); got != http::Reader::Status::ok)
    return failure("read status: " + describe(got));
  if (!common::is_valid_utf8(line)) return failure("read status: stream did not contain valid UTF-8");
  std::string_view rest = trim(line);
  const size_t gap = rest.find_first_of(" \t");
  if (gap == std::string_view::npos) return failure("bad status line");
  std::string_view code = trim(rest.substr(gap));
  code = code.substr(0, code.find_first_of(" \t"));
  if (code.starts_with('+')) code.remove_prefix(1);
  uint16_t status = 0;
  const auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
  if (ec != std::errc() || end != code.data() + code.size() || code.empty())
    return failure(std::string("status parse: ") + (code.empty() ? "cannot parse integer from empty string"
                                                    : ec == std::errc::result_out_of_range
                                                        ? "number too large to fit in target type"
                                                        : "invalid digit found in string"));

  bool chunked = false;
  for (;;) {
    const auto got = reader.read_line(line, kMaxHeadLine);
    if (got == http::Reader::Status::eof) break;
    if (got != http::Reader::Status::ok) return failure("read header: " + describe(got));
    if (trim(line).empty()) break;
    if (const size_t colon = line.find(':'); colon != std::string::npos) {
      const std::string_view text(line);
      if (common::equal_ignoring_ascii_case(trim(text.substr(0, colon)), "transfer-encoding") &&
          common::equal_ignoring_ascii_case(trim(text.substr(colon + 1)), "chunked"))
        chunked = true;
    }
  }

  Stream stream(cancel, on_piece);
  std::string pending;
  size_t received = 0;
  const std::string too_large = fmt::format("answer larger than {} bytes", brain::kMaxAnswerBytes);
  if (chunked) {
    for (bool go_on = true; go_on;) {
      const auto got = reader.read_line(line, kMaxHeadLine);
      if (got != http::Reader::Status::ok) return failure("read chunk size: " + describe(got));
      const auto size = chunk_size(line);
      if (!size) break;
      if (*size > brain::kMaxAnswerBytes - received) return failure("read chunk data: " + too_large);
      received += *size;
      std::string piece;
      for (uint64_t left = *size; left > 0; left -= piece.size()) {
        const auto status_data = reader.read_exact(piece, std::min<uint64_t>(left, kReadPiece));
        if (status_data != http::Reader::Status::ok)
          return failure("read chunk data: " + describe(status_data));
        pending += piece;
      }
      if (const auto crlf = reader.read_exact(piece, 2); crlf != http::Reader::Status::ok)
        return failure("read chunk CRLF: " + describe(crlf));
      go_on = stream.drain(pending, false);
    }
  } else {
    std::string piece;
    for (;;) {
      const auto got = reader.read_line(piece, brain::kMaxAnswerBytes - received);
      if (got == http::Reader::Status::eof) break;
      if (got == http::Reader::Status::too_long) return failure("read body: " + too_large);
      if (got != http::Reader::Status::ok) return failure("read body: " + describe(got));
      received += piece.size();
      pending += piece;
    }
    stream.drain(pending, true);
  }
  socket->reset();
  if (stream.cancelled()) return failure("cancelled");
  if (status != 200) return failure(fmt::format("brain {}", status));
  return Answer(boost::system::in_place_value, std::move(stream.answer()));
}

namespace brain {

std::string request_body(std::string_view model, const std::vector<Message>& messages) {
  json list = json::array();
  for (const Message& m : messages) list.push_back({{"content", m.content}, {"role", m.role}});
  json body = {{"messages", std::move(list)}, {"model", model}, {"stream", true}};
  const char* no_think = std::getenv("QUARN_VOICE_NO_THINK");
  if (no_think != nullptr && std::string_view(no_think) == "1") body["reasoning_effort"] = "none";
  return common::json_text(body);
}

}  // namespace brain

namespace llm {

SseLine parse_sse_line(std::string_view line) {
  if (!line.starts_with("data:")) return {};
  const std::string_view rest = unicode::trim(line.substr(5));
  if (rest == "[DONE]") return StreamEnd{};
  const json value = json::parse(rest, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return {};
  const auto choices = value.find("choices");
  if (choices == value.end() || !choices->is_array() || choices->empty()) return {};
  const json& first = (*choices)[0];
  if (!first.is_object()) return {};
  const auto delta = first.find("delta");
  if (delta == first.end() || !delta->is_object()) return {};
  const auto content = delta->find("content");
  if (content == delta->end() || !content->is_string() || content->get_ref<const std::string&>().empty())
    return {};
  return content->get<std::string>();
}

}  // namespace llm

std::vector<std::string> SentenceChunker::push(std::string_view piece) {
  buffer_ += piece;
  std::vector<std::string> sentences;
  for (;;) {
    size_t end = std::string::npos;
    for (size_t i = 0; i < buffer_.size(); ++i) {
      const char c = buffer_[i];
      if (c == '\n' || c == '!' || c == '?') {
        end = i;
        break;
      }
      if (c == '.') {
        if (i + 1 == buffer_.size()) break;  // the next piece may continue a number such as 3.5
        if (!std::isdigit(static_cast<unsigned char>(buffer_[i + 1]))) {
          end = i;
          break;
        }
      }
    }
    if (end == std::string::npos) return sentences;
    const std::string_view sentence = unicode::trim(std::string_view(buffer_).substr(0, end + 1));
    if (!sentence.empty()) sentences.emplace_back(sentence);
    buffer_.erase(0, end + 1);
  }
}

std::optional<std::string> SentenceChunker::flush() {
  const std::string text(unicode::trim(buffer_));
  buffer_.clear();
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace voice
