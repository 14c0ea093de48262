#pragma once
// The browser's DevTools pipe: the launcher mode of the companion that hands the browser its
// descriptors 3 and 4, and the companion's end of the pipe pair (`PipeCdp`).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/process.h"
#include "common/unique_fd.h"
#include "companion/core/dispatch.h"

namespace companion::cdp_pipe {

/// The page the browser opens at start.
inline constexpr std::string_view kWhatsAppPage = "https://web.whatsapp.com/";

/// Claims `--whatsapp-pipe-launcher BROWSER PROFILE_DIR` as the first arguments. Runs before any
/// other start-up step, with the environment exactly as inherited. In launcher mode it moves
/// standard input and output to descriptors 3 and 4, points 0 to 2 at the null device, runs the
/// browser and ends the process with the browser's exit code; it returns only by throwing.
Dispatch dispatch_helper(const Args& args);

/// Quotes one argument so that the Microsoft C runtime's command-line splitting gives it back
/// unchanged: always wrapped in double quotes, backslash runs doubled before a quote and at the
/// end. The result ends with a terminating 0 unit.
std::u16string windows_quote_arg(std::u16string_view text);

/// Whether a DevTools message is the reply to request `id`: its "id" is a non-negative integer
/// equal to it (a string "1" is not).
bool is_reply_to(const nlohmann::json& message, uint64_t id);

/// The companion's end of one browser pipe pair: NUL-framed JSON messages, one exchange at a
/// time. Not thread-safe: the caller holds the pipe for the whole of each exchange. Blocking.
class PipeCdp {
 public:
  /// `reader` is the browser's descriptor 4, `writer` its descriptor 3.
  PipeCdp(common::UniqueFd reader, common::UniqueFd writer);
  ~PipeCdp();
  PipeCdp(const PipeCdp&) = delete;
  PipeCdp& operator=(const PipeCdp&) = delete;

  /// Sends one request and returns the reply's "result" (null when it has none). Events and
  /// replies to other ids are dropped. Write and reading share one deadline (10 s by default).
  /// Throws common::Error ("CDP request rejected", "CDP frame too large", "CDP pipe timed out",
  /// the I/O or JSON error); any failure breaks the pipe for good ("CDP pipe closed after an
  /// earlier error").
  nlohmann::json raw(std::string_view method, const nlohmann::json& params,
                     const std::optional<std::string>& session_id);

  /// The DevTools session of the attached WhatsApp page; the command layer fills it.
  std::optional<std::string> session_id;

  bool broken() const { return broken_; }
  /// For tests: a shorter exchange limit.
  void set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

 private:
  struct Frame;
  nlohmann::json exchange(std::string_view method, const nlohmann::json& params,
                          const std::optional<std::string>& session_id);

  common::UniqueFd reader_;
  std::string buffer_;  // read but not yet taken, at most 8192 bytes per read
  size_t buffer_pos_ = 0;
  common::UniqueFd writer_;
  uint64_t next_id_ = 0;
  bool broken_ = false;
  std::chrono::milliseconds timeout_{10000};
};

/// A launched helper (its process group holds the browser) and the pipe to the browser.
struct Launched {
  std::unique_ptr<common::GroupChild> child;
  std::unique_ptr<PipeCdp> pipe;
};

/// Starts `helper` (the companion itself unless given) in launcher mode for `browser` and
/// `profile`, with fresh pipes for its standard input and output. Nothing is written yet.
/// Throws common::Error with the system's message.
Launched launch(const std::filesystem::path& browser, const std::filesystem::path& profile,
                std::optional<std::filesystem::path> helper = std::nullopt);

}  // namespace companion::cdp_pipe
