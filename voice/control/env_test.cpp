#include "voice/control/env.h"

#include <gtest/gtest.h>

#include "common/testing/temp_dir.h"

namespace voice {
namespace {

using common::test::ScopedEnv;

TEST(EnvTest, TextIsTheValueOnlyWhenSetAndValidUtf8) {
  {
    ScopedEnv v("QUARN_VOICE_TEST_X", "a\xC3\xA9");
    EXPECT_EQ(env("QUARN_VOICE_TEST_X", "d"), "a\xC3\xA9");
  }
  {
    ScopedEnv v("QUARN_VOICE_TEST_X", "");
    EXPECT_EQ(env("QUARN_VOICE_TEST_X", "d"), "");
  }
  {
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

}  // namespace
}  // namespace voice
