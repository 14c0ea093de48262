#include "companion/workspace/preview.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/durable_file.h"
#include "common/error.h"
#include "common/json.h"
#include "common/process.h"
#include "common/testing/error_message.h"
#include "common/testing/temp_dir.h"
#include "companion/testing/link_flipper.h"

namespace companion::preview {
namespace {

namespace fs = std::filesystem;
using common::test::ScopedEnv;
using common::test::TempDir;
using common::test::write_text;
using nlohmann::json;

using common::test::message_of;

class PreviewTest : public ::testing::Test {
 protected:
  PreviewTest() { fs::create_directories(ws()); }
  fs::path ws() const { return dir_ / "ws"; }
  fs::path previews() const { return ws() / ".quarn/previews"; }

  // Flattens the three outcomes into one string: the reply's JSON text, "not mine" when `handle`
  // declines the method and route, or the error's message when `message_of` reports one.
  std::string call(std::string_view method, std::string_view path, const json& body = nullptr) {
    std::string out;
    std::string message = message_of([&] {
      auto value = handle(ws(), method, path, body);
      out = value ? common::json_text(*value) : "not mine";
    });
    return message == "(no error)" ? out : message;
  }
  std::string preview(const std::string& rel) {
    return call("POST", "/api/files/preview", json{{"path", rel}});
  }
  // The reply a fresh preview of `rel` should get, named from the file's own metadata.
  std::string expected_reply(const std::string& rel, const std::string& stem_ext, const char* type) {
    struct stat st;
    EXPECT_EQ(::stat((ws() / rel).c_str(), &st), 0);
    // Must match the milliseconds that `preview` builds from the same stat: for example,
    // 1700000000 s and 123456789 ns give 1700000000123.
    uint64_t ms =
        static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000;
    return fmt::format(R"({{"preview":".quarn/previews/{}-{}-{}.{}","type":"{}"}})", stem_ext, ms, st.st_size,
                       type, type);
  }
  std::vector<std::string> preview_entries() { return test::names_in(previews()); }
  // Static with ASSERT_EQ, so a failing tool ends only the calling helper, and the test carries on
  // to fail on the file it expected.
  static void run_ok(const std::string& program, std::vector<std::string> args) {
    auto r = common::run_process(common::ProcessCommand(program, std::move(args)));
    ASSERT_EQ(r.code, 0) << program << ": " << r.err;
  }

