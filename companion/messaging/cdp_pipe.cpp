/*
 * Drives the browser's DevTools pipe from both ends. In launcher mode, dispatch_helper moves the
 * companion's standard input and output onto descriptors 3 and 4 and runs the browser with
 * --remote-debugging-pipe. launch() starts that helper with captured standard input and output and
 * wraps the parent's ends in a PipeCdp. PipeCdp::raw writes one NUL-terminated JSON request, then
 * reads NUL-separated frames until the reply carrying the same id; writing and reading share one
 * deadline. Any failure marks the pipe broken, because bytes left over from a half-finished
 * exchange would throw later frames out of step.
 */
#include "companion/messaging/cdp_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/json.h"
#include "companion/core/platform.h"

namespace companion::cdp_pipe {
namespace {

using common::Error;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Bounds what a misbehaving browser can make us hold for one frame.
constexpr size_t kMaxFrame = 4'000'000;
// Size of each read(); buffer_ therefore never holds more than this many unconsumed bytes.
constexpr size_t kReadBuffer = 8192;

// The cause gives the printed error a second "Caused by" line under the message.
Error timed_out() { return Error("CDP pipe timed out", Error("deadline has elapsed")); }

/// Waits until `fd` is ready for `events` or the deadline passes (false).
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  // Each poll waits at most one second, so the deadline is re-read regularly; EINTR just loops.
  // Rounding up with ceil turns a remaining 0.4 ms into 1 ms instead of 0, which would end the
  // wait early.
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    // A positive count also covers error and hang-up states; the following read or write then
    // reports them.
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) throw Error::system(errno);
  }
}

// Non-blocking so that a read or write can never stall past the deadline; poll in wait_ready does
// all the waiting.
void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

Dispatch dispatch_helper(const Args& args) {
  // Only the first argument selects launcher mode, so the same flag later in a command line is
  // left to the other dispatchers.
  if (args.empty() || args[0] != "--whatsapp-pipe-launcher") return Dispatch::not_mine;
  if (args.size() != 3) throw Error("Invalid CDP helper arguments");
  const std::string& browser = args[1];
  const std::string& profile = args[2];
  // Standard input and output are copied to 3 and 4 before 0 to 2 are overwritten below; in the
  // other order the pipe ends would be lost.
  if (::dup2(0, 3) < 0 || ::dup2(1, 4) < 0) throw Error("Could not duplicate CDP descriptors");
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) throw Error("Could not open NUL");
  // The standard streams then point at the null device, so nothing the browser prints can mix into
  // the pipe frames.
  for (int target : {0, 1, 2}) {
    if (::dup2(null_fd, target) < 0) throw Error("Could not isolate CDP stdout");
  }
  ::close(null_fd);
  common::ProcessCommand command(browser,
                                 {"--remote-debugging-pipe", "--user-data-dir=" + profile, "--no-first-run",
                                  "--no-default-browser-check", "--new-window", std::string(kWhatsAppPage)});
  command.in = command.out = command.err = common::Stdio::inherit;
  command.pass_fds = 2;  // 3 and 4: the pipe pair
  try {
    // Per the header, the process ends here with the browser's exit code; a failure to start is
    // reported under one fixed message.
    platform::exec_or_wait(command);
  } catch (const Error&) {
    throw Error("Browser CDP pipe launcher failed");
  }
}

// An id read as a signed integer is checked for sign before the cast, so -1 cannot wrap to the
// largest uint64_t. Floats, strings and missing ids never match.
bool is_reply_to(const json& message, uint64_t id) {
  if (!message.is_object()) return false;
  auto it = message.find("id");
  if (it == message.end()) return false;
  if (it->is_number_unsigned()) return it->get<uint64_t>() == id;
  if (it->is_number_integer())
    return it->get<int64_t>() >= 0 && static_cast<uint64_t>(it->get<int64_t>()) == id;
  return false;
}

std::u16string windows_quote_arg(std::u16string_view text) {
  std::u16string out = u"\"";
  size_t backslashes = 0;
  for (char16_t c : text) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    if (c == u'"') {
      out.append(2 * backslashes + 1, u'\\');
    } else {
      out.append(backslashes, u'\\');
    }
    out.push_back(c);
    backslashes = 0;
  }
  out.append(2 * backslashes, u'\\');
  out.push_back(u'"');
  out.push_back(u'\0');
  return out;
}

