/*
 * Exercises PaymentService and its free helpers against real files in temporary folders: the exact
 * on-disk text of the three state files, reads of missing or damaged records, the permission and
 * ownership checks on the key file and the state folder, atomic replacement when a write fails or
 * is killed, key validation and masking, RFC 3339 text, and the status reply. Most tests build
 * their own Scratch service, whose state folder starts absent so the first write must create it,
 * and tests that write mostly hold file_lock() first, as write_private_json asks of its callers.
 * The last group goes through the process-wide service and resets it before and after each test so
 * a binding never leaks into the next. Checks that hand a file or folder to another user run only
 * as root.
 */
#include "companion/payments/payment_service.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/durable_file.h"
#include "common/error.h"
#include "common/testing/error_message.h"
#include "common/testing/temp_dir.h"
#include "companion/payments/service_seam.h"

namespace companion::payments {
namespace {

namespace fs = std::filesystem;
using common::test::message_of;
using common::test::ScopedEnv;
using common::test::TempDir;
using common::test::write_text;
using nlohmann::json;

// The whole outermost message read_key throws for a key path that is not a private regular file
// owned by this user; the tests compare it exactly, so a change in wording must be made here too.
constexpr const char* kNotPrivate = "Stripe key file must be private and owned";

/// A service in a scratch folder; the state folder itself does not exist yet.
struct Scratch {
  TempDir dir;
  // Declared after dir, so dir is built first and can give the path. The state folder sits two
  // levels below the scratch folder, which lets a test check that missing parents are also made
  // 0700.
  PaymentService service{dir / "state" / "payments"};
  fs::path state() const { return service.state_dir(); }
};

mode_t mode_of(const fs::path& path) {
  // lstat, not stat, so a symlink reports its own mode rather than its target's; the 07777 mask
  // keeps the permission and special bits and drops the file type bits.
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

PaidInvoice paid(std::string number, uint64_t amount, std::optional<std::string> link,
                 std::optional<std::string> session) {
  // currency and paid_at are fixed; paid_at is the text the time test expects for 1700000000
  // seconds.
  return PaidInvoice{std::move(number),           amount,          "gbp",
                     "2023-11-14T22:13:20+00:00", std::move(link), std::move(session)};
}

TEST(PaymentServiceTest, StateFilesAreByteExact) {
  Scratch s;
  // Held across every write below; the reads in the same test are made while it is still held.
  std::lock_guard lock(s.service.file_lock());
  s.service.write_key(StoredStripeKey{"rk_test_abcdefghijklmnop", "test", "2026-01-02T03:04:05.123+00:00"});
  EXPECT_EQ(common::read_file(s.service.key_path()),
            "{\n"
            "  \"key\": \"rk_test_abcdefghijklmnop\",\n"
            "  \"mode\": \"test\",\n"
            "  \"saved_at\": \"2026-01-02T03:04:05.123+00:00\"\n"
            "}");

  PaymentLinks links;
  // b-2 goes in first, yet the file lists INV-1 first: the order comes from the map's byte
  // ordering, not from insertion.
  links["b-2"] = StoredPaymentLink{"https://buy.stripe.com/x", "stripe", "plink_2", "b-2", 1250, "gbp", "T2"};
  links["INV-1"] =
      StoredPaymentLink{"https://buy.stripe.com/y", "stripe", "plink_1", "INV-1", 99999999, "gbp", "T1"};
  s.service.write_links(links);
  // Upper-case letters sort before lower-case ones (byte order).
  EXPECT_EQ(common::read_file(s.service.links_path()),
            "{\n"
            "  \"INV-1\": {\n"
            "    \"url\": \"https://buy.stripe.com/y\",\n"
            "    \"provider\": \"stripe\",\n"
            "    \"id\": \"plink_1\",\n"
            "    \"invoiceNumber\": \"INV-1\",\n"
            "    \"amountPence\": 99999999,\n"
            "    \"currency\": \"gbp\",\n"
            "    \"createdAt\": \"T1\"\n"
            "  },\n"
            "  \"b-2\": {\n"
            "    \"url\": \"https://buy.stripe.com/x\",\n"
            "    \"provider\": \"stripe\",\n"
            "    \"id\": \"plink_2\",\n"
            "    \"invoiceNumber\": \"b-2\",\n"
            "    \"amountPence\": 1250,\n"
            "    \"currency\": \"gbp\",\n"
            "    \"createdAt\": \"T2\"\n"
            "  }\n"
            "}");

  PaidInvoices records;
  records["A-1"] = paid("A-1", 500, "plink_1", "cs_test_1");
  // No link id here, so the written record leaves paymentLinkId out altogether rather than writing
  // null.
  records["A-2"] = paid("A-2", 7, std::nullopt, "stmt:bank/may.csv");
  s.service.write_paid(records);
  EXPECT_EQ(common::read_file(s.service.paid_path()),
            "{\n"
            "  \"A-1\": {\n"
            "    \"invoiceNumber\": \"A-1\",\n"
            "    \"amount\": 500,\n"
            "    \"currency\": \"gbp\",\n"
            "    \"paidAt\": \"2023-11-14T22:13:20+00:00\",\n"
            "    \"paymentLinkId\": \"plink_1\",\n"
            "    \"sessionId\": \"cs_test_1\"\n"
            "  },\n"
            "  \"A-2\": {\n"
            "    \"invoiceNumber\": \"A-2\",\n"
            "    \"amount\": 7,\n"
            "    \"currency\": \"gbp\",\n"
            "    \"paidAt\": \"2023-11-14T22:13:20+00:00\",\n"
            "    \"sessionId\": \"stmt:bank/may.csv\"\n"
            "  }\n"
            "}");
  // An empty map writes exactly "{}", with no inner whitespace and no newline.
  s.service.write_paid({});
  EXPECT_EQ(common::read_file(s.service.paid_path()), "{}");

  // What was written reads back as it was, the absent link id included.
  s.service.write_paid(records);
  // Reading back turns the absent field into nullopt again, so a write followed by a read keeps
  // each record unchanged.
  PaidInvoices back = s.service.read_paid();
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back["A-2"].payment_link_id, std::nullopt);
  EXPECT_EQ(back["A-2"].session_id, "stmt:bank/may.csv");
  EXPECT_EQ(s.service.read_links().at("INV-1").amount_pence, 99999999u);
  EXPECT_EQ(s.service.read_key()->saved_at, "2026-01-02T03:04:05.123+00:00");

  // Private: the folder 0700, every file 0600, no temporary file left.
  EXPECT_EQ(mode_of(s.state()), 0700u);
  // The parent folder was missing too and was made with the same 0700 mode.
  EXPECT_EQ(mode_of(s.dir / "state"), 0700u);
  for (const auto& entry : fs::directory_iterator(s.state())) {
    EXPECT_EQ(mode_of(entry.path()), 0600u) << entry.path();
    // A name starting with '.' would be a temporary file left over from one of the writes above.
    EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
  }
}

TEST(PaymentServiceTest, MissingFilesReadEmptyWithoutCreatingTheFolder) {
  Scratch s;
  EXPECT_TRUE(s.service.read_links().empty());
  EXPECT_TRUE(s.service.read_paid().empty());
  EXPECT_EQ(s.service.read_key(), std::nullopt);
  // Not even the missing parent exists, so none of the three reads makes any folder when its file
  // is absent.
  EXPECT_FALSE(fs::exists(s.dir / "state"));
}

TEST(PaymentServiceTest, RecordsIgnoreUnknownFieldsAndRequireTheirOwn) {
  Scratch s;
  fs::create_directories(s.state());
  write_text(s.service.paid_path(),
             R"({"X": {"invoiceNumber": "X", "amount": 3, "currency": "gbp", "paidAt": "t", "extra": [1]}})");
  PaidInvoice x = s.service.read_paid().at("X");
  EXPECT_EQ(x.amount, 3u);
  EXPECT_EQ(x.payment_link_id, std::nullopt);
  EXPECT_EQ(x.session_id, std::nullopt);

  // Each text must be refused; only a fragment of the message is checked: a missing amount, a
  // negative one (amount is unsigned), a number given where a string is required, a top-level
  // array, and truncated JSON.
  struct Case {
    const char* text;
    const char* fragment;  // part of the error
  } cases[] = {
      {R"({"X": {"invoiceNumber": "X", "currency": "gbp", "paidAt": "t"}})", "amount"},
      {R"({"X": {"invoiceNumber": "X", "amount": -1, "currency": "gbp", "paidAt": "t"}})", "amount"},
      {R"({"X": {"invoiceNumber": 5, "amount": 1, "currency": "gbp", "paidAt": "t"}})", "invoiceNumber"},
      {R"([])", "object"},
      {R"({"X": )", "paid-invoices.json: the file is not valid JSON"},
  };
  for (const auto& c : cases) {
    write_text(s.service.paid_path(), c.text);
    EXPECT_NE(message_of([&] { s.service.read_paid(); }).find(c.fragment), std::string::npos) << c.text;
  }
}

TEST(PaymentServiceTest, KeyFileMustBePrivateOwnedAndRegular) {
  Scratch s;
  {
    std::lock_guard lock(s.service.file_lock());
    s.service.write_key(StoredStripeKey{"rk_live_0123456789abcdef", "live", "t"});
  }
  const fs::path key = s.service.key_path();
  EXPECT_EQ(s.service.read_key()->mode, "live");

  // Readable by group and others, so refused even though this user owns it.
  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
  EXPECT_EQ(message_of([&] { s.service.read_key(); }), kNotPrivate);
  ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
  // Tests run as root in CI, where handing the file to another user is possible.
  if (::geteuid() == 0) {
    // Only root can give the file to another user; after the chown the mode is still 0600 but the
    // owner check alone refuses it.
    ASSERT_EQ(::chown(key.c_str(), 4242, 4242), 0);
    EXPECT_EQ(message_of([&] { s.service.read_key(); }), kNotPrivate);
  }

  fs::remove(key);
  fs::create_directory(key);
  // A folder at the key path is refused with the same message, not as a read failure.
  EXPECT_EQ(message_of([&] { s.service.read_key(); }), kNotPrivate);
  fs::remove(key);
  write_text(s.dir / "elsewhere.json", R"({"key":"rk_live_0123456789abcdef","mode":"live","saved_at":"t"})");
  ::chmod((s.dir / "elsewhere.json").c_str(), 0600);
  // The link's target is private and holds a valid key, yet the key path itself is not a regular
  // file, so it is still refused.
  fs::create_symlink(s.dir / "elsewhere.json", key);
  EXPECT_EQ(message_of([&] { s.service.read_key(); }), kNotPrivate);
  fs::remove(key);

  write_text(key, "{not json");
  ::chmod(key.c_str(), 0600);
  const std::string damaged = "Could not read " + key.string() + ": the file is not valid JSON";
  // A private file with bad JSON gets a different message, which names the full path.
  EXPECT_EQ(message_of([&] { s.service.read_key(); }), damaged);
  // status fails with the same text: a key file that cannot be read is the one case where status
  // throws.
  EXPECT_EQ(message_of([&] { s.service.status(); }), damaged);
}

TEST(PaymentServiceTest, ADamagedRecordFileIsNamed) {
  Scratch s;
  // The same checks run over both record files through one table of paths and readers.
  const struct {
    fs::path file;
    std::function<void()> read;
  } cases[] = {
      {s.service.links_path(), [&] { s.service.read_links(); }},
      {s.service.paid_path(), [&] { s.service.read_paid(); }},
  };
  for (const auto& c : cases) {
    write_text(c.file, "{\"INV-1\": ");
    try {
      c.read();
      ADD_FAILURE() << c.file;
    } catch (const common::Error& e) {
      // The outermost message names the file's full path, for the user.
      EXPECT_EQ(e.message(), "Could not read " + c.file.string() + ": the file is not valid JSON");
      // The reader's own text, with the position, stays below for the log.
      ASSERT_EQ(e.chain().size(), 2u);
      EXPECT_NE(e.chain()[1].find("syntax error"), std::string::npos) << e.chain()[1];
    }
    fs::remove(c.file);
  }
}

TEST(PaymentServiceTest, StateFolderMustBeARealPrivateFolder) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& state, const fs::path& scratch)> make;
    const char* message;
  } cases[] = {
      {"a file", [](const fs::path& state, const fs::path&) { write_text(state, "x"); },
       "Invalid payments state directory"},
      {"a link to a folder",
       [](const fs::path& state, const fs::path& scratch) {
         fs::create_directories(scratch / "real");
         ::chmod((scratch / "real").c_str(), 0700);
         fs::create_directories(state.parent_path());
         // The target is a real 0700 folder; only the link at the state path makes it invalid.
         fs::create_directory_symlink(scratch / "real", state);
       },
       "Invalid payments state directory"},
      {"open to others",
       [](const fs::path& state, const fs::path&) {
         fs::create_directories(state);
         ::chmod(state.c_str(), 0755);
       },
       "Payments state directory must be private and owned by this user (to fix it: chmod 700 {dir})"},
      {"someone else's",
       [](const fs::path& state, const fs::path&) {
         fs::create_directories(state);
         ::chmod(state.c_str(), 0700);
         // geteuid()+1 is just some other user id; a gid of -1 leaves the group unchanged. Only
         // root may do this.
         ASSERT_EQ(::chown(state.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)), 0) << "needs root";
       },
       "Payments state directory must be private and owned by this user (to fix it: chown {uid} {dir})"},
      {"someone else's and open to others",
       [](const fs::path& state, const fs::path&) {
         fs::create_directories(state);
         ::chmod(state.c_str(), 0750);
         ASSERT_EQ(::chown(state.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)), 0) << "needs root";
       },
       "Payments state directory must be private and owned by this user (to fix it: chown {uid} {dir} && "
       "chmod 700 {dir})"},
  };
  for (const auto& c : cases) {
    // Cases whose fix mentions chown need root to set up, so other users skip them.
    if (std::string_view(c.message).find("chown") != std::string_view::npos && ::geteuid() != 0) continue;
    Scratch s;
    c.make(s.state(), s.dir.path());
    std::lock_guard lock(s.service.file_lock());
    // The {dir} and {uid} placeholders are filled with this run's state path and user id, so the
    // message tells the user the exact command to run.
    const std::string message = fmt::format(fmt::runtime(c.message), fmt::arg("dir", s.state().string()),
                                            fmt::arg("uid", ::geteuid()));
    EXPECT_EQ(message_of([&] { s.service.write_paid({}); }), message) << c.name;
    EXPECT_FALSE(fs::exists(s.service.paid_path())) << c.name;
  }
}

