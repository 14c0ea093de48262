/*
 * Exercises the upload engine two ways: through the routes, via a Client that sends JSON bodies to
 * carpet::handle as the web app would, and by calling begin, chunk, status, finish, abort and
 * remove_abandoned directly. Each test makes a fresh TempDir as the workspace root, so uploads,
 * ids and taken names never carry over between tests or between loop cases that make their own
 * directory. The cases follow an upload from begin (name reservation and state file) through
 * chunks (offset checks and the carried hash) to finish (size and digest checks, publishing
 * without replacing), and also cover refusals, the open-upload bound under threads, the sweep and
 * an inbox swapped for a link.
 */
#include "companion/workspace/upload.h"

#include <algorithm>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/crypto.h"
#include "common/durable_file.h"
#include "common/error.h"
#include "common/json.h"
#include "common/testing/error_message.h"
#include "common/testing/temp_dir.h"
#include "companion/workspace/carpet.h"

namespace companion::upload {
namespace {

namespace fs = std::filesystem;
using common::test::TempDir;
using common::test::write_text;
using nlohmann::json;

// SHA-256 of the empty text (FIPS 180-4 test vector).
constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

using common::test::message_of;

// Lowercase hex, the form finish compares against after lowering the declared digest.
std::string digest_of(std::string_view bytes) { return common::lower_hex(common::sha256(bytes)); }

// The cast to unsigned char keeps std::toupper defined for bytes above 0x7f; only ASCII letters
// change.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The web app's side: every call goes through the routes, as the relay would deliver it.
class Client {
 public:
  explicit Client(fs::path root) : root_(std::move(root)) {}

  // The handler's result is dereferenced without a check, so a route that returns nothing would
  // crash the test rather than fail it; GET calls pass the default null body.
  json call(std::string_view method, std::string_view path, const json& body = nullptr) {
    return *carpet::handle(root_, method, path, body);
  }
  std::string begin(const std::string& name, uint64_t size, const std::string& digest) {
    return call("POST", "/api/files/upload/begin",
                json{{"name", name}, {"size", size}, {"sha256", digest}})["id"];
  }
  // The bytes travel base64-encoded in "data", as the relay carries them; the reply's "next" is
  // the new received count.
  uint64_t chunk(const std::string& id, uint64_t offset, std::string_view bytes) {
    return call("POST", "/api/files/upload/chunk",
                json{{"id", id}, {"offset", offset}, {"data", common::base64_encode(bytes)}})["next"];
  }
  // The id goes into the query string unescaped; every caller passes hex digits only.
  uint64_t status(const std::string& id) { return call("GET", "/api/files/upload/status?id=" + id)["next"]; }
  std::string finish(const std::string& id) {
    return call("POST", "/api/files/upload/finish", json{{"id", id}})["path"];
  }
  bool abort(const std::string& id) {
    return call("POST", "/api/files/upload/abort", json{{"id", id}})["ok"];
  }

