// `terminal-check [ROOT]`: proves end to end, without the relay, that a station works here: the
// multiplexer starts a session, a view attaches through a pseudo-terminal, typed text runs in the
// station's shell and what it prints comes back through the view.

#include <cstdlib>
#include <iostream>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/error.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "companion/core/blocking.h"
#include "companion/terminals/terminal_stream.h"

namespace companion::terminals {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;
using common::Error;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// One fixed station is used; check starts it at 100 x 30 and stops it at the end.
constexpr const char* kStation = "right:pty:2";
constexpr std::string_view kMarker = "QUARN-CHECK-OK";
// The trailing \r is the Enter key that a terminal sends.
constexpr std::string_view kTyped = "echo QUARN-CHECK-OK\r";
constexpr std::string_view kCursorQuery = "\x1b[6n";
constexpr std::string_view kAttributesQuery = "\x1b[c";
constexpr std::string_view kAttributesQuery0 = "\x1b[0c";

// [[maybe_unused]]: g++ 12 does not see uses inside coroutines.
[[maybe_unused]] std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char32_t c : common::utf8_decode(text)) {
    switch (c) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\n':
        out += "\\n";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
        else
          common::utf8_append(out, c);
    }
  }
  return out + "\"";
}

/// The last `n` characters (code points) of a text.
std::string last_chars(std::string_view text, size_t n) {
  std::u32string chars = common::utf8_decode(text);
  std::string out;
  // The start index is clamped at 0: for 1000 code points and n = 400 it is 600, and for 300 code
  // points it is 0.
  for (size_t i = chars.size() > n ? chars.size() - n : 0; i < chars.size(); ++i)
    common::utf8_append(out, chars[i]);
  return out;
}

/// Whether the text holds the marker as a line of its own: the shell's output, not its echo of
/// the typed command.
bool marker_line(std::string_view text) {
  size_t pos = 0;
  while ((pos = text.find(kMarker, pos)) != std::string_view::npos) {
    // The echo of the typed command fails this test because the marker there follows "echo ", so
    // only the printed line counts.
    const bool starts = pos == 0 || text[pos - 1] == '\n' || text[pos - 1] == '\r';
    const size_t end = pos + kMarker.size();
    const bool ends = end == text.size() || text[end] == '\r' || text[end] == '\n';
    if (starts && ends) return true;
    // Searching on from the end of this match can still find a later copy that is framed by line
    // breaks.
    pos = end;
  }
  return false;
}

json input_body(std::string_view bytes) {
  return json{{"type", "input"}, {"data", common::base64_encode(bytes)}};
}

std::string output_text(const json& body) {
  auto data = body.find("data");
  if (data == body.end() || !data->is_string()) return {};
  // Bad base64 decodes to an empty chunk.
  return common::utf8_lossy(common::base64_decode(data->get<std::string>()).value_or(""));
}

