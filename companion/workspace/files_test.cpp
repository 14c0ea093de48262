/*
 * Tests the workspace file routes: the path guard, reads and writes with their size, encoding and
 * overwrite rules, folder listings, and the cleanup of stale temporaries. Several tests run
 * against a `Workspace` fixture that holds links of every kind, and most compare the exact error
 * text a request would send back. Tests that change what the whole process may do (descriptor
 * limits, mounts) run that work in a forked child through `in_child` and read back a text report
 * through a pipe. `answer` turns one routed request into "ok" or its error text, so every route
 * can be checked the same way.
 */
#include "companion/workspace/files.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/durable_file.h"
#include "common/error.h"
#include "common/json.h"
#include "common/testing/error_message.h"
#include "common/testing/temp_dir.h"
#include "common/unique_fd.h"
#include "companion/testing/link_flipper.h"
#include "companion/workspace/workspace_routes.h"

namespace companion::files {
namespace {

namespace fs = std::filesystem;
using common::test::TempDir;
using common::test::write_text;
using nlohmann::json;

using common::test::message_of;

// A workspace `ws` beside a folder `outside`, with links of every kind inside the workspace.
class Workspace {
 public:
  // Relative link targets are resolved from the link's own folder: in_link and dir_link stay
  // inside ws, out_link and out_dir climb out to the sibling `outside`, and dangling names a
  // planted.txt that never exists. ws_link sits beside ws, so the workspace can also be reached
  // through a link.
  Workspace() {
    write_text(root() / "docs/a.txt", "a");
    write_text(dir_ / "outside/secret.txt", "secret");
    fs::create_symlink("docs/a.txt", root() / "in_link");
    fs::create_symlink("../outside/secret.txt", root() / "out_link");
    fs::create_directory_symlink("docs", root() / "dir_link");
    fs::create_directory_symlink("../outside", root() / "out_dir");
    fs::create_symlink("../outside/planted.txt", root() / "dangling");
    fs::create_directory_symlink("ws", dir_ / "ws_link");
  }
  fs::path root() const { return dir_ / "ws"; }
  // A link to the workspace from its parent folder, used to check that a root given through a link
  // stays as given in results.
  fs::path root_link() const { return dir_ / "ws_link"; }
  fs::path outside() const { return dir_ / "outside"; }

