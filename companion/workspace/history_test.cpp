/*
 * Tests the history routes through handle on a fresh temporary workspace. call turns each reply
 * into its JSON text, or on a throw into the error's message, so each expectation compares one
 * string. Copies are inspected with copies on the history folder's path. The cases cover walking
 * back through versions, passing over equal copies, pruning to twenty, separate keys for
 * namesakes, a copy left by a video edit, file modes, refused requests, and a folder that flips
 * with a link while snapshots and undos run.
 */
#include "companion/workspace/history.h"

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/durable_file.h"
#include "common/error.h"
#include "common/json.h"
#include "common/testing/error_message.h"
#include "common/testing/temp_dir.h"
#include "companion/testing/link_flipper.h"
#include "companion/workspace/video.h"

namespace companion::history {
namespace {

namespace fs = std::filesystem;
using common::test::TempDir;
using common::test::write_text;
using nlohmann::json;

using common::test::message_of;

class HistoryTest : public ::testing::Test {
 protected:
  std::string snapshot(const std::string& rel) { return call("/api/files/history/snapshot", rel); }
  std::string undo(const std::string& rel) { return call("/api/files/history/undo", rel); }
  // message_of yields "(no error)" when the lambda does not throw, and then the reply text is
  // returned. The optional from handle is dereferenced, so call suits only the two routes handle
  // serves.
  std::string call(const char* route, const std::string& rel) {
    std::string out;
    std::string message = message_of([&] {
      out = common::json_text(*handle(dir_.path(), "POST", route, json{{"path", rel}}));
    });
    return message == "(no error)" ? out : message;
  }
  std::string content(const std::string& rel) { return common::read_file(dir_ / rel); }
  fs::path folder() const { return dir_ / "inbox/.history"; }
  // Contents of the copies under `key`, oldest first.
  std::vector<std::string> kept(const std::string& key) {
    std::vector<std::string> out;
    for (const auto& copy : copies(folder(), key)) out.push_back(common::read_file(copy.path));
    return out;
  }

