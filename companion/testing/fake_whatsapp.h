#pragma once
// Test support for the WhatsApp bridge: a stand-in WhatsApp Web page served over HTTPS on
// loopback, the real browser wrapped with the flags that send the page's host there, and a look
// at the process table for anything a test left running.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

namespace companion::test {

/// Serves one page for every path of the WhatsApp Web origin, on 127.0.0.1 with a certificate
/// made at construction (openssl). The page keeps its chats in the browser's local storage:
/// Alice (unread), Bob, a group, Dora (whose sends never show up), 21 fillers, a late unread
/// row, and past the list's reach Wendy (whose conversation shows only its last 3 messages) and
/// Olly (the same window, whose sends never show up; his last message is "ok"), then pairs of
/// pages that redraw themselves (one whose sends never show up, one whose sends do): rebuilt
/// messages on Enter, a message list drawn after the composer, and messages without data-id.
/// Signed out, it shows a QR code and no chat list.
class FakeWhatsApp {
 public:
  explicit FakeWhatsApp(const std::filesystem::path& dir);
  ~FakeWhatsApp();
  FakeWhatsApp(const FakeWhatsApp&) = delete;
  FakeWhatsApp& operator=(const FakeWhatsApp&) = delete;

  uint16_t port() const;
  void set_signed_in(bool signed_in);

  /// Writes an executable wrapper around Debian's chromium that adds the test-only flags
  /// (headless, no sandbox, this server for the WhatsApp host, any certificate). With
  /// `refuse_pipe`, it exits at once when asked for the DevTools pipe.
  void write_browser(const std::filesystem::path& path, bool refuse_pipe = false) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Processes whose command line mentions `text`.
std::vector<pid_t> processes_mentioning(const std::string& text);

/// Waits up to 20 s for every process whose command line mentions `text` to end; kills what is
/// left after that. True when nothing had to be killed.
bool none_left_mentioning(const std::string& text);

}  // namespace companion::test
