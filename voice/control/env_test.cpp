/*
 * Pins the rules of env.h with table-driven cases, each labelled with its input so a failure names
 * it. ScopedEnv sets a variable for one scope, or unsets it when given nullptr. The address cases
 * check both address_setting_error and Settings::address_error under both setting names, so the
 * two paths must give identical text.
 */
#include "voice/control/env.h"

#include <gtest/gtest.h>

#include "common/testing/temp_dir.h"

namespace voice {
namespace {

using common::test::ScopedEnv;

TEST(EnvTest, TextIsTheValueOnlyWhenSetAndValidUtf8) {
  {
    // "a\xC3\xA9" is valid two-byte UTF-8, so it is kept as it is.
    ScopedEnv v("QUARN_VOICE_TEST_X", "a\xC3\xA9");
    EXPECT_EQ(env("QUARN_VOICE_TEST_X", "d"), "a\xC3\xA9");
  }
  {
    // Set but empty is not unset: the empty text wins over the fallback.
    ScopedEnv v("QUARN_VOICE_TEST_X", "");
    EXPECT_EQ(env("QUARN_VOICE_TEST_X", "d"), "");
  }
  {
    // A lone 0xFF byte is never valid UTF-8, so env falls back and env_text reports nothing.
    ScopedEnv v("QUARN_VOICE_TEST_X", "bad\xFF");
    EXPECT_EQ(env("QUARN_VOICE_TEST_X", "d"), "d");
    EXPECT_EQ(env_text("QUARN_VOICE_TEST_X"), std::nullopt);
  }
  ScopedEnv v("QUARN_VOICE_TEST_X", nullptr);
  EXPECT_EQ(env("QUARN_VOICE_TEST_X", "d"), "d");
}

TEST(EnvTest, FlagsAreOnOnlyForExactlyOne) {
  struct Case {
    const char* value;  // nullptr: unset
    bool default_on, on;
  } cases[] = {
      {"1", false, true},    {"0", true, false},      {"", true, false},    {"true", true, false},
      {"yes", true, false},  {"01", true, false},     {" 1", true, false},  {"1 ", true, false},
      {nullptr, true, true}, {nullptr, false, false}, {"\xFF", true, true},
  };
  for (const auto& c : cases) {
    ScopedEnv v("QUARN_VOICE_TEST_FLAG", c.value);
    EXPECT_EQ(env_flag("QUARN_VOICE_TEST_FLAG", c.default_on), c.on) << (c.value ? c.value : "(unset)");
  }
}

TEST(EnvTest, TargetNeedsTheExactTerminalPrefix) {
  struct Case {
    std::optional<std::string> value, target;
  } cases[] = {
      {"terminal:claude", "claude"}, {"terminal:", ""},          {"terminal:a:b", "a:b"},
      {"Terminal:x", std::nullopt},  {"claude", std::nullopt},   {" terminal:x", std::nullopt},
      {std::nullopt, std::nullopt},  {"terminal", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(target_from(c.value), c.target) << c.value.value_or("(none)");
}

TEST(EnvTest, VadThresholdParsesDecimalsAndFallsBackToMinusForty) {
  struct Case {
    std::optional<std::string> value;
    double db;
  } cases[] = {
      {"-35.5", -35.5}, {"-37", -37}, {"+3", 3},     {"1e1", 10},         {"-.5", -0.5},
      {"loud", -40},    {"", -40},    {" -35", -40}, {"-35 ", -40},       {"0x10", -40},
      {"+-3", -40},     {"--3", -40}, {"1e", -40},   {std::nullopt, -40},
  };
  for (const auto& c : cases) EXPECT_EQ(vad_db_from(c.value), c.db) << c.value.value_or("(none)");
}

TEST(EnvTest, SettingsReadEveryVariableWithItsRule) {
  // Each value tests one rule: DEBUG "0" still turns debug on, LISTEN "true" stays off, WAKE "" is
  // off despite its default, and the unset KOKORO, SILERO and BRAIN take their defaults.
  ScopedEnv a("QUARN_VOICE_AEC", "0"), b("QUARN_VOICE_DEBUG", "0"), c("QUARN_VOICE_LISTEN", "true"),
      d("QUARN_VOICE_TARGET", "terminal:"), e("QUARN_VOICE_KOKORO", nullptr),
      f("QUARN_VOICE_VAD_DB", "-35.5"), g("QUARN_VOICE_WAKE", ""), h("QUARN_VOICE_CTL", "127.0.0.1:9"),
      i("QUARN_VOICE_SILERO", nullptr), j("QUARN_VOICE_BRAIN", nullptr);
  const Settings s = Settings::from_env();
  EXPECT_EQ(s.brain, "127.0.0.1:11434");  // this computer's own chat server, unless named
  EXPECT_FALSE(s.aec);
  EXPECT_TRUE(s.debug);
  EXPECT_FALSE(s.listen);
  EXPECT_EQ(s.target, "");
  EXPECT_EQ(s.kokoro, "127.0.0.1:8788");
  EXPECT_EQ(s.vad_db, -35.5);
  EXPECT_FALSE(s.wake);
  EXPECT_EQ(s.ctl, "127.0.0.1:9");
  EXPECT_TRUE(s.silero);
}

TEST(EnvTest, AddressSettingsNeedAHostAndAPortFrom0To65535) {
  const std::string range = "the port must be a number from 0 to 65535";
  struct Case {
    std::string value;
    std::string problem;  // empty: usable
  } cases[] = {
      {"127.0.0.1:65535", ""},
      {"127.0.0.1:0", ""},
      {"[::1]:8788", ""},
      {"localhost:8802", ""},
      {"127.0.0.1:65536", range},
      {"127.0.0.1:99999", range},
      {"127.0.0.1:165537", range},
      {"127.0.0.1:-1", range},
      {"127.0.0.1:+80", range},
      {"127.0.0.1:http", range},
      {"127.0.0.1:", range},
      {"127.0.0.1: 80", range},
      {"127.0.0.1", "no port: expected host:port"},
      {"", "no port: expected host:port"},
      {":8788", "no host: expected host:port"},
      {"[]:8788", "no host: expected host:port"},
  };
  // A baseline with both addresses usable, so replacing one of them shows that setting's refusal
  // on its own.
  Settings usable;
  usable.ctl = "127.0.0.1:8802";
  usable.kokoro = "127.0.0.1:8788";
  EXPECT_EQ(usable.address_error(), std::nullopt);
  for (const auto& c : cases) {
    for (const std::string name : {"QUARN_VOICE_CTL", "QUARN_VOICE_KOKORO"}) {
      const std::optional<std::string> expected =
          c.problem.empty()
              ? std::nullopt
              : std::optional(name + "=\"" + c.value + "\" is not an address: " + c.problem + "\n");
      EXPECT_EQ(address_setting_error(name, c.value), expected) << name << " " << c.value;
      Settings settings = usable;
      (name == "QUARN_VOICE_CTL" ? settings.ctl : settings.kokoro) = c.value;
      EXPECT_EQ(settings.address_error(), expected) << name << " " << c.value;
    }
  }
}

}  // namespace
}  // namespace voice
