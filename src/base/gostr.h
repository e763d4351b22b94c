// Go-compatible text, path, number and time helpers.
//
// Stored files and peers written by Go programs expect Go's exact output, so
// each helper here produces byte for byte what the named function of Go's
// standard library produces. All functions are pure and safe to call from any
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorlan::base {

// Identical to the aliases in base/clock.h; redeclaring the same alias is legal.
using TimePoint = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

// path.Clean: the shortest equivalent slash-separated path; "" becomes ".".
std::string PathClean(std::string_view p);
// path.Join: the non-empty parts joined with "/" and cleaned; all empty gives "".
std::string PathJoin(std::initializer_list<std::string_view> parts);
// path.Base: the last element after trailing slashes are removed; "" gives ".",
// all slashes give "/".
std::string PathBase(std::string_view p);
// path.Dir: everything but the last element, cleaned.
std::string PathDir(std::string_view p);
// path.IsAbs.
bool PathIsAbs(std::string_view p);

// strconv.Quote (the %q verb): a double-quoted Go literal, with \a \b \f \n
// \r \t \v \" \\, \xNN for each byte of invalid UTF-8 and \uNNNN/\UNNNNNNNN
// for runes Go does not count as printable (unicode.IsPrint: categories L, M,
// N, P, S and U+0020, from Unicode 14.0 tables; runes first assigned in
// Unicode 15 are escaped here where Go would print them).
std::string GoQuote(std::string_view s);

// strings.TrimSpace: leading and trailing Unicode white space removed.
std::string TrimSpace(std::string_view s);

// unicode.IsSpace: the Latin-1 spaces and the White_Space property.
bool IsSpaceRune(char32_t r);

// strings.Fields: the runs of s between Unicode white space (an invalid byte
// is part of a word), as views into s.
std::vector<std::string_view> Fields(std::string_view s);
// s with A-Z lowered; other bytes, UTF-8 included, unchanged.
std::string ToLowerASCII(std::string_view s);

// time.RFC3339Nano: "2006-01-02T15:04:05.999999999Z07:00" (trailing zeros of
// the fraction dropped, no fraction when it is zero). utc=false formats in the
// local zone with its offset ("+01:00"), "Z" when the offset is zero.
std::string FormatRFC3339Nano(TimePoint t, bool utc = true);
// time.RFC3339: "2006-01-02T15:04:05Z07:00", the fraction dropped.
std::string FormatRFC3339(TimePoint t, bool utc = true);
// time.Parse(time.RFC3339, s): accepts an optional fraction of 1 to 9 digits
// and either "Z" or a "+hh:mm"/"-hh:mm" offset.
Result<TimePoint> ParseRFC3339(std::string_view s);

// strconv.FormatInt for base 2..36, lower-case digits; other bases give "".
std::string FormatInt(int64_t v, int base);

// time.Duration.String: "0s", "1.5s", "1m30s", "300ms", "2h0m0s", "1µs", "-5s".
std::string FormatDuration(Duration d);
// time.ParseDuration: a signed run of decimal numbers, each with a unit
// ("ns", "us", "µs", "μs", "ms", "s", "m", "h"): "300ms", "-1.5h", "2h45m";
// "0" alone needs no unit. Errors are Go's: "time: invalid duration \"x\"",
// "time: missing unit in duration \"1\"", "time: unknown unit \"d\" in
// duration \"1d\"", and an invalid duration for anything past ±292 years.
Result<Duration> ParseDuration(std::string_view s);

// strconv.FormatFloat(v, 'g', -1, 64): the shortest digits that read back as
// v, in %e form ("1e+06", "1.5e-07") when the decimal exponent is < -4 or
// >= 6, else %f form ("123456", "0.0001"). NaN, "+Inf", "-Inf" as Go writes them.
std::string FormatFloatG(double v);

// strconv.FormatFloat(v, fmt, -1, 64) for fmt 'e', 'f' or 'g' (shortest
// round-trip digits), and its appending form for hot paths.
std::string FormatFloat(double v, char fmt);
void AppendFloat(std::string& out, double v, char fmt);

// html.EscapeString: <, >, &, ' and " as &lt; &gt; &amp; &#39; &#34;.
std::string EscapeHTMLString(std::string_view s);

// Every byte of s for which keep is false as %XX (upper-case hex), the rest
// as they are: the one percent-encoder behind the URL helpers.
std::string PercentEscape(std::string_view s, bool (*keep)(unsigned char));

// The file URL of an absolute path, as Go's url.URL{Scheme: "file", Path: p}
// writes it: "file://" and the path with every byte but letters, digits and
// -._~$&+,/:;=@ as %XX ("/a b/c#d" is "file:///a%20b/c%23d").
std::string FileURL(std::string_view absPath);

}  // namespace vorlan::base
