#include "common/json.h"

#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/testing/memory_limit.h"

namespace common {
namespace {

using nlohmann::json;

TEST(JsonTest, TextIsCompactWithKeysInByteOrderAtEveryLevel) {
  json v = json::parse(R"({"b":1,"a":{"z":[{"y":null,"x":true}],"Z":"s"},"é":2,"_":3})");
  // Byte order: '_' (0x5F) after 'Z' (0x5A) and before 'a'; UTF-8 "é" (0xC3..) last.
  EXPECT_EQ(json_text(v), R"({"_":3,"a":{"Z":"s","z":[{"x":true,"y":null}]},"b":1,"é":2})");
}

TEST(JsonTest, InvalidUtf8IsReplacedNotThrown) {
  json v = std::string(
      "a\xff"
      "b");
  EXPECT_EQ(json_text(v),
            "\"a\xEF\xBF\xBD"
            "b\"");
  EXPECT_EQ(json_quote("line\n\"q\"\x01"), R"("line\n\"q\"\u0001")");
}

TEST(JsonTest, TextMatchesTheLibrarysOwnSerialisation) {
  // Our writer takes a faster path for strings; the library's dump is the reference.
  std::string every_byte;
  for (int c = 1; c < 128; ++c) every_byte += static_cast<char>(c);
  const json values[] = {
      json::parse(R"({"b":[1,-2,3.5,1e300,true,false,null],"a":{"":"","x":{"y":[]}},"c":{}})"),
      json(every_byte),
      json("caf\xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x98\x80"),
      json("bad \xC3( \xff\xfe tail"),
      json{{"k\"ey\n", "v\\al\u0000ue"}},
      json(0.1),
      json(static_cast<uint64_t>(18446744073709551615ULL)),
      json(std::string(100000, 'A') + "\"" + std::string(100000, 'b')),
  };
  for (const auto& v : values) {
    const std::string library = v.dump(-1, ' ', false, json::error_handler_t::replace);
    EXPECT_EQ(json_text(v), library);
    // Sized without writing, for replies that must be refused before they are built.
    EXPECT_EQ(json_text_size(v), library.size()) << library.substr(0, 60);
    if (v.is_string()) {
      EXPECT_EQ(json_quoted_size(v.get_ref<const std::string&>()), library.size());
    }
  }
}

TEST(JsonTest, BinaryValuesAreWrittenAsTheirBase64Text) {
  // RFC 4648 vectors, a binary value beside other members and one in an array.
  const std::vector<uint8_t> foob = {'f', 'o', 'o', 'b'};
  json reply = json::object();
  reply["data"] = json::binary(foob);
  reply["size"] = 4;
  EXPECT_EQ(json_text(reply), R"({"data":"Zm9vYg==","size":4})");
  EXPECT_EQ(json_text_size(reply), json_text(reply).size());
  EXPECT_EQ(json_text(json::array({json::binary({}), json::binary({'f', 'o', 'o'})})), R"(["","Zm9v"])");
  std::string out = "[";
  append_json_text(json::binary({0xfb, 0xff, 0xbf}), out);
  EXPECT_EQ(out, R"(["+/+/")");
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

TEST(JsonTest, RepeatedMembersAreNotedWhereTheyStand) {
  const struct {
    std::string text;
    std::vector<std::string> repeated;  // each member named again, as often as it is
    std::vector<std::string> not_repeated;
  } cases[] = {
      {R"({"a":1,"a":2})", {"/a"}, {"", "/b", "a", "/a/0"}},
      {R"({"a":[{"k":1,"k":2},{"k":3}]})", {"/a/0/k"}, {"/a/1/k", "/a/k", "/a"}},
      {R"([1,{"x":{"y":1,"y":2,"y":3}}])", {"/1/x/y", "/1/x/y"}, {"/0/x/y", "/1/x"}},
      {R"([[],[{"b":1}],{"c":[0,"s",[],{"d":1,"d":1}]}])", {"/2/c/3/d"}, {"/2/c/2/d", "/1/0/b"}},
      {R"({"a/b":{"~":1,"~":2}})", {"/a~1b/~0"}, {"/a/b/~", "/a~1b/~1", "/a~1b/~"}},
      {R"({"k":{"z":1},"k":{"z":2,"z":3}})", {"/k", "/k/z"}, {"/z"}},
      // A place, not a value: the first "k" is dropped, its repeat still counts.
      {R"({"k":{"z":1,"z":2},"k":{}})", {"/k", "/k/z"}, {}},
      {R"({"a":{"a":1},"b":{"a":2}})", {}, {"/a", "/a/a", "/b/a"}},
  };
  // Long texts take the other parser: both must note the same.
  const std::string pad(70'000, ' ');
  for (const auto& c : cases) {
    for (const std::string& text : {c.text, c.text + pad}) {
      RepeatedMembers repeated;
      const json value = parse_json_noting_repeats(text, repeated);
      EXPECT_EQ(value, json::parse(text)) << c.text;  // the last value kept, as without noting
      EXPECT_EQ(repeated.size(), c.repeated.size()) << c.text << " of " << text.size() << " bytes";
      for (const std::string& pointer : c.repeated)
        EXPECT_TRUE(repeated.contains(pointer)) << c.text << pointer;
      for (const std::string& pointer : c.not_repeated)
        EXPECT_FALSE(repeated.contains(pointer)) << c.text << pointer;
    }
  }
  RepeatedMembers repeated;
  parse_json_noting_repeats(R"({"a":1,"a":2})", repeated);
  EXPECT_THROW(parse_json_noting_repeats(R"({"a":1,"a":)", repeated), Error);
  EXPECT_FALSE(repeated.contains("/a"));  // nothing is left of the text before
}

TEST(JsonTest, RepeatedMembersBelowAPlaceAreReadFromThere) {
  RepeatedMembers all;
  parse_json_noting_repeats(
      R"({"body":{"t":[{"id":1,"id":2}],"x":1,"x":2},"body":{"q":{"r":0,"r":1}},"id":1,"id":2})", all);
  EXPECT_EQ(all.size(), 5u);
  const RepeatedMembers body = all.below("/body");
  EXPECT_EQ(body.size(), 3u);  // both values of "body" count; "body" and "id" themselves are outside
  for (const char* pointer : {"/t/0/id", "/x", "/q/r"}) EXPECT_TRUE(body.contains(pointer)) << pointer;
  for (const char* pointer : {"/body", "/id", "/body/x", "/t/0"})
    EXPECT_FALSE(body.contains(pointer)) << pointer;
  EXPECT_TRUE(body.below("/t/0").contains("/id"));
  EXPECT_EQ(body.below("/t/0").size(), 1u);
  EXPECT_TRUE(all.below("/nowhere").empty());
  EXPECT_TRUE(all.below("").contains("/body/x"));
}

TEST(JsonTest, RepeatsUnderALongKeyCostWhatTheTextCosts) {
  // 5,000 repeats under a long key: noted as whole pointers they would hold 150 MB (a 60 kB text,
  // read by the library's parser) or 500 MB (a 130 kB one, read by simdjson). Each text is parsed
  // in a child whose memory may grow by 64 MB.
  for (const size_t key_bytes : {30'000, 100'000}) {
    const std::string key(key_bytes, 'k');
    std::string text = R"({")" + key + R"(":[{"a":1)";
    for (int i = 1; i < 5000; ++i) text += R"(,"a":1)";
    text += "}]}";
    EXPECT_EXIT(
        {
          test::limit_data_growth(64 << 20);
          RepeatedMembers repeated;
          parse_json_noting_repeats(text, repeated);
          std::_Exit(repeated.size() == 4999 && repeated.contains("/" + key + "/0/a") ? 0 : 2);
        },
        testing::ExitedWithCode(0), "")
        << text.size() << " bytes";
  }
}

TEST(JsonTest, NestingDeeperThanTheLimitIsASyntaxError) {
  auto nested = [](int depth, std::string_view inner) {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
  };
  // The limit itself parses; one more level, or 100,000 (a 200 KB body), is refused.
  EXPECT_NO_THROW(parse_json(nested(kMaxJsonDepth, "1")));
  EXPECT_NO_THROW(parse_json("{\"a\":" + nested(kMaxJsonDepth - 1, "") + "}", true));
  for (int depth : {kMaxJsonDepth + 1, 100000}) {
    try {
      parse_json(nested(depth, ""));
      ADD_FAILURE() << depth;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "syntax error at byte 257: arrays and objects nest deeper than 256");
    }
  }
  // Brackets inside strings, escaped quotes included, are text.
  const std::string text = "[\"" + std::string(1000, '[') + "\\\"{{\"]";
  EXPECT_EQ(parse_json(text)[0].get<std::string>().size(), 1003u);
}

// The value's kinds at every level, numbers' kinds included (operator== sees 1 and 1u as equal).
std::string kinds(const json& v) {
  std::string out = v.type_name();
  if (v.is_number_unsigned()) out += "u";
  if (v.is_number_integer() && !v.is_number_unsigned()) out += "i";
  if (v.is_structured()) {
    out += "(";
    for (const auto& element : v) out += kinds(element) + ",";
    out += ")";
  }
  return out;
}

TEST(JsonTest, LongTextsParseAsTheLibraryParsesThem) {
  // Long texts take another parser; the library's own json::parse is the reference for values,
  // and its messages must stay the ones callers see.
  const std::string pad(70'000, ' ');
  const std::string data(100'000, 'Q');
  const std::string same[] = {
      R"({"data":")" + data + R"(","id":"x","offset":1048576})",
      R"([0,-1,18446744073709551615,-9223372036854775808,1.5,1e300,-0.0,true,false,null,"",{},[]])",
      R"({"s":"caf\u00e9 \ud83d\ude00 \" \\ \n","n":{"a":[{"b":[]}]}})",
      R"({"a":1,"a":{"b":2}})",                       // without the duplicate rule the last member wins
      "[18446744073709551616,-9223372036854775809]",  // past 64 bits: floats
      "[-0]",
  };
  for (const std::string& text : same) {
    json reference = json::parse(text + pad);
    json parsed = parse_json(text + pad);
    EXPECT_EQ(parsed, reference) << text.substr(0, 80);
    EXPECT_EQ(kinds(parsed), kinds(reference)) << text.substr(0, 80);
  }
  const std::string refused[] = {
      "{\"a\":1} x",
      "[1,]",
      "\"\xff\"",
      "\"\\ud800\"",
      "{\"a\":1,\"b\":{\"c\":2,\"c\":3}}",
      std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']'),
  };
  for (const std::string& text : refused) {
    std::string expected;
    try {
      parse_json(text, true);
    } catch (const Error& e) {
      expected = e.message();
    }
    ASSERT_FALSE(expected.empty()) << text;
    try {
      parse_json(text + pad, true);
      ADD_FAILURE() << text;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), expected) << text;
    }
  }
  // The limit itself still parses.
  EXPECT_NO_THROW(parse_json(std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']') + pad));
}

}  // namespace
}  // namespace common
