#pragma once
// The WhatsApp Web bridge: the owner's own browser, started on a profile of its own and driven
// over the DevTools protocol; connect, status, disconnect, chats, one chat and paced sending.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/process.h"
#include "companion/core/route.h"
#include "companion/messaging/cdp_session.h"

namespace companion::whatsapp_web {

/// A one-permit queue served in arrival order: the first to ask is the first to get it.
class FairPermit {
 public:
  /// Holds the permit for its lifetime.
  class Held {
   public:
    explicit Held(FairPermit& permit);
    ~Held();
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    FairPermit& permit_;
  };

  /// How many wait for the permit now (for tests).
  uint64_t waiting();

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  uint64_t next_ticket_ = 0;
  uint64_t serving_ = 0;
};

/// The running browser of the bridge.
struct BrowserSession {
  std::unique_ptr<common::GroupChild> child;  // the pipe launcher, or the fallback browser itself
  Endpoint endpoint;
  bool risk_accepted = true;
};

/// The send pacing record: at least 3 s between sends, at most 60 an hour.
struct PacingGuard {
  using Instant = std::chrono::steady_clock::time_point;
  std::deque<Instant> sends;  // oldest first
  std::optional<Instant> last;

  /// Records a send at `now`, or throws the pacing or hourly refusal and records nothing.
  void check_and_record(Instant now);
};

/// The process-wide bridge (`global()`), never dropped. Every operation blocks and is meant for a
/// worker thread; web app requests and push watchers may call it at the same time. Whatever
/// talks to the browser holds the one permit, first come first served.
class WhatsAppWeb {
 public:
  nlohmann::json connect(const nlohmann::json& body);
  nlohmann::json disconnect();
  /// Never fails.
  nlohmann::json status();
  nlohmann::json chats();
  nlohmann::json chat(std::string_view id);
  nlohmann::json send(const nlohmann::json& body);

  /// A clone of the live session's endpoint; none (and the slot emptied) when its process ended.
  std::optional<Endpoint> endpoint();
  bool risk_accepted();
  std::string transport_label();
  std::optional<std::string> transport_warning();

  /// Where the pipe launcher lives; the running program unless set (tests point it elsewhere).
  std::optional<std::filesystem::path> helper_program;

 private:
  /// Starts the browser, over the pipe or else the TCP fallback. The permit is held.
  void start_session(const std::filesystem::path& browser);

  std::mutex session_mutex_;
  std::optional<BrowserSession> session_;
  FairPermit permit_;
  std::mutex pacing_mutex_;
  PacingGuard pacing_;
};

WhatsAppWeb& global();

/// QUARN_WHATSAPP_BROWSER when it names a file, else a Chromium-family browser on PATH or under
/// PROGRAMFILES, PROGRAMFILES(X86) and LOCALAPPDATA.
std::optional<std::filesystem::path> find_browser();

/// The browser profile folder under the local data folder; throws "No LOCALAPPDATA folder".
std::filesystem::path whatsapp_profile_dir();

/// Digits of an international number: "00" and national UK mobile forms made international,
/// 7 to 15 digits without a leading 0. Throws "Invalid WhatsApp phone number.".
std::string normalize_phone_digits(std::string_view text);

/// Percent-encodes every byte but ASCII letters, digits and "-._~"; a space is "%20".
std::string encode_query_component(std::string_view text);

/// The /api/whatsapp routes.
RouteOutcome handle(std::string_view method, std::string_view path, const nlohmann::json& body);

}  // namespace companion::whatsapp_web