  TempDir dir_;
};

// Replies are compared as text; kSaved is completed with the count and a closing brace.
constexpr const char* kSaved = R"({"saved":true,"versions":)";
constexpr const char* kRestored = R"({"restored":true})";
constexpr const char* kNothing = "Nothing to undo: no earlier version of this file.";

TEST_F(HistoryTest, UndoWalksBackOneVersionAtATime) {
  write_text(dir_ / "docs/f.txt", "A");
  EXPECT_EQ(snapshot("docs/f.txt"), std::string(kSaved) + "1}");
  EXPECT_EQ(snapshot("docs/f.txt"), R"({"saved":false,"versions":1})");  // equal content is not saved
  write_text(dir_ / "docs/f.txt", "B");
  EXPECT_EQ(snapshot("docs/f.txt"), std::string(kSaved) + "2}");
  write_text(dir_ / "docs/f.txt", "C");

  // Copies are A and B and the file holds C. The first undo restores B, keeps C as undone and
  // removes B's copy. The second restores A and keeps B as undone. The third finds no copy left.
  EXPECT_EQ(undo("docs/f.txt"), kRestored);
  EXPECT_EQ(content("docs/f.txt"), "B");
  EXPECT_EQ(kept("docs%2Ff.txt"), std::vector<std::string>{"A"});
  EXPECT_EQ(undo("docs/f.txt"), kRestored);
  EXPECT_EQ(content("docs/f.txt"), "A");
  EXPECT_EQ(undo("docs/f.txt"), kNothing);
  EXPECT_EQ(content("docs/f.txt"), "A");

  // The replaced contents wait as undone copies, never offered again.
  std::vector<std::string> undone;
  // Only undone copies remain, so every entry must end in .undone. Sorting makes the listing order
  // irrelevant.
  for (const auto& e : fs::directory_iterator(folder())) {
    ASSERT_EQ(e.path().extension(), ".undone");
    undone.push_back(common::read_file(e.path()));
  }
  std::sort(undone.begin(), undone.end());
  EXPECT_EQ(undone, (std::vector<std::string>{"B", "C"}));
}

TEST_F(HistoryTest, UndoPassesOverACopyEqualToTheFile) {
  // A, then B snapshotted and still current: the undo goes back to A, and both copies go.
  write_text(dir_ / "f.txt", "A");
  snapshot("f.txt");
  write_text(dir_ / "f.txt", "B");
  snapshot("f.txt");
  EXPECT_EQ(undo("f.txt"), kRestored);
  EXPECT_EQ(content("f.txt"), "A");
  EXPECT_TRUE(kept("f.txt").empty());
  EXPECT_EQ(undo("f.txt"), kNothing);
}

// Each round writes new content, so each snapshot is saved. From the twenty-first on, the oldest
// copy "0" is pruned, leaving "1" to "20". A further snapshot of "20" equals the newest copy and
// is not saved.
TEST_F(HistoryTest, SnapshotsArePrunedToTwenty) {
  write_text(dir_ / "f.txt", "");
  // Twenty-one snapshots inside a few milliseconds: each still gets a name of its own.
  for (int i = 0; i < 21; ++i) {
    write_text(dir_ / "f.txt", std::to_string(i));
    EXPECT_EQ(snapshot("f.txt"), std::string(kSaved) + std::to_string(std::min(i + 1, 20)) + "}");
  }
  std::vector<std::string> expected;
  for (int i = 1; i < 21; ++i) expected.push_back(std::to_string(i));
  EXPECT_EQ(kept("f.txt"), expected);
  EXPECT_EQ(snapshot("f.txt"), R"({"saved":false,"versions":20})");
}

// The top file's key is "f.txt" and the nested file's is "docs%2Ff.txt". So the nested undo finds
// no copies, although a copy of the top file exists.
TEST_F(HistoryTest, NestedNamesakesKeepSeparateHistories) {
  write_text(dir_ / "f.txt", "top v1");
  write_text(dir_ / "docs/f.txt", "nested v1");
  snapshot("f.txt");
  write_text(dir_ / "f.txt", "top v2");
  EXPECT_EQ(undo("docs/f.txt"), kNothing);
  EXPECT_EQ(content("docs/f.txt"), "nested v1");

  snapshot("docs/f.txt");
  write_text(dir_ / "docs/f.txt", "nested v2");
  EXPECT_EQ(undo("docs/f.txt"), kRestored);
  EXPECT_EQ(content("docs/f.txt"), "nested v1");
  EXPECT_EQ(kept("f.txt"), std::vector<std::string>{"top v1"});  // untouched
  EXPECT_EQ(undo("f.txt"), kRestored);
  EXPECT_EQ(content("f.txt"), "top v1");
}

TEST_F(HistoryTest, ANewerCopyLeftByAVideoEditIsUndoneFirst) {
  write_text(dir_ / "clip.mp4", "v1");
  snapshot("clip.mp4");
  // A video edit keeps the version it replaces under the file's key and a newer stamp.
  std::string stamp = std::to_string(static_cast<uint64_t>(copies(folder(), "clip.mp4").back().stamp) + 5);
  write_text(folder() / ("clip.mp4." + stamp), "v2");
  write_text(dir_ / "clip.mp4", "v3");
  EXPECT_EQ(undo("clip.mp4"), kRestored);
  EXPECT_EQ(content("clip.mp4"), "v2");
}

TEST_F(HistoryTest, UndoKeepsTheFileMode) {
  write_text(dir_ / "run.sh", "old");
  fs::permissions(dir_ / "run.sh", fs::perms(0750));
  snapshot("run.sh");
  write_text(dir_ / "run.sh", "new");
  EXPECT_EQ(undo("run.sh"), kRestored);
  EXPECT_EQ(fs::status(dir_ / "run.sh").permissions(), fs::perms(0750));
  // The workspace then holds only run.sh and the inbox, so two entries mean the replace left no
  // temporary sibling.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()),
            2);  // no temporary left
}

// sub holds the workspace's f.txt and outside holds a decoy of the same name. The flipper is given
// sub and the link .flip to ../outside; either call may be refused along the way.
TEST_F(HistoryTest, AFolderSwappedForALinkNeverRedirectsSnapshotOrUndo) {
  write_text(dir_ / "ws/sub/f.txt", "inside");
  write_text(dir_ / "outside/f.txt", "outside");
  fs::create_directory_symlink("../outside", dir_ / "ws/.flip");
  const fs::path root = dir_ / "ws";
  auto call = [&](const char* route) {
    try {
      handle(root, "POST", route, json{{"path", "sub/f.txt"}});
      return true;
    } catch (const common::Error&) {
      return false;  // a refusal is fine while the folder is a link
    }
  };
  {
    test::LinkFlipper flipper(root / "sub", root / ".flip");
    size_t snapshots = test::attempts_through(300, [&] {
      bool saved = call("/api/files/history/snapshot");
      call("/api/files/history/undo");
      return saved;
    });
    // At least one snapshot must have succeeded during the flipping, so the run did not merely
    // refuse every request.
    EXPECT_GT(snapshots, 0u);
  }
  // Snapshots only ever read the workspace's file, and undo only ever wrote it.
  EXPECT_EQ(common::read_file(dir_ / "outside/f.txt"), "outside");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "outside"), fs::directory_iterator()), 1);
  // No copy under the nested key may hold the outside content, which would mean a snapshot had
  // read through the link.
  for (const auto& copy : copies(root / "inbox/.history", "sub%2Ff.txt"))
    EXPECT_NE(common::read_file(copy.path), "outside") << copy.path;
}

