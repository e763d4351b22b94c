#include "base/json_string_scan.h"

#include <gtest/gtest.h>

#include <string>

namespace vorlan::base {
namespace {

// Where the value at the start of text ends, or npos when it is refused.
size_t EndOf(std::string_view text, int max_depth = kMaxJSONDepth) {
  size_t pos = 0;
  return SkipJSONValue(text, pos, max_depth) ? pos : std::string_view::npos;
}

TEST(SkipJSONValue, EndsWhereTheValueEnds) {
  struct Case {
    std::string text;
    std::string value;  // the prefix of text that is the value
  } cases[] = {
      {"1", "1"},
      {"-0.5e+3,", "-0.5e+3"},
      {"12]", "12"},
      {"0 ", "0"},
      {"01", "0"},  // a value ends where its grammar does; the rest is the caller's
      {"true}", "true"},
      {"false,", "false"},
      {"null", "null"},
      {R"("a\"b" x)", R"("a\"b")"},
      {R"("\\" ")", R"("\\")"},
      {R"("\u00e9\n\/")", R"("\u00e9\n\/")"},
      {"\"caf\xc3\xa9\",", "\"caf\xc3\xa9\""},
      {"\"\xff\xfe\"", "\"\xff\xfe\""},  // bad UTF-8 is ParseJSON's to repair
      {"[]", "[]"},
      {"[ ] ,", "[ ]"},
      {"{}}", "{}"},
      {"{ \"k\" : 1 } tail", "{ \"k\" : 1 }"},
      {R"({"a":[1,2,{"b":"}]"}],"c":null},1)", R"({"a":[1,2,{"b":"}]"}],"c":null})"},
      {"[\"[\", \"{\", \"]\"]]", "[\"[\", \"{\", \"]\"]"},
      {"[\n\t1 ,\r\n2\n]", "[\n\t1 ,\r\n2\n]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(EndOf(c.text), c.value.size());
  }
  // From the middle of a text, as readers of one member's bytes call it.
  const std::string text = R"({"id":7,"params":{"x":[true]},"z":1})";
  size_t pos = text.find('{', 1);
  ASSERT_TRUE(SkipJSONValue(text, pos));
  EXPECT_EQ(text.substr(text.find('{', 1), pos - text.find('{', 1)), R"({"x":[true]})");
}

TEST(SkipJSONValue, RefusesWhatIsNoValue) {
  const std::string cases[] = {
      "",       " 1",       "-",        "1.",        "1e",        "1e+",      ".5",      "+1",
      "tru",    "nul",      "nan",      "'a'",       "\"abc",     "\"a\\",    "\"\\q\"", "\"\\u12\"",
      "\"\\u12g4\"", "\"a\x01\"", "\"tab\there\"", "[",   "[1",        "[1,",      "[1,]",    "[,1]",
      "[1 2]",  "[01]",     "]",        "{",         "{\"a\"}",   "{\"a\":}", "{\"a\":1,}", "{a:1}",
      "{\"a\" 1}", "{\"a\":1 \"b\":2}", "{1:2}", "{\"a\":1]", "[1}",
  };
  for (const auto& text : cases) {
    EXPECT_EQ(EndOf(text), std::string_view::npos) << text;
  }
}

TEST(SkipJSONValue, RefusesNestingPastTheLimit) {
  auto repeat = [](std::string_view piece, size_t n) {
    std::string s;
    s.reserve(piece.size() * n);
    while (n-- > 0) s += piece;
    return s;
  };
  // depth containers around a number.
  auto nest = [&](size_t depth, std::string_view open, std::string_view close) {
    return repeat(open, depth) + "1" + repeat(close, depth);
  };
  const size_t max = kMaxJSONDepth;
  struct Case {
    std::string name, text;
    bool ok;
  } cases[] = {
      {"arrays at the limit", nest(max, "[", "]"), true},
      {"objects at the limit", nest(max, "{\"k\":", "}"), true},
      {"arrays one past", nest(max + 1, "[", "]"), false},
      {"objects one past", nest(max + 1, "{\"k\":", "}"), false},
      {"empty ones one past", nest(max, "[", "]").replace(max, 1, "[]"), false},
      {"a million open arrays, never closed", std::string(1'000'000, '['), false},
      {"deep objects", nest(50'000, "{\"k\":", "}"), false},
      {"brackets in strings", "[\"" + std::string(100'000, '[') + "\"]", true},
      {"siblings each at the limit", "[" + nest(max - 1, "[", "]") + "," + nest(max - 1, "{\"k\":", "}") + "]", true},
  };
  for (const auto& c : cases) {
    // The skipper and the parser agree on what outside data may hold.
    EXPECT_EQ(EndOf(c.text) == c.text.size(), c.ok) << c.name;
    EXPECT_EQ(ParseJSON(c.text).has_value(), c.ok) << c.name;
  }
  EXPECT_EQ(EndOf("[[1]]", 2), 5u);
  EXPECT_EQ(EndOf("[[[1]]]", 2), std::string_view::npos);
  EXPECT_EQ(EndOf("[[],[]]", 2), 7u);
  EXPECT_EQ(EndOf("1", 0), 1u);  // a scalar opens nothing
  EXPECT_EQ(EndOf("[]", 0), std::string_view::npos);
}

TEST(SkipJSONSpace, SkipsOnlyJSONWhiteSpace) {
  EXPECT_EQ(SkipJSONSpace(" \t\r\n x", 0), 5u);
  EXPECT_EQ(SkipJSONSpace("ab", 1), 1u);
  EXPECT_EQ(SkipJSONSpace("  ", 0), 2u);
  EXPECT_EQ(SkipJSONSpace("\v\f", 0), 0u);  // not JSON's
  EXPECT_EQ(SkipJSONSpace("x", 5), 5u);
}

}  // namespace
}  // namespace vorlan::base
