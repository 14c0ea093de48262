/*
 * Tests run in a temporary folder and check both the files and the folder listing. They cover
 * staged files (exclusive creation, linking that never replaces, removal on destruction and the
 * requested mode), whole-content replacement that leaves no temporary file and keeps the old
 * content on failure, truncating writes, and errors on missing paths.
 */
#include "common/durable_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/testing/temp_dir.h"

namespace common {
namespace {

namespace fs = std::filesystem;

// Hidden temporary files count too, so a leftover one would show here.
size_t entries(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(DurableFileTest, StagedFileLinksWithoutReplacingAndCleansUp) {
  test::TempDir dir;
  {
    // The inner scope ends both StagedFiles, so their temporary files are gone before the checks
    // below.
    StagedFile staged(dir / ".a.tmp", "one", 0600);
    EXPECT_EQ(staged.link_to(dir / "target"), 0);
    StagedFile second(dir / ".b.tmp", "two", 0600);
    EXPECT_EQ(second.link_to(dir / "target"), EEXIST);
    // A second file at ".a.tmp" fails while the first still exists.
    EXPECT_THROW(StagedFile(dir / ".a.tmp", "again", 0600), Error);  // exclusive creation
  }
  EXPECT_EQ(read_file(dir / "target"), "one");
  EXPECT_EQ(entries(dir.path()), 1u);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "target").c_str(), &st), 0);
  // 0600 survives the umask because the constructor applies the mode after the open.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(DurableFileTest, WriteReplaceSwapsWholeContentAndLeavesNoTemp) {
  test::TempDir dir;
  write_replace(dir / "state.json", "old");
  write_replace(dir / "state.json", "new content");
  EXPECT_EQ(read_file(dir / "state.json"), "new content");
  EXPECT_EQ(entries(dir.path()), 1u);
  // A folder that cannot take the temporary file leaves the old content in place.
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
  // Root ignores folder permissions, so the failure is only expected for other users.
  if (::geteuid() != 0) {
    EXPECT_THROW(write_replace(dir / "state.json", "lost"), Error);
    EXPECT_EQ(read_file(dir / "state.json"), "new content");
  }
  // Write permission is given back so that entries in the folder can be removed again.
  fs::permissions(dir.path(), fs::perms::owner_all);
}

TEST(DurableFileTest, TruncateWriteAndReadErrors) {
  test::TempDir dir;
  write_truncate_flush(dir / "port", "12345");
  // The shorter second write must leave nothing of the first, so the result is "80" and not
  // "80345".
  write_truncate_flush(dir / "port", "80");
  EXPECT_EQ(read_file(dir / "port"), "80");
  EXPECT_THROW(read_file(dir / "missing"), Error);
  EXPECT_THROW(sync_directory(dir / "missing"), Error);
}

}  // namespace
}  // namespace common