PipeCdp::PipeCdp(common::UniqueFd reader, common::UniqueFd writer)
    : reader_(std::move(reader)), writer_(std::move(writer)) {
  set_nonblocking(reader_.get());
  set_nonblocking(writer_.get());
}

PipeCdp::~PipeCdp() = default;

// Every exception, including a timeout, breaks the pipe, because a late reply or a partly read
// frame would be taken as the answer to the next request.
json PipeCdp::raw(std::string_view method, const json& params, const std::optional<std::string>& session_id) {
  if (broken_) throw Error("CDP pipe closed after an earlier error");
  try {
    return exchange(method, params, session_id);
  } catch (...) {
    broken_ = true;
    throw;
  }
}

json PipeCdp::exchange(std::string_view method, const json& params,
                       const std::optional<std::string>& session_id) {
  // Ids start at 1 and go up with every request, failed ones included, so a late reply never
  // matches a newer request.
  const uint64_t id = ++next_id_;
  // The members come out in the order id, method, params, sessionId: sorted keys give that order.
  json request{{"id", id}, {"method", method}, {"params", params}};
  if (session_id) request["sessionId"] = *session_id;
  std::string bytes;
  bytes.reserve(128);
  bytes = common::json_text(request);
  // A single NUL ends each message on the pipe, in both directions.
  bytes.push_back('\0');

  // One deadline covers the write and the read, so a slow write leaves less time for the reply.
  const auto deadline = Clock::now() + timeout_;
  std::string_view left = bytes;
  while (!left.empty()) {
    if (!wait_ready(writer_.get(), POLLOUT, deadline)) throw timed_out();
    const ssize_t n = ::write(writer_.get(), left.data(), left.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw Error::system(errno);
    }
    // A partial write shrinks the view, and the loop sends the rest after the next poll.
    left.remove_prefix(static_cast<size_t>(n));
  }

  std::string frame;
  for (;;) {
    // buffer_ and buffer_pos_ outlive the call: bytes after this reply's NUL, such as a following
    // event, are kept for the next exchange.
    if (buffer_pos_ == buffer_.size()) {
      if (!wait_ready(reader_.get(), POLLIN, deadline)) throw timed_out();
      buffer_.resize(kReadBuffer);
      const ssize_t n = ::read(reader_.get(), buffer_.data(), kReadBuffer);
      if (n < 0) {
        buffer_.clear();
        buffer_pos_ = 0;
        if (errno == EINTR || errno == EAGAIN) continue;
        throw Error::system(errno);
      }
      buffer_.resize(static_cast<size_t>(n));
      buffer_pos_ = 0;
      // A read of 0 bytes is end of stream: the browser closed its end or exited.
      if (n == 0) throw Error("The browser closed the DevTools pipe (end of stream)");
    }
    const char c = buffer_[buffer_pos_++];
    if (c != '\0') {
      // The check comes before the push, so the largest frame accepted is exactly kMaxFrame bytes,
      // not counting the NUL.
      if (frame.size() >= kMaxFrame) throw Error("CDP frame too large");
      frame.push_back(c);
      continue;
    }
    // An empty frame is not valid JSON and throws here, which breaks the pipe.
    json message = common::parse_json(frame);
    frame.clear();
    if (!is_reply_to(message, id)) continue;
    if (message.contains("error")) throw Error("CDP request rejected");
    auto result = message.find("result");
    return result == message.end() ? json(nullptr) : std::move(*result);
  }
}

Launched launch(const std::filesystem::path& browser, const std::filesystem::path& profile,
                std::optional<std::filesystem::path> helper) {
  if (!helper) {
    std::error_code ec;
    // With no helper given, /proc/self/exe names the running binary, so the companion starts
    // itself in launcher mode.
    helper = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) throw Error::system(ec.value());
  }
  common::ProcessCommand command(helper->string(),
                                 {"--whatsapp-pipe-launcher", browser.string(), profile.string()});
  command.in = common::Stdio::capture;
  command.out = common::Stdio::capture;
  Launched launched;
  launched.child = std::make_unique<common::GroupChild>(command);
  // The child's stdin becomes our writer (its descriptor 3 after the dup) and its stdout our
  // reader (descriptor 4).
  common::UniqueFd writer = launched.child->take_stdin();
  common::UniqueFd reader = launched.child->take_stdout();
  launched.pipe = std::make_unique<PipeCdp>(std::move(reader), std::move(writer));
  return launched;
}

}  // namespace companion::cdp_pipe
