/*
 * Checks the push watcher through scripted sources, a clock the test moves, and a record of the
 * notices typed. Fake answers each source from fields that a test changes between passes. A test
 * writes targets, scripts chats and messages, advances the clock and then runs poll_once over a
 * temporary workspace. The tests cover the silent baseline, notify flags, throttling and folding,
 * the 200-id cap, the saved state file, cancellation, and the spawned task with its tick grid.
 */
#include "companion/messaging/push_watcher.h"

#include <condition_variable>
#include <future>
#include <mutex>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "common/durable_file.h"
#include "common/error.h"
#include "common/testing/temp_dir.h"
#include "companion/messaging/message_push.h"

namespace companion::message_push {
namespace {

namespace fs = std::filesystem;
using common::test::TempDir;
using nlohmann::json;
using namespace std::chrono_literals;
using Instant = MessagePushWatcher::Instant;

/// Sources a test scripts, a clock it moves, and a record of what was typed.
struct Fake {
  // Workspace holding the targets file and the state file.
  TempDir root;
  json whatsapp_status = json{{"state", "connected"}};
  json whatsapp_chats = json{{"ok", true}, {"chats", json::array()}};
  // When set, whatsapp_chats throws common::Error, as a list that cannot be read would.
  bool whatsapp_fails = false;
  json telegram_status = json{{"connected", true}, {"authorized", true}};
  // A person missing here makes telegram_chat throw, so that person is skipped for the pass.
  std::map<std::string, json> telegram;  // person id -> chat answer
  // When false, send_line reports that nothing was typed, as for a busy agent.
  bool pane_idle = true;
  // Starts at the clock's epoch and moves only when a test adds to it, so the 30 s gap is exact.
  Instant clock{};
  std::vector<std::string> typed;
  // Shared with sources.cancelled so that a test can cancel a pass.
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  PushSources sources;

