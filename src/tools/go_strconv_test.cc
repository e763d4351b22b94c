/*
 * Feeds the parsers tables of boundary and malformed inputs, and checks ToLower on ASCII, accented
 * and invalid text. Check turns success and failure alike into one string, so a case that parses
 * when it should fail shows its value beside the expected error. Error texts are compared whole,
 * which pins the function name and the quoting as well as the verdict.
 */
#include "tools/go_strconv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace vorlan::tools::go_strconv {
namespace {

// Each case's text is what the parser is handed; "want" is the value printed
// with fmt's "{}", or the whole error text.
struct NumberCase {
  const char* in;
  const char* want;
};

// A template because the three parsers return different result types.
template <class Parse>
void Check(Parse parse, const NumberCase& c) {
  SCOPED_TRACE(c.in);
  auto got = parse(c.in);
  // For a double, "{}" prints the shortest text that reads back as the same value, so "5." gives
  // "5" and "-1e3" gives "-1000".
  std::string text = got ? fmt::format("{}", *got) : got.error().Message();
  EXPECT_EQ(text, c.want);
}

TEST(GoStrconv, ParseIntGrammarAndErrors) {
  // The limits are tried on both sides, as the negative range reaches one further than the
  // positive. In the raw strings, \n is a backslash and an 'n', as the quoted input shows it.
  const NumberCase cases[] = {
      {"0", "0"},
      {"+5", "5"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775807", "9223372036854775807"},
      {"9223372036854775808",
       R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809",
       R"(strconv.ParseInt: parsing "-9223372036854775809": value out of range)"},
      // The overflow is seen before the bad byte after it.
      {"99999999999999999999x",
       R"(strconv.ParseInt: parsing "99999999999999999999x": value out of range)"},
      {"", R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"-", R"(strconv.ParseInt: parsing "-": invalid syntax)"},
      {"1_000", R"(strconv.ParseInt: parsing "1_000": invalid syntax)"},
      {"0x10", R"(strconv.ParseInt: parsing "0x10": invalid syntax)"},
      {"4\n", R"(strconv.ParseInt: parsing "4\n": invalid syntax)"},
  };
  for (const auto& c : cases) Check(ParseInt, c);
}

TEST(GoStrconv, ParseUintGrammarAndErrors) {
  // A sign is refused whatever the value, so even "-0" fails.
  const NumberCase cases[] = {
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616",
       R"(strconv.ParseUint: parsing "18446744073709551616": value out of range)"},
      {"+5", R"(strconv.ParseUint: parsing "+5": invalid syntax)"},
      {"-0", R"(strconv.ParseUint: parsing "-0": invalid syntax)"},
  };
  for (const auto& c : cases) Check(ParseUint, c);
}

TEST(GoStrconv, ParseFloatGrammarAndErrors) {
  // C's strtod would accept "0x1.8" and "nan(1)"; the grammar check has to stop them first. The
  // latter's raw string needs the delimiter x because its text contains )" itself.
  const NumberCase cases[] = {
      {"2.5", "2.5"},
      {".5", "0.5"},
      {"5.", "5"},
      {"-1e3", "-1000"},
      {"1E+2", "100"},
      {"1_000.5", "1000.5"},
      {"0x1p-2", "0.25"},
      {"0X1.8P1", "3"},
      {"0x_1p0", "1"},
      {"inf", "inf"},
      {"+Infinity", "inf"},
      {"-INF", "-inf"},
      {"1e-400", "0"},  // underflow is no error
      {"1e400", R"(strconv.ParseFloat: parsing "1e400": value out of range)"},
      {"0x1p1024", R"(strconv.ParseFloat: parsing "0x1p1024": value out of range)"},
      {"0x1.8", R"(strconv.ParseFloat: parsing "0x1.8": invalid syntax)"},
      {"+nan", R"(strconv.ParseFloat: parsing "+nan": invalid syntax)"},
      {"infin", R"(strconv.ParseFloat: parsing "infin": invalid syntax)"},
      {"1e", R"(strconv.ParseFloat: parsing "1e": invalid syntax)"},
      {".", R"(strconv.ParseFloat: parsing ".": invalid syntax)"},
      {"1..2", R"(strconv.ParseFloat: parsing "1..2": invalid syntax)"},
      {"1__0", R"(strconv.ParseFloat: parsing "1__0": invalid syntax)"},
      {"_1", R"(strconv.ParseFloat: parsing "_1": invalid syntax)"},
      {"1_", R"(strconv.ParseFloat: parsing "1_": invalid syntax)"},
      {"nan(1)", R"x(strconv.ParseFloat: parsing "nan(1)": invalid syntax)x"},
      {"", R"(strconv.ParseFloat: parsing "": invalid syntax)"},
  };
  for (const auto& c : cases) Check(ParseFloat, c);
  // NaN is unequal to itself, so it is checked with isnan and not by comparing values.
  auto nan = ParseFloat("NaN");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(GoStrconv, ToLower) {
  EXPECT_EQ(ToLower("YES"), "yes");
  // The literal is split because a hex escape takes in every hex digit that follows, and 'B' is
  // one.
  EXPECT_EQ(ToLower("\xc3\x80"
                    "B"),
            "\xc3\xa0"
            "b");                                              // ÀB -> àb
  EXPECT_EQ(ToLower("\xc3\x89\xff"), "\xc3\xa9\xef\xbf\xbd");  // invalid byte -> U+FFFD
  // One bad byte sends the whole string down the slow path, where 'A' must still be lowered.
  EXPECT_EQ(ToLower("A\xff"), "a\xef\xbf\xbd");
}

}  // namespace
}  // namespace vorlan::tools::go_strconv
