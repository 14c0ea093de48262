#include "voice/testing/support.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>

#include "common/error.h"
#include "common/process.h"

namespace voice::test {

bool in_ci() {
  const char* ci = std::getenv("CI");
  // Only the exact value "true" counts; "1" or "TRUE" does not.
  return ci != nullptr && std::string_view(ci) == "true";
}

std::optional<std::string> make_standin(std::string_view script, const std::filesystem::path& folder,
                                        const std::vector<std::string>& args) {
  try {
    // The script's path comes first, then the folder, then `args`.
    std::vector<std::string> argv = {std::string(QUARN_VOICE_TESTDATA) + "/" + std::string(script),
                                     folder.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = common::run_process(common::ProcessCommand("/usr/bin/python3", argv));
    if (r.code == 0) return std::nullopt;
    // Any nonzero exit is put down to missing onnx, with the script's stderr appended.
    return "python3-onnx is needed (run scripts/install-deps): " + r.err;
  } catch (const common::Error& e) {
    // Reached when python3 itself cannot be run.
    return "/usr/bin/python3 is needed (run scripts/install-deps): " + e.message();
  }
}

std::optional<std::filesystem::path> espeak_data() {
  try {
    const auto r = common::run_process(common::ProcessCommand("espeak-ng", {"--version"}));
    const auto at = r.out.find("Data at: ");
    if (r.code != 0 || at == std::string::npos) return std::nullopt;
    // 9 is the length of "Data at: "; trailing newlines and spaces are then stripped, so "Data at:
    // /d\n" gives "/d".
    std::string dir = r.out.substr(at + 9);
    while (!dir.empty() && (dir.back() == '\n' || dir.back() == ' ')) dir.pop_back();
    return dir;
  } catch (const common::Error&) {
    return std::nullopt;
  }
}

std::optional<std::string> make_standin_kokoro(const std::filesystem::path& folder) {
  const auto data = espeak_data();
  if (!data) return std::string("espeak-ng is needed: run scripts/install-deps");
  // The script runs first, so the link lands in the folder it wrote.
  if (auto error = make_standin("kokoro_standin.py", folder)) return error;
  std::error_code ec;
  // The error_code overload reports a failure, such as an existing link, as a message instead of
  // throwing.
  std::filesystem::create_directory_symlink(*data, folder / "espeak-ng-data", ec);
  if (ec) return ec.message();
  return std::nullopt;
}

bool stop_child(int pid) {
  // SIGSTOP cannot be caught or ignored, so only a failed kill returns early.
  if (::kill(pid, SIGSTOP) != 0) return false;
  siginfo_t info{};
  // WNOWAIT leaves the report for the child's owner, who reaps it later.
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WNOWAIT) != 0) {
    // The wait is retried when a signal interrupts it.
    if (errno != EINTR) return false;
  }
  // This checks that the child stopped rather than exited or died.
  return info.si_code == CLD_STOPPED;
}

std::optional<std::filesystem::path> spoken_wav(const std::filesystem::path& dir, const std::string& text) {
  const std::filesystem::path raw = dir / "espeak.wav", wav = dir / "speech.wav";
  try {
    if (common::run_process(common::ProcessCommand("espeak-ng", {"-w", raw.string(), text})).code != 0)
      return {};
    // espeak-ng's own rate is not fixed here, so sox converts the file to 16 kHz mono 16-bit.
    if (common::run_process(
            common::ProcessCommand("sox", {raw.string(), "-r", "16000", "-c", "1", "-b", "16", wav.string()}))
            .code != 0)
      return {};
  } catch (const common::Error&) {
    return {};
  }
  return wav;
}

std::string wav_bytes(std::span<const int16_t> samples) {
  auto le = [](std::string& out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  // Two bytes per sample: 3 samples give 6 data bytes and a RIFF size of 42.
  const auto data = static_cast<uint32_t>(samples.size() * 2);
  std::string out = "RIFF";
  // 36 is what follows the size field before the samples: "WAVE" (4), the fmt header (8), its body
  // (16) and the data header (8).
  le(out, 36 + data, 4);
  out += "WAVEfmt ";
  le(out, 16, 4);
  le(out, 1, 2);      // PCM
  le(out, 1, 2);      // mono
  le(out, 16000, 4);  // samples per second
  // 16000 samples per second times 2 bytes.
  le(out, 32000, 4);  // bytes per second
  le(out, 2, 2);      // block alignment
  le(out, 16, 2);     // bits per sample
  out += "data";
  le(out, data, 4);
  // The cast keeps the two's-complement bits, so -1 is written as FF FF, low byte first.
  for (int16_t s : samples) le(out, static_cast<uint16_t>(s), 2);
  return out;
}

}  // namespace voice::test
