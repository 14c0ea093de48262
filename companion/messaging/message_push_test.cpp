/*
 * Tests the push-targets route, the stored text, the files' rights and the loader, each in a
 * temporary workspace. Route tests call handle directly and compare either the thrown message or
 * the exact file written. The repeat test parses raw text with parse_json_noting_repeats so handle
 * receives the set of members named twice. The rights test writes both files, one through the
 * route and one through write_private_file, and the loader test writes files by hand to show what
 * load_targets keeps and what it drops.
 */
#include "companion/messaging/message_push.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/durable_file.h"
#include "common/json.h"
#include "common/testing/error_message.h"
#include "common/testing/temp_dir.h"

namespace companion::message_push {
namespace {

using nlohmann::json;

TEST(PushTargetsTest, RouteAcceptsAndRefuses) {
  common::test::TempDir root;
  const json alice{
      {"id", "human:chat:1"}, {"label", "Alice"}, {"whatsapp", "447700900111"}, {"notify_sorvia", true}};
  struct Case {
    json body;
    std::string message;
  } refused[] = {
      {nullptr, "targets array required"},
      {json::object(), "targets array required"},
      {json{{"targets", "x"}}, "targets array required"},
      {json{{"targets", json::array({1, 2, 3, 4, 5})}}, "At most 4 person tile targets allowed"},
      {json{{"targets", {{{"id", "human:chat:1"}, {"notify_sorvia", true}}}}}, "missing field `label`"},
      {json{{"targets", {{{"id", "human:chat:1"}, {"label", "A"}}}}}, "missing field `notify_sorvia`"},
      {json{{"targets",
             {{{"id", "human:chat:1"}, {"label", "A"}, {"telegram_id", 5}, {"notify_sorvia", true}}}}},
       "invalid type: expected a string for `telegram_id`"},
      {json{{"targets", {alice, {{"id", "human:chat:5"}, {"label", "A"}, {"notify_sorvia", true}}}}},
       "Invalid person tile id"},
      {json{{"targets", {{{"id", "human:chat:0"}, {"label", "A"}, {"notify_sorvia", true}}}}},
       "Invalid person tile id"},
      {json{{"targets", {{{"id", "Human:chat:1"}, {"label", "A"}, {"notify_sorvia", true}}}}},
       "Invalid person tile id"},
  };
  // Some refused bodies hold a valid first element, such as alice before an id of human:chat:5;
  // the whole list is checked before writing, so none of them writes a file.
  for (const auto& c : refused) {
    EXPECT_EQ(common::test::message_of([&] { handle(root.path(), "POST", "/api/push/targets", c.body); }),
              c.message)
        << c.body.dump();
  }
  EXPECT_FALSE(std::filesystem::exists(targets_path(root.path())));  // nothing written
  // Method and path are compared before the body is touched, so a null body is fine for these
  // requests.
  for (const char* method : {"GET", "post"})
    EXPECT_EQ(handle(root.path(), method, "/api/push/targets", nullptr), std::nullopt);
  EXPECT_EQ(handle(root.path(), "POST", "/api/push/targets/", nullptr), std::nullopt);
  EXPECT_EQ(handle(root.path(), "POST", "/api/push/targets?x=1", nullptr), std::nullopt);

  // bob carries a member the reader ignores, a null whatsapp and a quote in its label, and shares
  // alice's tile id.
  json bob{{"id", "human:chat:1"}, {"label", "Bob \"B\""},   {"telegram_id", "42"},
           {"whatsapp", nullptr},  {"notify_sorvia", false}, {"extra", 1}};
  EXPECT_EQ(handle(root.path(), "POST", "/api/push/targets", json{{"targets", {alice, bob}}}),
            json::parse(R"({"ok":true,"count":2})"));
  // The five members come in a fixed order, alice's missing telegram_id and bob's null whatsapp
  // both become null, bob's extra member is gone, and the quotes are escaped.
  EXPECT_EQ(
      common::read_file(targets_path(root.path())),
      R"([{"id":"human:chat:1","label":"Alice","whatsapp":"447700900111","telegram_id":null,"notify_sorvia":true},)"
      R"({"id":"human:chat:1","label":"Bob \"B\"","whatsapp":null,"telegram_id":"42","notify_sorvia":false}])");
  // An empty list is accepted and replaces the earlier two targets with "[]".
  EXPECT_EQ(handle(root.path(), "POST", "/api/push/targets", json{{"targets", json::array()}}),
            json::parse(R"({"ok":true,"count":0})"));
  EXPECT_EQ(common::read_file(targets_path(root.path())), "[]");
}

