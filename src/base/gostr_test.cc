/*
 * Checks the Go-compatible text, path, number and time helpers against the exact output expected
 * of them, along with the range handling of the Unix-time conversions. Tests are mostly tables of
 * input and expected result run through one loop, so covering a new case usually means adding a
 * row. Failures are compared by their full message text, because that text is part of the
 * contract. The time tests share a helper that builds time points from Unix seconds, and those for
 * local offsets switch the process's time zone inside a scope that restores it. No test depends on
 * another having run first.
 */
#include "base/gostr.h"
#include "base/unix_time.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

namespace vorlan::base {
namespace {

using namespace std::chrono_literals;

// Holds std::string rather than C strings so that a row can carry a NUL or invalid UTF-8. A NUL
// needs the constructor with a length, since the one taking only a pointer stops at the first NUL.
struct StrCase {
  std::string in;
  std::string want;
};

TEST(PathClean, MatchesGo) {
  // A ".." cancels the element before it, stays when a relative path has nothing left to cancel,
  // and vanishes at the root. In "abc/def/../../../ghi/jkl/../../../mno" the first two ".." remove
  // def and abc and the third is kept; ghi and jkl go the same way and leave another "..", giving
  // "../../mno". Names such as "..a" are ordinary elements.
  const StrCase cases[] = {
      {"", "."},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"abc/", "abc"},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"a/../..", ".."},
      {"/../x", "/x"},
      {"/..", "/"},
      {"..a/b", "..a/b"},
      {".a/..b/", ".a/..b"},
  };
  for (const auto& c : cases) EXPECT_EQ(PathClean(c.in), c.want) << "in: " << c.in;
}

// Empty parts must be skipped before the slashes are added: joining "" and "b" naively would give
// "/b" and turn a relative path into an absolute one.
TEST(PathJoin, SkipsEmptyPartsThenCleans) {
  EXPECT_EQ(PathJoin({}), "");
  EXPECT_EQ(PathJoin({"", ""}), "");
  EXPECT_EQ(PathJoin({"a", "b"}), "a/b");
  EXPECT_EQ(PathJoin({"a", ""}), "a");
  EXPECT_EQ(PathJoin({"", "b"}), "b");
  EXPECT_EQ(PathJoin({"", "/b"}), "/b");
  EXPECT_EQ(PathJoin({"/", "a"}), "/a");
  EXPECT_EQ(PathJoin({"/", ""}), "/");
  EXPECT_EQ(PathJoin({"a/", "b"}), "a/b");
  EXPECT_EQ(PathJoin({"a", "", "b"}), "a/b");
  // Cleaning runs on the joined whole, not on each part, so a later part can climb out of an
  // earlier one: "/w/../../etc" loses w to the first ".." and drops the second at the root.
  EXPECT_EQ(PathJoin({"a/../..", "x"}), "../x");
  EXPECT_EQ(PathJoin({"/w", "../../etc"}), "/etc");
}

TEST(PathBaseDir, MatchGo) {
  // Trailing slashes are removed before the last element is taken, so "x/" gives "x", while a path
  // made only of slashes gives "/" and not an empty string.
  const StrCase bases[] = {
      {"", "."},       {".", "."},     {"/.", "."},       {"/", "/"},         {"////", "/"},
      {"x/", "x"},     {"abc", "abc"}, {"abc/def", "def"}, {"a/b/.x", ".x"},  {"a/b/c.", "c."},
      {"a/b/c.x", "c.x"},
  };
  for (const auto& c : bases) EXPECT_EQ(PathBase(c.in), c.want) << "base of: " << c.in;
  // Unlike the base, the directory is cut at the last slash without trimming first, so "x/" yields
  // "x" here too. The cut part is then cleaned: "a/../b/c" is cut to "a/../b/" and becomes "b".
  const StrCase dirs[] = {
      {"", "."},          {".", "."},        {"/.", "/"},       {"/", "/"},
      {"////", "/"},      {"/foo", "/"},     {"x/", "x"},       {"abc", "."},
      {"abc/def", "abc"}, {"abc////def", "abc"}, {"a/b/.x", "a/b"}, {"a/b/c.", "a/b"},
      {"a/../b/c", "b"},
  };
  for (const auto& c : dirs) EXPECT_EQ(PathDir(c.in), c.want) << "dir of: " << c.in;
  EXPECT_TRUE(PathIsAbs("/"));
  EXPECT_TRUE(PathIsAbs("/a"));
  EXPECT_FALSE(PathIsAbs(""));
  EXPECT_FALSE(PathIsAbs("a/b"));
  EXPECT_FALSE(PathIsAbs("./a"));
}

