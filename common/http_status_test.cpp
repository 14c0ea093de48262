/*
 * Checks http_reason against expected phrases for sample codes, and expects empty results for 299,
 * 0 and 999, which the table lacks.
 */
#include "common/http_status.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(HttpStatusTest, ReasonPhrases) {
  // RFC 9110 section 15 (413 and 422 by their RFC 7231 and RFC 4918 names).
  struct Case {
    int status;
    std::string_view reason;
  } cases[] = {
      {200, "OK"},
      {303, "See Other"},
      {400, "Bad Request"},
      {403, "Forbidden"},
      {405, "Method Not Allowed"},
      {410, "Gone"},
      {413, "Payload Too Large"},
      {415, "Unsupported Media Type"},
      {500, "Internal Server Error"},
      {505, "HTTP Version Not Supported"},
      {299, ""},
      {0, ""},
      {999, ""},
  };
  // Streaming the status makes a failure name the code that failed.
  for (const auto& c : cases) EXPECT_EQ(http_reason(c.status), c.reason) << c.status;
}

}  // namespace
}  // namespace common