  Fake() {
    sources.whatsapp_status = [this] { return whatsapp_status; };
    sources.whatsapp_chats = [this] {
      if (whatsapp_fails) throw common::Error("WhatsApp Web is not connected.");
      return whatsapp_chats;
    };
    sources.telegram_status = [this] { return telegram_status; };
    sources.telegram_chat = [this](std::string_view person) {
      auto it = telegram.find(std::string(person));
      if (it == telegram.end()) throw common::Error("Telegram person id must be numeric");
      return it->second;
    };
    sources.send_line = [this](std::string_view station, std::string_view notice) {
      // Every notice must go to the one station.
      EXPECT_EQ(station, "right:pty:1");
      if (!pane_idle) return false;
      typed.emplace_back(notice);
      return true;
    };
    sources.now = [this] { return clock; };
    sources.cancelled = stop;
  }
  void targets(const std::string& text) { common::test::write_text(targets_path(root.path()), text); }
  // Replaces the whole chat list for the next pass.
  void chats(std::vector<json> list) { whatsapp_chats["chats"] = list; }
  void pass(MessagePushWatcher& watcher) { poll_once(root.path(), watcher, sources); }
};

json wa_chat(const std::string& id, const std::string& phone, const std::string& last,
             const std::string& time, bool unread) {
  return json{{"id", id},     {"name", "x"},     {"phone", phone}, {"last_message", last},
              {"time", time}, {"unread", unread}};
}

json tg_messages(std::vector<json> messages) { return json{{"messages", messages}}; }

// Ann is notified on both sources. Quiet has notify_sorvia false, so changes are recorded but
// never typed. Quiet's WhatsApp value is a chat id, which is matched directly rather than by phone
// digits.
const char* kTargets =
    R"([{"id":"human:chat:1","label":"Ann","whatsapp":"447700900111","telegram_id":"42","notify_sorvia":true},)"
    R"({"id":"human:chat:2","label":"Quiet","whatsapp":"team@g.us","telegram_id":"7","notify_sorvia":false}])";

TEST(PushWatcherTest, FirstPassIsASilentBaselineThenOnlyNewMessagesOfChosenPeople) {
  Fake f;
  f.targets(kTargets);
  f.chats({wa_chat("447700900111@c.us", "447700900111", "old news", "09:00", true),
           wa_chat("team@g.us", "", "hello team", "09:00", true),
           wa_chat("999@c.us", "449999999999", "stranger", "09:00", true)});
  f.telegram["42"] = tg_messages({{{"id", 1}, {"text", "one"}}, {{"id", "2"}, {"text", "two"}}});
  f.telegram["7"] = tg_messages({{{"id", 1}, {"text", "q"}}});
  MessagePushWatcher watcher(f.root.path());
  f.pass(watcher);
  EXPECT_TRUE(f.typed.empty());
  // Keys appear sorted and seen_ids comes before last_summary. Ids given as the number 1 and the
  // string "2" are both stored as text.
  EXPECT_EQ(
      common::read_file(state_path(f.root.path())),
      R"({"seen_ids":{"telegram:42":["1","2"],"telegram:7":["1"]},)"
      R"("last_summary":{"whatsapp:447700900111@c.us":"09:00|old news","whatsapp:team@g.us":"09:00|hello team"}})");
  EXPECT_EQ(std::filesystem::status(state_path(f.root.path())).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);  // previews of chats

  // New: Ann's WhatsApp preview and three Telegram messages (one of them ours, one empty);
  // the quiet person's changes are only recorded.
  f.chats({wa_chat("447700900111@c.us", "+44 7700 900111", "See you (soon)", "09:05", true),
           wa_chat("team@g.us", "", "new in team", "09:06", true)});
  // Ann gets three new entries: id 3, blank id 5 as "[attachment]", and id 6. Id 4 is outgoing,
  // and 1.5 has no usable id.
  f.telegram["42"] = tg_messages({{{"id", 1}, {"text", "one"}},
                                  {{"id", 3}, {"text", "three"}},
                                  {{"id", 4}, {"text", "mine"}, {"out", true}},
                                  {{"id", 5}, {"text", "  "}},
                                  {{"id", 6}, {"text", "six; ok?"}},
                                  {{"id", 1.5}, {"text", "fraction"}}});
  f.telegram["7"] = tg_messages({{{"id", 1}, {"text", "q"}}, {{"id", 2}, {"text", "q2"}}});
  f.clock += 60s;
  f.pass(watcher);
  // Sorting makes the comparison independent of the order of delivery.
  std::sort(f.typed.begin(), f.typed.end());
  EXPECT_EQ(f.typed, (std::vector<std::string>{"[QUARN] Telegram from Ann (3 new): six; ok?",
                                               "[QUARN] WhatsApp from Ann: See you (soon)"}));
  EXPECT_TRUE(watcher.pending().empty());
}

TEST(PushWatcherTest, ThrottlesFoldsAndKeepsWhatCouldNotBeTyped) {
  Fake f;
  f.targets(kTargets);
  f.telegram["42"] = tg_messages({});
  // No root: nothing is read or saved.
  MessagePushWatcher watcher(std::nullopt);
  f.pass(watcher);  // baseline of an empty chat
  f.telegram["42"] = tg_messages({{{"id", 1}, {"text", "a"}}});
  f.pass(watcher);
  EXPECT_EQ(f.typed, (std::vector<std::string>{"[QUARN] Telegram from Ann: a"}));
  // Within 30 s of the last notice nothing is typed; what comes meanwhile is folded.
  f.clock += 29s;
  f.telegram["42"] = tg_messages({{{"id", 1}, {"text", "a"}}, {{"id", 2}, {"text", "b"}}});
  f.pass(watcher);
  f.telegram["42"] = tg_messages({{{"id", 2}, {"text", "b"}}, {{"id", 3}, {"text", "c"}}});
  f.pane_idle = false;  // the agent works: nothing typed, nothing lost
  // At 30 s the gap has passed, but the busy pane returns false, so the batch of b and c stays
  // pending.
  f.clock += 1s;
  f.pass(watcher);
  EXPECT_EQ(f.typed.size(), 1u);
  f.pane_idle = true;
  // Without targets nothing is polled or typed; the batch waits.
  f.targets("[]");
  f.pass(watcher);
  EXPECT_EQ(f.typed.size(), 1u);
  f.targets(kTargets);
  // Ids 2 and 3 are already seen, so nothing new is queued. The waiting batch alone goes out,
  // showing its last text.
  f.pass(watcher);
  EXPECT_EQ(f.typed.back(), "[QUARN] Telegram from Ann (2 new): c");
}

TEST(PushWatcherTest, WhatsAppSummariesNeedUnreadNotifyAndAChange) {
  Fake f;
  f.targets(kTargets);
  MessagePushWatcher watcher(std::nullopt);
  auto ann = [](const std::string& last, const std::string& time, bool unread) {
    return wa_chat("447700900111@c.us", "447700900111", last, time, unread);
  };
  f.chats({ann("hi", "09:00", true)});
  // This first pass only stores Ann's summary.
  f.pass(watcher);
  struct Step {
    json chat;
    std::vector<std::string> typed;  // after this pass
  } steps[] = {
      {ann("hi", "09:00", true), {}},                                             // unchanged
      {ann("read now", "09:01", false), {}},                                      // read chat: summary only
      {ann("read now", "09:02", true), {"[QUARN] WhatsApp from Ann: read now"}},  // the time alone changed
      {ann("   ", "09:03", true), {}},                                            // blank preview
  };
  // Each step moves 60 s on, so the delivery gap never holds a notice back.
  for (const auto& step : steps) {
    f.typed.clear();
    f.clock += 60s;
    f.chats({step.chat});
    f.pass(watcher);
    EXPECT_EQ(f.typed, step.typed) << step.chat.dump();
  }
  // Not connected, or a failed list: no WhatsApp work, summaries kept.
  f.whatsapp_status = json{{"state", "needs_qr"}};
  f.chats({ann("while away", "10:00", true)});
  f.pass(watcher);
  f.whatsapp_status = json{{"state", "connected"}};
  // A failing chat list is also skipped without touching the summaries.
  f.whatsapp_fails = true;
  f.pass(watcher);
  EXPECT_TRUE(f.typed.empty());
  f.whatsapp_fails = false;
  f.clock += 60s;
  f.pass(watcher);
  EXPECT_EQ(f.typed, (std::vector<std::string>{"[QUARN] WhatsApp from Ann: while away"}));
}

TEST(PushWatcherTest, RemembersAtMostTwoHundredIdsPerPerson) {
  MessagePushWatcher watcher(std::nullopt);
  // Ingesting an empty list baselines the key, so later ids count as fresh.
  watcher.ingest_messages(Source::telegram, "42", "Ann", {}, true);
  for (int i = 1; i <= 201; ++i) EXPECT_TRUE(watcher.record_seen("telegram:42", std::to_string(i)));
  // 201 is still held, because the cap pushed out id 1.
  EXPECT_FALSE(watcher.record_seen("telegram:42", "201"));
  EXPECT_TRUE(watcher.record_seen("telegram:42", "1"));  // forgotten, so new again
}

TEST(PushWatcherTest, AnAnswerOfOverTwoHundredMessagesIsAnnouncedAgainEveryPass) {
  Fake f;
  f.targets(kTargets);
  std::vector<json> many;
  for (int i = 1; i <= 201; ++i) many.push_back({{"id", i}, {"text", "m" + std::to_string(i)}});
  f.telegram["42"] = tg_messages(many);
  MessagePushWatcher watcher(f.root.path());
  f.pass(watcher);  // the baseline already forgets id 1 for id 201
  EXPECT_TRUE(f.typed.empty());
  // Each pass records ids 1 to 201 in order. Each id was evicted just before its turn, so all 201
  // are fresh and the notice shows the last text.
  for (int round = 0; round < 2; ++round) {
    f.typed.clear();
    f.clock += 60s;
    f.pass(watcher);
    EXPECT_EQ(f.typed, (std::vector<std::string>{"[QUARN] Telegram from Ann (201 new): m201"}));
  }
  const json saved = json::parse(common::read_file(state_path(f.root.path())));
  // After the pass the list holds ids 2 to 201, the same as after the baseline.
  ASSERT_EQ(saved["seen_ids"]["telegram:42"].size(), 200u);
  EXPECT_EQ(saved["seen_ids"]["telegram:42"].front(), "2");
}

TEST(PushWatcherTest, TelegramNeedsConnectedAndAuthorisedTrue) {
  // Each status lacks a JSON true for one flag, so Telegram is never read, nothing becomes dirty
  // and no state file appears.
  for (const json& status : {json{{"connected", true}}, json{{"connected", true}, {"authorized", "true"}},
                             json{{"connected", false}, {"authorized", true}}, json{{"error", "down"}}}) {
    Fake f;
    f.targets(kTargets);
    f.telegram_status = status;
    f.telegram["42"] = tg_messages({{{"id", 1}, {"text", "a"}}});
    MessagePushWatcher watcher(f.root.path());
    f.pass(watcher);
    EXPECT_FALSE(std::filesystem::exists(state_path(f.root.path()))) << status.dump();  // nothing seen
  }
}

TEST(PushWatcherTest, NoticeNamesAndTexts) {
  MessagePushWatcher watcher(std::nullopt);
  // A 100-character label is cut to 60.
  watcher.enqueue("telegram:1", Source::telegram, std::string(100, 'L'), "x");
  // Control bytes leave an empty name, so "Contact" is used. The expected text shows the tab,
  // newline and zero-width joiner each as a single space.
  watcher.enqueue("telegram:2", Source::telegram, "\x01\x02", "tab\there\nline\u200dzwj");
  // No delivery is recorded yet, so both batches are due at any time, and the keys come out
  // sorted.
  auto due = watcher.take_due(Instant{});
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0].second, "[QUARN] Telegram from " + std::string(60, 'L') + ": x");
  EXPECT_EQ(due[1].second, "[QUARN] Telegram from Contact: tab here line zwj");
}

