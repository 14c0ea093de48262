#include "voice/control/firstrun.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "common/error.h"
#include "common/process.h"
#include "common/utf8.h"
#include "voice/control/env.h"
#include "voice/control/log.h"
#include "voice/control/platform.h"
#include "voice/control/unicode.h"
#include "voice/speech/ears.h"

namespace voice {
namespace firstrun {

const char* wire_text(State state) {
  switch (state) {
    case State::Missing:
      return "missing";
    case State::Downloading:
      return "downloading";
    case State::Ready:
      return "ready";
    case State::Failed:
      return "failed";
  }
  return "missing";
}

}  // namespace firstrun

namespace {

using firstrun::State;

constexpr const char* kStarting = "starting model download...";

/// Reads `fd` to its end and calls `line` with each line, trimmed, that is not empty. Bytes that
/// are not UTF-8 become U+FFFD, so such a line never stops the reading.
void for_each_line(int fd, const std::function<void(std::string)>& line) {
  std::string pending;
  char buf[4096];
  auto flush = [&](std::string_view raw) {
    const std::string text = common::utf8_lossy(raw);
    const std::string_view trimmed = unicode::trim(text);
    if (!trimmed.empty()) line(std::string(trimmed));
  };
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
      flush(std::string_view(pending).substr(start, nl - start));
    pending.erase(0, start);
  }
  if (!pending.empty()) flush(pending);
}

FirstRun::Config config_from_env(std::optional<std::string> model_set, std::function<bool()> present) {
  FirstRun::Config config;
  config.fetch_command = platform::fetch_cmd_from_env();
  config.models_folder = env_text("QUARN_VOICE_MODELS");
  config.model_set = std::move(model_set);
  config.present = std::move(present);
  return config;
}

}  // namespace

FirstRun::FirstRun(Config config, bool present)
    : config_(std::move(config)), state_(present ? State::Ready : State::Missing) {}

std::shared_ptr<FirstRun> FirstRun::make(Config config, bool present) {
  return std::make_shared<FirstRun>(std::move(config), present);
}

std::shared_ptr<FirstRun> FirstRun::from_env(bool present) {
  return make(config_from_env(std::nullopt, [] { return ears::models_dir().has_value(); }), present);
}

std::shared_ptr<FirstRun> FirstRun::from_env_kokoro(bool present) {
  return make(config_from_env("kokoro-multi-lang-v1_0", [] { return ears::kokoro_models_dir().has_value(); }),
              present);
}

void FirstRun::on_voice_on() {
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::Missing && state_ != State::Failed) return;
    state_ = State::Downloading;
    progress_ = kStarting;
  }
  try {
    std::thread([self = shared_from_this()] { self->run_fetch(); }).detach();
  } catch (const std::system_error& e) {
    mark_failed(fmt::format("fetch thread: {}", e.what()));
  }
}

void FirstRun::wait_until_ready() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return state_ == State::Ready; });
}

void FirstRun::mark_failed(std::string text) {
  std::lock_guard lock(mutex_);
  state_ = State::Failed;
  progress_ = std::move(text);
}

firstrun::Snapshot FirstRun::snapshot() const {
  std::lock_guard lock(mutex_);
  return {state_, progress_};
}

void FirstRun::set_progress(std::string line) {
  std::lock_guard lock(mutex_);
  progress_ = std::move(line);
}

void FirstRun::run_fetch() {
  log("model download started: " + config_.fetch_command);
  common::ProcessCommand command = platform::fetch_command(config_.fetch_command);
  if (config_.model_set) {
    command.args.push_back("--only");
    command.args.push_back(*config_.model_set);
  }
  if (config_.models_folder) command.set_env("QUARN_VOICE_MODELS", *config_.models_folder);
  command.in = common::Stdio::inherit;
  // The download ends with this thread, which waits for it, and so with the program, however
  // the program ends: our download program then stops its downloader and removes its scratch.
  command.parent_death_signal = SIGTERM;

  std::optional<common::PipedChild> child;
  try {
    child.emplace(command);
  } catch (const common::Error& e) {
    // The message is "<system text>: <program>"; the progress names the fetch command as given.
    std::string reason = e.message();
    if (const size_t colon = reason.rfind(": " + command.program); colon != std::string::npos)
      reason.resize(colon);
    return fail(fmt::format("spawn {}: {}", config_.fetch_command, reason));
  }

  // Standard error is drained on a thread of its own, so a child that fills it never blocks.
  std::string last_err;
  std::thread err_reader;
  try {
    err_reader =
        std::thread([&] { for_each_line(child->err_fd(), [&](std::string l) { last_err = std::move(l); }); });
  } catch (const std::system_error&) {
    // Without the thread nothing drains standard error; the wait below still ends when the child does.
  }
  std::string last_out;
  for_each_line(child->out_fd(), [&](std::string line) {
    last_out = line;
    set_progress(std::move(line));
  });

  std::optional<int> code;
  std::string wait_error;
  try {
    code = child->wait();
  } catch (const common::Error& e) {
    wait_error = e.message();
  }
  if (err_reader.joinable()) err_reader.join();

  if (code == 0 && config_.present()) {
    log("model download finished");
    std::lock_guard lock(mutex_);
    state_ = State::Ready;
    if (last_out.empty()) progress_ = kStarting;
    ready_.notify_all();
    return;
  }
  if (!last_out.empty()) return fail(last_out);
  if (!last_err.empty()) return fail(last_err);
  if (code == 0) return fail("models still missing after fetch");
  if (code) return fail(fmt::format("fetch failed (exit {})", *code));
  fail(fmt::format("fetch wait failed: {}", wait_error));
}

void FirstRun::fail(std::string text) {
  log("model download failed: " + text);
  mark_failed(std::move(text));
}

}  // namespace voice
