// Relay frames from arbitrary bytes: each input is one text message as the frame loop reads it.
// Only the frame limit bounds an input here, so the run's memory limit (scripts/fuzz) fails any
// reading whose cost outgrows the text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.h"
#include "common/json.h"
#include "companion/relay/relay_frames.h"
#include "fuzz/require.h"

namespace {

using fuzz::require;
using namespace companion::relay;

/// What the reader promises of a request it accepted: an id within the limit, and the members it
/// notes as repeated are there exactly when the strict reader refuses the text for a repeat.
void check(std::string_view text, const RpcFrame& rpc) {
  const std::string_view about = text.substr(0, 512);
  require(rpc.id.size() <= kMaxIdBytes, "an accepted request has an over-long id", about);
  bool strict = true;
  try {
    common::parse_json(text, /*refuse_duplicates=*/true);
  } catch (const common::Error&) {
    strict = false;  // the text parsed without the rule: a repeat is the only fault left
  }
  require(strict == rpc.repeated.empty(), "repeats noted where the strict reader finds none, or the reverse",
          about);
  // A repeat takes a member's text again: at least a key's quotes, a colon and a value.
  require(rpc.repeated.size() * 4 <= text.size(), "more repeats noted than the text can hold", about);
  const common::RepeatedMembers body = rpc.repeated.below("/body");
  require(body.size() <= rpc.repeated.size(), "more repeats below the body than in the frame", about);
  require(!body.contains("/body") || rpc.repeated.contains("/body/body"),
          "a view reads a pointer from the wrong place", about);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    InboundFrame frame = parse_inbound(text);
    if (const auto* rpc = std::get_if<RpcFrame>(&frame)) check(text, *rpc);
    if (const auto* refused = std::get_if<RefusedFrame>(&frame))
      require(!refused->message.empty(), "a request refused without a reason", text.substr(0, 512));
  } catch (const common::Error&) {
    // a frame that ends the connection: the reader's answer, not a fault
  }
  return 0;
}
