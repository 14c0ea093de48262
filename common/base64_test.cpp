#include "common/base64.h"

#include <gtest/gtest.h>

#include "common/error.h"

namespace common {
namespace {

// Vectors from RFC 4648 section 10, plus bytes that use '+' and '/'.
TEST(Base64Test, EncodesAndDecodesTheRfcVectors) {
  struct Case {
    std::string bytes;
    const char* text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},
      {std::string("\0\0\0\0", 4), "AAAAAA=="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
  }
}

TEST(Base64Test, RefusesEverythingButTheCanonicalPaddedForm) {
  const char* bad[] = {
      "Zg",        // padding missing
      "Zg=",       // padding short
      "Zm8",       // padding missing
      "Zg===",     // too much padding
      "Z===",      // a lone character
      "====",      // padding alone
      "Zg==Zg==",  // padding in the middle
      "Zm9v\n",    // white space
      " Zm9v",     //
      "-_-_",      // URL-safe alphabet
      "Zm9*",      // outside the alphabet
      "Zh==",      // unused bits set
      "Zm9=",      // unused bits set
      "Z=g=",      // '=' before a letter
  };
  for (const char* text : bad) EXPECT_EQ(base64_decode(text), std::nullopt) << text;
}

TEST(Base64Test, RoundTripsEveryByteValue) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (size_t n = 0; n <= all.size(); n += 37)
    EXPECT_EQ(base64_decode(base64_encode(all.substr(0, n))), all.substr(0, n));
}

TEST(Base64Test, CheckedDecodingNamesTheFault) {
  struct Case {
    const char* text;
    const char* result;  // decoded text, or the error
  } cases[] = {
      {"aGk=", "hi"},
      {"", ""},
      {"aG!=", "Invalid symbol 33, offset 2."},
      {"a=Gk", "Invalid symbol 61, offset 1."},
      {"aGk", "Invalid padding"},
      {"aGk==", "Invalid padding"},
      {"a", "Invalid input length: 1"},
      {"aGl=", "Invalid last symbol 108, offset 2."},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = base64_decode_checked(c.text);
    } catch (const Error& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.result) << c.text;
  }
}

}  // namespace
}  // namespace common