TEST(PaymentServiceTest, AFailedWriteKeepsTheOldContentAndLeavesNothingBehind) {
  Scratch s;
  std::lock_guard lock(s.service.file_lock());
  PaidInvoices old{{"A", paid("A", 1, std::nullopt, std::nullopt)}};
  s.service.write_paid(old);
  const std::string before = common::read_file(s.service.paid_path());
  // A folder in the way of the rename: the write fails after its temporary file was made.
  const fs::path links = s.service.links_path();
  // A non-empty folder where links_path should be, so the final rename of the new file over it
  // cannot succeed.
  fs::create_directories(links / "inside");
  // Any thrown message passes; only message_of's text for a call that did not throw would fail
  // here.
  EXPECT_NE(message_of([&] { s.service.write_links({}); }), "(no error)");
  EXPECT_EQ(common::read_file(s.service.paid_path()), before);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(s.state())) ++entries;
  // The failed write left its temporary file nowhere in the folder, and paid-invoices.json kept
  // its earlier bytes.
  EXPECT_EQ(entries, 2u);  // paid-invoices.json and the folder, no temporary file
}

/// Many records, so that one write takes long enough for a kill to land inside it.
PaidInvoices big_map(char tag) {
  PaidInvoices out;
  // 3000 records with distinct numbers; within each map the tag plus "-0" sorts first, which is
  // how the test later tells the two maps apart.
  for (int i = 0; i < 3000; ++i) {
    std::string number = std::string(1, tag) + "-" + std::to_string(i);
    out[number] = paid(number, static_cast<uint64_t>(i) + 1, "plink_" + number, "cs_test_" + number);
  }
  return out;
}

