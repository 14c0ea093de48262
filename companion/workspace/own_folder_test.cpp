/*
 * Tests that the companion's own folder `.quarn` is made private and is never used through a link.
 * Each Use runs one feature that touches it: previews, push targets, the push watcher's state,
 * station stamps and the multiplexer configuration. A planted folder `outside` holds a decoy for
 * each file those features read, so a read through a link would surface as OUTSIDE data. tree_of,
 * taken before and after, shows that nothing there changed. The cases cover the mode on first
 * creation, a link standing in `.quarn`'s place, and `.quarn` or its inner folders flipping with
 * links while the features run.
 */
#include "companion/workspace/own_folder.h"

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/durable_file.h"
#include "common/error.h"
#include "common/testing/error_message.h"
#include "common/testing/temp_dir.h"
#include "companion/messaging/message_push.h"
#include "companion/messaging/push_watcher.h"
#include "companion/terminals/terminals.h"
#include "companion/testing/link_flipper.h"
#include "companion/workspace/preview.h"

namespace companion::own_folder {
namespace {

namespace fs = std::filesystem;
using common::test::message_of;
using common::test::TempDir;
using common::test::write_text;
using nlohmann::json;

// The one push target the tests write. The outside decoy differs in label and telegram_id, so
// reading the decoy would show.
const json kTarget{{"id", "human:chat:1"}, {"label", "Ann"}, {"telegram_id", "42"}, {"notify_sorvia", true}};

// Every file below `folder` (never through a link) with its content, and every folder and link.
std::map<std::string, std::string> tree_of(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().lexically_relative(folder);
    // recursive_directory_iterator does not follow directory links by default, so a link is
    // recorded by its text instead of being descended.
    if (it->is_symlink())
      out[name] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file())
      out[name] = common::read_file(it->path());
    else
      out[name] = "(folder)";
  }
  return out;
}

// A workspace `ws` beside a folder `outside` that holds a planted copy of every file of `.quarn`.
class OwnFolderTest : public ::testing::Test {
 protected:
  // The decoys sit under the names the features use: targets labelled OUTSIDE, a state that has
  // already seen message 1 from telegram 7, a configuration, and a start stamp for ai-left-1.
  OwnFolderTest() {
    write_text(outside() / message_push::kTargetsFile,
               R"([{"id":"human:chat:1","label":"OUTSIDE","telegram_id":"7","notify_sorvia":true}])");
    write_text(outside() / message_push::kStateFile,
               R"({"seen_ids":{"telegram:7":["1"]},"last_summary":{}})");
    write_text(outside() / "vornd.toml", "# OUTSIDE\n");
    write_text(outside() / "terminals/ai-left-1.started", "OUTSIDE");
    fs::create_directories(outside() / "previews");
  }
  fs::path ws() const { return dir_ / "ws"; }
  fs::path outside() const { return dir_ / "outside"; }

  // Each thing the companion does with its own folder; "ok" or the error's text.
  struct Use {
    const char* name;
    std::function<void()> run;
  };
  // The push-state use throws "not saved" when the watcher is still dirty after saving. Each
  // station-stamp run marks a new station name through stamps_.
  std::vector<Use> uses() {
    return {
        {"preview folder", [this] { preview::preview_dir(ws()); }},
        {"push targets",
         [this] {
           message_push::handle(ws(), "POST", "/api/push/targets", json{{"targets", {kTarget}}});
         }},
        {"push state",
         [this] {
           message_push::MessagePushWatcher watcher(ws());
           watcher.ingest_messages(message_push::Source::telegram, "42", "Ann", {{"1", "hi", false}}, true);
           watcher.save_if_dirty();
           if (watcher.dirty()) throw common::Error("not saved");
         }},
        {"station stamp", [this] { stations_.mark_started("ai:left:" + std::to_string(++stamps_)); }},
        {"multiplexer configuration", [this] { stations_.config_file(); }},
    };
  }

  TempDir dir_;
  // made_ is initialized before stations_ by declaration order, so ws exists when the station
  // manager is constructed.
  const bool made_ = fs::create_directories(dir_ / "ws");
  terminals::VorndManager stations_{ws(), "https://app.example/:id", "/nonexistent/vornd"};
  int stamps_ = 0;
};

TEST_F(OwnFolderTest, ItIsPrivateWhicheverFeatureMakesItFirst) {
  // Under umask 022, a folder made with mode 0777 would come out 0755. Seeing 0700 shows that the
  // private mode is passed at creation; 0700 less 022 is still 0700.
  const mode_t old_mask = ::umask(022);
  for (const Use& use : uses()) {
    fs::remove_all(ws() / kName);
    EXPECT_EQ(message_of(use.run), "(no error)") << use.name;
    EXPECT_EQ(fs::status(ws() / kName).permissions(), fs::perms::owner_all) << use.name;
  }
  // One the user made is theirs: left as it is.
  fs::remove_all(ws() / kName);
  fs::create_directory(ws() / kName);
  fs::permissions(ws() / kName, fs::perms(0755));
  for (const Use& use : uses()) {
    EXPECT_EQ(message_of(use.run), "(no error)") << use.name;
    EXPECT_EQ(fs::status(ws() / kName).permissions(), fs::perms(0755)) << use.name;
  }
  ::umask(old_mask);
}