 private:
  TempDir dir_;
};

TEST(FilesTest, GuardConfinesPathsToTheWorkspace) {
  Workspace ws;
  const std::string outside = "Path is outside this workspace.";
  struct Case {
    const char* rel;
    bool allow_missing;
    // Null means the guard refuses; an empty string means the root itself.
    const char* resolved;  // below the root, when the guard accepts
    std::string refusal;
  } cases[] = {
      {"", false, "", ""},
      {".", false, "", ""},
      {"docs/a.txt", false, "docs/a.txt", ""},
      {"./docs/a.txt", false, "docs/a.txt", ""},
      {"docs//./a.txt", false, "docs/a.txt", ""},
      {"docs/", false, "docs", ""},
      {"in_link", false, "docs/a.txt", ""},
      {"dir_link/a.txt", false, "docs/a.txt", ""},
      {"dir_link", false, "docs", ""},
      {"out_link", false, nullptr, outside},
      {"out_dir/secret.txt", false, nullptr, outside},
      {"out_dir/new.txt", true, nullptr, outside},
      {"out_dir", false, nullptr, outside},
      {"..", false, nullptr, outside},
      {"../ws/docs/a.txt", false, nullptr, outside},
      {"docs/../docs/a.txt", false, nullptr, outside},  // refused even though it stays inside
      {"docs/..", true, nullptr, outside},
      {"/etc/passwd", false, nullptr, outside},
      {"/", true, nullptr, outside},
      {"missing.txt", false, nullptr, "File does not exist."},
      {"missing.txt", true, "missing.txt", ""},
      {"docs/new.txt", true, "docs/new.txt", ""},
      {"dir_link/new.txt", true, "docs/new.txt", ""},
      {"new/file.txt", true, nullptr, "Parent directory does not exist."},
      {"dangling", false, nullptr, "File does not exist."},
      // A dangling link counts as missing; only its folder is resolved. Writes refuse it.
      {"dangling", true, "dangling", ""},
      // On Linux a drive prefix or a backslash is part of an ordinary name.
      {"C:x", true, "C:x", ""},
      {"\\x", true, "\\x", ""},
      {"C:\\x", false, nullptr, "File does not exist."},
  };
  // message_of yields "(no error)" when the call returns, so one string covers both outcomes.
  for (const auto& c : cases) {
    fs::path got;
    std::string message = message_of([&] { got = resolve(ws.root(), c.rel, c.allow_missing); });
    if (c.resolved == nullptr) {
      EXPECT_EQ(message, c.refusal) << c.rel;
    } else {
      EXPECT_EQ(message, "(no error)") << c.rel;
      // An empty `resolved` stands for the root itself: "" and "." must give ws.root() exactly,
      // not ws.root() joined with an empty name.
      EXPECT_EQ(got, *c.resolved ? ws.root() / c.resolved : ws.root()) << c.rel;
    }
  }
}

// Results keep the root as the caller spelled it: with the root given as ws_link, "in_link" gives
// ws_link/docs/a.txt, never ws/docs/a.txt, while links are still followed below it.
TEST(FilesTest, GuardKeepsARootReachedThroughALink) {
  Workspace ws;
  EXPECT_EQ(resolve(ws.root_link(), "docs/a.txt", false), ws.root_link() / "docs/a.txt");
  EXPECT_EQ(resolve(ws.root_link(), "in_link", false), ws.root_link() / "docs/a.txt");
  EXPECT_EQ(resolve(ws.root_link(), "", false), ws.root_link());
  EXPECT_EQ(resolve(ws.root_link(), "new.txt", true), ws.root_link() / "new.txt");
  EXPECT_EQ(message_of([&] { resolve(ws.root_link(), "out_link", false); }),
            "Path is outside this workspace.");
  // The reply echoes `rel` as sent ("dir_link/a.txt"), not the resolved name, even though the read
  // went through two links.
  EXPECT_EQ(common::json_text(read(ws.root_link(), "dir_link/a.txt")),
            R"({"content":"a","path":"dir_link/a.txt"})");
}

// The limit is inclusive: exactly 2,000,000 bytes passes and 2,000,001 fails. Read and write use
// different refusal texts.
TEST(FilesTest, ReadAndWriteStopAtTwoMillionBytes) {
  TempDir dir;
  const std::string exact(2'000'000, 'x');
  write_text(dir / "exact.txt", exact);
  write_text(dir / "over.txt", exact + "x");
  EXPECT_EQ(read(dir.path(), "exact.txt")["content"], exact);
  EXPECT_EQ(message_of([&] { read(dir.path(), "over.txt"); }), "Choose a text file smaller than 2 MB.");

  // "bytes" counts the content written, here the full 2,000,000.
  EXPECT_EQ(write(dir.path(), "w.txt", exact, false)["bytes"], 2'000'000u);
  EXPECT_EQ(message_of([&] { write(dir.path(), "w2.txt", exact + "x", false); }),
            "Text files are limited to 2 MB.");
  // A refused write leaves no file behind.
  EXPECT_FALSE(fs::exists(dir / "w2.txt"));
  // The size is checked before the path.
  EXPECT_EQ(message_of([&] { write(dir.path(), "../x", exact + "x", true); }),
            "Text files are limited to 2 MB.");
}

TEST(FilesTest, ReadRefusals) {
  TempDir dir;
  // The lone high byte is not valid UTF-8, so the read is refused.
  write_text(dir / "latin1.txt", "caf\xe9");
  // Content that is valid UTF-8 comes back byte for byte, with its leading mark and CRLF intact.
  write_text(dir / "bom.txt", "\xef\xbb\xbfhi\r\n");
  fs::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  struct Case {
    const char* rel;
    const char* expected;  // the content, or the error
  } cases[] = {
      {"missing.txt", "File does not exist."},           {"folder", "Choose a text file smaller than 2 MB."},
      {"pipe", "Choose a text file smaller than 2 MB."},  // would block forever
      {"latin1.txt", "This file is not UTF-8 text."},    {"bom.txt", "\xef\xbb\xbfhi\r\n"},
  };
  for (const auto& c : cases) {
    std::string got;
    std::string message = message_of([&] { got = read(dir.path(), c.rel)["content"]; });
    // When the read succeeds its content is compared; otherwise its error text is, so one column
    // holds either.
    EXPECT_EQ(message == "(no error)" ? got : message, c.expected) << c.rel;
  }
}

// A file that already exists is refused unless `overwrite` is set. With `overwrite`, a file that
// is missing is simply created.
TEST(FilesTest, WriteCreatesOnlyNewFilesUnlessAskedToOverwrite) {
  TempDir dir;
  write_text(dir / "old.txt", "old");
  EXPECT_EQ(message_of([&] { write(dir.path(), "old.txt", "new", false); }),
            "File already exists. Explicitly choose overwrite to replace it.");
  // The refusal happens before anything is written, so the old content stays.
  EXPECT_EQ(common::read_file(dir / "old.txt"), "old");

  EXPECT_EQ(common::json_text(write(dir.path(), "old.txt", "newer\n", true)),
            R"({"bytes":6,"path":"old.txt"})");
  EXPECT_EQ(common::read_file(dir / "old.txt"), "newer\n");
  // Overwrite on a missing name creates it; empty content gives "bytes": 0 and still makes the
  // file.
  EXPECT_EQ(common::json_text(write(dir.path(), "fresh.txt", "", true)), R"({"bytes":0,"path":"fresh.txt"})");
  EXPECT_TRUE(fs::exists(dir / "fresh.txt"));

  EXPECT_EQ(message_of([&] { write(dir.path(), "new/file.txt", "x", false); }),
            "Parent directory does not exist.");
  EXPECT_FALSE(fs::exists(dir / "new"));
  fs::create_directory(dir / "folder");
  // A folder at the last name is no regular file, so even an overwrite refuses it.
  EXPECT_EQ(message_of([&] { write(dir.path(), "folder", "x", true); }), "File cannot be written.");
  // Only the files themselves are left: no temporary siblings.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);
}

// The overwrite goes through an inside link to its target. The link itself stays a link, and the
// target keeps its 0640 mode after the temporary sibling is renamed over it.
TEST(FilesTest, OverwriteKeepsTheModeAndWritesThroughAnInsideLink) {
  Workspace ws;
  fs::permissions(ws.root() / "docs/a.txt", fs::perms(0640));
  write(ws.root(), "in_link", "through the link", true);
  EXPECT_TRUE(fs::is_symlink(ws.root() / "in_link"));
  EXPECT_EQ(common::read_file(ws.root() / "docs/a.txt"), "through the link");
  EXPECT_EQ(fs::status(ws.root() / "docs/a.txt").permissions(), fs::perms(0640));
}

TEST(FilesTest, OverwriteRefusesAFileItMayNotWrite) {
  // root bypasses permission bits, so the refusal below could not happen.
  if (::geteuid() == 0) GTEST_SKIP() << "root may write any file";
  TempDir dir;
  write_text(dir / "locked.txt", "old");
  fs::permissions(dir / "locked.txt", fs::perms(0444));
  // The refusal carries the system's own text for the denied open, and the read-only file keeps
  // its old content.
  EXPECT_EQ(message_of([&] { write(dir.path(), "locked.txt", "new", true); }), "Permission denied");
  EXPECT_EQ(common::read_file(dir / "locked.txt"), "old");
}

// For both modes a dangling last name is refused outright. Nothing is created at the link's target
// outside, and the link is not replaced by a file.
TEST(FilesTest, WritesNeverFollowADanglingLink) {
  Workspace ws;
  for (bool overwrite : {false, true}) {
    EXPECT_EQ(message_of([&] { write(ws.root(), "dangling", "planted", overwrite); }),
              "File cannot be written.");
    EXPECT_FALSE(fs::exists(ws.outside() / "planted.txt"));
    EXPECT_TRUE(fs::is_symlink(ws.root() / "dangling"));
  }
  // out_link is stopped earlier by the guard, since its target lies outside; the file it points at
  // is unchanged.
  EXPECT_EQ(message_of([&] { write(ws.root(), "out_link", "x", true); }), "Path is outside this workspace.");
  EXPECT_EQ(common::read_file(ws.outside() / "secret.txt"), "secret");
}

TEST(FilesTest, AFolderSwappedForALinkNeverRedirectsAWriteOrRead) {
  Workspace ws;
  write_text(ws.root() / "sub/secret.txt", "inside");
  // .flip points outside the workspace and is handed to the flipper together with sub. If any
  // operation were redirected, it would land in `outside`.
  fs::create_directory_symlink("../outside", ws.root() / ".flip");
  test::LinkFlipper flipper(ws.root() / "sub", ws.root() / ".flip");
  int i = 0;
  // Each attempt writes a fresh name under sub in both modes and reports whether either write went
  // through.
  size_t through = test::attempts_through(1000, [&] {
    std::string name = "sub/f" + std::to_string(i++) + ".txt";
    bool done = false;
    for (bool overwrite : {false, true}) {
      try {
        write(ws.root(), name, "x", overwrite);
        done = true;
      } catch (const common::Error&) {
        // A refusal is fine while the folder is a link.
      }
    }
    try {
      // The inside file holds "inside" and the outside one "secret". Getting "secret" would mean
      // the read followed a swapped link out of the workspace.
      EXPECT_NE(read(ws.root(), "sub/secret.txt")["content"], "secret");
    } catch (const common::Error&) {
    }
    return done;
  });
  // At least one write must have succeeded, so the test shows the race did not simply refuse
  // everything.
  EXPECT_GT(through, 0u);
  std::vector<std::string> outside;
  for (const auto& entry : fs::directory_iterator(ws.outside())) outside.push_back(entry.path().filename());
  // After all attempts `outside` holds only its original file: no f*.txt and no temporary ever
  // reached it.
  EXPECT_EQ(outside, std::vector<std::string>{"secret.txt"});
}

// Each of five attempts forks a child that writes a new 2,000,000-byte file and kills it
// mid-write. The published name must then be either absent or complete, and a retry must succeed.
TEST(FilesTest, ANewFileKilledMidWriteIsAbsentOrWholeAndTheRetrySucceeds) {
  const std::string content(2'000'000, 'k');
  for (int attempt = 0; attempt < 5; ++attempt) {
    TempDir dir;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      try {
        write(dir.path(), "big.txt", content, false);
      } catch (...) {
      }
      ::_exit(0);
    }
    // Kill as soon as the write has put anything into the folder.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Busy-waits until the write has put its first entry, the temporary sibling, into the empty
    // folder. The 10-second deadline bounds the wait if nothing ever appears.
    while (fs::is_empty(dir.path()) && std::chrono::steady_clock::now() < deadline) {
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    // A file published by the hard link is always whole, so a partial size here would mean the
    // temporary was exposed early.
    if (fs::exists(dir / "big.txt")) {
      EXPECT_EQ(fs::file_size(dir / "big.txt"), content.size()) << "attempt " << attempt;
    } else {
      // When the child was killed before publishing, whatever it left behind must not block a
      // fresh create under the same name.
      EXPECT_EQ(common::json_text(write(dir.path(), "big.txt", content, false)),
                R"({"bytes":2000000,"path":"big.txt"})");
      EXPECT_EQ(fs::file_size(dir / "big.txt"), content.size());
    }
  }
}

// Runs `work` in a child process and gives back its text: for tests that change what the whole
// process may do (its descriptor limit, its mounts), so that none of it reaches this one.
std::optional<std::string> in_child(const std::function<std::string()>& work) {
  int out[2];
  // Fork or pipe failure gives nullopt, and the caller's ASSERT fails on it.
  if (::pipe(out) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    ::close(out[0]);
    std::string report;
    try {
      // An exception inside the child becomes text, so the parent still receives a report instead
      // of an empty pipe.
      report = work();
    } catch (const std::exception& e) {
      report = std::string("(failed: ") + e.what() + ")";
    }
    // _exit ends the child without running atexit handlers or flushing the stdio buffers inherited
    // from the test process.
    [[maybe_unused]] bool sent = common::write_all(out[1], report);
    ::_exit(0);
  }
  ::close(out[1]);
  // Reads the whole report, up to 1 MiB (1 << 20), until the child's end closes at exit.
  std::optional<std::string> report = common::read_all(out[0], 1 << 20);
  ::close(out[0]);
  ::waitpid(child, nullptr, 0);
  return report;
}

// The outcome of one workspace request: "ok" or the reply's error text.
std::string answer(const fs::path& root, const char* method, const std::string& path, const json& body) {
  try {
    // A false outcome means no route claimed the request; thrown errors become their reply text.
    return workspace::handle(root, method, path, body) ? "ok" : "not mine";
  } catch (const common::Error& e) {
    return e.message();
  }
}

TEST(FilesTest, OnlyAMissingFileIsReportedAsMissing) {
  TempDir dir;
  // Uses the canonical root so routes that compare resolved paths start from the same spelling.
  const fs::path root = fs::canonical(dir.path());
  write_text(root / "sub/a.txt", "a");
  const std::string digest(64, 'a');
  // Begins a real upload so the status and finish rows have an id that exists. The 64 'a'
  // characters stand in the sha256 field.
  const RouteOutcome begun = workspace::handle(root, "POST", "/api/files/upload/begin",
                                               json{{"name", "up.txt"}, {"size", 1}, {"sha256", digest}});
  ASSERT_TRUE(begun);
  const std::string id = begun->at("id");
  // Upload ids are 16 characters, so the all-digit id used in the missing rows has the right shape
  // but names no upload.
  ASSERT_EQ(id.size(), 16u);
  struct Case {
    const char* route;
    const char* method;
    std::string missing_path;  // asks for something that is not there
    json missing_body;
    std::string missing;       // its answer
    std::string present_path;  // asks for something that is there
    json present_body;
  } cases[] = {
      {"list", "GET", "/api/files?path=gone", nullptr, "File does not exist.", "/api/files?path=sub",
       nullptr},
      {"read", "GET", "/api/files/read?path=gone.txt", nullptr, "File does not exist.",
       "/api/files/read?path=sub/a.txt", nullptr},
      {"write", "PUT", "/api/files", json{{"path", "gone/new.txt"}, {"content", "x"}},
       "Parent directory does not exist.", "/api/files", json{{"path", "sub/new.txt"}, {"content", "x"}}},
      {"stat", "GET", "/api/files/stat?path=gone", nullptr, "File does not exist.",
       "/api/files/stat?path=sub/a.txt", nullptr},
      {"range", "GET", "/api/files/range?path=gone&offset=0&length=1", nullptr, "File does not exist.",
       "/api/files/range?path=sub/a.txt&offset=0&length=1", nullptr},
      {"history", "POST", "/api/files/history/snapshot", json{{"path", "gone"}}, "File does not exist.",
       "/api/files/history/snapshot", json{{"path", "sub/a.txt"}}},
      {"upload status", "GET", "/api/files/upload/status?id=0000000000000001", nullptr,
       "Upload id not found.", "/api/files/upload/status?id=" + id, nullptr},
      {"upload finish", "POST", "/api/files/upload/finish", json{{"id", "0000000000000001"}},
       "Upload id not found.", "/api/files/upload/finish", json{{"id", id}}},
      {"upload begin", "POST", "", nullptr, "", "/api/files/upload/begin",
       json{{"name", "b.txt"}, {"size", 1}, {"sha256", digest}}},
      {"preview", "POST", "/api/files/preview", json{{"path", "gone.docx"}}, "File does not exist.",
       "/api/files/preview", json{{"path", "sub/a.txt"}}},
      {"table", "GET", "/api/files/table?path=gone.xlsx", nullptr, "File does not exist.",
       "/api/files/table?path=sub/a.txt", nullptr},
  };

  // The child runs every request twice: as it is, and with every descriptor it may have in use.
  const std::optional<std::string> report = in_child([&] {
    std::string report;
    for (const auto& c : cases)
      report += (c.missing_path.empty() ? "" : answer(root, c.method, c.missing_path, c.missing_body)) + '\t';
    // Caps the child at 256 descriptors. The loop below then opens /dev/null until open fails, so
    // no slot is left for any route.
    rlimit few{256, 256};
    ::setrlimit(RLIMIT_NOFILE, &few);
    while (::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
    }
    // With no descriptor free, every request for something that exists must fail with the system's
    // EMFILE text. It must never come back as "does not exist", which is what lookup_failure
    // guarantees.
    for (const auto& c : cases) report += answer(root, c.method, c.present_path, c.present_body) + '\t';
    return report;
  });
  ASSERT_TRUE(report);
  std::vector<std::string> answers;
  // Every answer ends with a tab, so splitting on tabs yields exactly one field per request, 2 ×
  // 11 here.
  for (size_t at = 0, tab; (tab = report->find('\t', at)) != std::string::npos; at = tab + 1)
    answers.push_back(report->substr(at, tab - at));
  ASSERT_EQ(answers.size(), 2 * std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(answers[i], cases[i].missing) << cases[i].route;
    EXPECT_EQ(answers[std::size(cases) + i], "Too many open files") << cases[i].route;
  }
}

TEST(FilesTest, StaleTemporariesOfOurOwnNamingAreRemovedAndNothingElse) {
  Workspace ws;
  struct Case {
    const char* path;  // below the workspace root unless it starts with "../"
    bool old;
    bool removed;
  };
  const Case cases[] = {
      {".a.txt.0123456789abcdef.tmp", true, true},
      {"docs/deep/.b.md.fedcba9876543210.tmp", true, true},
      {"inbox/.part-new-00112233445566aa.tmp", true, true},
      {".c.txt.0123456789abcdef.tmp", false, false},            // a write may still be running
      {".a.txt.0123456789ABCDEF.tmp", true, false},             // not our digits
      {".a.txt.0123456789abcde.tmp", true, false},              // 15 digits
      {"a.txt.0123456789abcdef.tmp", true, false},              // not hidden
      {".part-new-0011.tmp", true, false},                      // short id
      {"notes.tmp", true, false},                               // the user's own
      {"../outside/.x.txt.0123456789abcdef.tmp", true, false},  // behind out_dir, a link
  };
  // Aged files are one hour old, well past the 10-minute minimum passed below; the unaged one is
  // brand new.
  const auto old_time = std::chrono::system_clock::now() - std::chrono::hours(1);
  for (const Case& c : cases) {
    fs::path path = ws.root() / c.path;
    write_text(path, "partial");
    if (c.old) {
      // Sets both access and modification time back, so whichever time the cleanup reads counts as
      // old.
      timespec times[2] = {{std::chrono::system_clock::to_time_t(old_time), 0},
                           {std::chrono::system_clock::to_time_t(old_time), 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
  }
  // Only the first three rows match a naming exactly and are also old. Wrong case, 15 digits, a
  // visible name, a short id, a fresh file and one behind the out_dir link all stay.
  EXPECT_EQ(remove_stale_temporaries(ws.root(), std::chrono::minutes(10)), 3u);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(ws.root() / c.path), !c.removed) << c.path;
  EXPECT_EQ(common::read_file(ws.outside() / "secret.txt"), "secret");
}

TEST(FilesTest, FailedOverwriteLeavesTheOldContentAndSaysWhy) {
  TempDir dir;
  write_text(dir / "keep.txt", "old content");
  // A file size limit makes write() fail with EFBIG, as a full disk would fail it.
  struct sigaction ignore = {}, previous = {};
  // With SIGXFSZ ignored, exceeding the size limit makes write() fail with EFBIG instead of
  // killing the test process.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &previous);
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit small = old_limit;
  // A 4-byte limit lets the 23-byte content start but not finish. The existing 11-byte keep.txt
  // was written before the limit applied.
  small.rlim_cur = 4;
  ::setrlimit(RLIMIT_FSIZE, &small);
  std::string overwrite = message_of([&] { write(dir.path(), "keep.txt", "much longer new content", true); });
  std::string create = message_of([&] { write(dir.path(), "new.txt", "much longer new content", false); });
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::sigaction(SIGXFSZ, &previous, nullptr);

  // Both writes report the system's EFBIG text rather than a generic refusal.
  EXPECT_EQ(overwrite, "File too large");
  EXPECT_EQ(create, "File too large");
  EXPECT_EQ(common::read_file(dir / "keep.txt"), "old content");
  EXPECT_FALSE(fs::exists(dir / "new.txt"));
  // Only keep.txt remains: neither failed write left a temporary sibling.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(FilesTest, AFullDiskIsReportedAsSuch) {
  TempDir dir;
  const std::string content(200'000, 'n');
  // The workspace becomes a 64 KiB file system in a mount namespace of a child of its own, which
  // ends with the child.
  const std::optional<std::string> report = in_child([&] {
    // A private mount namespace with "/" made recursively private keeps the 64 KiB tmpfs from
    // showing up outside the child. Any failure here means the test is skipped, not failed.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=64k") != 0)
      return std::string("(cannot mount)");
    write(dir.path(), "keep.txt", "old", false);
    // 200,000 bytes cannot fit in 64 KiB, so both the overwrite and the create fail with ENOSPC.
    // keep.txt must still read "old", and only that one name may remain.
    return message_of([&] { write(dir.path(), "keep.txt", content, true); }) + '\t' +
           message_of([&] { write(dir.path(), "new.txt", content, false); }) + '\t' +
           common::read_file(dir / "keep.txt") + '\t' + std::to_string(test::names_in(dir.path()).size());
  });
  ASSERT_TRUE(report);
  if (*report == "(cannot mount)") GTEST_SKIP() << "no right to mount a file system here";
  EXPECT_EQ(*report, "No space left on device\tNo space left on device\told\t1");
}

TEST(FilesTest, ListingPutsFoldersFirstThenSortsByLowerCaseName) {
  TempDir dir;
  write_text(dir / "c.txt", "ccc");
  write_text(dir / "B.txt", "bb");
  write_text(dir / "a.txt", "a");
  write_text(dir /
                 "\xc3\x81"
                 "bd",
             "");  // "Ábd" lower-cases to "ábd", after "ábc"
  write_text(dir /
                 "\xc3\xa1"
                 "bc",
             "");
  // "b link" points to a folder, but entries describe the link itself, so it sorts among the files
  // with "directory": false.
  fs::create_directory(dir / "B");
  fs::create_directory(dir / "a dir");
  fs::create_directory_symlink("B", dir / "b link");
  json listing = list(dir.path(), "");
  EXPECT_EQ(listing["path"], "");
  std::vector<std::string> names;
  for (const auto& e : listing["entries"]) names.push_back(e["name"]);
  // Folders come first ("a dir" before "B" once lower-cased). Among the files, "b link" precedes
  // "b.txt" because a space sorts before a dot. The two accented names come last because their
  // first byte is above ASCII.
  EXPECT_EQ(names, (std::vector<std::string>{"a dir", "B", "a.txt", "b link", "B.txt", "c.txt", "\u00e1bc",
                                             "\u00c1bd"}));
  auto entry = [&](const std::string& name) {
    for (const auto& e : listing["entries"])
      if (e["name"] == name) return common::json_text(e);
    return std::string("(absent)");
  };
  // Folders report 0 bytes regardless of their own size.
  EXPECT_EQ(entry("B"), R"({"bytes":0,"directory":true,"name":"B","symlink":false})");
  EXPECT_EQ(entry("c.txt"), R"({"bytes":3,"directory":false,"name":"c.txt","symlink":false})");
  // A link is described by itself: its size is the length of "B".
  EXPECT_EQ(entry("b link"), R"({"bytes":1,"directory":false,"name":"b link","symlink":true})");

  // A file named as the folder gets a different refusal from a name that is not there at all.
  EXPECT_EQ(message_of([&] { list(dir.path(), "c.txt"); }), "Directory cannot be opened.");
  EXPECT_EQ(message_of([&] { list(dir.path(), "nowhere"); }), "File does not exist.");
  EXPECT_EQ(list(dir.path(), "B")["entries"].size(), 0u);
}

TEST(FilesTest, ListingStopsAtTwoThousandEntries) {
  TempDir dir;
  for (int i = 0; i < 2001; ++i) write_text(dir / ("f" + std::to_string(i)), "");
  // 2,001 files are listed as exactly 2,000 entries.
  EXPECT_EQ(list(dir.path(), "")["entries"].size(), 2000u);
}

}  // namespace
}  // namespace companion::files