TEST(PaymentServiceTest, AKillMidWriteLeavesTheOldOrTheNewFile) {
  // Five rounds, each killing the writer at a different point in its sequence of writes.
  for (int round = 0; round < 5; ++round) {
    Scratch s;
    const PaidInvoices a = big_map('a');
    const PaidInvoices b = big_map('b');
    s.service.write_paid(a);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // The child shares the scratch folder and service. It writes b and a in turn without end and
    // sends one byte through the pipe after each complete write.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      for (int i = 0;; ++i) {
        s.service.write_paid(i % 2 == 0 ? b : a);
        // _exit, so a child whose pipe broke stops at once without running test code or
        // destructors.
        if (::write(pipe_fds[1], "w", 1) != 1) ::_exit(1);
      }
    }
    ::close(pipe_fds[1]);
    // After a few complete writes the child is inside the next one; kill it there.
    char buf[3];
    size_t got = 0;
    // Waits for one to three complete writes (round % 3 + 1), so the kill falls inside a later
    // write at a varying point.
    while (got < 1 + static_cast<size_t>(round) % 3) {
      ssize_t n = ::read(pipe_fds[0], buf, 1);
      ASSERT_GT(n, 0);
      got += static_cast<size_t>(n);
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(pipe_fds[0]);

    const PaidInvoices now = s.service.read_paid();
    // The first key shows which map the file holds; anything else would mean a torn or mixed file.
    EXPECT_TRUE(now.begin()->first == "a-0" || now.begin()->first == "b-0");
    // The whole file must match that map's text exactly, not just its first record.
    EXPECT_EQ(pretty_text(now), pretty_text(now.begin()->first == "a-0" ? a : b));
    // A temporary file the kill left behind does not stop the next write.
    s.service.write_paid(a);
    EXPECT_EQ(s.service.read_paid().size(), a.size());
  }
}