TEST(PushWatcherTest, SavedStateIsTheNextBaselineAndDamageStartsAfresh) {
  Fake f;
  f.targets(kTargets);
  f.telegram["42"] = tg_messages({{{"id", 1}, {"text", "a"}}});
  {
    // The first watcher baselines id 1 and saves it.
    MessagePushWatcher watcher(f.root.path());
    f.pass(watcher);
  }
  f.telegram["42"] = tg_messages({{{"id", 1}, {"text", "a"}}, {{"id", 2}, {"text", "b"}}});
  {
    // A new watcher reads that file, so only id 2 is announced.
    MessagePushWatcher watcher(f.root.path());  // a new connection
    f.pass(watcher);
    EXPECT_EQ(f.typed, (std::vector<std::string>{"[QUARN] Telegram from Ann: b"}));
  }
  for (const char* damaged :
       {R"({"seen_ids":{"telegram:42":["1","2"]}})", R"({"seen_ids":{"telegram:42":["1",)",
        R"({"seen_ids":{"telegram:42":"1"},"last_summary":{}})", ""}) {
    common::test::write_text(state_path(f.root.path()), damaged);
    f.typed.clear();
    f.telegram["42"] = tg_messages({{{"id", 9}, {"text", "z"}}});
    MessagePushWatcher watcher(f.root.path());
    f.pass(watcher);
    EXPECT_TRUE(f.typed.empty()) << damaged;  // baselined again
  }
}

