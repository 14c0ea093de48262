#pragma once
// The chat-completions client: one streamed question per connection to an OpenAI-compatible
// chat server, and the sentence cutter that lets the answer be spoken while it streams in.

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/system/result.hpp>

namespace voice {

struct Message {
  std::string role;  // "system", "user" or "assistant"
  std::string content;
};

/// The chat server's address ("host:port", QUARN_VOICE_BRAIN) and the model name. Holds no
/// connection: each ask opens and closes its own.
struct Brain {
  std::string address;
  std::string model;
  /// How long the answer may go without a byte before the question fails.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(120)};
  /// How long the whole question may take, from connecting to the last byte.
  std::chrono::milliseconds total_timeout{std::chrono::minutes(5)};

  /// Sends one streamed question and hands every non-empty text piece to `on_piece` as it
  /// arrives, on the calling thread; nothing is handed on before the status is known to be 2xx.
  /// Blocks until the stream ends ("[DONE]", its length, its last chunk or the close), fails or
  /// is cancelled: a set cancel flag ends the question, its connection included, within about
  /// 20 ms whatever the server does. The result is the whole answer, or an error text
  /// ("cancelled", "connect failed", "brain 404", "read body: ...").
  boost::system::result<std::string, std::string> ask(
      const std::vector<Message>& messages, const std::atomic<bool>& cancel,
      const std::function<void(const std::string&)>& on_piece) const;
};

namespace brain {

/// The most an answer may hold; a server that sends more is cut off with an error.
inline constexpr size_t kMaxAnswerBytes = 4 << 20;

/// The compact request body, keys sorted; "reasoning_effort": "none" only when
/// QUARN_VOICE_NO_THINK is exactly "1" (read at each call).
std::string request_body(std::string_view model, const std::vector<Message>& messages);

}  // namespace brain

namespace llm {

struct StreamEnd {};
/// One server-sent-events line: a piece of text, the end of the stream, or nothing.
using SseLine = std::variant<std::monostate, std::string, StreamEnd>;
SseLine parse_sse_line(std::string_view line);

}  // namespace llm

/// Cuts streamed text into sentences that can be spoken one by one: a sentence ends at a line
/// feed, '!', '?', or a '.' not followed by a digit. Each byte is looked at once, however the text
/// is split into pieces. Owned by one thread.
class SentenceChunker {
 public:
  /// Appends `piece`; returns the complete sentences now available, in order.
  std::vector<std::string> push(std::string_view piece);
  /// What is left, trimmed, or nothing when that is empty; the buffer is empty afterwards.
  std::optional<std::string> flush();

 private:
  /// The text after the last sentence end.
  std::string buffer_;
  /// How much of buffer_ is known to hold no sentence end; the next push looks on from there.
  size_t scanned_ = 0;
};

}  // namespace voice