TEST(PushTargetsTest, RouteRefusesAMemberNamedTwice) {
  common::test::TempDir root;
  struct Case {
    std::string body;
    std::string message;
  } cases[] = {
      {R"({"targets":[{"id":"human:chat:1","id":"human:chat:2","label":"A","notify_sorvia":true}]})",
       "duplicate field `id`"},
      {R"({"targets":[{"id":"human:chat:1","label":"A","notify_sorvia":true},
                      {"id":"human:chat:2","label":"B","whatsapp":"1","whatsapp":null,"notify_sorvia":true}]})",
       "duplicate field `whatsapp`"},
      {R"({"targets":[{"id":"human:chat:1","label":"A","notify_sorvia":false,"notify_sorvia":true}]})",
       "duplicate field `notify_sorvia`"},
      // The element is read in order: the first one's fault comes first.
      {R"({"targets":[{"id":"human:chat:1"},{"label":"A","label":"B"}]})", "missing field `label`"},
      // Members the target does not read may repeat, and so may a person tile id across targets.
      {R"({"targets":[{"id":"human:chat:1","label":"A","x":1,"x":2,"notify_sorvia":true},
                      {"id":"human:chat:1","label":"B","notify_sorvia":true}]})",
       "(no error)"},
  };
  // Each case gets a fresh repeat set, filled while its own text is parsed.
  for (const auto& c : cases) {
    common::RepeatedMembers repeated;
    const json body = common::parse_json_noting_repeats(c.body, repeated);
    EXPECT_EQ(
        common::test::message_of([&] { handle(root.path(), "POST", "/api/push/targets", body, repeated); }),
        c.message)
        << c.body;
    // Only the last case is accepted, and the refused ones before it leave nothing behind, so the
    // file exists after that case alone.
    EXPECT_EQ(std::filesystem::exists(targets_path(root.path())), c.message == "(no error)") << c.body;
  }
}

// Two starts: no .quarn at all, or a .quarn the user made, open to group and others, holding an
// older world-readable targets file. In both the folder keeps the rights it had, 0700 when handle
// made it, while both files end 0600.
TEST(PushTargetsTest, MessageFilesAreOwnerOnly) {
  namespace fs = std::filesystem;
  const json target{{"id", "human:chat:1"}, {"label", "Alice"}, {"notify_sorvia", true}};
  const struct {
    bool user_made;  // .quarn made by the user, open to others, and an older world-readable file in it
    fs::perms folder;
  } cases[] = {
      {false, fs::perms::owner_all},
      {true, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                 fs::perms::others_exec},
  };
  for (const auto& c : cases) {
    common::test::TempDir root;
    const fs::path folder = root / ".quarn";
    if (c.user_made) {
      fs::create_directory(folder);
      fs::permissions(folder, c.folder);
      common::test::write_text(targets_path(root.path()), "[]");
      fs::permissions(targets_path(root.path()), fs::perms::owner_read | fs::perms::owner_write |
                                                     fs::perms::group_read | fs::perms::others_read);
    }
    // The outcome is a filled optional when handled; stopping here keeps the rights checks from
    // running on files that were never written.
    ASSERT_TRUE(handle(root.path(), "POST", "/api/push/targets", json{{"targets", {target}}}));
    write_private_file(root.path(), kStateFile, R"({"seen_ids":{},"last_summary":{}})");
    EXPECT_EQ(fs::status(folder).permissions(), c.folder) << c.user_made;
    for (const fs::path& file : {targets_path(root.path()), state_path(root.path())})
      EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write) << file;
  }
}

TEST(PushTargetsTest, LoadTreatsDamageAsNoTargets) {
  common::test::TempDir root;
  const auto file = targets_path(root.path());
  EXPECT_TRUE(load_targets(root.path()).empty());  // missing
  // Six elements with id human:chat:9: too many for the route and an id it refuses, yet the loader
  // keeps them all.
  std::string six = "[";
  for (int i = 0; i < 6; ++i)
    six += std::string(i ? "," : "") + R"({"id":"human:chat:9","label":"P)" + std::to_string(i) +
           R"(","notify_sorvia":true})";
  six += "]";
  struct Case {
    std::string text;
    size_t count;
  } cases[] = {
      {six, 6},  // written by hand: loaded as it is
      {R"([{"id":"human:chat:1","label":"A","whatsapp":"1","telegram_id":null,"notify_sorvia":true}])", 1},
      {R"([{"id":"human:chat:1","label":"A","whatsapp":"1","telegram_id":null,"notify_sorvia":tr)",
       0},                                                                             // partial
      {R"([{"id":"human:chat:1","label":"A","label":"B","notify_sorvia":true}])", 0},  // a member twice
      {R"({"id":"human:chat:1"})", 0},
      {"", 0},
  };
  // The same file is overwritten for each case; a cut-off text, a member named twice, an object
  // instead of an array and empty text each load as zero targets.
  for (const auto& c : cases) {
    common::test::write_text(file, c.text);
    EXPECT_EQ(load_targets(root.path()).size(), c.count) << c.text;
  }
}

}  // namespace
}  // namespace companion::message_push
