/*
 * Tests that every accepted UUID form parses to the same bytes, that malformed forms are refused,
 * and that uuid_v4 sets its version and variant digits.
 */
#include "common/uuid.h"

#include <gtest/gtest.h>

#include "common/error.h"

namespace common {
namespace {

TEST(UuidTest, EveryFormParsesToTheSameBytes) {
  const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  const char* forms[] = {
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e5504410b1426f9247bb680e5fe0c8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
  };
  for (const char* f : forms) EXPECT_EQ(format_uuid(parse_uuid(f)), canonical) << f;
}

TEST(UuidTest, MalformedFormsAreRefused) {
  // One digit short, a wrong separator, a non-hex digit, wrappers around the 32-digit form, and a
  // leading space.
  const char* bad[] = {"",
                       "67e55044-10b1-426f-9247-bb680e5fe0c",
                       "67e55044x10b1-426f-9247-bb680e5fe0c8",
                       "g7e55044-10b1-426f-9247-bb680e5fe0c8",
                       "{67e5504410b1426f9247bb680e5fe0c8}",
                       "urn:uuid:67e5504410b1426f9247bb680e5fe0c8",
                       " 67e55044-10b1-426f-9247-bb680e5fe0c8"};
  for (const char* b : bad) EXPECT_FALSE(is_uuid(b)) << b;
}

TEST(UuidTest, Version4HasItsBits) {
  std::string u = uuid_v4();
  ASSERT_EQ(u.size(), 36u);
  EXPECT_EQ(u[14], '4');
  // Position 19 holds the variant digit.
  EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
  // Two calls giving the same random value would fail here.
  EXPECT_NE(uuid_v4(), u);
}

}  // namespace
}  // namespace common
