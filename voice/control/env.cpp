/*
 * Reads the QUARN_VOICE_* environment variables into a Settings value. env_text is the base rule:
 * an unset variable or one that is not valid UTF-8 counts as absent. env and env_flag add
 * fallbacks on top of it, and target_from and vad_db_from turn optional text into typed values,
 * falling back to a default rather than failing. address_error checks only the two listening
 * addresses.
 */
#include "voice/control/env.h"

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "voice/control/http_server.h"
#include "voice/control/unicode.h"

namespace voice {

// Port 11434 is the chat server's own default. Transcripts go to this computer's own chat server
// unless the owner names another one in QUARN_VOICE_BRAIN: nothing said leaves the computer by
// default.
constexpr std::string_view kDefaultBrain = "127.0.0.1:11434";
constexpr std::string_view kDefaultModel = "qwen3:8b";

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  // An invalid value is treated exactly like an unset one, so env and env_flag fall back to their
  // defaults for it.
  if (value == nullptr || !unicode::valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::string env(const char* name, std::string_view fallback) {
  if (auto value = env_text(name)) return std::move(*value);
  return std::string(fallback);
}

// The default is turned into "1" or "0" and compared with the same rule, so "true", "01" and " 1"
// are all off, even when the default is on.
bool env_flag(const char* name, bool default_on) { return env(name, default_on ? "1" : "0") == "1"; }

std::optional<std::string> target_from(const std::optional<std::string>& value) {
  constexpr std::string_view kPrefix = "terminal:";
  if (!value || !value->starts_with(kPrefix)) return std::nullopt;
  // "terminal:claude" gives "claude"; "terminal:" gives the empty target, which is still a target
  // and not chat mode.
  return value->substr(kPrefix.size());
}

double vad_db_from(const std::optional<std::string>& value) {
  constexpr double kDefault = -40.0;
  if (!value || value->empty()) return kDefault;
  std::string_view text = *value;
  // from_chars takes a leading minus but not a plus; a plus followed by another sign is refused.
  if (text.front() == '+') {
    text.remove_prefix(1);
    // "+3" becomes "3" and parses as 3; "+-3" and "++3" are refused here, because from_chars would
    // otherwise take the minus in "-3".
    if (text.empty() || text.front() == '-' || text.front() == '+') return kDefault;
  }
  double parsed = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  // The whole text must be consumed: "0x10" stops after the 0 and "-35 " stops at the space, so
  // both fall back to -40.
  if (ec != std::errc() || end != text.data() + text.size()) return kDefault;
  return parsed;
}

std::optional<std::string> address_setting_error(std::string_view name, std::string_view value) {
  const std::optional<std::string> problem = http::address_problem(value);
  if (!problem) return std::nullopt;
  // The line ends in a newline and quotes the value as given, with no escaping.
  return fmt::format("{}=\"{}\" is not an address: {}\n", name, value, *problem);
}

Settings Settings::from_env() {
  Settings s;
  s.brain = env("QUARN_VOICE_BRAIN", kDefaultBrain);
  s.model = env("QUARN_VOICE_MODEL", kDefaultModel);
  s.kokoro = env("QUARN_VOICE_KOKORO", "127.0.0.1:8788");
  s.aec = env_flag("QUARN_VOICE_AEC", true);
  s.wake = env_flag("QUARN_VOICE_WAKE", true);
  s.target = target_from(env_text("QUARN_VOICE_TARGET"));
  s.termd = env("QUARN_VOICE_TERMD", "127.0.0.1:7700");
  s.vad_db = vad_db_from(env_text("QUARN_VOICE_VAD_DB"));
  s.start_on = env_flag("QUARN_VOICE_START_ON", true);
  s.listen = env_flag("QUARN_VOICE_LISTEN", false);
  s.ctl = env("QUARN_VOICE_CTL", "127.0.0.1:8802");
  s.local_tts = env_flag("QUARN_VOICE_LOCAL_TTS", true);
  s.smart_turn = env_flag("QUARN_VOICE_SMART_TURN", true);
  s.silero = env_flag("QUARN_VOICE_SILERO", true);
  // Any value turns debug on, even "0" or the empty text; only an unset or non-UTF-8 variable
  // leaves it off.
  s.debug = env_text("QUARN_VOICE_DEBUG").has_value();
  s.origins = env_text("QUARN_VOICE_ORIGINS");
  return s;
}

std::optional<std::string> Settings::address_error() const {
  // When both addresses are unusable only the QUARN_VOICE_CTL refusal is returned.
  if (auto error = address_setting_error("QUARN_VOICE_CTL", ctl)) return error;
  return address_setting_error("QUARN_VOICE_KOKORO", kokoro);
}

}  // namespace voice
