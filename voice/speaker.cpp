#include "voice/speaker.h"

#include <array>

namespace voice::speaker {

int32_t voice_id(std::string_view name) {
  // The order of the American English female voices in the multi-language Kokoro voices.bin.
  static constexpr std::array<std::string_view, 11> kVoices = {
      "af_alloy",  "af_aoede", "af_bella", "af_heart", "af_jessica", "af_kore",
      "af_nicole", "af_nova",  "af_river", "af_sarah", "af_sky",
  };
  for (size_t i = 0; i < kVoices.size(); ++i) {
    if (kVoices[i] == name) return static_cast<int32_t>(i);
  }
  return 3;
}

}  // namespace voice::speaker