 private:
  fs::path root_;
};

// A fixed seed makes every call start the same sequence, so random_bytes(a) is a prefix of
// random_bytes(b) for a < b; each byte is the low byte of one 64-bit draw.
std::string random_bytes(size_t n) {
  std::mt19937_64 gen(42);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// 3 * 1048576 + 12345 = 3158073 bytes, so the last of four chunks is partial.
TEST(UploadTest, ChunksResumeAfterALostReplyAndFinishChecksTheDigest) {
  TempDir dir;
  Client app(dir.path());
  const size_t kChunk = 1 << 20;
  const std::string data = random_bytes(3 * kChunk + 12345);

  // The declared digest in upper case, the id echoed in upper case: both reach the same upload.
  std::string id = app.begin("video.bin", data.size(), upper(digest_of(data)));
  ASSERT_EQ(id.size(), 16u);
  // Right after begin the state has no "hash_state" or "data_stamp" members, and the digest is
  // stored exactly as sent, upper case included.
  EXPECT_EQ(
      common::read_file(dir / "inbox" / (".part-" + id + ".json")),
      R"({"name":"video.bin","size":3158073,"sha256":")" + upper(digest_of(data)) + R"(","received":0})");
  const std::string upper_id = upper(id);

  EXPECT_EQ(app.chunk(id, 0, std::string_view(data).substr(0, kChunk)), kChunk);
  // The reply of the second chunk is lost; the app sends it again and is told where it stands.
  EXPECT_EQ(app.chunk(upper_id, kChunk, std::string_view(data).substr(kChunk, kChunk)), 2 * kChunk);
  // Resending the second chunk is refused: received is already 2097152, and the error text tells
  // the app where to go on.
  EXPECT_EQ(message_of([&] { app.chunk(id, kChunk, std::string_view(data).substr(kChunk, kChunk)); }),
            "Offset mismatch: expected 2097152, got 1048576.");
  EXPECT_EQ(fs::file_size(dir / "inbox" / (".part-" + id)), 2 * kChunk);
  uint64_t next = app.status(upper_id);
  EXPECT_EQ(next, 2 * kChunk);
  // Finish before all bytes arrived fails on the size check alone and leaves the upload in place
  // for more chunks.
  EXPECT_EQ(message_of([&] { app.finish(id); }), "Size mismatch: expected 3158073, got 2097152.");
  while (next < data.size()) next = app.chunk(id, next, std::string_view(data).substr(next, kChunk));

  // The declared digest was upper case; finish lowers it before comparing with the computed
  // lowercase one.
  EXPECT_EQ(app.finish(upper_id), "inbox/video.bin");
  EXPECT_EQ(common::read_file(dir / "inbox/video.bin"), data);
  // Only the published file is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "inbox"), fs::directory_iterator()), 1);
  // Finish removed the state file, so the id no longer resolves.
  EXPECT_EQ(message_of([&] { app.status(id); }), "Upload id not found.");
  // Abort ignores ENOENT for both files, so a finished upload aborts without error.
  EXPECT_TRUE(app.abort(id));  // an abort after finish is no error
}

// A digest mismatch throws before publish, so both part files stay and the target name is never
// created.
TEST(UploadTest, WrongDigestKeepsTheUploadUntilAborted) {
  TempDir dir;
  Client app(dir.path());
  const std::string data = random_bytes(1000);
  const std::string wrong = digest_of("something else");
  std::string id = app.begin("doc.pdf", data.size(), wrong);
  app.chunk(id, 0, data);
  EXPECT_EQ(message_of([&] { app.finish(id); }),
            "SHA256 mismatch: expected " + wrong + ", got " + digest_of(data) + ".");
  EXPECT_TRUE(fs::exists(dir / "inbox" / (".part-" + id)));
  EXPECT_TRUE(fs::exists(dir / "inbox" / (".part-" + id + ".json")));
  EXPECT_FALSE(fs::exists(dir / "inbox/doc.pdf"));
  EXPECT_EQ(app.status(id), 1000u);

  // Abort lowers the id like every other call, then removes both files; the later aborts find
  // nothing and still succeed.
  EXPECT_TRUE(app.abort(upper(id)));
  EXPECT_TRUE(fs::is_empty(dir / "inbox"));
  EXPECT_TRUE(app.abort(id));
  EXPECT_TRUE(app.abort("0000000000000000"));
}

// Each case gets its own workspace, so the id and name "f.bin" start fresh every time.
TEST(UploadTest, FinishHashesWhatTheDataFileHolds) {
  // Two chunks and finish, with something done to the files after the first chunk or before
  // finish. The hash carried from chunk to chunk stands in for reading the file only while the
  // file is as the chunks left it; a state file without it (an older version's) still finishes.
  const size_t kChunk = 100'000;
  const std::string data = random_bytes(2 * kChunk - 7);
  // Differs from data only in bytes 5 to 7, which is what the "data changed" cases write.
  const std::string other = std::string(data).replace(5, 3, "xyz");
  const std::string first = data.substr(0, kChunk), second = data.substr(kChunk);
  // Dropping both hash members gives a state file as begin writes it, so finish or the next chunk
  // has no saved hash to go on from.
  auto without_hash = [](const fs::path& state) {
    json value = json::parse(common::read_file(state));
    value.erase("hash_state");
    value.erase("data_stamp");
    write_text(state, value.dump());
  };
  // Replacing through a rename gives the data file a new inode, so its stamp differs from the
  // saved one even when the change time would not.
  auto write_at = [](const fs::path& file, uint64_t offset, std::string_view bytes) {
    std::string text = common::read_file(file);
    text.resize(std::max<size_t>(text.size(), offset + bytes.size()));
    text.replace(offset, bytes.size(), bytes);
    // A new file renamed over the old one: another inode, whatever the clock's resolution.
    write_text(fs::path(file) += ".new", text);
    fs::rename(fs::path(file) += ".new", file);
  };
  struct Case {
    const char* what;
    std::function<void(const fs::path&state, const fs::path&data)> after_first, before_finish;
    bool send_second;
    std::string declared, expected;
  } cases[] = {
      {"nothing", nullptr, nullptr, true, digest_of(data), "inbox/f.bin"},
      {"nothing, wrong digest", nullptr, nullptr, true, digest_of(other),
       "SHA256 mismatch: expected " + digest_of(other) + ", got " + digest_of(data) + "."},
      {"older state file midway", [&](auto& state, auto&) { without_hash(state); }, nullptr, true,
       digest_of(data), "inbox/f.bin"},
      {"older state file at the end", nullptr, [&](auto& state, auto&) { without_hash(state); }, true,
       digest_of(data), "inbox/f.bin"},
      {"unreadable hash", nullptr,
       [&](auto& state, auto&) {
         json value = json::parse(common::read_file(state));
         // Whatever this value does in resume, the expected result shows finish still arrives at
         // the true digest and publishes.
         value["hash_state"] = "sha256:1:2";
         write_text(state, value.dump());
       },
       true, digest_of(data), "inbox/f.bin"},
      {"data changed midway", [&](auto&, auto& file) { write_at(file, 5, "xyz"); }, nullptr, true,
       digest_of(data), "SHA256 mismatch: expected " + digest_of(data) + ", got " + digest_of(other) + "."},
      {"data changed at the end", nullptr, [&](auto&, auto& file) { write_at(file, 5, "xyz"); }, true,
       digest_of(data), "SHA256 mismatch: expected " + digest_of(data) + ", got " + digest_of(other) + "."},
      // The saved hash is what finish goes by while the file is unchanged: here it stands for other
      // bytes, and finish reports their digest.
      {"saved hash of other bytes", nullptr,
       [&](auto& state, auto&) {
         json value = json::parse(common::read_file(state));
         // The data file is untouched here, so its stamp still matches and finish goes on from
         // this saved hash; it already covers the whole length, so no bytes are read and finish
         // reports the digest of other.
         common::Sha256 hash;
         hash.update(other);
         value["hash_state"] = hash.saved_state();
         write_text(state, value.dump());
       },
       true, digest_of(data),
       "SHA256 mismatch: expected " + digest_of(data) + ", got " + digest_of(other) + "."},
      // The second chunk reached the disk but its state did not (a crash in between).
      {"chunk written, not counted", nullptr, [&](auto&, auto& file) { write_at(file, kChunk, second); },
       false, digest_of(data), "inbox/f.bin"},
  };
  // For "data changed midway" the second chunk finds the stamp changed, saves no hash, and finish
  // reads the whole file; for "chunk written, not counted" the rename also changes the stamp, so
  // finish reads all 199993 bytes from disk.
  for (const auto& c : cases) {
    TempDir dir;
    Client app(dir.path());
    std::string id = app.begin("f.bin", data.size(), c.declared);
    const fs::path state = dir / "inbox" / (".part-" + id + ".json");
    const fs::path file = dir / "inbox" / (".part-" + id);
    app.chunk(id, 0, first);
    if (c.after_first) c.after_first(state, file);
    if (c.send_second) app.chunk(id, kChunk, second);
    if (c.before_finish) c.before_finish(state, file);
    std::string got;
    // message_of yields "(no error)" when the call returns, so one comparison covers both the
    // published path and the error text.
    std::string message = message_of([&] { got = app.finish(id); });
    EXPECT_EQ(message == "(no error)" ? got : message, c.expected) << c.what;
    if (c.expected == "inbox/f.bin") {
      EXPECT_EQ(common::read_file(dir / "inbox/f.bin"), data) << c.what;
    }
  }
}

// The declared digest is that of empty input, in upper case.
TEST(UploadTest, ZeroByteUpload) {
  TempDir dir;
  Client app(dir.path());
  std::string id = app.begin("empty.txt", 0, upper(kEmptyDigest));
  EXPECT_EQ(app.status(id), 0u);
  // An empty chunk at offset 0 writes nothing, leaves received at 0, and still rewrites the state.
  EXPECT_EQ(app.chunk(id, 0, ""), 0u);  // an empty chunk changes nothing
  // The data file begin created is empty, matching size 0 and the empty digest.
  EXPECT_EQ(app.finish(id), "inbox/empty.txt");
  EXPECT_EQ(fs::file_size(dir / "inbox/empty.txt"), 0u);
}

// The existing files make begin's free_name pick numbered names at reservation time; each upload
// finishes before the next begins, so its published name counts as taken for later cases.
TEST(UploadTest, NamesTakenInTheInboxGetANumber) {
  TempDir dir;
  // "report (2).pdf" is already taken too, so report.pdf must go on to 3.
  for (const char* existing : {"report.pdf", "report (2).pdf", "notes", "archive.tar.gz", "dot."})
    write_text(dir / "inbox" / existing, "old");
  // split_name cuts at the last dot: "archive.tar.gz" keeps "archive.tar" as its stem, and "dot."
  // has an empty extension, hence "dot (2).".
  struct Case {
    const char* name;
    const char* reserved;
  } cases[] = {
      {"report.pdf", "inbox/report (3).pdf"},
      {"notes", "inbox/notes (2)"},
      {"archive.tar.gz", "inbox/archive.tar (2).gz"},
      {"dot.", "inbox/dot (2)."},
      {"new.txt", "inbox/new.txt"},
      {"C:x \xff.txt", "inbox/C:x \xef\xbf\xbd.txt"},
  };
  // The last case's byte that is not valid UTF-8 is replaced by utf8_lossy in the stored name, so
  // the published name differs from the one begin was given.
  Client app(dir.path());
  for (const auto& c : cases) {
    std::string id = app.begin(c.name, 0, kEmptyDigest);
    // Size 0 with the empty digest lets finish run with no chunk at all.
    EXPECT_EQ(app.finish(id), c.reserved) << c.name;
  }
  EXPECT_EQ(common::read_file(dir / "inbox/report.pdf"), "old");
}

// race.txt is reserved under its own name and a.txt as "a (2).txt"; both names are then taken by
// others before finish.
TEST(UploadTest, FinishNeverReplacesAFileCreatedMeanwhile) {
  TempDir dir;
  Client app(dir.path());
  write_text(dir / "inbox/a.txt", "first");
  std::string race = app.begin("race.txt", 3, digest_of("new"));
  std::string numbered = app.begin("a.txt", 3, digest_of("new"));  // reserves "a (2).txt"
  app.chunk(race, 0, "new");
  app.chunk(numbered, 0, "new");
  // Someone else takes both reserved names before the uploads finish.
  write_text(dir / "inbox/race.txt", "theirs");
  write_text(dir / "inbox/a (2).txt", "theirs");
  // publish gets EEXIST for race.txt and, finding no " (n)" in the stem, tries n = 2.
  EXPECT_EQ(app.finish(race), "inbox/race (2).txt");
  // publish reads the 2 in "a (2)", strips it from the stem and goes on with n = 3 instead of
  // producing "a (2) (2).txt".
  EXPECT_EQ(app.finish(numbered), "inbox/a (3).txt");
  EXPECT_EQ(common::read_file(dir / "inbox/race.txt"), "theirs");
  EXPECT_EQ(common::read_file(dir / "inbox/a (2).txt"), "theirs");
  EXPECT_EQ(common::read_file(dir / "inbox/race (2).txt"), "new");
  EXPECT_EQ(common::read_file(dir / "inbox/a (3).txt"), "new");
}

// The order of begin's checks decides the message: the name must be non-empty before the digest is
// looked at, and the digest is checked before the slash, so "/a" with 65 digits gets the digest
// message.
TEST(UploadTest, BeginRefusesUnsafeNamesAndDigests) {
  TempDir dir;
  fs::create_directories(dir / "inbox/sub");
  const std::string ok(64, 'a');
  struct Case {
    std::string name;
    std::string digest;
    const char* message;
  } cases[] = {
      {"", "bad", "Empty name refused."},
      {"a.txt", std::string(63, 'a'), "A 64-character hex SHA-256 is required."},
      {"a.txt", std::string(63, 'a') + "g", "A 64-character hex SHA-256 is required."},
      {"/a", std::string(65, 'a'), "A 64-character hex SHA-256 is required."},
      {"/a", ok, "Absolute path refused."},
      {std::string(".a\0b", 4), ok, "NUL byte in name."},
      {".env", ok, "Hidden names refused."},
      {"a..b", ok, "Unsafe name."},
      {"a\\b", ok, "Unsafe name."},
      {"sub/a.txt", ok, "Unsafe name."},
      {"missing/a.txt", ok, "Unsafe name."},
      // A name that climbs gets the workspace guard's own refusal.
      {"../x", ok, "Path is outside this workspace."},
      {"..", ok, "Path is outside this workspace."},
      {"a/../../x", ok, "Path is outside this workspace."},
      {"a\\..\\x", ok, "Path is outside this workspace."},
      {std::string(256, 'n'), ok, "File name too long (at most 255 bytes)."},
  };
  // "a..b" does not climb (its one component is "a..b") but any ".." is refused; "missing/a.txt"
  // is refused for its slash whether or not the folder exists; 256 bytes exceeds the 255 the
  // expected message assumes the test's file system takes.
  for (const auto& c : cases)
    EXPECT_EQ(message_of([&] { begin(dir.path(), c.name, 0, c.digest); }), c.message) << c.name;
  // None of the refused begins left a state, temporary or data file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "inbox"), fs::directory_iterator()), 1);  // sub only
}

// Every begin here is left open, so each one counts against kMaxOpenUploads until it is aborted.
TEST(UploadTest, BeginRefusesWhatCouldNeverFinish) {
  TempDir dir;
  fs::create_directories(dir / "inbox");
  const std::string ok(64, 'a');
  const uint64_t available = fs::space(dir / "inbox").available;
  // Only a prefix is compared because the free byte count in the message varies between machines.
  EXPECT_EQ(
      message_of([&] { begin(dir.path(), "huge.bin", uint64_t{1'000'000'000'000'000}, ok); }).substr(0, 58),
      "Not enough free space in the workspace: the file needs 100");
  // A 255-byte name and half the free space pass; this upload is the first of the 64 open ones.
  EXPECT_EQ(message_of([&] { begin(dir.path(), std::string(255, 'n'), available / 2, ok); }), "(no error)");
  // Each begin holds its place until it is finished or aborted.
  std::vector<std::string> ids;
  // 1 plus these 63 reaches kMaxOpenUploads, so the next begin is refused.
  for (size_t i = 1; i < kMaxOpenUploads; ++i) ids.push_back(begin(dir.path(), "f.txt", 1, ok));
  const std::string refused = "Too many unfinished uploads (at most 64). Finish or abort one first.";
  EXPECT_EQ(message_of([&] { begin(dir.path(), "f.txt", 1, ok); }), refused);
  // Aborting one frees exactly one place: the next begin succeeds and the one after is refused
  // again.
  abort(dir.path(), ids.back());
  EXPECT_EQ(message_of([&] { begin(dir.path(), "f.txt", 1, ok); }), "(no error)");
  EXPECT_EQ(message_of([&] { begin(dir.path(), "f.txt", 1, ok); }), refused);
}

// 320 begins on one name from 8 threads; begin counts and links under one static mutex, so exactly
// 64 state files may appear, all with distinct ids.
TEST(UploadTest, BeginsAtOnceStopAtTheBound) {
  TempDir dir;
  fs::create_directories(dir / "inbox");
  const std::string ok(64, 'a');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        try {
          begin(dir.path(), "same.txt", 1, ok);
        } catch (const common::Error&) {
          // The bound refuses the rest.
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  size_t states = 0;
  for (const auto& e : fs::directory_iterator(dir / "inbox"))
    if (e.path().extension() == ".json") ++states;
  EXPECT_EQ(states, kMaxOpenUploads);
}

// "fresh" has both files new, "stale" both old, "half" only an old state file; the sweep needs
// both files old.
TEST(UploadTest, UploadsUntouchedForAWeekAreRemoved) {
  TempDir dir;
  fs::create_directories(dir / "inbox");
  const std::string ok(64, 'a');
  const std::string fresh = begin(dir.path(), "fresh.txt", 1, ok);
  const std::string stale = begin(dir.path(), "stale.txt", 1, ok);
  const std::string half = begin(dir.path(), "half.txt", 1, ok);  // its data was written lately
  // An hour past the week keeps the files older than the cutoff despite the time spent between
  // here and the sweep.
  const auto week_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 7 + 1);
  for (const std::string& name : {".part-" + stale + ".json", ".part-" + stale, ".part-" + half + ".json"})
    fs::last_write_time(dir / "inbox" / name, week_ago);
  // Not a ".part-<16 hex>.json" name, so upload_ids never lists it and the sweep leaves it however
  // old.
  write_text(dir / "inbox/.part-0123456789abcdef.other", "not ours");
  fs::last_write_time(dir / "inbox/.part-0123456789abcdef.other", week_ago);

  Sweep swept = remove_abandoned(dir.path(), std::chrono::hours(24 * 7));
  EXPECT_EQ(swept.removed, 1u);
  EXPECT_EQ(swept.failure, "");
  EXPECT_FALSE(fs::exists(dir / "inbox" / (".part-" + stale + ".json")));
  EXPECT_FALSE(fs::exists(dir / "inbox" / (".part-" + stale)));
  for (const std::string& id : {fresh, half}) {
    EXPECT_TRUE(fs::exists(dir / "inbox" / (".part-" + id + ".json"))) << id;
    // Survivors still load, with nothing received.
    EXPECT_EQ(status(dir.path(), id), 0u) << id;
  }
  EXPECT_TRUE(fs::exists(dir / "inbox/.part-0123456789abcdef.other"));
}

// The sweep turns failures into Sweep::failure instead of throwing; an absent workspace, an absent
// inbox and an inbox that is a plain file all count as no inbox, with no failure text.
TEST(UploadTest, TheSweepOfAbandonedUploadsNeverThrowsAndSaysWhatItSkipped) {
  struct Case {
    const char* label;
    std::function<void(const fs::path&)> prepare;
    const char* failure;
  } cases[] = {
      {"no workspace", [](const fs::path& ws) { fs::remove(ws); }, ""},
      {"no inbox", [](const fs::path&) {}, ""},
      {"an inbox that is a link",
       [](const fs::path& ws) {
         fs::create_directories(ws / "../elsewhere");
         fs::create_directory_symlink("../elsewhere", ws / "inbox");
       },
       "Inbox is a symlink."},
      {"an inbox that is a file", [](const fs::path& ws) { write_text(ws / "inbox", "x"); }, ""},
  };
  // A zero min_age would make any listed upload old, so removed = 0 shows the sweep found no inbox
  // to sweep in every case.
  for (const auto& c : cases) {
    TempDir dir;
    fs::create_directories(dir / "ws");
    c.prepare(dir / "ws");
    Sweep swept;
    EXPECT_EQ(message_of([&] { swept = remove_abandoned(dir / "ws", std::chrono::seconds(0)); }),
              "(no error)")
        << c.label;
    EXPECT_EQ(swept.removed, 0u) << c.label;
    EXPECT_EQ(swept.failure, c.failure) << c.label;
  }
}

// begin goes through existing_inbox, so a missing inbox is an error and a linked one is refused
// rather than followed.
TEST(UploadTest, BeginChecksTheInboxAgain) {
  const std::string ok(64, 'a');
  {
    TempDir dir;
    EXPECT_EQ(message_of([&] { begin(dir.path(), "a", 0, ok); }), "Inbox directory does not exist.");
  }
  {
    TempDir dir;
    fs::create_directory(dir / "real");
    fs::create_directory_symlink("real", dir / "inbox");
    EXPECT_EQ(message_of([&] { begin(dir.path(), "a", 0, ok); }), "Inbox is a symlink.");
  }
}

// The inbox is opened with O_NOFOLLOW, so every operation meets the link, gets ELOOP, and
// open_inbox reports the symlink instead of working in the copy.
TEST(UploadTest, ChunkAndFinishRefuseAnInboxReplacedByALink) {
  TempDir dir;
  fs::create_directories(dir / "ws/inbox");
  Client c(dir / "ws");
  std::string id = c.begin("a.txt", 3, digest_of("abc"));
  // A local process moves the inbox away and puts a link to a copy of it elsewhere.
  fs::rename(dir / "ws/inbox", dir / "ws/moved");
  fs::copy(dir / "ws/moved", dir / "elsewhere");
  fs::create_directory_symlink("../elsewhere", dir / "ws/inbox");
  const std::string state = common::read_file(dir / "elsewhere" / (".part-" + id + ".json"));

  EXPECT_EQ(message_of([&] { c.chunk(id, 0, "abc"); }), "Inbox is a symlink.");
  EXPECT_EQ(message_of([&] { c.finish(id); }), "Inbox is a symlink.");
  EXPECT_EQ(message_of([&] { c.status(id); }), "Inbox is a symlink.");
  EXPECT_EQ(message_of([&] { c.abort(id); }), "Inbox is a symlink.");
  // Nothing reached the copy: the data file is still empty, the state unchanged and no file
  // published.
  EXPECT_EQ(fs::file_size(dir / "elsewhere" / (".part-" + id)), 0u);
  EXPECT_EQ(common::read_file(dir / "elsewhere" / (".part-" + id + ".json")), state);
  EXPECT_FALSE(fs::exists(dir / "elsewhere/a.txt"));

  // With the real folder back, the upload goes on.
  fs::remove(dir / "ws/inbox");
  // With the real folder back the state still says received 0, so the chunk at offset 0 is
  // accepted.
  fs::rename(dir / "ws/moved", dir / "ws/inbox");
  EXPECT_EQ(c.chunk(id, 0, "abc"), 3u);
  EXPECT_EQ(c.finish(id), "inbox/a.txt");
}

// An id must be exactly 16 hex digits in either case; the 15- and 17-character ids fail on length
// before any file is opened.
TEST(UploadTest, IdsAndStateFiles) {
  TempDir dir;
  fs::create_directory(dir / "inbox");
  const std::string unknown = "0123456789ABCDEF";
  struct Case {
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {[&] { chunk(dir.path(), "0123", 0, ""); }, "Invalid id (need 16 hex chars)."},
      {[&] { chunk(dir.path(), "0123456789abcdeg", 0, ""); }, "Invalid id (need 16 hex chars)."},
      {[&] { status(dir.path(), "../../etc/passw"); }, "Invalid id."},
      {[&] { finish(dir.path(), "0123456789abcdef0"); }, "Invalid id."},
      {[&] { abort(dir.path(), ""); }, "Invalid id."},
      {[&] { chunk(dir.path(), unknown, 0, "x"); }, "Upload id not found."},
      {[&] { status(dir.path(), unknown); }, "Upload id not found."},
      {[&] { finish(dir.path(), unknown); }, "Upload id not found."},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(c.call), c.message);

  // The declared size 2 does not match the 3 bytes sent below; chunk never compares against size,
  // only finish does.
  std::string id = begin(dir.path(), "a.bin", 2, kEmptyDigest);
  EXPECT_EQ(message_of([&] { chunk(dir.path(), id, 0, std::string(kMaxChunk + 1, 'x')); }),
            "Chunk too large (max 8 MiB).");
  EXPECT_EQ(chunk(dir.path(), id, 0, "abc"), 3u);  // more than declared is kept; finish tells
  EXPECT_EQ(message_of([&] { finish(dir.path(), id); }), "Size mismatch: expected 2, got 3.");

  const fs::path state = dir / "inbox" / (".part-" + id + ".json");
  // Missing "received", a negative size, a name with slashes and truncated JSON each fail in load
  // with the "Bad state file: " prefix.
  struct Broken {
    const char* text;
    const char* prefix;
  } broken[] = {
      {R"({"name":"a.bin","size":2,"sha256":"x"})", "Bad state file: "},
      {R"({"name":"a.bin","size":-2,"sha256":"x","received":0})", "Bad state file: "},
      {R"({"name":"../../escape","size":0,"sha256":"x","received":0})", "Bad state file: "},
      {R"({"name":"a.bin","size":2,)", "Bad state file: "},
  };
  for (const auto& b : broken) {
    write_text(state, b.text);
    std::string message = message_of([&] { status(dir.path(), id); });
    EXPECT_EQ(message.substr(0, std::string(b.prefix).size()), b.prefix) << b.text;
  }
  // Field order and extra members do not matter to load; only the four required fields are read.
  write_text(state, R"({"extra":1,"received":3,"sha256":"x","size":2,"name":"a.bin"})");
  EXPECT_EQ(status(dir.path(), id), 3u);
  // With the data file gone, finish fails at its stat, and a chunk at the matching offset 3 gets
  // past load and the offset check but fails to open the data.
  fs::remove(dir / "inbox" / (".part-" + id));
  EXPECT_EQ(message_of([&] { finish(dir.path(), id); }), "Data file missing.");
  EXPECT_EQ(message_of([&] { chunk(dir.path(), id, 3, "x"); }).substr(0, 11), "Open data: ");
}

}  // namespace
}  // namespace companion::upload