TEST(PushWatcherTest, ACancelledPassDoesNothingMore) {
  Fake f;
  f.targets(kTargets);
  f.telegram["42"] = tg_messages({});
  MessagePushWatcher watcher(std::nullopt);
  f.pass(watcher);
  f.telegram["42"] = tg_messages({{{"id", 1}, {"text", "a"}}});
  // With the flag set, poll_once returns right after loading targets, so id 1 is neither seen nor
  // queued.
  f.stop->store(true);
  f.pass(watcher);
  EXPECT_TRUE(f.typed.empty());
  EXPECT_TRUE(watcher.pending().empty());
}

TEST(PushWatcherTest, TheTaskPassesAtOnceOutlivesAFailedPassAndEndsWhenCancelled) {
  Fake f;
  f.targets(kTargets);
  std::mutex mutex;
  std::condition_variable changed;
  int passes = 0;
  f.sources.telegram_status = [&] {
    std::lock_guard lock(mutex);
    ++passes;
    changed.notify_all();
    // The first pass fails with an exception other than common::Error, which only the handler in
    // run_watcher catches.
    if (passes == 1) return json::parse("{");  // throws a parse error, not common::Error
    return f.telegram_status;
  };
  boost::asio::io_context io;
  boost::asio::thread_pool pool(1);
  // A 20 ms period lets several ticks pass quickly.
  auto handle = spawn_watcher(io, pool, f.root.path(), f.sources, 20ms);
  auto ran = std::async(std::launch::async, [&] { io.run(); });
  {
    std::unique_lock lock(mutex);
    // Three status calls show that the first pass ran at once and that the loop outlived the
    // failed pass.
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return passes >= 3; }));
  }
  // cancel sets the stop flag and cancels the pending wait on the io thread.
  handle->cancel();
  // io.run() returns only once the task has ended: nothing else keeps it busy.
  ASSERT_EQ(ran.wait_for(30s), std::future_status::ready);
  pool.join();
}

TEST(PushWatcherTest, MissedTicksAreSkipped) {
  const Instant start{};
  struct Case {
    std::chrono::seconds now, next;
  } cases[] = {{0s, 60s}, {5s, 60s}, {59s, 60s}, {60s, 120s}, {61s, 120s}, {130s, 180s}, {600s, 660s}};
  for (const auto& c : cases)
    EXPECT_EQ(next_tick(start, start + c.now, 60s), start + c.next) << c.now.count();
}

}  // namespace
}  // namespace companion::message_push
