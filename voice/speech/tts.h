#pragma once
// The client of a text-to-speech port, ours or another Kokoro-compatible server: queue speech,
// stop it, and ask whether anything is being spoken.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

namespace voice {
namespace tts {

struct PostReply {
  uint16_t status = 0;
  std::string body;
};

/// A client for one address ("host:port"). Holds no connection: every call opens its own, so
/// any thread may call it.
class Kokoro {
 public:
  static Kokoro make(std::string address);

  /// Queues `text` behind whatever is being spoken; the server's job id (empty when the reply
  /// has none), or an error text ("kokoro 503" for a refusal).
  boost::system::result<std::string, std::string> speak(std::string_view text) const;
  boost::system::result<void, std::string> stop() const;
  /// One POST; the reply's status and body, or the system's error text.
  boost::system::result<PostReply, std::string> post(std::string_view path, std::string_view body) const;

  const std::string& address() const { return address_; }
  const std::string& voice() const { return voice_; }

 private:
  Kokoro(std::string address, std::string voice) : address_(std::move(address)), voice_(std::move(voice)) {}
  std::string address_;
  std::string voice_;
};

}  // namespace tts

/// The body of GET /state at `address`, whatever its status, or nothing when no reply came within
/// 2 s.
std::optional<std::string> kokoro_state(const std::string& address);

/// True when a body of GET /state says the server is speaking.
bool state_says_speaking(std::string_view state);

/// True when the server at `address` says it is speaking; false in every other case.
bool kokoro_speaking(const std::string& address);

}  // namespace voice
