#include "voice/audio/endpoint.h"

#include <gtest/gtest.h>

#include <cmath>

namespace voice {
namespace {

TEST(EndpointTest, WaitWords) {
  struct Case {
    const char* text;
    bool extends;
  } cases[] = {
      {"Wait a moment", true},  // two wait words, one extension
      {"waiting", false},       // whole words only
      {"Chwileczkę!", true},    // punctuation becomes a space; compared lower-cased
      {"CHWILECZKĘ", true},     // Unicode lower-casing
      {"hold-on", true},       {"please go on", false}, {"", false},
      {"moment2", false},  // digits belong to the word
      {"stop.", true},
  };
  for (const auto& c : cases) {
    Endpointer e;
    EXPECT_EQ(e.note_text(c.text), c.extends) << c.text;
    EXPECT_EQ(e.wait_ms(), c.extends ? 1800u : 1200u) << c.text;
  }
}

TEST(EndpointTest, ExtensionsAreCappedAndCarryOver) {
  Endpointer e;
  const uint64_t after_text[] = {1800, 2400, 3000, 3000};
  for (uint64_t wait : after_text) {
    e.note_text("wait");
    EXPECT_EQ(e.wait_ms(), wait);
  }
  EXPECT_EQ(e.extra, 1800u);
  Endpointer i;
  i.note_interrupt();
  EXPECT_EQ(i.wait_ms(), 1500u);
  for (int n = 0; n < 10; ++n) i.note_interrupt();
  EXPECT_EQ(i.wait_ms(), 3000u);
  // A new pause keeps what earlier turns earned.
  i.silence_mark = 0;
  EXPECT_FALSE(i.tick(2999));
  EXPECT_TRUE(i.tick(3000));
}

TEST(EndpointTest, TurnModelVerdicts) {
  struct Case {
    std::optional<float> p;
    uint64_t wait;
  } cases[] = {
      {0.85f, 500},    {0.99f, 500}, {1.0f, 500},          {0.8499f, 1200}, {0.5f, 1200},
      {0.4999f, 3000}, {0.0f, 3000}, {std::nullopt, 1200}, {NAN, 1200},
  };
  for (const auto& c : cases) {
    Endpointer e;
    e.model_verdict = 42;  // a verdict of an earlier ask is replaced
    e.apply_turn_probability(c.p);
    EXPECT_EQ(e.wait_ms(), c.wait) << (c.p ? *c.p : -1);
  }
  Endpointer extended;
  extended.note_text("wait");
  extended.apply_turn_probability(0.6f);
  EXPECT_EQ(extended.wait_ms(), 1800u) << "no verdict: the earned wait applies";
  extended.apply_turn_probability(0.9f);
  EXPECT_EQ(extended.wait_ms(), 500u) << "a confident verdict overrides the extensions";
}

TEST(EndpointTest, TickFiresOncePerPause) {
  // Clock readings in ms with the silence mark at 10000; the wait is 1200.
  Endpointer e;
  EXPECT_FALSE(e.tick(50000)) << "no pause marked";
  e.silence_mark = 10000;
  struct Step {
    uint64_t now;
    bool fires;
  } steps[] = {{9000, false}, {10000, false}, {11199, false}, {11200, true}, {11201, false}, {20000, false}};
  for (const auto& s : steps) EXPECT_EQ(e.tick(s.now), s.fires) << s.now;
  EXPECT_FALSE(e.silence_mark.has_value());
  e.silence_mark = 30000;
  e.apply_turn_probability(0.9f);
  EXPECT_FALSE(e.tick(30499));
  EXPECT_TRUE(e.tick(30500)) << "a confident answer ends the turn at 500 ms of silence";
}

}  // namespace
}  // namespace voice
