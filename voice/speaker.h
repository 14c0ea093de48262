#pragma once
// The text-to-speech service's voices.

#include <cstdint>
#include <string_view>

namespace voice::speaker {

/// The speaker id inside Kokoro's voices.bin for a voice name, compared exactly and
/// case-sensitively; 3 ("af_heart") for any other name, the empty one included.
int32_t voice_id(std::string_view name);

}  // namespace voice::speaker
