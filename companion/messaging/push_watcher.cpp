/*
 * Polls WhatsApp Web and Telegram for the chosen targets, remembers what it has already seen, and
 * types throttled one-line notices into a single station. poll_once drives one pass: it loads the
 * targets, feeds chat summaries and message lists into a MessagePushWatcher, saves the watcher's
 * state, then asks take_due for notices and marks each typed one with mark_delivered. The first
 * sight of any chat or person only records a baseline, and later passes queue what is new into one
 * batch per key. A Task couples the watcher with a coroutine that runs a pass on the pool at once
 * and then on every tick. A shared stop flag lets cancel end both the loop and a pass in progress.
 */
#include "companion/messaging/push_watcher.h"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/json.h"
#include "common/utf8.h"
#include "companion/core/blocking.h"
#include "companion/core/message_text.h"
#include "companion/messaging/message_push.h"
#include "companion/messaging/telegram.h"
#include "companion/messaging/whatsapp_web.h"

namespace companion::message_push {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using common::Error;
using nlohmann::json;
using Instant = MessagePushWatcher::Instant;

// Cap on remembered ids per key. record_seen drops the oldest ids beyond it, so a chat answer
// longer than this makes forgotten ids look new again on every pass.
constexpr size_t kSeenPerKey = 200;
// Default tick of the watcher loop, used by the spawn_watcher overload that takes no period.
constexpr auto kPeriod = std::chrono::seconds(60);
// Least time between two notices for the same key, compared in whole seconds by take_due.
constexpr auto kDeliveryGap = std::chrono::seconds(30);
// Every notice is typed into this one station.
constexpr std::string_view kStation = "right:pty:1";

std::string key_of(Source source, std::string_view id) {
  return fmt::format("{}:{}", source == Source::whatsapp ? "whatsapp" : "telegram", id);
}

// Returns the member only when it is a string. A non-object, a missing member or another type all
// give an empty string.
std::string string_or_empty(const json& object, const char* name) {
  auto it = object.is_object() ? object.find(name) : object.end();
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A text of only white space counts as blank, so it is never announced as written.
bool has_visible(std::string_view text) { return !common::trim_white_space(text).empty(); }

/// A Telegram message id as text: a string as it is, a signed 64-bit integer in decimal.
std::optional<std::string> message_id(const json& message) {
  auto it = message.is_object() ? message.find("id") : message.end();
  if (it == message.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_unsigned()) {
    const uint64_t v = it->get<uint64_t>();
    // Values above INT64_MAX are refused so that every numeric id fits the signed range. A float
    // such as 1.5 falls through every branch to nullopt, and the caller drops that message.
    if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return std::to_string(v);
  }
  if (it->is_number_integer()) return std::to_string(it->get<int64_t>());
  return std::nullopt;
}

// A pass without a cancelled flag never stops early.
bool cancelled(const PushSources& sources) { return sources.cancelled && sources.cancelled->load(); }

void whatsapp_pass(const std::vector<PushTarget>& targets, MessagePushWatcher& watcher,
                   const PushSources& sources) {
  // Any state but "connected" skips WhatsApp for this pass and leaves every stored summary as it
  // was.
  const json status = sources.whatsapp_status();
  if (string_or_empty(status, "state") != "connected") return;
  json chats;
  try {
    chats = sources.whatsapp_chats();
  } catch (const Error&) {
    // A chat list that throws common::Error skips WhatsApp for this pass only. Other exception
    // types pass out of this function.
    return;
  }
  auto list = chats.is_object() ? chats.find("chats") : chats.end();
  if (list == chats.end() || !list->is_array()) return;
  for (const json& chat : *list) {
    const std::string chat_id = string_or_empty(chat, "id");
    const auto phone = chat.is_object() ? chat.find("phone") : chat.end();
    // Without a string phone, the chat id itself is tried as the phone text.
    const std::string phone_text =
        phone != chat.end() && phone->is_string() ? phone->get<std::string>() : chat_id;
    std::optional<std::string> digits;
    // A phone that cannot be normalized leaves digits empty, so only an exact chat id match
    // remains.
    try {
      digits = whatsapp_web::normalize_phone_digits(phone_text);
    } catch (const Error&) {
    }
    const PushTarget* match = nullptr;
    // The first target whose whatsapp value equals either the normalized digits or the raw chat id
    // wins. A chat with no matching target is ignored and gets no summary.
    for (const PushTarget& target : targets) {
      if (target.whatsapp && ((digits && *target.whatsapp == *digits) || *target.whatsapp == chat_id)) {
        match = &target;
        break;
      }
    }
    if (!match) continue;
    // unread counts only when it is JSON true.
    const auto unread = chat.find("unread");
    watcher.ingest_whatsapp_summary(chat_id, match->label, string_or_empty(chat, "last_message"),
                                    string_or_empty(chat, "time"),
                                    unread != chat.end() && *unread == json(true), match->notify_sorvia);
  }
}

void telegram_pass(const std::vector<PushTarget>& targets, MessagePushWatcher& watcher,
                   const PushSources& sources) {
  const json status = sources.telegram_status();
  auto is_true = [&](const char* name) {
    auto it = status.is_object() ? status.find(name) : status.end();
    return it != status.end() && *it == json(true);
  };
  // Both flags must be JSON true. A string "true" or a missing flag skips Telegram for the whole
  // pass.
  if (!is_true("connected") || !is_true("authorized")) return;
  for (const PushTarget& target : targets) {
    // Once cancelled, the remaining targets are passed over without a request.
    if (!target.telegram_id || cancelled(sources)) continue;
    json chat;
    try {
      chat = sources.telegram_chat(*target.telegram_id);
    } catch (const Error&) {
      // A person whose chat cannot be read is skipped for this pass, and their stored ids stay.
      continue;
    }
    auto list = chat.is_object() ? chat.find("messages") : chat.end();
    if (list == chat.end() || !list->is_array()) continue;
    std::vector<IncomingMsg> messages;
    for (const json& item : *list) {
      auto id = message_id(item);
      // A message without a usable id cannot be tracked, so it is dropped before ingest.
      if (!id) continue;
      auto out = item.is_object() ? item.find("out") : item.end();
      // out is true only for a JSON boolean true. A missing flag counts as incoming.
      messages.push_back(IncomingMsg{*id, string_or_empty(item, "text"),
                                     out != item.end() && out->is_boolean() && out->get<bool>()});
    }
    watcher.ingest_messages(Source::telegram, *target.telegram_id, target.label, messages,
                            target.notify_sorvia);
  }
}

}  // namespace

// State is loaded into locals and moved in only after every entry has parsed. A file that fails
// anywhere therefore leaves all maps empty, which the next pass treats as a fresh baseline.
MessagePushWatcher::MessagePushWatcher(std::optional<fs::path> root) : root_(std::move(root)) {
  if (!root_) return;
  const std::optional<std::string> text = read_private_file(*root_, kStateFile);
  if (!text) return;
  try {
    const json saved = common::parse_json(*text, /*refuse_duplicates=*/true);
    // Both top-level members are required: at throws when either is missing.
    const json& seen = saved.at("seen_ids");
    const json& summaries = saved.at("last_summary");
    if (!seen.is_object() || !summaries.is_object()) return;
    std::map<std::string, std::deque<std::string>> order;
    std::map<std::string, std::set<std::string>> set;
    std::map<std::string, std::string> last;
    for (const auto& [key, ids] : seen.items()) {
      // Each key holds an array of texts; anything else makes the file unreadable.
      auto list = ids.get<std::vector<std::string>>();
      set[key].insert(list.begin(), list.end());
      // A saved list longer than kSeenPerKey is kept whole here. record_seen trims it down to the
      // cap at the next new id for that key.
      order[key].assign(list.begin(), list.end());
    }
    // A non-string summary throws and discards the whole file.
    for (const auto& [key, summary] : summaries.items()) last[key] = summary.get<std::string>();
    seen_order_ = std::move(order);
    seen_set_ = std::move(set);
    last_summary_ = std::move(last);
  } catch (const std::exception&) {
    // Missing or damaged: every chat and person gets a fresh baseline.
  }
}

void MessagePushWatcher::ingest_whatsapp_summary(const std::string& chat_id, const std::string& label,
                                                 const std::string& last_message, const std::string& time,
                                                 bool unread, bool notify) {
  const std::string key = key_of(Source::whatsapp, chat_id);
  // Time and preview are compared together, so a new time with the same preview still counts as a
  // change.
  const std::string summary = time + "|" + last_message;
  auto it = last_summary_.find(key);
  // The first sight of a chat only stores its summary, and nothing is announced for it.
  if (it == last_summary_.end()) {
    last_summary_.emplace(key, summary);
    dirty_ = true;
    return;
  }
  const bool changed = it->second != summary;
  // The summary is updated even when no notice follows, so a change seen while the chat was read
  // is never announced later.
  it->second = summary;
  if (changed) dirty_ = true;
  // Four conditions must all hold: the chat is marked unread, notify is set for the target, the
  // summary changed, and the preview has visible text.
  if (unread && notify && changed && has_visible(last_message))
    enqueue(key, Source::whatsapp, label, last_message);
}

void MessagePushWatcher::ingest_messages(Source source, const std::string& source_id,
                                         const std::string& label, const std::vector<IncomingMsg>& messages,
                                         bool notify) {
  const std::string key = key_of(source, source_id);
  // A key already present was baselined earlier, so every id it has not yet seen is new.
  if (seen_set_.contains(key)) {
    for (const IncomingMsg& message : messages) {
      const bool fresh = record_seen(key, message.id);
      // Outgoing messages are recorded as seen but never queued. A blank incoming text is queued
      // as "[attachment]".
      if (notify && fresh && !message.out)
        enqueue(key, source, label, has_visible(message.text) ? message.text : "[attachment]");
    }
    return;
  }
  // Creating the empty set marks the key as baselined even when the chat has no messages, so its
  // first message on a later pass is announced.
  seen_set_[key];
  for (const IncomingMsg& message : messages) record_seen(key, message.id);
  dirty_ = true;
}

// Returns whether id was new, and forgets ids beyond kSeenPerKey per key, oldest first. After ids
// 1 to 201, id 1 has been dropped, so recording it again returns true.
bool MessagePushWatcher::record_seen(const std::string& key, const std::string& id) {
  auto& members = seen_set_[key];
  if (members.contains(id)) return false;
  members.insert(id);
  auto& order = seen_order_[key];
  order.push_back(id);
  while (order.size() > kSeenPerKey) {
    members.erase(order.front());
    order.pop_front();
  }
  dirty_ = true;
  return true;
}

// Keeps one batch per key. A later text is appended and the label refreshed, while the source
// stays as it was when the batch was made.
void MessagePushWatcher::enqueue(const std::string& key, Source source, const std::string& label,
                                 const std::string& text) {
  auto it = pending_.find(key);
  if (it != pending_.end()) {
    it->second.label = label;
    it->second.texts.push_back(text);
    return;
  }
  pending_.emplace(key, PendingBatch{label, {text}, source});
}

// Builds notices without removing anything. A batch leaves pending_ only through mark_delivered,
// so one that was not typed is offered again on the next pass.
std::vector<std::pair<std::string, std::string>> MessagePushWatcher::take_due(Instant now) const {
  std::vector<std::pair<std::string, std::string>> due;
  for (const auto& [key, batch] : pending_) {
    auto last = last_delivery_.find(key);
    // A key delivered at 60 s is held at 89 s, since 29 < 30, and offered again at 90 s.
    if (last != last_delivery_.end() &&
        std::chrono::floor<std::chrono::seconds>(now - last->second) < kDeliveryGap)
      continue;
    // Name and text are capped at 60 and 200 by sanitize_message_text. An empty result falls back
    // to a fixed word.
    std::string name = sanitize_message_text(batch.label, 60);
    if (name.empty()) name = "Contact";
    // Only the newest text is shown. A batch of several gets its size in the notice, as in "(3
    // new)".
    std::string text = sanitize_message_text(batch.texts.back(), 200);
    if (text.empty()) text = "[attachment]";
    const char* source = batch.source == Source::whatsapp ? "WhatsApp" : "Telegram";
    due.emplace_back(key, batch.texts.size() > 1 ? fmt::format("[QUARN] {} from {} ({} new): {}", source,
                                                               name, batch.texts.size(), text)
                                                 : fmt::format("[QUARN] {} from {}: {}", source, name, text));
  }
  return due;
}

// Delivery times live only in memory, so a new watcher starts with no gap to keep.
void MessagePushWatcher::mark_delivered(const std::string& key, Instant when) {
  pending_.erase(key);
  last_delivery_[key] = when;
}

void MessagePushWatcher::save_if_dirty() {
  if (!dirty_) return;
  // dirty_ is cleared before writing, so without a root the changes are simply dropped. A failed
  // write sets it again.
  dirty_ = false;
  if (!root_) return;
  // "seen_ids" first, then "last_summary": written member by member to keep that order.
  json seen = json::object();
  // std::map iteration writes the keys sorted, which gives the same file for the same state.
  for (const auto& [key, ids] : seen_order_)
    seen[key] = json(std::vector<std::string>(ids.begin(), ids.end()));
  const std::string text = fmt::format(R"({{"seen_ids":{},"last_summary":{}}})", common::json_text(seen),
                                       common::json_text(json(last_summary_)));
  try {
    write_private_file(*root_, kStateFile, text);
  } catch (const Error&) {
    dirty_ = true;  // tried again at the next pass
  }
}

// State is saved after both sources were read and before anything is typed. Seen ids therefore
// survive a pass whose delivery fails or is cancelled.
void poll_once(const fs::path& root, MessagePushWatcher& watcher, const PushSources& sources) {
  const std::vector<PushTarget> targets = load_targets(root);
  // With no targets, nothing is polled, saved or typed. Queued batches wait for a pass that has
  // targets.
  if (targets.empty() || cancelled(sources)) return;
  whatsapp_pass(targets, watcher, sources);
  if (cancelled(sources)) return;
  telegram_pass(targets, watcher, sources);
  watcher.save_if_dirty();
  // Due notices are computed once before typing starts, and sources.now() is read again for each
  // delivery time.
  for (const auto& [key, notice] : watcher.take_due(sources.now())) {
    if (cancelled(sources)) return;
    try {
      // A false return means nothing was typed. The batch stays pending and is offered again on a
      // later pass.
      if (sources.send_line(kStation, notice)) watcher.mark_delivered(key, sources.now());
    } catch (const Error&) {
      // The batch stays queued for a later pass.
    }
  }
}

// Counts whole periods since start and steps to the next one. With a 60 s period, a now of 60 s or
// 61 s gives 120 s, and 130 s gives 180 s. A now before start gives start plus one period.
Instant next_tick(Instant start, Instant now, std::chrono::steady_clock::duration period) {
  const auto passed = now < start ? 0 : (now - start) / period;
  return start + (passed + 1) * period;
}

namespace {

/// The watcher task's state, shared by the coroutine, its passes on the pool and the handle.
struct Task : WatcherHandle, std::enable_shared_from_this<Task> {
  // watcher is built from root, which is declared above it and so is already set. sources gets the
  // stop flag, so a running pass sees a cancel.
  Task(asio::io_context& io, fs::path r, PushSources s, std::chrono::steady_clock::duration p)
      : timer(io), root(std::move(r)), watcher(root), sources(std::move(s)), period(p) {
    sources.cancelled = stop;
  }
  // The flag is atomic, and the timer is touched only on its own executor. shared_from_this keeps
  // the task alive until the posted cancel runs.
  void cancel() override {
    stop->store(true);
    asio::post(timer.get_executor(), [self = shared_from_this()] { self->timer.cancel(); });
  }
  asio::steady_timer timer;
  fs::path root;
  MessagePushWatcher watcher;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  PushSources sources;
  std::chrono::steady_clock::duration period;
};

asio::awaitable<void> run_watcher(std::shared_ptr<Task> task, asio::thread_pool& pool) {
  // start is taken once, so ticks stay on a fixed grid however long a pass takes.
  const Instant start = std::chrono::steady_clock::now();
  while (!task->stop->load()) {
    // The lambda holds its own shared_ptr to the task while the pass runs.
    auto pass = [task] {
      // Catching std::exception covers failures that are not common::Error, such as a JSON parse
      // error from a source.
      try {
        poll_once(task->root, task->watcher, task->sources);
      } catch (const std::exception&) {
        // A source that answered something unexpected skips this pass only.
      }
    };
    co_await run_blocking(pool, std::move(pass));
    // A cancel during the pass ends the loop before a new wait is armed.
    if (task->stop->load()) break;
    task->timer.expires_at(next_tick(start, std::chrono::steady_clock::now(), task->period));
    boost::system::error_code ec;
    // redirect_error turns a cancelled wait into an error code instead of an exception. The loop
    // condition then sees the stop flag and ends the loop.
    co_await task->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace

PushSources live_sources(SendLine send_line, const TelegramAdapter& telegram) {
  PushSources sources;
  // WhatsApp comes from the process-wide bridge, looked up at each call.
  sources.whatsapp_status = [] { return whatsapp_web::global().status(); };
  sources.whatsapp_chats = [] { return whatsapp_web::global().chats(); };
  // The lambdas capture telegram by value, so the sources do not refer to the caller's adapter
  // object.
  sources.telegram_status = [telegram] { return telegram.status(); };
  sources.telegram_chat = [telegram](std::string_view person) { return telegram.chat(person); };
  sources.send_line = std::move(send_line);
  // Real deliveries are timed by the steady clock.
  sources.now = [] { return std::chrono::steady_clock::now(); };
  return sources;
}

std::shared_ptr<WatcherHandle> spawn_watcher(asio::io_context& io, asio::thread_pool& pool,
                                             const fs::path& root, PushSources sources,
                                             std::chrono::steady_clock::duration period) {
  // The task is kept alive both by the coroutine's argument and by the returned handle.
  auto task = std::make_shared<Task>(io, root, std::move(sources), period);
  // The coroutine is detached, so the loop ends only through cancel on the returned handle.
  asio::co_spawn(io, run_watcher(task, pool), asio::detached);
  return task;
}

std::shared_ptr<WatcherHandle> spawn_watcher(asio::io_context& io, asio::thread_pool& pool,
                                             const fs::path& root, SendLine send_line,
                                             const TelegramAdapter& telegram) {
  // Uses the live sources and kPeriod of 60 s.
  return spawn_watcher(io, pool, root, live_sources(std::move(send_line), telegram), kPeriod);
}

}  // namespace companion::message_push
