/*
 * Pins down the exact text MarshalGo writes, and what DumpJSON and the two parsers make of bad
 * input. Writer tables pair a value with its expected bytes, compared whole, so a change in
 * escaping, key order or number format shows at once. Other tests feed written text back to
 * ParseJSON and compare values, which ties writer and reader together: invalid UTF-8 has to be
 * repaired the same way on both sides. Failures are checked as returned errors with their message
 * text, not as exceptions. The tests share no changing state and may run in any order.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "base/gostr.h"
#include "base/utf8.h"

namespace vorlan::base {
namespace {

// For values that should marshal. A failure is recorded with its message, and the marker string
// comes back instead of an empty result being read, so the caller's comparison fails too and the
// test runs on.
std::string Go(const Json& v, const GoJSONOptions& opts = {}) {
  auto out = MarshalGo(v, opts);
  EXPECT_TRUE(out.has_value()) << out.error().Message();
  return out.value_or("<error>");
}

TEST(MarshalGo, EscapesStringsLikeEncodingJSON) {
  struct Case {
    std::string in, want, want_no_html;
  };
  const Case cases[] = {
      {"", R"("")", R"("")"},
      {"plain /path", R"("plain /path")", R"("plain /path")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")",
       R"("<a href=\"x\">&</a>")"},
      {"back\\slash", R"("back\\slash")", R"("back\\slash")"},
      {"\n\r\t", R"("\n\r\t")", R"("\n\r\t")"},
      {"\b\f", R"("\b\f")", R"("\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")", R"("\u0000\u0001\u001f")"},
      {"\x1b[31m", R"("\u001b[31m")", R"("\u001b[31m")"},
      {"\x7f", "\"\x7f\"", "\"\x7f\""},
      {"\u2028x\u2029", R"("\u2028x\u2029")", R"("\u2028x\u2029")"},
      {"\u2027\u202a", "\"\u2027\u202a\"", "\"\u2027\u202a\""},
      {"h\u00e9 \u65e5\u672c \U0001F600", "\"h\u00e9 \u65e5\u672c \U0001F600\"",
       "\"h\u00e9 \u65e5\u672c \U0001F600\""},
      {"a\xff" "b", R"("a\ufffdb")", R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80<", R"("\ufffd\ufffd\ufffd\u003c")", R"("\ufffd\ufffd\ufffd<")"},
      {"\ufffd", "\"\ufffd\"", "\"\ufffd\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Go(Json(c.in)), c.want) << GoQuote(c.in);
    EXPECT_EQ(Go(Json(c.in), {.escape_html = false}), c.want_no_html) << GoQuote(c.in);
  }
}

TEST(MarshalGo, MapKeysSortByBytesRecordsKeepFieldOrder) {
  Json map = {{"b", 1}, {"a", 2}, {"B", 3}, {"\u00e9", 4}, {"z", 5}, {"<k>", 6}};
  // "<" (0x3c) sorts before "B" (0x42); the escape is applied after sorting.
  EXPECT_EQ(Go(map), R"({"\u003ck\u003e":6,"B":3,"a":2,"b":1,"z":5,"é":4})");

  // Goes to MarshalGo directly because Go() takes a Json, whose sorted keys would lose the
  // insertion order under test.
  OrderedJson record;
  record["name"] = "x";
  record["id"] = 7;
  record["a&b"] = true;
  EXPECT_EQ(MarshalGo(record).value(), R"({"name":"x","id":7,"a\u0026b":true})");

  // Invalid UTF-8 in a key is repaired like any other string.
  EXPECT_EQ(Go(Json{{"k\xff", nullptr}}), R"({"k\ufffd":null})");
}

TEST(MarshalGo, NumbersLikeGo) {
  struct Case {
    Json v;
    std::string want;
  };
  // The values sit on both sides of each switch in notation: 1e-6 is written out but 1e-7 takes an
  // exponent, and 1e20 is written out but 1e21 does not. Exponents carry a sign and no padding
  // zero. Digits are the shortest that read back as the same double, filled up with zeros, so
  // 123456789012345678901.0 ends in 5680000.
  const Case cases[] = {
      {Json(0), "0"},
      {Json(-42), "-42"},
      {Json(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Json(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Json(3.0), "3"},
      {Json(-0.0), "-0"},
      {Json(0.1), "0.1"},
      {Json(1.5), "1.5"},
      {Json(123456789.0), "123456789"},
      {Json(1e6), "1000000"},
      {Json(1e-6), "0.000001"},
      {Json(1e-7), "1e-7"},
      {Json(1.5e-9), "1.5e-9"},
      {Json(1e-10), "1e-10"},
      {Json(-2.5e-8), "-2.5e-8"},
      {Json(1e20), "100000000000000000000"},
      {Json(123456789012345678901.0), "123456789012345680000"},
      {Json(1e21), "1e+21"},
      {Json(1.25e300), "1.25e+300"},
      {Json(5e-324), "5e-324"},
      {Json(true), "true"},
      {Json(nullptr), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(Go(c.v), c.want) << c.v.dump();
}

TEST(MarshalGo, RefusesNaNAndInfinitiesWithGoText) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Json v;
    std::string want;
  };
  // The last case hides the infinity two levels down, after members that are fine: one bad number
  // fails the whole call, and the message names just that number.
  const Case cases[] = {
      {Json(std::nan("")), "json: unsupported value: NaN"},
      {Json(inf), "json: unsupported value: +Inf"},
      {Json(-inf), "json: unsupported value: -Inf"},
      {Json{{"ok", 1}, {"deep", Json::array({1, Json{{"x", inf}}})}}, "json: unsupported value: +Inf"},
  };
  for (const auto& c : cases) {
    auto got = MarshalGo(c.v);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(MarshalGo, IndentsLikeMarshalIndent) {
  // Braces decide the kind: a list made up of pairs that start with a string becomes an object, as
  // for "d", and any other list an array, as for "a".
  Json v = {{"a", {1, 2}}, {"b", Json::object()}, {"c", Json::array()}, {"d", {{"e", "<"}}}};
  EXPECT_EQ(Go(v, {.indent = "  "}),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"b\": {},\n"
            "  \"c\": [],\n"
            "  \"d\": {\n"
            "    \"e\": \"\\u003c\"\n"
            "  }\n"
            "}");
  // The prefix starts every line but the first.
  EXPECT_EQ(Go(Json{{"a", 1}}, {.prefix = ">", .indent = "\t"}), "{\n>\t\"a\": 1\n>}");
  // Go still breaks lines when both strings are empty.
  EXPECT_EQ(Go(Json{{"a", {1}}}, {.marshal_indent = true}), "{\n\"a\": [\n1\n]\n}");
  // Scalars and empty containers have no inner lines, so indenting leaves them as in compact form.
  EXPECT_EQ(Go(Json(5), {.indent = "  "}), "5");
  EXPECT_EQ(Go(Json::array(), {.indent = "  "}), "[]");
  // Compact output has no spaces at all.
  EXPECT_EQ(Go(Json{{"a", {1, {{"b", nullptr}}}}}), R"({"a":[1,{"b":null}]})");
}

// Lengths 0, 1, 2 and 4 cover no padding, two "=" and one "=". The final 0xff encodes to "/w==",
// which fixes the standard alphabet with "/" rather than the URL form with "_".
TEST(MarshalGo, BinaryAsBase64LikeByteSlices) {
  EXPECT_EQ(Go(Json::binary({})), R"("")");
  EXPECT_EQ(Go(Json::binary({1})), R"("AQ==")");
  EXPECT_EQ(Go(Json::binary({1, 2})), R"("AQI=")");
  EXPECT_EQ(Go(Json::binary({1, 2, 3, 0xff})), R"("AQID/w==")");
}

TEST(MarshalGo, ReadsBackAsTheSameValue) {
  const std::string text =
      R"({"content":[{"text":"<b>caf\u00e9</b> & \u65e5\u672c","type":"text"}],)"
      R"("isError":false,"meta":{"n":-3,"ratio":0.25,"tiny":1e-9,"big":1e+21}})";
  auto parsed = ParseJSON(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
  auto out = MarshalGo(*parsed);
  ASSERT_TRUE(out.has_value());
  auto again = ParseJSON(*out);
  ASSERT_TRUE(again.has_value()) << *out;
  // The output is not compared with the input text, since sorting moves "big" ahead of "n" and "<"
  // becomes an escape. Equal values, and equal bytes from a second marshal, show that one pass
  // reaches a stable form.
  EXPECT_EQ(*again, *parsed);
  EXPECT_EQ(MarshalGo(*again).value(), *out);
}

TEST(MarshalGo, AnyBytesReadBackAsTheirRepairedText) {
  // The last four pieces are invalid alone but may join up: "\xe2\x82" followed by "\x80" is the
  // valid U+2080. The expected text therefore comes from SanitizeUTF8 over the whole string, not
  // piece by piece.
  static const std::string pieces[] = {"a", "<", ">", "&", "\"", "\\", "\n", std::string(1, '\0'),
                                       "\x1f", "\x7f", "\u00e9", "\u2028", "\U0001F600",
                                       "\x80", "\xff", "\xe2\x82", "\xed\xa0\x80"};
  // The fixed seed makes each run build the same strings, so a failure can be repeated.
  std::mt19937 rng(777);
  for (int iter = 0; iter < 2000; ++iter) {
    std::string s;
    for (int n = int(rng() % 20); n > 0; --n) s += pieces[rng() % std::size(pieces)];
    for (bool html : {true, false}) {
      const std::string out = MarshalGo(Json(s), {.escape_html = html}).value();
      if (html) {
        ASSERT_EQ(out.find_first_of("<>&"), std::string::npos) << out;
      }
      auto back = ParseJSON(out);
      ASSERT_TRUE(back.has_value()) << GoQuote(out);
      ASSERT_EQ(back->get<std::string>(), SanitizeUTF8(s)) << GoQuote(s);
    }
  }
}

TEST(DumpJSON, InvalidUTF8IsReplacedNotThrown) {
  Json v = {{"k", "a\xff" "b"}, {"list", {"\xe2\x82", "ok"}}};
  std::string out;
  ASSERT_NO_THROW(out = DumpJSON(v));
  EXPECT_EQ(out.find("\xff"), std::string::npos);
  EXPECT_NE(out.find("a\ufffd" "b"), std::string::npos) << out;
  EXPECT_TRUE(ParseJSON(out).has_value()) << out;
  EXPECT_EQ(DumpJSON(Json{{"a", 1}}, 2), "{\n  \"a\": 1\n}");

  OrderedJson o;
  // "z" goes in before "a" so that the expected text also proves DumpJSON keeps insertion order
  // here.
  o["z"] = "\xc0";
  o["a"] = 1;
  ASSERT_NO_THROW(out = DumpJSON(o));
  EXPECT_EQ(out, "{\"z\":\"\ufffd\",\"a\":1}");
}

TEST(ParseJSON, ReturnsErrorsInsteadOfThrowing) {
  for (std::string bad : {"", "{", "{\"a\":}", "[1,]", "{} x", "nul", "\"\xff"}) {
    auto got = ParseJSON(bad);
    ASSERT_FALSE(got.has_value()) << GoQuote(bad);
    EXPECT_FALSE(got.error().Message().empty());
    // The JSON library opens its exception text with a bracketed identifier; the message must
    // arrive without it.
    EXPECT_NE(got.error().Message()[0], '[') << got.error().Message();
  }
  EXPECT_EQ(ParseJSON("{").error().Message(),
            "parse error at line 1, column 2: syntax error while parsing object key - "
            "unexpected end of input; expected string literal");
}

TEST(ParseJSON, ReadsInvalidUTF8InStringsAsReplacementCharacters) {
  // The literal is split before "b" because a hex escape takes every hex digit that follows, and
  // "\x82b" would be one oversized escape.
  auto got = ParseJSON("{\"k\":\"a\xff\xe2\x82" "b\"}");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ((*got)["k"], "a\ufffd\ufffd\ufffd" "b");
}

// Nesting of arrays and objects is refused past kMaxJSONDepth, whatever the
// mix of brackets, in both parsers and on any text length; brackets inside
// strings are not nesting.
TEST(ParseJSON, RefusesNestingPastTheLimit) {
  // An open piece may hold two brackets, which doubles the real depth, and an empty close leaves
  // the text unclosed.
  auto nest = [](size_t depth, std::string_view open, std::string_view close) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += open;
    s += "1";
    for (size_t i = 0; i < depth; ++i) s += close;
    return s;
  };
  struct Case {
    std::string name, text;
    bool ok;
  };
  // The mixed cases need an even limit: "mixed one past" nests 1 + 2 * (max / 2) deep, which is
  // max + 1 only then. With a limit of 5 it would reach just 5 and be accepted. The siblings case
  // reaches 1 + (max - 1) twice, so it passes only if closing a container gives its level back.
  const size_t max = kMaxJSONDepth;
  const Case cases[] = {
      {"arrays at the limit", nest(max, "[", "]"), true},
      {"objects at the limit", nest(max, "{\"k\":", "}"), true},
      {"mixed at the limit", nest(max / 2, "[{\"k\":", "}]"), true},
      {"arrays one past", nest(max + 1, "[", "]"), false},
      {"objects one past", nest(max + 1, "{\"k\":", "}"), false},
      {"mixed one past", "[" + nest(max / 2, "{\"k\":[", "]}") + "]", false},
      {"deep arrays", nest(50'000, "[", "]"), false},
      {"deep objects", nest(50'000, "{\"k\":", "}"), false},
      {"a million open arrays, never closed", std::string(1'000'000, '['), false},
      {"a million open objects, never closed", nest(1'000'000, "{\"k\":", ""), false},
      {"brackets in strings", "[\"" + std::string(100'000, '[') + "\"]", true},
      {"siblings each at the limit", "[" + nest(max - 1, "[", "]") + "," + nest(max - 1, "{\"k\":", "}") + "]", true},
  };
  for (const Case& c : cases) {
    auto got = ParseJSON(c.text);
    auto ordered = ParseOrderedJSON(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    EXPECT_EQ(ordered.has_value(), c.ok) << c.name;
    // The second condition keeps error() from being read on a result that wrongly holds a value;
    // the check above has already recorded that failure. Unclosed texts must also report the
    // depth, not the missing end.
    if (!c.ok && !got) {
      EXPECT_EQ(got.error().Message(), kJSONTooDeep) << c.name;
    }
    if (!c.ok && !ordered) {
      EXPECT_EQ(ordered.error().Message(), kJSONTooDeep) << c.name;
    }
  }
  // A syntax error before the limit is reached is still the syntax error.
  auto bad = ParseJSON("[[[}" + std::string(1000, '['));
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Message().find("syntax error"), std::string::npos) << bad.error().Message();
}

TEST(ParseOrderedJSON, KeepsKeyOrder) {
  auto got = ParseOrderedJSON(R"({"z":1,"a":{"y":2,"b":3}})");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(MarshalGo(*got).value(), R"({"z":1,"a":{"y":2,"b":3}})");
  // The same text through ParseJSON comes out sorted at both levels, which shows that the order
  // above is kept by the ordered type and not by the writer.
  EXPECT_EQ(MarshalGo(*ParseJSON(R"({"z":1,"a":{"y":2,"b":3}})")).value(), R"({"a":{"b":3,"y":2},"z":1})");
}

}  // namespace
}  // namespace vorlan::base
