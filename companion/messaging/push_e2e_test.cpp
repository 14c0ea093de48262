// Message notices end to end: the push route, a stand-in Telegram service, the watcher's passes
// over the real sources, and a real station on the tmux-backed multiplexer stand-in.

#include <chrono>
#include <mutex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/process.h"
#include "common/testing/fake_http_server.h"
#include "companion/messaging/message_push.h"
#include "companion/messaging/push_watcher.h"
#include "companion/messaging/telegram.h"
#include "companion/testing/real_stations.h"

namespace companion::message_push {
namespace {

using common::test::FakeHttpServer;
using common::test::RecordedRequest;
using nlohmann::json;

TEST(EndToEndPushTest, TelegramNoticesReachOnlyAnIdleAgentTheOwnerLeftAlone) {
  constexpr const char* kStation = "right:pty:1";
  companion::test::RealStations stations{kStation};
  terminals::VorndManager& manager = stations.manager();
  std::chrono::seconds later{0};  // how far the station manager's clock is ahead
  manager.set_clock([&] { return std::chrono::steady_clock::now() + later; });

  std::mutex mutex;
  json history = json::array({{{"id", 1}, {"text", "old"}, {"out", false}}});
  FakeHttpServer telegram([&](const RecordedRequest& r) {
    std::lock_guard lock(mutex);
    if (r.target == "/health")
      return FakeHttpServer::reply(200, "application/json", R"({"connected":true,"authorized":true})");
    if (r.target == "/chat/42")
      return FakeHttpServer::reply(200, "application/json", common::json_text(json{{"messages", history}}));
    return FakeHttpServer::reply(404, "application/json", R"({"error":"no such person"})");
  });
  auto arrive = [&](int id, const std::string& text) {
    std::lock_guard lock(mutex);
    history.push_back({{"id", id}, {"text", text}, {"out", false}});
  };

  const json body = json::parse(
      R"({"targets":[{"id":"human:chat:1","label":"Ann","telegram_id":"42","notify_sorvia":true},)"
      R"({"id":"human:chat:2","label":"Nobody","telegram_id":"99","notify_sorvia":true}]})");
  ASSERT_EQ(handle(stations.workspace(), "POST", "/api/push/targets", body),
            json::parse(R"({"ok":true,"count":2})"));

  const PushSources sources =
      live_sources([&manager](std::string_view station,
                              std::string_view notice) { return manager.send_line(station, notice); },
                   TelegramAdapter(telegram.base_url()));
  MessagePushWatcher watcher(stations.workspace());
  auto pass = [&] { poll_once(stations.workspace(), watcher, sources); };

  pass();  // the baseline
  EXPECT_TRUE(watcher.pending().empty());

  // The station is not running yet: the notice waits.
  arrive(2, "lunch? (1pm)");
  pass();
  EXPECT_EQ(watcher.pending().size(), 1u);

  manager.start(kStation, 80, 24);
  ASSERT_TRUE(stations.screen_shows(kStation, "fake-claude-started"));
  ASSERT_TRUE(stations.listed(kStation));

  // The owner typed there just now: nothing is typed into the pane.
  manager.record_owner_input(kStation);
  arrive(3, "see you");
  pass();
  EXPECT_EQ(watcher.pending().size(), 1u);
  EXPECT_EQ(stations.screen(kStation).find("[QUARN]"), std::string::npos);

  // Thirty seconds later both messages go out as one notice, punctuation made harmless.
  later = std::chrono::seconds(30);
  pass();
  EXPECT_TRUE(watcher.pending().empty());
  EXPECT_TRUE(stations.screen_shows(kStation,
                                    "[QUARN] Telegram from Ann \xEF\xBC\x88"
                                    "2 new\xEF\xBC\x89: see you"));

  // A busy agent gets nothing.
  const auto panes = manager.panes(kStation);
  ASSERT_FALSE(panes.empty());
  common::ProcessCommand busy(manager.program().string(),
                              {"--session", manager.session_name(kStation), "pane", "set-status",
                               panes.front()["id"].get<std::string>(), "working"});
  ASSERT_EQ(common::run_process(busy).code, 0);
  later = std::chrono::seconds(120);
  arrive(4, "are you there?");
  pass();
  EXPECT_EQ(watcher.pending().size(), 1u);
  EXPECT_EQ(stations.screen(kStation).find("are you there"), std::string::npos);
}

}  // namespace
}  // namespace companion::message_push
