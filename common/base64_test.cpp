#include "common/base64.h"

#include <openssl/evp.h>

#include <random>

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
      "Zg",                // padding missing
      "Zg=",               // padding short
      "Zm8",               // padding missing
      "Zg===",             // too much padding
      "Z===",              // a lone character
      "====",              // padding alone
      "Zg==Zg==",          // padding in the middle
      "Zm9v\n",            // white space
      " Zm9v",             //
      "-_-_",              // URL-safe alphabet
      "Zm9*",              // outside the alphabet
      "Zh==",              // unused bits set
      "Zm9=",              // unused bits set
      "Z=g=",              // '=' before a letter
      "Zm9*Zm9v",          // outside the alphabet in a group before the last
      "Zm9vZm9vZ-9vZm9v",  //
      "Zm9vZm\x80vZm9v",   //
  };
  for (const char* text : bad) EXPECT_EQ(base64_decode(text), std::nullopt) << text;
}

TEST(Base64Test, RoundTripsEveryByteValue) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (size_t n = 0; n <= all.size(); n += 37)
    EXPECT_EQ(base64_decode(base64_encode(all.substr(0, n))), all.substr(0, n));
}

TEST(Base64Test, AgreesWithOpenSslAtEveryLengthAndOffset) {
  // The encoder takes six bytes at a time and the decoder four characters at a time, with the
  // rest done one group at a time: every length up to a few blocks, from unaligned starts too.
  std::mt19937 random(21);
  std::string bytes(200, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  for (size_t start = 0; start < 3; ++start) {
    for (size_t n = 0; n + start <= bytes.size(); ++n) {
      std::string_view piece = std::string_view(bytes).substr(start, n);
      std::string reference(base64_encoded_size(n) + 1, '\0');
      const int written =
          EVP_EncodeBlock(reinterpret_cast<unsigned char*>(reference.data()),
                          reinterpret_cast<const unsigned char*>(piece.data()), static_cast<int>(n));
      reference.resize(static_cast<size_t>(written));
      ASSERT_EQ(base64_encode(piece), reference) << n;
      ASSERT_EQ(base64_decode(reference), std::string(piece)) << n;
    }
  }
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
