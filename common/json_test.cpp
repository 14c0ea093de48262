#include "common/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/error.h"

namespace common {
namespace {

using nlohmann::json;

TEST(JsonTest, TextIsCompactWithKeysInByteOrderAtEveryLevel) {
  json v = json::parse(R"({"b":1,"a":{"z":[{"y":null,"x":true}],"Z":"s"},"é":2,"_":3})");
  // Byte order: '_' (0x5F) after 'Z' (0x5A) and before 'a'; UTF-8 "é" (0xC3..) last.
  EXPECT_EQ(json_text(v), R"({"_":3,"a":{"Z":"s","z":[{"x":true,"y":null}]},"b":1,"é":2})");
}

TEST(JsonTest, InvalidUtf8IsReplacedNotThrown) {
  json v = std::string("a\xff" "b");
  EXPECT_EQ(json_text(v), "\"a\xEF\xBF\xBD" "b\"");
  EXPECT_EQ(json_quote("line\n\"q\"\x01"), R"("line\n\"q\"\u0001")");
}

TEST(JsonTest, ParserRefusesWhatItMust) {
  const char* bad[] = {"", "{", "{} x", "[1,]", "{\"a\":1,\"a\":2}", "\"\xff\""};
  for (size_t i = 0; i < std::size(bad); ++i) {
    EXPECT_THROW(parse_json(bad[i], true), Error) << bad[i];
  }
  // Without the duplicate rule the last member wins; white space around the value is fine.
  EXPECT_EQ(parse_json(" {\"a\":1,\"a\":2} \n")["a"], 2);
  // The same key in two different objects is not a duplicate.
  EXPECT_NO_THROW(parse_json(R"({"a":{"a":1},"b":{"a":2}})", true));
  try {
    parse_json(R"({"k":1,"k":2})", true);
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "duplicate key \"k\" in JSON object");
  }
}

}  // namespace
}  // namespace common
