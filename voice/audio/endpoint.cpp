/*
 * Decides when a pause ends the owner's turn. wait_ms picks the turn model's verdict, or else base
 * plus earned extensions capped at max. tick fires once that much silence has passed. note_text
 * and note_interrupt grow the extension that every later pause shares.
 */
#include "voice/audio/endpoint.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "common/utf8.h"
#include "voice/control/unicode.h"

namespace voice {
namespace {

constexpr std::array<std::string_view, 10> kWaitWords = {
    "wait", "hold", "hang", "stop", "czekaj", "chwila", "moment", "poczekaj", "zaczekaj", "chwileczkę",
};

}  // namespace

std::vector<std::string> words(std::string_view text) {
  // Starts with one empty word so each letter can append to back(); a run of separators opens only
  // one new empty word.
  std::vector<std::string> out(1);
  for (char32_t c : common::utf8_decode(unicode::lower(text))) {
    if (unicode::is_alphanumeric(c))
      common::utf8_append(out.back(), c);
    else if (!out.back().empty())
      out.emplace_back();
  }
  // Trailing separators leave one empty word at the end: "stop." yields {"stop", ""} before this
  // pop.
  if (out.back().empty()) out.pop_back();
  return out;
}

uint64_t Endpointer::wait_ms() const {
  if (model_verdict) return *model_verdict;
  return std::min(max, base + extra);
}

bool Endpointer::tick(uint64_t now_ms) {
  if (!silence_mark) return false;
  const uint64_t elapsed = now_ms > *silence_mark ? now_ms - *silence_mark : 0;
  if (elapsed < wait_ms()) return false;
  silence_mark.reset();
  return true;
}

bool Endpointer::note_text(std::string_view text) {
  for (const auto& word : words(text)) {
    if (std::find(kWaitWords.begin(), kWaitWords.end(), word) != kWaitWords.end()) {
      // Keeps extra at or below max - base, so base + extra never passes max: from 1800, a further
      // 600 is held at 1800.
      extra = std::min(max - base, extra + text_step);
      return true;
    }
  }
  return false;
}

void Endpointer::note_interrupt() { extra = std::min(max - base, extra + interrupt_step); }

void Endpointer::apply_turn_probability(std::optional<float> probability) {
  // A NaN compares false both ways and so leaves no verdict, like a failed ask.
  if (probability && *probability >= 0.85f)
    model_verdict = 500;
  else if (probability && *probability < 0.5f)
    model_verdict = max;
  else
    model_verdict.reset();
}

}  // namespace voice