  TempDir dir_;
  // LibreOffice's profile goes to the user's state folder: a scratch one.
  ScopedEnv state_{"XDG_STATE_HOME", (dir_ / "state").c_str()};
};

// The cases show that each non-plain code point becomes one '_', so "Ü" is one underscore, not
// two. A stem that is not UTF-8 becomes "file", and only the last '.' splits, so "archive.tar"
// keeps its dot as '_'.
TEST(PreviewNames, CacheName) {
  struct Case {
    const char* file;
    const char* type;
    const char* expected;
  } cases[] = {
      {"docs/report.DOCX", "pdf", "report-docx-1700000000123-18211.pdf"},
      {"Site plan (rev B).dwg", "pdf", "Site_plan__rev_B_-dwg-1700000000123-18211.pdf"},
      {"Ünïcødé-a_b.PSD", "png", "_n_c_d_-a_b-psd-1700000000123-18211.png"},
      {"\xff\xfe.tif", "png", "file-tif-1700000000123-18211.png"},
      {"archive.tar.xls", "pdf", "archive_tar-xls-1700000000123-18211.pdf"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cache_name(c.file, 1700000000123, 18211, c.type), c.expected) << c.file;
}

// Each byte outside the plain set is encoded on its own, so "é" gives %C3%A9, '#' gives %23 and
// '%' gives %25. A trailing '/' already present is not doubled.
TEST(PreviewNames, DirectoryUrl) {
  EXPECT_EQ(directory_url("/home/me/QUARN Workspace/.quarn/previews/lo-profile"),
            "file:///home/me/QUARN%20Workspace/.quarn/previews/lo-profile/");
  EXPECT_EQ(directory_url("/w/caf\xc3\xa9#1%/p/"), "file:///w/caf%C3%A9%231%25/p/");
  EXPECT_EQ(message_of([] { directory_url("relative/lo-profile"); }), "Bad preview folder path.");
}

// PATH is not changed here, so every case must be settled before any converter is started.
TEST_F(PreviewTest, RefusalsComeBeforeAnyConversion) {
  // ".env" has only a leading dot, so it has no extension, and "PDF" lowers to an extension that
  // neither list holds.
  for (const char* name : {"Docs/Plan.PDF", "Model.RVT", "family.rfa", ".env", "README", "x.csv", "a b.txt"})
    write_text(ws() / name, "x");
  fs::create_directories(ws() / "folder.docx");
  struct Case {
    const char* method;
    const char* path;
    json body;
    const char* expected;
  } cases[] = {
      {"GET", "/api/files/preview", json{{"path", "x.csv"}}, "not mine"},
      {"POST", "/api/files/table?path=x.xlsx", nullptr, "not mine"},
      {"POST", "/api/files/preview", json::object(), "path required"},
      {"POST", "/api/files/preview", json{{"path", 7}}, "path required"},
      {"POST", "/api/files/preview", json{{"path", "Docs/Plan.PDF"}}, "No preview for this file type yet."},
      {"POST", "/api/files/preview", json{{"path", "Model.RVT"}},
       "Revit files can only be opened with Autodesk software. Export a PDF, DWG or IFC from Revit to see it "
       "here."},
      {"POST", "/api/files/preview", json{{"path", "family.rfa"}},
       "Revit files can only be opened with Autodesk software. Export a PDF, DWG or IFC from Revit to see it "
       "here."},
      {"POST", "/api/files/preview", json{{"path", ".env"}}, "No preview for this file type yet."},
      {"POST", "/api/files/preview", json{{"path", "README"}}, "No preview for this file type yet."},
      {"POST", "/api/files/preview", json{{"path", "folder.docx"}}, "Only a file can be previewed."},
      {"POST", "/api/files/preview", json{{"path", "gone.docx"}}, "File does not exist."},
      {"POST", "/api/files/preview", json{{"path", "../x.docx"}}, "Path is outside this workspace."},
      {"GET", "/api/files/table", nullptr, "path required"},
      {"GET", "/api/files/table?path=x.csv", nullptr, "Not a spreadsheet."},
      {"GET", "/api/files/table?path=a+b.txt", nullptr, "Not a spreadsheet."},
      {"GET", "/api/files/table?path=a%20b.txt", nullptr, "Not a spreadsheet."},
      {"GET", "/api/files/table?path=folder.docx", nullptr, "Only a file can be opened as a table."},
      {"GET", "/api/files/table?path=gone.xlsx", nullptr, "File does not exist."},
  };
  // Both "a+b.txt" and "a%20b.txt" get past `open_source` to the extension check. That proves each
  // query form reaches the file "a b.txt", since a path that did not exist would fail with "File
  // does not exist." first.
  for (const auto& c : cases)
    EXPECT_EQ(call(c.method, c.path, c.body), c.expected) << c.path << " " << c.body;
}

// Converters that copy their input to their output, so whatever they read ends up in the reply
// or in the workspace.
constexpr const char* kCopyingMagick = "#!/bin/sh\nfor last; do :; done\ncat \"${1%\\[0\\]}\" > \"$last\"\n";
// Skips the options, keeping the part before ':' of --convert-to (so the CSV filter gives "csv")
// and the --outdir value. It then copies the last argument to "<outdir>/<stem>.<format>", which is
// the "in.pdf" or "in.csv" that the route reads.
constexpr const char* kSofficeCopy = R"sh(
while [ $# -gt 1 ]; do
  case "$1" in --convert-to) format="${2%%:*}"; shift ;; --outdir) out="$2"; shift ;; esac
  shift
done
name="${1##*/}"
cat "$1" > "$out/${name%.*}.$format"
)sh";
const std::string kCopyingSoffice = std::string("#!/bin/sh") + kSofficeCopy;

// A LibreOffice that fills its profile, named by the file URL it is given, with 100 entries, then
// converts as the copying one does.
const std::string kProfileFillingSoffice = std::string(R"sh(#!/bin/sh
for arg; do
  case "$arg" in -env:UserInstallation=file://*) profile="${arg#-env:UserInstallation=file://}" ;; esac
done
mkdir -p "$profile"
i=0
while [ $i -lt 100 ]; do i=$((i + 1)); echo profile > "$profile/entry$i"; done)sh") +
                                           kSofficeCopy;

// Catches a LibreOffice that writes its profile by path into the workspace: the old profile place
// is a link to a folder outside.
TEST_F(PreviewTest, LibreOfficesProfileIsAPrivateFolderOutsideTheWorkspace) {
  ScopedEnv path("PATH", ((dir_ / "bin").string() + ":/usr/bin:/bin").c_str());
  write_text(dir_ / "bin/soffice", kProfileFillingSoffice);
  fs::permissions(dir_ / "bin/soffice", fs::perms::owner_all);
  write_text(ws() / "a.docx", "inside");
  write_text(ws() / "a.xlsx", "inside");
  // The profile's old place in the workspace is a link to an outside folder.
  fs::create_directories(dir_ / "outside");
  fs::create_directories(previews());
  // The link sits in ws/.quarn/previews, so "../../../outside" resolves to the scratch folder's
  // "outside".
  fs::create_directory_symlink("../../../outside", previews() / "lo-profile");

  EXPECT_EQ(preview("a.docx"), expected_reply("a.docx", "a-docx", "pdf"));
  EXPECT_EQ(call("GET", "/api/files/table?path=a.xlsx"), R"({"csv":"inside"})");

  // Nothing written through the old profile link, and no profile entry anywhere in the workspace.
  EXPECT_EQ(test::names_in(dir_ / "outside"), std::vector<std::string>{});
  EXPECT_EQ(test::files_holding(ws(), "profile"), std::vector<std::string>{});
  const fs::path profile = profile_dir(ws());
  EXPECT_EQ(profile.parent_path(), dir_ / "state/quarn-companion/libreoffice");
  // The fake fills the folder named in its -env option, so 100 entries here show the option named
  // this folder.
  EXPECT_EQ(test::names_in(profile).size(), 100u);
  // The mode bits should be exactly 0700.
  EXPECT_EQ(fs::symlink_status(profile).permissions(), fs::perms::owner_all);
  // Each workspace keeps a profile of its own.
  EXPECT_NE(profile_dir(dir_ / "other"), profile);
}

// Copying converters make a leak visible: anything read from "outside" would carry "secret" into a
// reply or a written file.
TEST_F(PreviewTest, AFolderSwappedForALinkNeverRedirectsWhatAConverterReadsOrWrites) {
  ScopedEnv path("PATH", ((dir_ / "bin").string() + ":/usr/bin:/bin").c_str());
  for (auto [name, script] :
       {std::pair{"magick", kCopyingMagick}, std::pair{"soffice", kCopyingSoffice.c_str()}}) {
    write_text(dir_ / "bin" / name, script);
    fs::permissions(dir_ / "bin" / name, fs::perms::owner_all);
  }
  for (const char* name : {"a.tif", "a.docx", "a.xlsx"}) {
    write_text(dir_ / "outside" / name, "secret");
    write_text(ws() / "sub" / name, "inside");
  }
  fs::create_directories(dir_ / "outside/previews");
  fs::create_directories(previews());
  // The folder read from and the preview folder written to are both swapped for links.
  fs::create_directory_symlink("../outside", ws() / ".flip");
  fs::create_directory_symlink("../outside", ws() / ".flip-cache");
  const std::vector<std::string> outside_before = test::names_in(dir_ / "outside");
  {
    test::LinkFlipper sources(ws() / "sub", ws() / ".flip");
    test::LinkFlipper cache(ws() / ".quarn", ws() / ".flip-cache");
    // Without a new modification time the second and later rounds would hit the cache and never
    // run a converter while the links flip.
    for (int i = 0; i < 100; ++i) {
      // A new modification time each round, so that every round converts anew.
      for (const char* name : {"a.tif", "a.docx", "a.xlsx"}) {
        // The time goes on whichever folder is real at this moment. A flip in between only makes
        // `last_write_time` fail into `ec`, which is ignored.
        fs::path real = fs::is_symlink(ws() / "sub") ? ws() / ".flip" / name : ws() / "sub" / name;
        std::error_code ec;
        fs::last_write_time(real, fs::file_time_type::clock::now() - std::chrono::seconds(i), ec);
      }
      EXPECT_EQ(preview("sub/a.tif").find("secret"), std::string::npos);
      EXPECT_EQ(preview("sub/a.docx").find("secret"), std::string::npos);
      // The table reply carries the converter's output itself, so a leaked "secret" would show in
      // this string.
      EXPECT_EQ(call("GET", "/api/files/table?path=sub/a.xlsx").find("secret"), std::string::npos);
    }
  }
  EXPECT_EQ(test::names_in(dir_ / "outside"), outside_before);
  // Previews written by path through the flipped ".quarn" link would land here.
  EXPECT_EQ(test::names_in(dir_ / "outside/previews"), std::vector<std::string>{});
  EXPECT_EQ(test::files_holding(ws(), "secret"), std::vector<std::string>{});
}

// ImageMagick for real, through the `magick` the companion provides in its tools folder.
class SlowImagePreview : public PreviewTest {
 protected:
  // Tools come last on PATH, so the provided `magick` is used only where no `magick` is installed.
  // The check at 625 expects that to be the case.
  SlowImagePreview()
      : data_("XDG_DATA_HOME", (dir_ / "data").c_str()),
        path_("PATH", ("/usr/bin:/bin:" + tools().string()).c_str()) {}
  fs::path tools() const { return dir_ / "data/quarn-companion/tools"; }

