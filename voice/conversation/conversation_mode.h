#pragma once
// Conversation mode of quarn-voice: listening, answering and dictating, hands-free.

namespace voice {

struct Settings;

/// Starts the control port, waits for the models (downloading them on POST /on), loads the
/// recogniser and the optional models, starts capture and the text-to-speech service, and runs
/// the conversation loop on the calling thread. Never returns.
[[noreturn]] void run_conversation(const Settings& settings);

}  // namespace voice
