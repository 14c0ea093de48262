#pragma once
// The message push watcher: every 60 s it looks at WhatsApp Web and Telegram for new messages of
// the chosen people and types one-line notices into station right:pty:1.

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace companion {
class TelegramAdapter;
}  // namespace companion

namespace companion::message_push {

enum class Source { whatsapp, telegram };

/// One Telegram message as the watcher reads it.
struct IncomingMsg {
  std::string id;
  std::string text;
  bool out = false;
};

/// The waiting notices of one source key.
struct PendingBatch {
  std::string label;
  std::vector<std::string> texts;
  Source source = Source::whatsapp;
};

/// The watcher's memory, owned by one watcher task; no lock.
class MessagePushWatcher {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  /// Reads the state saved in the workspace `root` (push-last-seen.json); empty when there is
  /// none or it is damaged. Without a root nothing is read or saved.
  explicit MessagePushWatcher(std::optional<std::filesystem::path> root);

  void ingest_whatsapp_summary(const std::string& chat_id, const std::string& label,
                               const std::string& last_message, const std::string& time, bool unread,
                               bool notify);
  void ingest_messages(Source source, const std::string& source_id, const std::string& label,
                       const std::vector<IncomingMsg>& messages, bool notify);
  bool record_seen(const std::string& key, const std::string& id);
  void enqueue(const std::string& key, Source source, const std::string& label, const std::string& text);
  /// (key, notice) of every batch that may be delivered at `now`.
  std::vector<std::pair<std::string, std::string>> take_due(Instant now) const;
  void mark_delivered(const std::string& key, Instant when);
  void save_if_dirty();

  const std::map<std::string, PendingBatch>& pending() const { return pending_; }
  bool dirty() const { return dirty_; }

 private:
  std::optional<std::filesystem::path> root_;
  std::map<std::string, std::deque<std::string>> seen_order_;
  std::map<std::string, std::set<std::string>> seen_set_;
  std::map<std::string, std::string> last_summary_;
  std::map<std::string, Instant> last_delivery_;
  std::map<std::string, PendingBatch> pending_;
  bool dirty_ = false;
};

/// Types a notice into a station; whether it was typed. Throws on failure. The relay hands in
/// the station manager's, so the watcher needs no station code of its own.
using SendLine = std::function<bool(std::string_view station, std::string_view notice)>;

/// What one pass reads and where it delivers; the real ones or a test's.
struct PushSources {
  std::function<nlohmann::json()> whatsapp_status;
  std::function<nlohmann::json()> whatsapp_chats;  // throws when the list cannot be read
  std::function<nlohmann::json()> telegram_status;
  std::function<nlohmann::json(std::string_view person)> telegram_chat;  // throws
  SendLine send_line;
  std::function<MessagePushWatcher::Instant()> now;
  /// Set when the watcher's connection ended: the pass stops at its next step.
  std::shared_ptr<const std::atomic<bool>> cancelled;
};

/// One polling pass. Blocks; never fails.
void poll_once(const std::filesystem::path& root, MessagePushWatcher& watcher, const PushSources& sources);

/// The first tick at or after `now` on the grid start + k * period, k >= 1, later than any
/// earlier tick: missed ticks are skipped, never caught up.
MessagePushWatcher::Instant next_tick(MessagePushWatcher::Instant start, MessagePushWatcher::Instant now,
                                      std::chrono::steady_clock::duration period);

/// Ends a watcher; the relay calls it when the connection ends. Safe from any thread.
class WatcherHandle {
 public:
  virtual ~WatcherHandle() = default;
  virtual void cancel() = 0;
};

/// The process-wide WhatsApp bridge and the Telegram adapter as sources, delivering through
/// `send_line`.
PushSources live_sources(SendLine send_line, const TelegramAdapter& telegram);

/// Starts one watcher task on `io` over `sources`, its passes on `pool`: a pass at once and then
/// one on every tick of `period` until cancelled. Call on the io thread.
std::shared_ptr<WatcherHandle> spawn_watcher(boost::asio::io_context& io, boost::asio::thread_pool& pool,
                                             const std::filesystem::path& root, PushSources sources,
                                             std::chrono::steady_clock::duration period);

/// Starts one watcher task on `io`, its passes on `pool`: a pass at once and then one every 60 s
/// until cancelled. Call on the io thread.
std::shared_ptr<WatcherHandle> spawn_watcher(boost::asio::io_context& io, boost::asio::thread_pool& pool,
                                             const std::filesystem::path& root, SendLine send_line,
                                             const TelegramAdapter& telegram);

}  // namespace companion::message_push