  ScopedEnv data_, path_;
};

TEST_F(SlowImagePreview, ConvertsCachesAndSweeps) {
  fs::create_directories(ws() / "art");
  // "logo:" is ImageMagick's built-in sample image, so no fixture file is needed.
  run_ok("convert", {"logo:", (ws() / "art/logo.tif").string()});
  const std::string first = expected_reply("art/logo.tif", "logo-tif", "png");
  ASSERT_EQ(preview("art/logo.tif"), first);
  EXPECT_EQ(::access((tools() / "magick").c_str(), X_OK), 0);
  const fs::path cached = ws() / common::parse_json(first)["preview"].get<std::string>();
  // The first eight bytes are the PNG signature.
  EXPECT_EQ(common::read_file(cached).substr(0, 8), "\x89PNG\r\n\x1a\n");
  // The same name is returned without converting again, because the cached file is found first.
  EXPECT_EQ(preview("art/logo.tif"), first);

  // Saved again: a new preview, and the old one is swept.
  run_ok("convert", {"logo:", "-resize", "50%", (ws() / "art/logo.tif").string()});
  const std::string second = expected_reply("art/logo.tif", "logo-tif", "png");
  ASSERT_NE(second, first);
  EXPECT_EQ(preview("art/logo.tif"), second);
  EXPECT_FALSE(fs::exists(cached));

  // A file of the same name elsewhere shares the prefix and takes the cache slot over.
  fs::create_directories(ws() / "other");
  // The copy has its own time and size, but the same stem and extension as art/logo.tif. Its sweep
  // therefore removes art's preview too.
  fs::copy_file(ws() / "art/logo.tif", ws() / "other/logo.tif");
  preview("other/logo.tif");
  EXPECT_FALSE(fs::exists(ws() / common::parse_json(second)["preview"].get<std::string>()));

  // A damaged image leaves nothing behind that a later request could serve.
  write_text(ws() / "bad.tif", "not an image");
  const std::vector<std::string> before = preview_entries();
  // The conversion throws before `write_replace_at` and before the sweep, so the folder is left as
  // it was.
  EXPECT_EQ(preview("bad.tif"), "This image could not be opened.");
  EXPECT_EQ(preview_entries(), before);
}

TEST_F(SlowImagePreview, AFolderSwappedForALinkNeverRedirectsWhatImageMagickReadsOrWrites) {
  fs::create_directories(ws() / "sub");
  fs::create_directories(previews());
  fs::create_directories(dir_ / "outside/previews");
  // The inside and outside images differ in width (64 against 32), so the width of every PNG in
  // the workspace tells which one was read.
  run_ok("convert", {"logo:", "-resize", "64x48!", (ws() / "sub/a.tif").string()});
  run_ok("convert", {"logo:", "-resize", "32x24!", (dir_ / "outside/a.tif").string()});
  fs::create_directory_symlink("../outside", ws() / ".flip");
  fs::create_directory_symlink("../outside", ws() / ".flip-cache");
  const std::vector<std::string> outside_before = test::names_in(dir_ / "outside");
  {
    test::LinkFlipper sources(ws() / "sub", ws() / ".flip");
    test::LinkFlipper cache(ws() / ".quarn", ws() / ".flip-cache");
    for (int i = 0; i < 10; ++i) {
      for (const char* folder : {"sub", ".flip"}) {
        std::error_code ec;  // whichever of the two is the real folder now gets a new time
        // A different hour per round gives each conversion a new cache name.
        fs::last_write_time(ws() / folder / "a.tif", fs::file_time_type::clock::now() - std::chrono::hours(i),
                            ec);
      }
      preview("sub/a.tif");
    }
  }
  EXPECT_EQ(test::names_in(dir_ / "outside"), outside_before);
  EXPECT_EQ(test::names_in(dir_ / "outside/previews"), std::vector<std::string>{});
  // Links are skipped so the walk judges only real files, and every PNG found must come from the
  // inside image.
  for (const auto& entry : fs::recursive_directory_iterator(ws())) {
    if (entry.is_symlink() || entry.path().extension() != ".png") continue;
    auto r =
        common::run_process(common::ProcessCommand("identify", {"-format", "%w", entry.path().string()}));
    EXPECT_EQ(r.out, "64") << entry.path();
  }
}

// LibreOffice for real. Fixtures are made with the profile the previews use, so it is set up once.
class SlowLibreOffice : public PreviewTest {
 protected:
  // The wrapper appends "run\n" to SOFFICE_COUNT for each call through PATH. `convert` calls
  // /usr/bin/soffice directly, so fixture building is not counted.
  SlowLibreOffice()
      : count_("SOFFICE_COUNT", (dir_ / "soffice-runs").c_str()),
        path_("PATH", ((dir_ / "bin").string() + ":/usr/bin:/bin").c_str()) {
    // Counts the runs, then hands over to the real program.
    write_text(dir_ / "bin/soffice",
               "#!/bin/sh\necho run >> \"$SOFFICE_COUNT\"\nexec /usr/bin/soffice \"$@\"\n");
    fs::permissions(dir_ / "bin/soffice", fs::perms::owner_all);
  }
  void convert(const fs::path& source, const char* format, const fs::path& outdir) {
    // Uses the same profile folder as the previews, so LibreOffice's first-run setup happens here
    // and not inside a timed conversion.
    run_ok("/usr/bin/soffice",
           {"-env:UserInstallation=" + directory_url(profile_dir(ws())), "--headless", "--norestore",
            "--convert-to", format, "--outdir", outdir.string(), source.string()});
  }
  size_t runs() {
    std::error_code ec;
    // Each run adds four bytes, "run\n", so a 12-byte file means 3 runs, and a missing file means
    // none.
    return fs::exists(dir_ / "soffice-runs", ec) ? common::read_file(dir_ / "soffice-runs").size() / 4 : 0;
  }

