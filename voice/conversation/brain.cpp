#include "voice/conversation/brain.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/http_client.h"
#include "common/json.h"
#include "common/utf8.h"
#include "voice/control/log.h"
#include "voice/control/unicode.h"

namespace voice {
namespace {

using nlohmann::json;
using Answer = boost::system::result<std::string, std::string>;

Answer failure(std::string text) { return Answer(boost::system::in_place_error, std::move(text)); }

/// Cuts the streamed body into lines and hands each to the line handler.
class Stream {
 public:
  Stream(const std::atomic<bool>& cancel, const std::function<void(const std::string&)>& on_piece)
      : cancel_(cancel), on_piece_(on_piece) {}

  /// Takes the bytes of the body; false once the handler says stop, or the answer is too large.
  bool take(std::string_view bytes) {
    if (bytes.size() > brain::kMaxAnswerBytes - received_) {
      too_large_ = true;
      return false;
    }
    received_ += bytes.size();
    if (!saw_event_) raw_ += bytes;  // kept in case the reply is one JSON document, not a stream
    pending_ += bytes;
    size_t start = 0;
    bool go_on = true;
    while (go_on) {
      const size_t nl = pending_.find('\n', start);
      if (nl == std::string::npos) break;
      go_on = handle(std::string_view(pending_).substr(start, nl - start));
      start = nl + 1;
    }
    pending_.erase(0, start);
    return go_on;
  }

  /// The last line, which has no line feed, once the body is complete.
  void finish() {
    if (!pending_.empty() && !ended_) handle(pending_);
    pending_.clear();
  }

  bool cancelled() const { return cancelled_; }
  bool too_large() const { return too_large_; }
  bool saw_event() const { return saw_event_; }
  std::string& answer() { return answer_; }
  const std::string& raw() const { return raw_; }

 private:
  bool handle(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (cancel_.load()) {
      cancelled_ = true;
      return false;
    }
    const std::string text = common::utf8_lossy(line);
    saw_event_ = saw_event_ || text.starts_with("data:");
    auto outcome = llm::parse_sse_line(text);
    if (std::holds_alternative<llm::StreamEnd>(outcome)) {
      ended_ = true;
      return false;
    }
    if (auto* piece = std::get_if<std::string>(&outcome)) {
      on_piece_(*piece);
      answer_ += *piece;
    }
    return true;
  }

  const std::atomic<bool>& cancel_;
  const std::function<void(const std::string&)>& on_piece_;
  std::string pending_;
  std::string raw_;
  size_t received_ = 0;
  std::string answer_;
  bool cancelled_ = false;
  bool ended_ = false;
  bool too_large_ = false;
  bool saw_event_ = false;
};

/// The answer of a server that replied with one JSON document instead of a stream: the first
/// choice's message content, when it has one.
std::optional<std::string> plain_content(std::string_view body) {
  const json value = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;
  const auto choices = value.find("choices");
  if (choices == value.end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object())
    return std::nullopt;
  const json& first = (*choices)[0];
  const auto message = first.find("message");
  if (message == first.end() || !message->is_object()) return std::nullopt;
  const auto content = message->find("content");
  if (content == message->end() || !content->is_string() || content->get_ref<const std::string&>().empty())
    return std::nullopt;
  return content->get<std::string>();
}

}  // namespace

Answer Brain::ask(const std::vector<Message>& messages, const std::atomic<bool>& cancel,
                  const std::function<void(const std::string&)>& on_piece) const {
  if (cancel.load()) return failure("cancelled");
  common::HttpRequest request;
  request.method = "POST";
  request.url = "http://" + address + "/v1/chat/completions";
  request.body = brain::request_body(model, messages);
  // The head as the chat servers have always been sent it: these lines in this order, nothing more.
  request.headers = {{"Host", address},
                     {"Content-Type", "application/json"},
                     {"Content-Length", std::to_string(request.body->size())},
                     {"Connection", "close"}};
  request.without = {"Accept"};
  common::HttpClientOptions options;
  options.connect_timeout = std::chrono::seconds(5);
  options.no_proxy = true;  // the chat server is named by its address, never reached through a proxy

  Stream stream(cancel, on_piece);
  // A reply that is not 2xx is not an answer: its body is never handed on to be spoken.
  const auto sink = [&](const common::HttpResponse& head, std::string_view bytes) {
    if (head.status < 200 || head.status > 299) return false;
    return stream.take(bytes);
  };
  common::StreamResult result;
  try {
    result = common::HttpClient(options).stream(
        request, {.total_timeout = total_timeout, .no_progress_timeout = read_timeout, .cancel = &cancel},
        sink);
  } catch (const common::Error& e) {
    return failure(e.message());  // curl could not be set up
  }
  using End = common::StreamResult::End;
  if (result.end == End::cancelled || stream.cancelled()) return failure("cancelled");
  const int status = result.head.status;
  if (result.end == End::failed) {
    if (result.failed_at == common::StreamResult::Stage::address) return failure("resolve: " + result.error);
    if (result.failed_at == common::StreamResult::Stage::connect) return failure("connect failed");
    if (!result.head_complete) return failure("read status: " + result.error);
    if (status >= 200 && status <= 299) return failure("read body: " + result.error);
  }
  if (status < 200 || status > 299) return failure(fmt::format("brain {}", status));
  if (stream.too_large())
    return failure(fmt::format("read body: answer larger than {} bytes", brain::kMaxAnswerBytes));
  if (result.end == End::complete) stream.finish();
  if (stream.cancelled()) return failure("cancelled");
  if (!stream.saw_event()) {
    // A server that ignored "stream": say so rather than fall silent, and speak what it said.
    const std::string* type = result.head.header("content-type");
    const std::optional<std::string> content = plain_content(stream.raw());
    log(fmt::format("brain: the reply was not an event stream (Content-Type {}){}", type ? *type : "none",
                    content ? "; speaking its content" : " and holds no answer"));
    if (content) {
      on_piece(*content);
      stream.answer() = *content;
    }
  }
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
  size_t start = 0;  // where the sentence being read begins
  size_t at = scanned_;
  for (; at < buffer_.size(); ++at) {
    const char c = buffer_[at];
    if (c == '.') {
      // The next piece may continue a number such as 3.5: this '.' is looked at again then.
      if (at + 1 == buffer_.size()) break;
      if (std::isdigit(static_cast<unsigned char>(buffer_[at + 1]))) continue;
    } else if (c != '\n' && c != '!' && c != '?') {
      continue;
    }
    const std::string_view sentence = unicode::trim(std::string_view(buffer_).substr(start, at + 1 - start));
    if (!sentence.empty()) sentences.emplace_back(sentence);
    start = at + 1;
  }
  // What is dropped is cut once per piece, not once per sentence: a piece holding many sentences
  // would otherwise move the rest of the buffer for each of them.
  buffer_.erase(0, start);
  scanned_ = at - start;
  return sentences;
}

std::optional<std::string> SentenceChunker::flush() {
  const std::string text(unicode::trim(buffer_));
  buffer_.clear();
  scanned_ = 0;
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace voice
