/*
 * Checks that a symlinked root and account_id_for give the same id as the real root, and that an
 * unresolvable root is hashed as given.
 */
#include "companion/core/account.h"

#include <gtest/gtest.h>

#include "common/testing/temp_dir.h"

namespace companion {
namespace {

namespace fs = std::filesystem;
using common::test::TempDir;

TEST(AccountTest, AccountIdUsesTheCanonicalRoot) {
  TempDir dir;
  fs::create_directories(dir / "ws");
  // The link resolves to ws, so fs::canonical makes both roots equal.
  fs::create_directory_symlink(dir / "ws", dir / "link");
  const std::string label = "https://app.example/:67e55044-10b1-426f-9247-bb680e5fe0c8";
  std::string id = account_of(label, dir / "ws");
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(account_of(label, dir / "link"), id);
  // account_id_for joins server and device id with a colon to form the same label.
  EXPECT_EQ(account_id_for("https://app.example/", "67e55044-10b1-426f-9247-bb680e5fe0c8", dir / "ws"), id);
  // A root that cannot be resolved is hashed as given: sha256("a:b\0/nonexistent/ws"), first 16 bytes.
  EXPECT_EQ(account_of("a:b", "/nonexistent/ws"), "495affa0224aac409f367ae2e433554a");
}

}  // namespace
}  // namespace companion