TEST_F(OwnFolderTest, ALinkInItsPlaceIsRefusedAndNothingOutsideIsReadOrWritten) {
  fs::create_directory_symlink("../outside", ws() / kName);
  const auto before = tree_of(outside());

  // Both make and find meet the link at `.quarn` itself and refuse with the default refusal text.
  EXPECT_EQ(message_of([&] { make(ws()); }), "The .quarn folder is a link.");
  EXPECT_EQ(message_of([&] { find(ws(), "terminals"); }), "The .quarn folder is a link.");
  const std::map<std::string, std::string> refusals = {
      {"preview folder", "Could not create the preview folder"},
      {"push targets", "The .quarn folder is a link."},
      {"push state", "not saved"},
      {"station stamp", "The .quarn folder is a link."},
      {"multiplexer configuration", "(no error)"},  // never fails; the multiplexer runs on defaults
  };
  for (const Use& use : uses()) EXPECT_EQ(message_of(use.run), refusals.at(use.name)) << use.name;

  // Nothing planted there is taken for ours.
  EXPECT_TRUE(message_push::load_targets(ws()).empty());
  message_push::MessagePushWatcher watcher(ws());
  watcher.ingest_messages(message_push::Source::telegram, "7", "Ann", {{"2", "new", false}}, true);
  EXPECT_TRUE(watcher.pending().empty());  // a first look is a baseline, not a new message
  // The planted terminals/ai-left-1.started is not taken as the stamp of ai:left:1.
  EXPECT_FALSE(stations_.stamped("ai:left:1"));
  EXPECT_EQ(stations_.info("ai:left:1", false, "unknown").started_at, "");

  EXPECT_EQ(tree_of(outside()), before);
  EXPECT_TRUE(fs::is_symlink(ws() / kName));
}

TEST_F(OwnFolderTest, AFolderFlippingWithALinkNeverRedirectsTheCompanionsFiles) {
  // First `.quarn` itself flips with a link to the outside folder, then the folders inside it.
  fs::create_directories(ws() / kName / "previews");
  fs::create_directories(ws() / kName / "terminals");
  fs::create_directory_symlink("../outside", ws() / ".flip");
  fs::create_directory_symlink("../../outside/previews", ws() / kName / ".flip-previews");
  fs::create_directory_symlink("../../outside/terminals", ws() / kName / ".flip-terminals");
  const auto before = tree_of(outside());

  // Tries until each use that goes through a flipping folder has met both the folder and the link,
  // within a time bound.
  auto race = [&](const char* phase, std::vector<std::string> flipping) {
    std::map<std::string, std::pair<int, int>> outcomes;  // use -> (done, refused)
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto had_its_chance = [&] {
      for (const std::string& name : flipping)
        if (outcomes[name].first == 0 || outcomes[name].second == 0) return false;
      return true;
    };
    while (!had_its_chance() && std::chrono::steady_clock::now() < deadline) {
      for (const Use& use : uses()) {
        auto& [done, refused] = outcomes[use.name];
        ++(message_of(use.run) == "(no error)" ? done : refused);
      }
      for (const auto& target : message_push::load_targets(ws())) EXPECT_NE(target.label, "OUTSIDE") << phase;
      EXPECT_NE(stations_.info("ai:left:1", false, "unknown").started_at, "OUTSIDE") << phase;
    }
  };
  {
    test::LinkFlipper quarn(ws() / kName, ws() / ".flip");
    race(".quarn", {"preview folder", "push targets", "push state", "station stamp"});
  }
  if (fs::is_symlink(ws() / kName)) {  // the flipping stopped with the link in place: put it back
    // Three renames swap the two names: the link goes aside to .link, the real folder returns to
    // `.quarn`, and the link becomes .flip again.
    fs::rename(ws() / kName, ws() / ".link");
    fs::rename(ws() / ".flip", ws() / kName);
    fs::rename(ws() / ".link", ws() / ".flip");
  }
  {
    test::LinkFlipper previews(ws() / kName / "previews", ws() / kName / ".flip-previews");
    test::LinkFlipper stamps(ws() / kName / "terminals", ws() / kName / ".flip-terminals");
    // Here only the preview folder and the station stamps go through a flipping inner folder, so
    // only those two must meet both outcomes.
    race("folders in .quarn", {"preview folder", "station stamp"});
  }
  EXPECT_EQ(tree_of(outside()), before);
}

}  // namespace
}  // namespace companion::own_folder