  ScopedEnv count_, path_;
};

TEST_F(SlowLibreOffice, DocxPreviewIsAPdfServedFromTheCacheAfterwards) {
  write_text(dir_ / "src/report.txt", "Quarterly report\nAll figures in pounds.\n");
  convert(dir_ / "src/report.txt", "docx", ws() / "docs");
  const std::string reply = expected_reply("docs/report.docx", "report-docx", "pdf");
  ASSERT_EQ(preview("docs/report.docx"), reply);
  const fs::path cached = ws() / common::parse_json(reply)["preview"].get<std::string>();
  EXPECT_EQ(common::read_file(cached).substr(0, 5), "%PDF-");
  // The second request must be a cache hit, so the count stays at 1.
  EXPECT_EQ(runs(), 1u);
  EXPECT_EQ(preview("docs/report.docx"), reply);
  EXPECT_EQ(runs(), 1u);
  // Nothing but the preview is left in the preview folder; the profile is elsewhere.
  const std::string cached_name = cached.filename();
  // The run folder and the profile must leave no trace next to the cached PDF.
  EXPECT_EQ(preview_entries(), (std::vector<std::string>{cached_name}));
}

TEST_F(SlowLibreOffice, SpreadsheetOpensAsCsvAndADamagedOneLeavesNoFolder) {
  write_text(dir_ / "src/stock list.csv", "name,qty\n\"Bolt, M6\",12\nNut,7\n");
  convert(dir_ / "src/stock list.csv", "xlsx", ws() / "sheets");
  // The space in "stock list" travels as '+' in the query. The expected CSV shows the filter's
  // output, quoted text beside an unquoted number.
  EXPECT_EQ(call("GET", "/api/files/table?path=sheets/stock+list.xlsx"),
            R"({"csv":"\"name\",\"qty\"\n\"Bolt, M6\",12\n\"Nut\",7\n"})");

  // A damaged workbook: LibreOffice fails, or writes no CSV, and the route reports it.
  write_text(ws() / "sheets/damaged.xlsx", std::string("PK\x03\x04", 4) + "not really a workbook");
  EXPECT_EQ(call("GET", "/api/files/table?path=sheets/damaged.xlsx"),
            "LibreOffice could not read this spreadsheet.");
  // Tables need no preview folder; where there is one, no run left anything in it.
  if (fs::exists(previews())) {
    for (const auto& name : preview_entries()) EXPECT_NE(name.rfind("table-", 0), 0u) << name;
  }
  // One run per table request, the failing one included: tables are never cached.
  EXPECT_EQ(runs(), 2u);
}

}  // namespace
}  // namespace companion::preview
