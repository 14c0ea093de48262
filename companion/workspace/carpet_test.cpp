/*
 * Tests the byte-level routes through `handle`, plus the query, body-member and time helpers,
 * mostly as tables of cases. The `answer` helper turns each call into one string: the JSON reply
 * text, the error message, or "(not mine)" when `handle` declines. That lets one expected column
 * cover success, failure and refusal alike. File cases build a fresh TempDir and set fixed
 * modification times with utimensat so mtime_ms is predictable. Their expected replies are built
 * from the same source bytes.
 */
#include "companion/workspace/carpet.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/error.h"
#include "common/json.h"
#include "common/testing/error_message.h"
#include "common/testing/temp_dir.h"

namespace companion::carpet {
namespace {

namespace fs = std::filesystem;
using common::test::TempDir;
using common::test::write_text;
using nlohmann::json;

using common::test::message_of;

// The reply as text, or the error message.
std::string answer(const fs::path& root, std::string_view method, std::string_view path,
                   const json& body = nullptr) {
  // Stays "(not mine)" when `handle` returns no value, since only a claimed route overwrites it.
  std::string out = "(not mine)";
  std::string message = message_of([&] {
    if (auto value = handle(root, method, path, body)) out = common::json_text(*value);
  });
  // Any message other than "(no error)" takes the place of the reply text.
  return message == "(no error)" ? out : message;
}

// Covers decoding of keys and values, the first of repeated keys, empty and value-less parameters,
// and a fragment cutting the query short. It also covers an invalid percent byte becoming the
// replacement character and a path the parser rejects.
TEST(CarpetTest, QueryTakesTheFirstFormDecodedParameter) {
  struct Case {
    const char* path;
    const char* name;
    const char* expected;  // nullptr: absent
  } cases[] = {
      {"/api/files/stat?path=docs%2Fa+b", "path", "docs/a b"},
      {"/x?path=1&path=2", "path", "1"},
      {"/x?path", "path", ""},
      {"/x?path=", "path", ""},
      {"/x?path=a=b", "path", "a=b"},
      {"/x?a=1&&path=2", "path", "2"},
      {"/x?p%61th=v", "path", "v"},
      {"/x?path=%FF", "path", "\xEF\xBF\xBD"},
      {"/x?path=a#path=b", "path", "a"},
      {"/x?offset=%2B10", "offset", "+10"},
      {"/x", "path", nullptr},
      {"/x?", "path", nullptr},
      {"/x?paths=1", "path", nullptr},
      {":99999/x?path=1", "path", nullptr},  // the placeholder origin gets an invalid port
  };
  for (const auto& c : cases) {
    auto got = query(c.path, c.name);
    if (c.expected == nullptr)
      EXPECT_EQ(got, std::nullopt) << c.path;
    else
      EXPECT_EQ(got, std::optional<std::string>(c.expected)) << c.path;
  }
}

// Only unsigned integers that fit in 64 bits pass `n`. One past UINT64_MAX, negatives, numbers
// written with a point or exponent, strings, missing members and non-objects all give "size
// required". `s` likewise refuses a number or a null body.
TEST(CarpetTest, BodyMembers) {
  struct Case {
    const char* body;
    const char* expected;  // the number as text, or the error
  } cases[] = {
      {R"({"size":5})", "5"},
      {R"({"size":0})", "0"},
      {R"({"size":18446744073709551615})", "18446744073709551615"},
      {R"({"size":18446744073709551616})", "size required"},
      {R"({"size":-1})", "size required"},
      {R"({"size":1.0})", "size required"},
      {R"({"size":1e3})", "size required"},
      {R"({"size":2.5})", "size required"},
      {R"({"size":"5"})", "size required"},
      {R"({"other":5})", "size required"},
      {"null", "size required"},
      {"[5]", "size required"},
  };
  for (const auto& c : cases) {
    json body = common::parse_json(c.body);
    std::string got;
    std::string message = message_of([&] { got = std::to_string(n(body, "size")); });
    EXPECT_EQ(message == "(no error)" ? got : message, c.expected) << c.body;
  }
  EXPECT_EQ(s(json{{"id", "abc"}}, "id"), "abc");
  EXPECT_EQ(message_of([] { s(json{{"id", 5}}, "id"); }), "id required");
  EXPECT_EQ(message_of([] { s(nullptr, "id"); }), "id required");
}

// Milliseconds are truncated, not rounded: 999999999 ns adds 999 ms, and a negative second count
// gives 0 whatever the nanoseconds.
TEST(CarpetTest, ModificationTimeInMilliseconds) {
  struct Case {
    timespec time;
    uint64_t ms;
  } cases[] = {
      {{0, 0}, 0},
      {{1, 999'999'999}, 1999},
      {{1'700'000'000, 123'456'789}, 1'700'000'000'123},
      {{-1, 500'000'000}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(mtime_ms(c.time), c.ms) << c.time.tv_sec;
}

TEST(CarpetTest, RangedReads) {
  TempDir dir;
  std::string bytes;
  // 600000 bytes, more than one maximal range, in a pattern with period 251 so that a wrong offset
  // shows as different bytes.
  for (size_t i = 0; i < 600'000; ++i) bytes += static_cast<char>(i * 7 % 251);
  write_text(dir / "big.bin", bytes);
  timespec times[2] = {{1'700'000'000, 123'456'789}, {1'700'000'000, 123'456'789}};
  // Both timestamps are fixed so the expected mtime_ms, 1700000000123, is known in advance.
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "big.bin").c_str(), times, 0), 0);
  fs::create_directory(dir / "folder");
  // Builds the expected reply from a slice of the source bytes, base64-encoded the way the reply's
  // binary value is written. The size and mtime_ms are constant for every case.
  auto reply = [&](size_t offset, size_t length) {
    return common::json_text(json{{"data", common::base64_encode(bytes.substr(offset, length))},
                                  {"mtime_ms", 1'700'000'000'123},
                                  {"size", 600'000}});
  };
  struct Case {
    const char* query;
    std::string expected;
  } cases[] = {
      {"path=big.bin&offset=0&length=524288", reply(0, 524'288)},
      {"path=big.bin&offset=0&length=1", reply(0, 1)},
      {"path=big.bin&offset=599990&length=524288", reply(599'990, 10)},  // only what remains
      {"path=big.bin&offset=600000&length=5", reply(600'000, 0)},
      {"path=big.bin&offset=%2B10&length=5", reply(10, 5)},
      {"path=big.bin&offset=600001&length=5", "offset past the end"},
      {"path=big.bin&offset=0&length=524289", "length must be 1..=524288"},
      {"path=big.bin&offset=0&length=0", "length must be 1..=524288"},
      {"path=big.bin&offset=+10&length=5", "offset required"},  // a plain '+' is a space
      {"path=big.bin&offset=-1&length=5", "offset required"},
      {"path=big.bin&offset=1e3&length=5", "offset required"},
      {"path=big.bin&offset=&length=5", "offset required"},
      {"path=big.bin&offset=18446744073709551616&length=5", "offset required"},
      {"path=big.bin&length=5", "offset required"},
      {"path=big.bin&offset=0&length=x", "length required"},
      {"offset=x&length=0", "path required"},
      {"path=folder&offset=0&length=1", "not a file"},
      {"path=missing&offset=0&length=1", "File does not exist."},
      {"path=../big.bin&offset=0&length=1", "Path is outside this workspace."},
  };
  // Every case goes through the full GET route, so errors from query parsing, the length limit,
  // path resolution and opening all show up.
  for (const auto& c : cases)
    EXPECT_EQ(answer(dir.path(), "GET", std::string("/api/files/range?") + c.query), c.expected) << c.query;
}

// The second path parameter is ignored, and '+' decodes to a space, so "a b.txt" is the file
// found.
TEST(CarpetTest, FileStatus) {
  TempDir dir;
  write_text(dir / "a b.txt", "12345");
  // utimensat takes the access time first and the modification time second, so only the second
  // entry shows: 1600000000 s plus 999 ms gives 1600000000999.
  timespec times[2] = {{1'600'000'000, 0}, {1'600'000'000, 999'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "a b.txt").c_str(), times, 0), 0);
  fs::create_directory(dir / "folder");
  EXPECT_EQ(answer(dir.path(), "GET", "/api/files/stat?path=a+b.txt&path=folder"),
            R"({"mtime_ms":1600000000999,"path":"a b.txt","size":5,"type":"file"})");
  EXPECT_EQ(json::parse(answer(dir.path(), "GET", "/api/files/stat?path=folder"))["type"], "dir");
  EXPECT_EQ(answer(dir.path(), "GET", "/api/files/stat?path=missing"), "File does not exist.");
  EXPECT_EQ(answer(dir.path(), "GET", "/api/files/stat"), "path required");
}

// A trailing slash, another method, lowercase "get", a miscased route and unknown routes all stay
// unclaimed. Claimed routes report their own errors instead, even when the query of a POST carries
// the missing value.
TEST(CarpetTest, ClaimsOnlyItsSevenRoutes) {
  TempDir dir;
  struct Case {
    const char* method;
    const char* path;
    const char* expected;
  } cases[] = {
      {"GET", "/api/files/range/?path=a", "(not mine)"},
      {"POST", "/api/files/range?path=a", "(not mine)"},
      {"get", "/api/files/stat?path=a", "(not mine)"},
      {"GET", "/api/files", "(not mine)"},
      {"GET", "/api/files/upload/begin", "(not mine)"},
      {"POST", "/api/files/upload/status", "(not mine)"},
      {"PUT", "/api/files/upload/chunk", "(not mine)"},
      {"POST", "/api/files/upload/Abort", "(not mine)"},
      {"POST", "/api/files/history/undo", "(not mine)"},
      // Claimed: the query of a POST route is ignored, and errors come from the route itself.
      {"POST", "/api/files/upload/abort?id=0123456789abcdef", "id required"},
      {"GET", "/api/files/upload/status", "id required"},
      {"GET", "/api/files/stat?", "path required"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(answer(dir.path(), c.method, c.path), c.expected) << c.method << " " << c.path;
}

// A size-0 upload is begun first so the chunk route has a real id. The cases then show the order
// of checks: data present, valid base64, size, then id, offset and the offset the upload expects.
TEST(CarpetTest, ChunkRouteChecksItsDataFirst) {
  TempDir dir;
  fs::create_directory(dir / "inbox");
  const std::string empty_digest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  std::string id =
      json::parse(answer(dir.path(), "POST", "/api/files/upload/begin",
                         json{{"name", "big.bin"}, {"size", 0}, {"sha256", empty_digest}}))["id"];
  // Exactly kMaxChunkData bytes, which is accepted; one byte more is refused.
  const std::string limit(1'048'576, 'x');
  struct Case {
    json body;
    std::string expected;
  } cases[] = {
      {json{{"id", id}, {"offset", 0}}, "data required"},
      {json{{"data", "Zg"}, {"id", id}, {"offset", 0}}, "chunk data is not base64"},
      {json{{"data", "Zg==\n"}, {"id", id}, {"offset", 0}}, "chunk data is not base64"},
      {json{{"data", "Z-8="}, {"id", id}, {"offset", 0}}, "chunk data is not base64"},
      {json{{"data", common::base64_encode(limit + "x")}, {"id", id}, {"offset", 0}}, "chunk too large"},
      {json{{"data", common::base64_encode(limit + "x")}}, "chunk too large"},  // before id and offset
      {json{{"data", "Zg=="}, {"offset", 0}}, "id required"},
      {json{{"data", "Zg=="}, {"id", id}}, "offset required"},
      {json{{"data", "Zg=="}, {"id", id}, {"offset", 5}}, "Offset mismatch: expected 0, got 5."},
      {json{{"data", common::base64_encode(limit)}, {"id", id}, {"offset", 0}}, R"({"next":1048576})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(answer(dir.path(), "POST", "/api/files/upload/chunk", c.body), c.expected)
        << c.body.dump().substr(0, 80);
}

// Four fresh roots: no inbox (it is created and a 16-character id comes back), a link named inbox
// (refused), a file named inbox (refused), and a root that does not exist.
TEST(CarpetTest, BeginRouteMakesTheInboxOrRefusesIt) {
  const json body{{"name", "a.txt"}, {"size", 0}, {"sha256", std::string(64, '0')}};
  {
    TempDir dir;
    EXPECT_EQ(json::parse(answer(dir.path(), "POST", "/api/files/upload/begin", body))["id"]
                  .get<std::string>()
                  .size(),
              16u);
    EXPECT_TRUE(fs::is_directory(dir / "inbox"));
  }
  {
    TempDir dir;
    fs::create_directory(dir / "elsewhere");
    // The link target is relative, so it points at the sibling folder inside the same root.
    fs::create_directory_symlink("elsewhere", dir / "inbox");
    EXPECT_EQ(answer(dir.path(), "POST", "/api/files/upload/begin", body),
              "The inbox folder is a link; refusing.");
    // Nothing was created through the link before the refusal.
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
  }
  {
    TempDir dir;
    write_text(dir / "inbox", "");
    EXPECT_EQ(answer(dir.path(), "POST", "/api/files/upload/begin", body),
              "inbox exists but is not a folder.");
  }
  {
    TempDir dir;
    // Opening the missing root fails with ENOENT, which lookup_failure turns into the plain
    // message without a system reason.
    EXPECT_EQ(answer(dir / "missing-root", "POST", "/api/files/upload/begin", body),
              "Could not create the inbox folder");
    // The inbox check comes before the body is read.
    EXPECT_EQ(answer(dir / "missing-root", "POST", "/api/files/upload/begin", nullptr),
              "Could not create the inbox folder");
  }
}

}  // namespace
}  // namespace companion::carpet