// The last case shows that a literal "%2F" becomes "%252F", distinct from the "%2F" of a real
// slash.
TEST_F(HistoryTest, KeysAndCopyNames) {
  struct Case {
    const char* relative;
    const char* key;
  } cases[] = {
      {"top.txt", "top.txt"},
      {"docs/a%b.txt", "docs%2Fa%25b.txt"},
      {"a\\b.txt", "a%5Cb.txt"},  // an ordinary name character on Linux, kept apart from '/'
      {"x/y/%2F", "x%2Fy%2F%252F"},
  };
  for (const auto& c : cases) EXPECT_EQ(key_of(c.relative), c.key);

  write_text(dir_ / "docs/a%b.txt", "x");
  snapshot("docs/a%b.txt");
  ASSERT_EQ(copies(folder(), "docs%2Fa%25b.txt").size(), 1u);

  fs::path other = dir_ / "other";
  fs::create_directory(other);
  // Only k.1, k.007, k.30 and 2^128-1 parse. k.007 sorts as 7. The 2^128 name overflows. k., k,
  // kk.5, k.12a, k.-1 and k.1.undone are not "<k>.<digits>".
  for (const char* name :
       {"k.30", "k.1", "k.340282366920938463463374607431768211455", "k.007", "k.", "k", "k.1.undone", "kk.5",
        "k.12a", "k.-1", "k.340282366920938463463374607431768211456"})
    write_text(other / name, "");
  std::vector<std::string> names;
  for (const auto& copy : copies(other, "k")) names.push_back(copy.path.filename());
  EXPECT_EQ(names,
            (std::vector<std::string>{"k.1", "k.007", "k.30", "k.340282366920938463463374607431768211455"}));
}

TEST_F(HistoryTest, Refusals) {
  write_text(dir_ / "f.txt", "x");
  fs::create_directory(dir_ / "folder");
  // The order matters: the first three refusals come before any copy is looked for, and undo of a
  // plain file with no copies gives kNothing.
  EXPECT_EQ(snapshot("folder"), "not a file");
  EXPECT_EQ(snapshot("missing.txt"), "File does not exist.");
  EXPECT_EQ(undo("../f.txt"), "Path is outside this workspace.");
  EXPECT_EQ(undo("f.txt"), kNothing);
  EXPECT_EQ(message_of([&] {
              handle(dir_.path(), "POST", "/api/files/history/undo", json{{"path", 1}});
            }),
            "path required");
  // A query string carries no path; with a null body, target refuses.
  EXPECT_EQ(message_of([&] { handle(dir_.path(), "POST", "/api/files/history/undo?path=f.txt", nullptr); }),
            "path required");
  // Method and route match exactly: case counts, and a trailing slash or a shorter route is not
  // served.
  for (auto [method, path] : {std::pair{"GET", "/api/files/history/undo"},
                              {"POST", "/api/files/history"},
                              {"POST", "/api/files/history/undo/"},
                              {"post", "/api/files/history/snapshot"}})
    EXPECT_EQ(handle(dir_.path(), method, path, json{{"path", "f.txt"}}), std::nullopt)
        << method << " " << path;

  // With the history folder replaced by a link, both snapshot and video's history_dir refuse, and
  // nothing lands in the link's target.
  fs::remove_all(folder());
  fs::create_directory(dir_ / "elsewhere");
  fs::create_directory_symlink("../elsewhere", folder());
  EXPECT_EQ(snapshot("f.txt"), "history folder is a link; refusing");
  EXPECT_EQ(message_of([&] { video::history_dir(dir_.path()); }), "history folder is a link; refusing");
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
}

}  // namespace
}  // namespace companion::history