TEST(PaymentServiceTest, ValidateStripeKeyChecksInOrder) {
  // Far longer than any valid key, yet it gets the publishable-key message, so the pk_ check runs
  // before the length check.
  const std::string pk_long = "pk_live_" + std::string(300, 'a');
  struct Case {
    std::string key;
    std::string result;  // the mode, or the error
  } cases[] = {
      {"", "Stripe key cannot be empty"},
      {"rk_live_0123456789abcdef\n", "Stripe key must not contain spaces or newlines"},
      {"a b", "Stripe key must not contain spaces or newlines"},
      {"rk_live_0123\xC2\xA0xyzabcdef", "Stripe key must not contain spaces or newlines"},  // no-break space
      {"rk", "Invalid Stripe key format"},
      {"pk_",
       "That is a publishable key (pk_...). Paste a restricted secret key (rk_live_... or rk_test_...)."},
      {pk_long,
       "That is a publishable key (pk_...). Paste a restricted secret key (rk_live_... or rk_test_...)."},
      {"rk_live_0123456", "Invalid Stripe key format"},  // 15 bytes
      {"rk_live_" + std::string(249, 'a'), "Invalid Stripe key format"},
      {"rk_live_01234567-x", "Invalid Stripe key format"},
      {"rk_live_0123456\xC3\xA9", "Invalid Stripe key format"},
      {"rk_live_01234567", "live"},
      {"rk_live_" + std::string(248, 'Z'), "live"},
      {"rk_test_abcdefgh", "test"},
      {"sk_live_abcdefgh", "Please use a restricted key (rk_live_...) instead of your full live secret key."},
      {"sk_test_abcdefgh", "Invalid Stripe key format. Expected rk_live_... or rk_test_..."},
      {"RK_LIVE_abcdefgh", "Invalid Stripe key format. Expected rk_live_... or rk_test_..."},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = validate_stripe_key(c.key);
    } catch (const common::Error& e) {
      // Errors are caught and their messages compared, so one table holds modes and messages
      // alike.
      got = e.message();
    }
    EXPECT_EQ(got, c.result) << c.key;
  }
}

