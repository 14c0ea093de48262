#include "companion/relay/relay_frames.h"

#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/error.h"
#include "common/testing/memory_limit.h"

namespace companion::relay {
namespace {

std::string outcome(std::string_view text) {
  try {
    InboundFrame f = parse_inbound(text);
    return std::visit(
        [](const auto& frame) -> std::string {
          using T = std::decay_t<decltype(frame)>;
          if constexpr (std::is_same_v<T, RpcFrame>) return "rpc:" + frame.id;
          if constexpr (std::is_same_v<T, AttachFrame>) return "attach:" + frame.id + ":" + frame.station;
          if constexpr (std::is_same_v<T, InputFrame>) return "input:" + frame.id + ":" + frame.body.dump();
          if constexpr (std::is_same_v<T, DetachFrame>) return "detach:" + frame.id;
          if constexpr (std::is_same_v<T, RefusedFrame>) return "refused:" + frame.id + ":" + frame.message;
        },
        f);
  } catch (const common::Error& e) {
    return "error:" + e.message();
  }
}

/// Checks one case of a table: `expected` is the outcome, or "error:" alone for any error.
void expect_outcome(std::string_view text, const std::string& expected) {
  const std::string got = outcome(text);
  if (expected == "error:")
    EXPECT_EQ(got.substr(0, 6), "error:") << text << " gave " << got;
  else
    EXPECT_EQ(got, expected) << text;
}

TEST(RelayFramesTest, InboundChecksInOrder) {
  const std::string id64(64, 'i');
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {R"({"id":"","type":"rpc","method":"GET","path":"/"})", "rpc:"},
      {R"({"id":")" + id64 + R"(","type":"rpc"})", "rpc:" + id64},
      {R"({"id":")" + id64 + R"(i","type":"rpc"})", "error:Relay request identity required"},
      {R"({"id":5,"type":"rpc"})", "error:Relay request identity required"},
      {R"({"type":"bogus"})", "error:Relay request identity required"},
      {R"({"id":"a","type":"bogus"})", "error:Unknown relay operation"},
      {R"({"id":"a","type":"RPC"})", "error:Unknown relay operation"},
      {R"({"id":"a"})", "error:Unknown relay operation"},
      {R"({"id":"a","type":"attach"})", "error:Station required"},
      {R"({"id":"a","type":"attach","station":"ai:left:1"})", "attach:a:ai:left:1"},
      {R"({"id":"a","type":"input"})", "input:a:null"},
      {R"({"id":"a","type":"input","body":{"type":"input","data":"aGk="}})",
       R"(input:a:{"data":"aGk=","type":"input"})"},
      {R"({"id":"a","type":"detach"})", "detach:a"},
      {R"([1,2])", "error:Relay request identity required"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << c.text;
  EXPECT_EQ(outcome("{not json").substr(0, 6), "error:");
}

TEST(RelayFramesTest, AValueNoReaderCanHoldFailsOnlyItsRequest) {
  const std::string surrogate =
      "refused:r:Request cannot be read: a lone surrogate escape (\\ud83d) in a string.";
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      // What a browser sends for a text cut in the middle of an emoji.
      {R"({"id":"r","type":"rpc","method":"PUT","body":{"content":"hi \ud83d"}})", surrogate},
      {R"({"id":"r","type":"rpc","body":["\ud83d\u0041"]})", surrogate},
      {R"({"id":"r","type":"rpc","body":"\udc00 alone"})",
       "refused:r:Request cannot be read: a lone surrogate escape (\\udc00) in a string."},
      {R"({"id":"r","type":"rpc","body":{"amount":1e400}})",
       "refused:r:Request cannot be read: the number 1e400 is out of range."},
      {R"({"id":"r","type":"rpc","body":-2E+999})",
       "refused:r:Request cannot be read: the number -2E+999 is out of range."},
      // Whole pairs, tiny numbers and escaped backslashes are plain values.
      {R"({"id":"r","type":"rpc","body":["\ud83d\ude00 \\ud83d 1e400", 1e-400, 1e400]})",
       "refused:r:Request cannot be read: the number 1e400 is out of range."},
      {R"({"id":"r","type":"rpc","body":1e-400})", "rpc:r"},
      // The frame still fails as a whole when the id cannot be read as sent, when it is not a
      // request, or when there is another fault besides.
      {R"({"id":"\ud83d","type":"rpc"})", "error:"},
      {R"({"id":1e400,"type":"rpc"})", "error:"},
      {R"({"id":"r","type":"rpc","body":"\ud83d",})", "error:"},
      {R"({"id":"r","type":"bogus","body":1e400})", "error:"},
  };
  for (const auto& c : cases) expect_outcome(c.text, c.expected);
}

TEST(RelayFramesTest, HalfAnEmojiInAnInputIsReadAsTheReplacementCharacter) {
  // What a browser's text encoder makes of a lone surrogate: U+FFFD, the rest as sent.
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {R"({"id":"v","type":"input","body":{"type":"input","data":"echo half \ud83d\r"}})",
       R"(input:v:{"data":"echo half )" + fffd + R"(\r","type":"input"})"},
      {R"({"id":"v","type":"input","body":["\udc00\ud83d\ude00\ud83d", "\\ud83d"]})",
       R"(input:v:[")" + fffd + "\xF0\x9F\x98\x80" + fffd + R"(","\\ud83d"])"},
      {R"({"body":{"\ud83d":1},"type":"input","id":"v"})", R"(input:v:{")" + fffd + R"(":1})"},
      // Still the end of the connection: an id that cannot be read as sent, any other fault, a
      // number out of range (nothing a keyboard types), a lone surrogate in another kind of frame.
      {R"({"id":"\ud83d","type":"input","body":{}})", "error:"},
      {R"({"id":"v","type":"input","body":"\ud83d",})", "error:"},
      {R"({"id":"v","type":"input","body":["\ud83d",1e400]})", "error:"},
      {R"({"id":"v","type":"attach","station":"\ud83d"})", "error:"},
      {R"({"id":"v","type":"detach","x":"\ud83d"})", "error:"},
  };
  for (const auto& c : cases) expect_outcome(c.text, c.expected);
}

TEST(RelayFramesTest, RepeatsUnderALongKeyTakeMemoryInProportionToTheFrame) {
  // A 0.13 MB request: 5,000 repeats of "a" under a 100 kB key. Noted as whole pointers they held
  // 500 MB; here the frame is read in a child whose memory may grow by 64 MB, and the route that
  // refuses repeats still sees them.
  const std::string key(100'000, 'k');
  std::string text =
      R"({"id":"x","type":"rpc","method":"POST","path":"/api/push/targets","body":{")" + key + R"(":{"a":1)";
  for (int i = 1; i < 5000; ++i) text += R"(,"a":1)";
  text += "}}}";
  ASSERT_LT(text.size(), 140'000u);
  EXPECT_EXIT(
      {
        common::test::limit_data_growth(64 << 20);
        InboundFrame frame = parse_inbound(text);
        const common::RepeatedMembers& repeated = std::get<RpcFrame>(frame).repeated;
        std::_Exit(repeated.size() == 4999 && repeated.below("/body").contains("/" + key + "/a") ? 0 : 2);
      },
      testing::ExitedWithCode(0), "");
}

TEST(RelayFramesTest, SizeIsCheckedBeforeParsing) {
  // Exactly the limit: parsed (a padded valid frame). One byte more: refused before any parsing.
  std::string frame = R"({"id":"a","type":"rpc","pad":")";
  frame += std::string(kMaxFrameBytes - frame.size() - 2, 'x') + "\"}";
  ASSERT_EQ(frame.size(), kMaxFrameBytes);
  EXPECT_EQ(outcome(frame), "rpc:a");
  EXPECT_EQ(outcome(std::string(kMaxFrameBytes + 1, '{')), "error:Relay frame exceeds limit");
}

TEST(RelayFramesTest, OutboundFramesAreSortedAndCompact) {
  nlohmann::json value = nlohmann::json::object();
  value["z"] = nlohmann::json{{"y", 1}, {"b", 2}};
  value["a"] = "\xE2\x80\xA6";
  EXPECT_EQ(response_frame("r1", value),
            "{\"body\":{\"a\":\"\xE2\x80\xA6\",\"z\":{\"b\":2,\"y\":1}},\"id\":\"r1\",\"status\":200,"
            "\"type\":\"response\"}");
  EXPECT_EQ(response_frame("r2", nullptr), R"({"body":null,"id":"r2","status":200,"type":"response"})");
  EXPECT_EQ(error_response_frame("r3", "Device operation not allowed"),
            R"({"body":{"error":"Device operation not allowed"},"id":"r3","status":400,"type":"response"})");
  EXPECT_EQ(
      stream_frame("v", error_body("Terminal view restarted. Reconnecting\xE2\x80\xA6")),
      "{\"body\":{\"message\":\"Terminal view restarted. Reconnecting\xE2\x80\xA6\",\"type\":\"error\"},"
      "\"id\":\"v\",\"type\":\"stream\"}");
}

TEST(RelayFramesTest, AReusedBufferHoldsExactlyTheNewFrame) {
  // A large range reply, then a smaller one with an id that needs escaping, then a range whose
  // bytes are a binary value, into one buffer; the library's own text of the whole frame object,
  // with the base64 text as a string, is the reference.
  std::string buffer;
  std::vector<uint8_t> bytes(524'288);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
  nlohmann::json range = nlohmann::json::object();
  range["data"] = nlohmann::json::binary(bytes);
  range["mtime_ms"] = 5;
  range["size"] = 524288;
  nlohmann::json range_as_text = range;
  range_as_text["data"] =
      common::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  const nlohmann::json replies[] = {
      nlohmann::json{{"data", std::string(700'000, 'A')}, {"mtime_ms", 5}, {"size", 524288}},
      nlohmann::json{{"next", 1048576}},
      range,
  };
  const nlohmann::json references[] = {replies[0], replies[1], range_as_text};
  const std::string ids[] = {"r1", "r\"2", "r3"};
  for (size_t i = 0; i < std::size(replies); ++i) {
    write_response_frame(buffer, ids[i], replies[i]);
    const nlohmann::json whole{
        {"body", references[i]}, {"id", ids[i]}, {"status", 200}, {"type", "response"}};
    EXPECT_EQ(buffer, whole.dump());
  }
}

}  // namespace
}  // namespace companion::relay