awaitable<bool> check(VorndManager& manager, asio::io_context& io, asio::thread_pool& pool) {
  SessionInfo started;
  try {
    // Starting a station blocks, so it runs on the pool; any error is rethrown tagged with its
    // stage, "start" or "attach".
    started = co_await run_blocking(pool, [&] { return manager.start(kStation, 100, 30); });
  } catch (const Error& e) {
    throw Error("start", e);
  }
  std::cout << "started: running=" << (started.running ? "true" : "false") << " backend=vornd\n"
            << std::flush;

  std::unique_ptr<TerminalStream> stream;
  try {
    stream = co_await bind(manager, kStation, io, pool);
  } catch (const Error& e) {
    throw Error("attach", e);
  }
  // The first body is always the replay, which carries no output and is dropped.
  co_await stream->next();  // the replay
  const json resize = json{{"type", "resize"}, {"cols", 100}, {"rows", 30}};
  co_await stream->input(resize);

  // Terminal requests a shell may make, and the answers a terminal would give.
  const json cursor_answer = input_body("\x1b[1;1R");
  const json attributes_answer = input_body("\x1b[?1;2c");
  std::string collected;
  const auto deadline = std::chrono::steady_clock::now() + 45s;
  // Set 10 s in the past so the first pass of the loop types the command at once.
  auto last_typed = std::chrono::steady_clock::now() - 10s;
  while (std::chrono::steady_clock::now() < deadline && !marker_line(collected)) {
    // The command is typed again every 3 s until a marker line comes back, so an early try made
    // before the shell was reading is not the only one.
    if (std::chrono::steady_clock::now() - last_typed > 3s) {
      last_typed = std::chrono::steady_clock::now();
      const json typed = input_body(kTyped);
      co_await stream->input(typed);
    }
    auto body = co_await stream->next_within(1s);
    if (!body || body->value("type", "") != "output") continue;
    std::string chunk = output_text(*body);
    // With no real terminal behind the view, the check itself answers these queries with fixed
    // replies.
    if (chunk.find(kCursorQuery) != std::string::npos) co_await stream->input(cursor_answer);
    if (chunk.find(kAttributesQuery) != std::string::npos ||
        chunk.find(kAttributesQuery0) != std::string::npos)
      co_await stream->input(attributes_answer);
    collected += chunk;
  }

  const char* tool = std::getenv("QUARN_CHECK_TOOL");
  // The name is typed into the shell, so it is used only when it is valid UTF-8 and made of ASCII
  // letters and digits.
  bool tool_ok = tool != nullptr && common::is_valid_utf8(tool);
  for (const char* c = tool; tool_ok && *c; ++c) tool_ok = std::isalnum(static_cast<unsigned char>(*c)) != 0;
  if (marker_line(collected) && tool_ok) {
    // Only the output after this offset goes into the tool's report.
    const size_t from = collected.size();
    const json probe = input_body(std::string(tool) + " --version\r");
    co_await stream->input(probe);
    const auto probe_end = std::chrono::steady_clock::now() + 40s;
    // The full 40 s is always read, because there is no marker for the end of the tool's answer.
    while (std::chrono::steady_clock::now() < probe_end) {
      auto body = co_await stream->next_within(1s);
      if (body && body->value("type", "") == "output") collected += output_text(*body);
    }
    // All controls except newline, C0 and C1 alike, are dropped so that escape sequences do not
    // clutter the report.
    std::string shown;
    for (char32_t c : common::utf8_decode(std::string_view(collected).substr(from)))
      if (!((c <= 0x1F && c != U'\n') || (c >= 0x7F && c <= 0x9F))) common::utf8_append(shown, c);
    std::cout << tool << " --version in the terminal: " << quoted(last_chars(shown, 400)) << "\n"
              << std::flush;
  }

  // Destroying the stream ends the attached client before the station is stopped.
  stream.reset();
  // The verdict is fixed here, before the stop.
  const bool passed = marker_line(collected);
  try {
    co_await run_blocking(pool, [&] { return manager.stop(kStation); });
  } catch (const Error&) {
    // Clean-up only: the check's verdict does not depend on the stop.
  }
  if (passed) {
    std::cout << "PASS: typed text came back through Vornd\n" << std::flush;
  } else {
    std::cout << "FAIL: no answer from the terminal\n\treceived " << collected.size()
              << " bytes; last: " << quoted(last_chars(collected, 600)) << "\n"
              << std::flush;
  }
  co_return passed;
}

}  // namespace

Dispatch terminal_check(const Args& args) {
  // Without an argument, the root is a new directory under the system temp directory, made unique
  // by a random UUID.
  fs::path root = args.size() > 1 ? fs::path(args[1])
                                  : fs::temp_directory_path() / ("quarn-terminal-check-" + common::uuid_v4());
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) throw Error::system(ec.value(), root);
  // The manager is given the canonical form of the path.
  root = fs::canonical(root, ec);
  if (ec) throw Error::system(ec.value(), root);

  VorndManager manager(root, "check:" + common::uuid_v4());
  std::cout << "Vornd: " << manager.program().string() << "\n" << std::flush;

  asio::io_context io(1);
  asio::thread_pool pool(4);
  std::exception_ptr failure;
  bool passed = false;
  // The completion handler records either the thrown exception or the verdict, for use after
  // io.run returns.
  asio::co_spawn(io, check(manager, io, pool), [&](std::exception_ptr e, bool ok) {
    failure = e;
    passed = ok;
  });
  io.run();
  // Joining waits for pool tasks such as the client's end posted by the stream's destructor before
  // manager goes out of scope.
  pool.join();
  if (failure) std::rethrow_exception(failure);
  // A check that ran to the end but saw no marker line becomes an error.
  if (!passed) throw Error("terminal check failed");
  return Dispatch::done;
}

}  // namespace companion::terminals