TEST(PaymentServiceTest, MaskKeyShowsTheKnownPrefixAndTheLastFour) {
  struct Case {
    std::string key, hint;
  } cases[] = {
      {"rk_test_abcdefghWXYZ", "rk_test_...WXYZ"},
      {"rk_live_abcdefgh1234", "rk_live_...1234"},
      {"sk_test_abcdefgh1234", "sk_test_...1234"},
      {"sk_live_abcdefgh1234", "...1234"},
      {"abcdef", "...cdef"},
      {"abc", "...abc"},
      {"rk_test_", "rk_test_...est_"},
  };
  // Known prefixes are kept except sk_live_; a key of four bytes or fewer shows in full after
  // "...".
  for (const auto& c : cases) EXPECT_EQ(mask_key(c.key), c.hint) << c.key;
}

TEST(PaymentServiceTest, TimesAreRfc3339WithTheShortestFraction) {
  using namespace std::chrono;
  // Expected texts from `date -u -d @N +%Y-%m-%dT%H:%M:%S`.
  struct Case {
    int64_t seconds;
    int64_t nanos;
    std::optional<std::string> text;
  } cases[] = {
      {1700000000, 0, "2023-11-14T22:13:20+00:00"},
      {0, 0, "1970-01-01T00:00:00+00:00"},
      {-1, 0, "1969-12-31T23:59:59+00:00"},
      {951782400, 0, "2000-02-29T00:00:00+00:00"},
      {1700000000, 500000000, "2023-11-14T22:13:20.500+00:00"},
      {1700000000, 1500000, "2023-11-14T22:13:20.001500+00:00"},
      {1700000000, 1, "2023-11-14T22:13:20.000000001+00:00"},
      {253402300799, 0, "9999-12-31T23:59:59+00:00"},
      {-62167219200, 0, "0000-01-01T00:00:00+00:00"},
      {253402300800, 0, std::nullopt},
      {-62167219201, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    // The system clock's nanosecond count spans only about 1678 to 2262.
    if (c.seconds > INT64_MAX / 1000000000 || c.seconds < INT64_MIN / 1000000000) {
      EXPECT_EQ(rfc3339_seconds(c.seconds), c.text) << c.seconds;
      continue;
    }
    // A fraction takes 3, 6 or 9 digits, as few as show it exactly: 500000000 ns gives ".500",
    // 1500000 gives ".001500", 1 gives all nine digits.
    EXPECT_EQ(rfc3339(system_clock::time_point(
                  duration_cast<system_clock::duration>(seconds(c.seconds) + nanoseconds(c.nanos)))),
              c.text)
        << c.seconds;
    // rfc3339_seconds takes whole seconds only, so it is compared just for cases without a
    // fraction.
    if (c.nanos == 0) {
      EXPECT_EQ(rfc3339_seconds(c.seconds), c.text) << c.seconds;
    }
  }
  // The extreme int64 values must give none rather than overflow while the date is worked out.
  EXPECT_EQ(rfc3339_seconds(INT64_MAX), std::nullopt);
  EXPECT_EQ(rfc3339_seconds(INT64_MIN), std::nullopt);
  const std::string now = now_iso();
  EXPECT_TRUE(now.ends_with("+00:00")) << now;
  // Index 10 is the separator after the ten characters of the date part.
  EXPECT_EQ(now[10], 'T') << now;
}

TEST(PaymentServiceTest, StatusReportsTheKeyThePollAndTheCount) {
  Scratch s;
  // With no key file every key and poll field is null and paid_count is 0, and the state folder is
  // not needed for this.
  EXPECT_EQ(s.service.status(),
            json::parse(R"({"ok": true, "connected": false, "mode": null, "key_hint": null,
      "poll_interval_secs": 180, "last_poll_at": null, "last_error": null, "paid_count": 0})"));
  {
    std::lock_guard lock(s.service.file_lock());
    s.service.write_key(StoredStripeKey{"rk_test_abcdefgh9876", "test", "t"});
    s.service.write_paid({{"A", paid("A", 1, std::nullopt, std::nullopt)}});
  }
  s.service.record_poll_success("2026-01-01T00:00:00+00:00");
  // The failure keeps the poll time set just before and adds its message beside it.
  s.service.record_poll_failure(
      "Stripe request failed (401). Check your restricted key and permissions locally.");
  EXPECT_EQ(s.service.status(), json::parse(R"({"ok": true, "connected": true, "mode": "test",
      "key_hint": "rk_test_...9876", "poll_interval_secs": 180, "last_poll_at": "2026-01-01T00:00:00+00:00",
      "last_error": "Stripe request failed (401). Check your restricted key and permissions locally.",
      "paid_count": 1})"));
  // A damaged paid-invoice file counts as no records here.
  write_text(s.service.paid_path(), "[");
  // A damaged paid-invoice file does not make status throw, unlike a damaged key file.
  EXPECT_EQ(s.service.status()["paid_count"], 0);

  // Disconnect forgets the key and the error, keeps the poll time.
  json after = s.service.disconnect();
  EXPECT_EQ(after["connected"], false);
  EXPECT_EQ(after["last_error"], nullptr);
  EXPECT_EQ(after["last_poll_at"], "2026-01-01T00:00:00+00:00");
  EXPECT_FALSE(fs::exists(s.service.key_path()));
  // A second disconnect, with no key file left, still succeeds and reports not connected.
  EXPECT_EQ(s.service.disconnect()["connected"], false);
}

/// The process-wide service is shared by every test in this binary: each test here starts and
/// ends without one.
struct GlobalServiceTest : ::testing::Test {
  TempDir dir;
  // reset_payment_service drops any process-wide service, so global() and initialize_profile start
  // unbound.
  void SetUp() override { companion::test::reset_payment_service(); }
  void TearDown() override { companion::test::reset_payment_service(); }
};

TEST_F(GlobalServiceTest, InitializeProfileChecksTheIdAndBindsOnce) {
  for (std::string bad :
       {std::string(31, 'a'), std::string(33, 'a'), std::string(31, 'a') + "g", std::string()}) {
    EXPECT_EQ(message_of([&] { initialize_profile(dir.path(), bad); }), "Invalid payment profile") << bad;
  }
  // Mixed case passes, so both upper- and lower-case hex digits are accepted.
  const std::string id = "0123456789ABCDEFabcdef0123456789";
  initialize_profile(dir.path(), id);
  EXPECT_EQ(global()->state_dir(), dir / "profiles" / id / "payments");
  EXPECT_EQ(global()->api_base(), "https://api.stripe.com");
  // Binding twice is refused even with the same id.
  EXPECT_EQ(message_of([&] { initialize_profile(dir.path(), id); }), "Payments already initialized");
  EXPECT_FALSE(fs::exists(dir / "profiles"));  // nothing is created on binding
}

TEST_F(GlobalServiceTest, FirstUseWithoutABindingWins) {
  ScopedEnv state_dir("QUARN_PAYMENTS_STATE_DIR", (dir / "chosen").c_str());
  // The first global() call without a binding fixes the service at the folder the environment
  // names.
  auto first = global();
  EXPECT_EQ(first->state_dir(), dir / "chosen");
  // Once global() has made a service, a later binding is refused and the same object keeps being
  // returned.
  EXPECT_EQ(message_of([&] { initialize_profile(dir.path(), std::string(32, 'a')); }),
            "Payments already initialized");
  EXPECT_EQ(global(), first);
}

TEST_F(GlobalServiceTest, UnboundServiceLivesInTheUserStateFolderAndNeverInATemporaryOne) {
  ScopedEnv state_dir("QUARN_PAYMENTS_STATE_DIR", nullptr);
  ScopedEnv xdg("XDG_STATE_HOME", (dir / "xdg").c_str());
  ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().c_str());
  {
    ScopedEnv home("HOME", nullptr);
    // With no HOME, global() throws even though both XDG folders are set: neither the state nor
    // the runtime folder is a fallback without a home folder.
    EXPECT_EQ(message_of([] { global(); }), "Payments need a private folder in the user's home directory");
  }
  ScopedEnv home("HOME", (dir / "home").c_str());
  // With a home folder, XDG_STATE_HOME is used, joined with the program's folder name and then
  // "payments".
  EXPECT_EQ(global()->state_dir(), dir / "xdg" / "quarn-companion" / "payments");
}

}  // namespace
}  // namespace companion::payments
