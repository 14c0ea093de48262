#pragma once
// The silence timer that decides when the owner's turn is over.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voice {

/// The words of `text`: lower-cased, split at every character that is neither a letter nor a
/// digit (in the Unicode sense); none empty.
std::vector<std::string> words(std::string_view text);

/// Ends a turn once a pause has lasted the current wait. The conversation loop owns it and sets
/// `silence_mark` and `model_verdict` itself: at a speech start it clears both, at a speech end it
/// sets the mark to now and clears the verdict, and once per pause it applies the turn model's
/// answer with `apply_turn_probability`. Used by the loop's thread only. Times are milliseconds
/// on the loop's clock.
struct Endpointer {
  /// When the current pause began; none while the owner speaks.
  std::optional<uint64_t> silence_mark;
  /// The wait the turn model fixed for this pause.
  std::optional<uint64_t> model_verdict;
  uint64_t base = 1200;
  uint64_t max = 3000;
  uint64_t text_step = 600;
  uint64_t interrupt_step = 300;
  /// Earned extensions; only grows, never past max - base, and carries over to later turns.
  uint64_t extra = 0;

  /// The model verdict when there is one, else min(max, base + extra).
  uint64_t wait_ms() const;

  /// True exactly once when the marked pause has lasted `wait_ms`; then clears the mark. A clock
  /// behind the mark counts as no time passed.
  bool tick(uint64_t now_ms);

  /// True when `text` holds a wait word ("wait", "czekaj", ...) as a whole word in any letter
  /// case; that extends the wait by one text step, however many wait words there are.
  bool note_text(std::string_view text);

  /// The owner interrupted the assistant: extends the wait by one interrupt step.
  void note_interrupt();

  /// The turn model's answer for this pause: 0.85 or more fixes the wait at 500 ms, below 0.5 at
  /// the maximum, anything between (or no answer: an error, or no model) leaves no verdict.
  void apply_turn_probability(std::optional<float> probability);
};

}  // namespace voice
