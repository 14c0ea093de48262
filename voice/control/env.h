#pragma once
// The QUARN_VOICE_* settings and the rules by which they are read.

#include <optional>
#include <string>
#include <string_view>

namespace voice {

/// The variable's value when it is set and is valid UTF-8, else nothing. A variable set to the
/// empty text is the empty text.
std::optional<std::string> env_text(const char* name);

/// The variable's value when it is set and is valid UTF-8, else `fallback`.
std::string env(const char* name, std::string_view fallback);

/// A flag: on only when the value (or, for an unset or invalid variable, the default) is exactly "1".
bool env_flag(const char* name, bool default_on);

/// The dictation target of QUARN_VOICE_TARGET: the rest after an exact "terminal:" prefix
/// (possibly empty); nothing, meaning chat mode, for any other value or none.
std::optional<std::string> target_from(const std::optional<std::string>& value);

/// QUARN_VOICE_VAD_DB: a decimal floating-point number (sign, fraction and exponent allowed,
/// nothing around it); -40 when absent or unparsable.
double vad_db_from(const std::optional<std::string>& value);

/// The start-up refusal of an address setting that no listener can take (see
/// http::address_problem): a line naming the setting, its value and what is wrong, such as
/// "QUARN_VOICE_CTL=\"127.0.0.1:99999\" is not an address: the port must be a number from 0 to
/// 65535\n". Nothing for a usable address.
std::optional<std::string> address_setting_error(std::string_view name, std::string_view value);

/// The settings read at start, in the order the program reads them.
struct Settings {
  std::string brain;
  std::string model;
  std::string kokoro;
  bool aec = true;
  bool wake = true;
  std::optional<std::string> target;
  std::string termd;
  double vad_db = -40.0;
  bool start_on = true;
  bool listen = false;
  std::string ctl;
  bool local_tts = true;
  bool smart_turn = true;
  bool silero = true;
  bool debug = false;
  /// QUARN_VOICE_ORIGINS: the web origins besides loopback ones that the two ports answer.
  std::optional<std::string> origins;

  static Settings from_env();
  /// The refusal of QUARN_VOICE_CTL, else of QUARN_VOICE_KOKORO, by address_setting_error.
  std::optional<std::string> address_error() const;
};

}  // namespace voice
