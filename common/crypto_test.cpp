#include "common/crypto.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(CryptoTest, Sha256KnownVectors) {
  // FIPS 180-2 examples.
  EXPECT_EQ(lower_hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(lower_hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 h;
  h.update("ab");
  h.update("c");
  EXPECT_EQ(h.finish(), sha256("abc"));
}

TEST(CryptoTest, Sha256GoesOnFromASavedStateAtEverySplit) {
  // FIPS 180-2's two-block example, saved after every prefix and finished by a second hash.
  const std::string text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  for (size_t split = 0; split <= text.size(); ++split) {
    Sha256 first;
    first.update(std::string_view(text).substr(0, split));
    Sha256 second;
    ASSERT_TRUE(second.resume(first.saved_state())) << first.saved_state();
    EXPECT_EQ(second.size(), split);
    second.update(std::string_view(text).substr(split));
    EXPECT_EQ(lower_hex(second.finish()), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1")
        << split;
  }
  // Before any byte the state is the initial hash value of FIPS 180-4.
  EXPECT_EQ(Sha256().saved_state(),
            "sha256:0:6a09e667bb67ae853c6ef372a54ff53a510e527f9b05688c1f83d9ab5be0cd19:");
}

TEST(CryptoTest, Sha256RefusesATextThatIsNoSavedState) {
  const std::string words = "6a09e667bb67ae853c6ef372a54ff53a510e527f9b05688c1f83d9ab5be0cd19";
  const std::string bad[] = {
      "",
      "sha256",
      "md5:0:" + words + ":",
      "sha256::" + words + ":",
      "sha256:+0:" + words + ":",
      "sha256:x:" + words + ":",
      "sha256:0:" + words.substr(2) + ":",
      "sha256:0:" + words.substr(0, 62) + "zz:",
      "sha256:0:" + words,                                 // no pending field
      "sha256:1:" + words + ":",                           // one byte pending, none given
      "sha256:0:" + words + ":61",                         // a pending byte where none is due
      "sha256:1:" + words + ":6",                          // half a byte
      "sha256:1:" + words + ":6G",                         //
      "sha256:64:" + words + ":" + std::string(128, '0'),  // a whole block is never pending
      "sha256:18446744073709551615:" + words + ":",
  };
  for (const std::string& text : bad) {
    Sha256 h;
    h.update("abc");
    EXPECT_FALSE(h.resume(text)) << text;
    EXPECT_EQ(lower_hex(h.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")
        << text;
  }
}

TEST(CryptoTest, RandomBytesDiffer) {
  std::array<uint8_t, 16> a{}, b{};
  random_bytes(a.data(), a.size());
  random_bytes(b.data(), b.size());
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace common