TEST(GoQuote, MatchesStrconvQuote) {
  // Expected values are raw strings wherever the output holds backslashes, so they read as the
  // escaped text itself. The input "abc\xff" "def" is split in two because a C++ hex escape takes
  // every hex digit that follows and would swallow "def". The rows for \xed\xa0\x80 (an encoded
  // surrogate) and \xc0\xaf (an overlong form) look like UTF-8 sequences but are invalid, so each
  // byte is escaped separately.
  const StrCase cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"\a\b\f\r\n\t\v", R"("\a\b\f\r\n\t\v")"},
      {"\\", R"("\\")"},
      {"\"", R"("\"")"},
      {"'", R"("'")"},
      {std::string("\x00", 1), R"("\x00")"},
      {"\x04", R"("\x04")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      // Invalid UTF-8: one \x escape per byte that does not start a rune.
      {"abc\xff" "def", R"("abc\xffdef")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      // Printable runes stay as they are, U+FFFD among them when valid.
      {"\u263a", "\"\u263a\""},
      {"h\u00e9llo \u65e5\u672c", "\"h\u00e9llo \u65e5\u672c\""},
      {"\U0001F600", "\"\U0001F600\""},
      {"\ufffd", "\"\ufffd\""},
      // Not printable: C1 controls, spaces other than U+0020, format
      // characters, private use, noncharacters, unassigned code points.
      {"\u0085", R"("\u0085")"},
      {"!\u00a0!\u2000!\u3000!", R"("!\u00a0!\u2000!\u3000!")"},
      {"\u00ad", R"("\u00ad")"},
      {"\u200b\u200e", R"("\u200b\u200e")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\ufeff", R"("\ufeff")"},
      {"\ue000", R"("\ue000")"},
      {"\uffff", R"("\uffff")"},
      {"\u0378", R"("\u0378")"},
      {"\U0010ffff", R"("\U0010ffff")"},
      {"\U000e0001", R"("\U000e0001")"},
  };
  for (const auto& c : cases) EXPECT_EQ(GoQuote(c.in), c.want) << "in: " << c.in;
}

// '#' and '?' have to be escaped, as they would otherwise end the path and begin a fragment or a
// query. A '%' already in the path becomes %25, so the input is taken as a raw path and never as
// one already escaped. Non-ASCII text is escaped byte by byte: é is two bytes and gives %C3%A9.
TEST(FileURL, EscapesWhatGoEscapesInAFileURLsPath) {
  const struct {
    const char *path, *want;
  } cases[] = {
      {"/a b/c#d?.pdf", "file:///a%20b/c%23d%3F.pdf"},
      {"/keep/-._~$&+,:;=@/x", "file:///keep/-._~$&+,:;=@/x"},
      {"/%/\"/'/\xc3\xa9", "file:///%25/%22/%27/%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(FileURL(c.path), c.want) << c.path;
}

// Quotes become the numeric forms &#34; and &#39;, not &quot;, and the ampersands of the inserted
// entities must not be escaped again. Non-ASCII text passes through unchanged.
TEST(EscapeHTMLString, EscapesTheFiveCharactersAsGoDoes) {
  EXPECT_EQ(EscapeHTMLString(R"(<a href="x">Tom & 'Jerry'</a> é)"),
            "&lt;a href=&#34;x&#34;&gt;Tom &amp; &#39;Jerry&#39;&lt;/a&gt; é");
  EXPECT_EQ(EscapeHTMLString(""), "");
}

TEST(TrimSpace, TrimsUnicodeWhiteSpaceOnly) {
  // The lone bytes \x85 and \xa0 tell decoding apart from byte tests: U+0085 and U+00A0 are white
  // space, but those single bytes are invalid UTF-8 and must stay. A trim that looked at bytes as
  // Latin-1 would remove them.
  const StrCase cases[] = {
      {"", ""},
      {" \t\n\v\f\r ", ""},
      {" \t abc \r\n", "abc"},
      {"a b", "a b"},
      {"\u00a0x\u3000", "x"},
      {"\u0085x\u0085", "x"},
      {"\u2000\u200a\u2028\u2029\u202f\u205f\u1680x", "x"},
      // Zero-width space and the byte-order mark are not white space.
      {"\u200bx\ufeff", "\u200bx\ufeff"},
      // An invalid byte is not space and stops the trim on either side.
      {"\x85 x", "\x85 x"},
      {" x\xff ", "x\xff"},
      {" \xa0", "\xa0"},
  };
  // The input is quoted in the failure message because raw white space and invalid bytes would be
  // unreadable there.
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << "in: " << GoQuote(c.in);
}

TEST(ToLowerASCII, LowersOnlyASCIILetters) {
  EXPECT_EQ(ToLowerASCII("GPT-5.3-Codex-Spark"), "gpt-5.3-codex-spark");
  EXPECT_EQ(ToLowerASCII("\xC3\x84" "BC"), "\xC3\x84" "bc");  // Ä keeps its bytes
  EXPECT_EQ(ToLowerASCII(""), "");
}

TEST(FormatInt, AllBases) {
  struct Case {
    int64_t v;
    int base;
    std::string want;
  };
  // INT64_MIN has no positive counterpart in int64_t, so its rows catch an implementation that
  // simply negates the value. In base 2 it also gives the longest possible result, a sign and 64
  // digits. Bases 1 and 37 are the nearest values outside the accepted range.
  const Case cases[] = {
      {0, 10, "0"},
      {0, 36, "0"},
      {35, 36, "z"},
      {36, 36, "10"},
      {-255, 16, "-ff"},
      {5, 2, "101"},
      {INT64_MAX, 36, "1y2p0ij32e8e7"},
      {INT64_MIN, 10, "-9223372036854775808"},
      {INT64_MIN, 2, "-1" + std::string(63, '0')},
      {1700000000000, 36, "loyw3v28"},
      {7, 1, ""},
      {7, 37, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatInt(c.v, c.base), c.want) << c.v << " base " << c.base;
}

TEST(FormatDuration, MatchesDurationString) {
  struct Case {
    Duration d;
    std::string want;
  };
  // Below one second a single unit is used, the largest that leaves a non-zero whole part: 1100ns
  // is "1.1µs", 2200us is "2.2ms". From one second up the fraction belongs to the seconds, and
  // once a larger unit appears the smaller ones are written even when zero, as in "1h0m0s". The
  // INT64_MIN row ends in ...808s, one nanosecond more in magnitude than INT64_MAX.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\u00b5s"},
      {1100ns, "1.1\u00b5s"},
      {2200us, "2.2ms"},
      {300ms, "300ms"},
      {1500ms, "1.5s"},
      {3300ms, "3.3s"},
      {-5s, "-5s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {4min + 5s, "4m5s"},
      {4min + 5001ms, "4m5.001s"},
      {1h, "1h0m0s"},
      {2h, "2h0m0s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {-1500us, "-1.5ms"},
      {Duration(INT64_MAX), "2562047h47m16.854775807s"},
      {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count() << "ns";
}

TEST(ParseDuration, ReadsWhatGoReads) {
  struct Case {
    std::string in;
    Duration want;
  };
  // The limits are reached in several ways, as whole nanoseconds, as a fraction of seconds and as
  // a sum of units, since each can overflow at a different step. The LL suffix in the 2562047h row
  // is needed because 2562047 * 3600 already exceeds a 32-bit int.
  const Case cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"0s", 0ns},
      {"5s", 5s},
      {"+5s", 5s},
      {"-1s", -1s},
      {"300ms", 300ms},
      {"1h2m3.5s", 1h + 2min + 3500ms},
      {"2h45m", 2h + 45min},
      {"1.5h", 90min},
      {"-1.5h", -90min},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1.004s", 1004ms},
      {"100.00100s", 100001ms},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12\u00b5s", 12us},  // micro sign
      {"12\u03bcs", 12us},  // Greek mu
      {"1m1s1ms1us1ns", 1min + 1s + 1ms + 1us + 1ns},
      {"2562047h", Duration(2562047LL * 3600 * 1000000000)},
      {"0.000000001s", 1ns},
      {"0.0000000011s", 1ns},  // digits past the nanosecond drop
      {"9223372036854775807ns", Duration(INT64_MAX)},
      {"-9223372036854775808ns", Duration(INT64_MIN)},
      {"9223372036.854775807s", Duration(INT64_MAX)},
      {"2562047h47m16.854775807s", Duration(INT64_MAX)},
      {"0.100000000000000000000h", 6min},  // a fraction longer than 63 bits
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    // The result is dereferenced next, so a failed parse must stop the test here; the remaining
    // rows are then not run.
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
    // Inputs without a decimal point are also formatted and parsed again. No expected value in the
    // table is -1ns, so that fallback turns a failed second parse into a mismatch. The INT64_MIN
    // row thereby also covers the parse of "-2562047h47m16.854775808s".
    if (c.in != "-0" && c.in != "+0" && c.in[0] != '.' && c.in.find('.') == std::string::npos) {
      EXPECT_EQ(ParseDuration(FormatDuration(c.want)).value_or(-1ns), c.want) << c.in;
    }
  }
}

TEST(ParseDuration, RefusesWithGoText) {
  // A unit runs up to the next digit or '.', which is why "1h-2m" reports the unit "h-": a sign
  // counts only at the very start. In "1.s5" the first second is accepted and the 5 lacks a unit.
  // These messages escape non-ASCII bytes, so µ appears as \xc2\xb5, whereas GoQuote would leave
  // that printable rune alone. The value 9223372036854775808ns is refused only without a minus
  // sign.
  const StrCase cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1.s5", R"(time: missing unit in duration "1.s5")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"5 s", R"(time: unknown unit " s" in duration "5 s")"},
      {"1e3s", R"(time: unknown unit "e" in duration "1e3s")"},
      {"3S", R"(time: unknown unit "S" in duration "3S")"},
      {"1h-2m", R"(time: unknown unit "h-" in duration "1h-2m")"},
      {"1h+", R"(time: unknown unit "h+" in duration "1h+")"},
      {"1h.", R"(time: invalid duration "1h.")"},
      {"ten minutes", R"(time: invalid duration "ten minutes")"},
      {"5\u00b5", R"(time: unknown unit "\xc2\xb5" in duration "5\xc2\xb5")"},
      {"5\"", R"(time: unknown unit "\"" in duration "5\"")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775810ns", R"(time: invalid duration "9223372036854775810ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"2562047h48m", R"(time: invalid duration "2562047h48m")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got) << c.in << " gave " << got->count() << "ns";
    EXPECT_EQ(got.error().Message(), c.want) << c.in;
  }
}

TEST(FormatFloat, ShortestDigitsInGoLayouts) {
  struct Case {
    double v;
    std::string g, e, f;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The 'g' column changes layout between 123456 and 1e6, and between 1e-4 and 1e-5. Exponents
  // have at least two digits, and negative zero keeps its sign. The last finite rows are the
  // smallest subnormal and the largest double, whose 'f' forms need over 300 characters, so a
  // small fixed buffer would not do.
  const Case cases[] = {
      {0, "0", "0e+00", "0"},
      {-0.0, "-0", "-0e+00", "-0"},
      {1, "1", "1e+00", "1"},
      {1.5, "1.5", "1.5e+00", "1.5"},
      {-2.25, "-2.25", "-2.25e+00", "-2.25"},
      {0.1, "0.1", "1e-01", "0.1"},
      {100, "100", "1e+02", "100"},
      {123456, "123456", "1.23456e+05", "123456"},
      {1e6, "1e+06", "1e+06", "1000000"},
      {1234567, "1.234567e+06", "1.234567e+06", "1234567"},
      {1e-4, "0.0001", "1e-04", "0.0001"},
      {1e-5, "1e-05", "1e-05", "0.00001"},
      {0.000123, "0.000123", "1.23e-04", "0.000123"},
      {1e20, "1e+20", "1e+20", "100000000000000000000"},
      // The shortest digits padded with zeros, not the exact binary value.
      {123456789012345678901.0, "1.2345678901234568e+20", "1.2345678901234568e+20",
       "123456789012345680000"},
      {1e100, "1e+100", "1e+100",
       "1" + std::string(100, '0')},
      {5e-324, "5e-324", "5e-324", "0." + std::string(323, '0') + "5"},
      {1.7976931348623157e308, "1.7976931348623157e+308", "1.7976931348623157e+308",
       "17976931348623157" + std::string(292, '0')},
      {std::nan(""), "NaN", "NaN", "NaN"},
      {inf, "+Inf", "+Inf", "+Inf"},
      {-inf, "-Inf", "-Inf", "-Inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloatG(c.v), c.g) << c.v;
    EXPECT_EQ(FormatFloat(c.v, 'e'), c.e) << c.v;
    EXPECT_EQ(FormatFloat(c.v, 'f'), c.f) << c.v;
  }
}

// Builds a time point from Unix seconds plus nanoseconds, which may be negative: At(0, -1) is the
// last nanosecond of 1969. The sum is formed in 64-bit nanoseconds, so the seconds must stay
// within about ±9.2 billion. The cast is needed because the tick of system_clock differs between
// standard libraries; a coarser tick would cut off the low digits that several rows expect.
TimePoint At(int64_t unix_seconds, int64_t nanos = 0) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(unix_seconds) + std::chrono::nanoseconds(nanos)));
}

constexpr int64_t kGoBirthday = 1257894000;  // 2009-11-10T23:00:00Z

TEST(RFC3339, FormatsUTC) {
  struct Case {
    TimePoint t;
    std::string nano, plain;
  };
  // At(0, -1) requires rounding down to the whole second: truncating toward zero would print
  // 1970-01-01T00:00:00 with a fraction that does not fit. The year 2000 row covers a century year
  // that is a leap year because it divides by 400.
  const Case cases[] = {
      {At(kGoBirthday), "2009-11-10T23:00:00Z", "2009-11-10T23:00:00Z"},
      {At(kGoBirthday, 500000000), "2009-11-10T23:00:00.5Z", "2009-11-10T23:00:00Z"},
      {At(kGoBirthday, 100000000), "2009-11-10T23:00:00.1Z", "2009-11-10T23:00:00Z"},
      {At(kGoBirthday, 123456789), "2009-11-10T23:00:00.123456789Z", "2009-11-10T23:00:00Z"},
      {At(kGoBirthday, 1), "2009-11-10T23:00:00.000000001Z", "2009-11-10T23:00:00Z"},
      {At(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {At(0, -1), "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59Z"},
      {At(951782400), "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
      {At(-5000000000), "1811-07-23T15:06:40Z", "1811-07-23T15:06:40Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano);
    EXPECT_EQ(FormatRFC3339(c.t), c.plain);
  }
}

// Sets TZ for the scope of a test and puts the old value back.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // The old value is copied, since the pointer from getenv may no longer be valid once setenv
    // has changed the variable.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library take up the new zone at once. TZ belongs to the whole process, so no
    // other thread should be using local time or the environment while this object lives.
    tzset();
  }
  ~ScopedTZ() {
    // An unset TZ is restored by unsetting it, not by storing "", because an empty value selects
    // UTC whereas an unset one selects the system's default zone.
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  // Empty when TZ was not set at construction, which differs from being set to an empty string.
  std::optional<std::string> old_;
};

TEST(RFC3339, FormatsLocalOffset) {
  {
    // POSIX zone strings count hours west of Greenwich, the reverse of RFC 3339. "ABC-1:30" is
    // therefore +01:30, moving 23:00 to 00:30 the next day, and "XYZ+5" below is -05:00. Each
    // block ends before the next begins, so the zones never nest.
    ScopedTZ tz("ABC-1:30");
    EXPECT_EQ(FormatRFC3339Nano(At(kGoBirthday, 250000000), false), "2009-11-11T00:30:00.25+01:30");
    EXPECT_EQ(FormatRFC3339(At(kGoBirthday), false), "2009-11-11T00:30:00+01:30");
  }
  {
    ScopedTZ tz("XYZ+5");
    EXPECT_EQ(FormatRFC3339(At(kGoBirthday), false), "2009-11-10T18:00:00-05:00");
  }
  {
    ScopedTZ tz("UTC0");
    EXPECT_EQ(FormatRFC3339(At(kGoBirthday), false), "2009-11-10T23:00:00Z");
  }
}

TEST(RFC3339, ParsesFractionsAndOffsets) {
  struct Case {
    std::string in;
    TimePoint want;
  };
  // The offset is subtracted from the written time to reach UTC: 00:30 at +01:30 and 18:00 at
  // -05:00 both mean 23:00Z on 10 November.
  const Case cases[] = {
      {"2009-11-10T23:00:00Z", At(kGoBirthday)},
      {"2009-11-10T23:00:00.5Z", At(kGoBirthday, 500000000)},
      {"2009-11-10T23:00:00.000000001Z", At(kGoBirthday, 1)},
      // Digits past nanoseconds are dropped, not rounded.
      {"2009-11-10T23:00:00.1234567899Z", At(kGoBirthday, 123456789)},
      {"2009-11-11T00:30:00+01:30", At(kGoBirthday)},
      {"2009-11-10T18:00:00.25-05:00", At(kGoBirthday, 250000000)},
      {"2009-11-10T23:00:00+00:00", At(kGoBirthday)},
      {"2000-02-29T00:00:00Z", At(951782400)},
      {"1969-12-31T23:59:59.999999999Z", At(0, -1)},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // Only text in the formatter's own form survives the round trip unchanged: UTC written as "Z"
  // and no trailing zeros in the fraction. The result is dereferenced unchecked, so each string
  // here must parse.
  for (std::string s : {"2009-11-10T23:00:00.5Z", "2026-12-15T05:43:50.123456789Z", "1999-12-31T23:59:59Z"}) {
    EXPECT_EQ(FormatRFC3339Nano(*ParseRFC3339(s)), s);
  }
}

TEST(RFC3339, RejectsWithGoParseErrorTexts) {
  // The errors take three shapes. A layout mismatch quotes the text left at the point of failure
  // and the layout element expected there, as with "+0100", which lacks the colon. A field or time
  // out of range names what is wrong, and anything after a complete time is reported as extra
  // text.
  const StrCase cases[] = {
      {"2009-11-10 23:00:00Z",
       R"(parsing time "2009-11-10 23:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 23:00:00Z" as "T")"},
      {"09-11-10T23:00:00Z",
       R"(parsing time "09-11-10T23:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse "09-11-10T23:00:00Z" as "2006")"},
      {"2009-11-10T23:00:00",
       R"(parsing time "2009-11-10T23:00:00" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2009-11-10T23:00:00+0100",
       R"(parsing time "2009-11-10T23:00:00+0100" as "2006-01-02T15:04:05Z07:00": cannot parse "+0100" as "Z07:00")"},
      {"2009-13-10T23:00:00Z", R"(parsing time "2009-13-10T23:00:00Z": month out of range)"},
      {"2009-02-29T00:00:00Z", R"(parsing time "2009-02-29T00:00:00Z": day out of range)"},
      {"2009-11-10T24:00:00Z", R"(parsing time "2009-11-10T24:00:00Z": hour out of range)"},
      {"2009-11-10T23:00:00Zjunk", R"(parsing time "2009-11-10T23:00:00Zjunk": extra text: "junk")"},
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      // Go's zero time and the far future lie outside a nanosecond clock.
      {"0001-01-01T00:00:00Z", R"(parsing time "0001-01-01T00:00:00Z": time out of range)"},
      {"2262-04-12T00:00:00Z", R"(parsing time "2262-04-12T00:00:00Z": time out of range)"},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

// The ends of what a nanosecond clock holds: refused or held there, never
// wrapped round.
TEST(UnixTime, RefusesOrClampsWhatANanosecondClockCannotHold) {
  // INT64_MAX nanoseconds is 9223372036.854775807 seconds, so the last whole second cannot take
  // every fraction. Stepping back one second, to 9223372035, leaves room for any nsec up to
  // 999999999.
  constexpr int64_t kLast = INT64_MAX / 1000000000 - 1;  // 2262-04-11T23:47:15Z
  constexpr int64_t kYearOne = -62135596800;             // 0001-01-01T00:00:00Z
  const TimePoint last = At(kLast), first = At(-kLast);
  struct Case {
    int64_t secs, nsec;
    bool ok;
    TimePoint clamped;
  };
  // For accepted rows the clamped column is also the exact result expected from TimeFromUnix. The
  // limit applies to the seconds alone, so kLast + 1 is refused even with nsec 0, though that
  // instant would fit. The INT64_MIN and INT64_MAX rows demand a range check before scaling to
  // nanoseconds, which would overflow.
  const Case cases[] = {
      {0, 0, true, At(0)},
      {kGoBirthday, 5, true, At(kGoBirthday, 5)},
      {kLast, 999999999, true, At(kLast, 999999999)},
      {-kLast, 0, true, first},
      {kLast + 1, 0, false, last},
      {kYearOne, 0, false, first},
      {INT64_MIN, 0, false, first},
      {INT64_MAX, 0, false, last},
  };
  for (const auto& c : cases) {
    auto got = TimeFromUnix(c.secs, c.nsec);
    EXPECT_EQ(got.has_value(), c.ok) << c.secs;
    if (got) EXPECT_EQ(*got, c.clamped) << c.secs;
    else EXPECT_NE(got.error().Message().find("1678 to 2261"), std::string::npos) << got.error().Message();
    EXPECT_EQ(ClampedTimeFromUnix(c.secs, c.nsec), c.clamped) << c.secs;
  }
  // nsec must lie in 0 to 999999999; a value outside is refused, not carried into the seconds.
  EXPECT_FALSE(TimeFromUnix(0, 1000000000).has_value());
  EXPECT_FALSE(TimeFromUnix(0, -1).has_value());

  // The 250 nanoseconds show that an addition within range keeps the fraction, while a clamped one
  // lands on the bare limit without it. Adding INT64_MAX to a time after 1970 overflows even when
  // counted in seconds, so the check cannot simply compare the finished sum.
  const TimePoint now = At(kGoBirthday, 250);
  EXPECT_EQ(AddSecondsClamped(now, 3600), At(kGoBirthday + 3600, 250));
  EXPECT_EQ(AddSecondsClamped(now, -kGoBirthday), At(0, 250));
  EXPECT_EQ(AddSecondsClamped(now, INT64_MAX), last);
  EXPECT_EQ(AddSecondsClamped(now, INT64_MIN), first);
  // What it gives still reads back from the RFC 3339 it is stored as.
  EXPECT_EQ(*ParseRFC3339(FormatRFC3339Nano(AddSecondsClamped(now, INT64_MAX))), last);
}

}  // namespace
}  // namespace vorlan::base
