// RFC 3339 formatting and parsing, as Go's time package writes and reads it.
#include <algorithm>
#include <ctime>
#include <type_traits>

#include "base/gostr.h"
#include "base/unix_time.h"

namespace vorlan::base {
namespace {

// Used just for the text of parse errors; the formatter and the parser spell out the field order
// themselves, so changing this string changes no accepted or written format.
constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

// AddSecondsClamped reads the raw tick count as nanoseconds, which a coarser clock duration would
// silently turn into wrong times.
static_assert(std::is_same_v<TimePoint::duration, std::chrono::nanoseconds>);
constexpr int64_t kNanosPerSecond = 1000000000;
// The whole seconds either side of 1970 a nanosecond clock holds with room
// for any fraction: 1677-09-21 to 2262-04-11, the whole years 1678 to 2261.
constexpr int64_t kMaxUnixSeconds = INT64_MAX / kNanosPerSecond - 1;

// Days since 1970-01-01 of a proleptic Gregorian date, and back (the
// era-based algorithms, exact for every int64 day count we can reach).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so a leap day falls at the end of its year and January and
  // February belong to the year before. For 1970-01-01 y becomes 1969, era 4, yoe 369, doy 306 and
  // doe 135080, and 584388 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down: -1 gives
  // era -1, which keeps yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day;
};

Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  // Taking out the leap days first makes a plain division by 365 exact. On the last day of an era,
  // 146096, this is (146096 - 100 + 4 - 1) / 365 = 399, where an uncorrected division would give
  // 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {int64_t(yoe) + era * 400 + (m <= 2), m, d};
}

// Rounds down instead of toward zero, so the remainder left for a positive b is never negative,
// even for times before 1970. b must not be zero.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

void Append2(std::string& out, unsigned v) {
  out.push_back(char('0' + v / 10 % 10));
  out.push_back(char('0' + v % 10));
}

std::string FormatRFC3339Impl(TimePoint t, bool utc, bool nanos) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // One nanosecond before 1970 gives secs -1 and frac 999999999, so the fraction is always added
  // forward from a whole second.
  const int64_t secs = FloorDiv(ns, 1000000000);
  const int64_t frac = ns - secs * 1000000000;
  int64_t offset = 0;
  if (!utc) {
    const time_t tt = time_t(secs);
    struct tm tm {};
    // If the zone lookup fails, the offset stays 0 and the time is written as UTC with a "Z".
    if (localtime_r(&tt, &tm) != nullptr) offset = tm.tm_gmtoff;
  }
  // Shifting by the offset first lets the UTC calendar arithmetic below yield the local date and
  // clock.
  const int64_t local = secs + offset;
  const int64_t days = FloorDiv(local, 86400);
  const int64_t sod = local - days * 86400;
  const Civil c = CivilFromDays(days);

  std::string out;
  out.reserve(36);
  // Go pads the year to four digits and writes a minus sign before it.
  int64_t year = c.year;
  if (year < 0) {
    out.push_back('-');
    year = -year;
  }
  std::string ys = std::to_string(year);
  if (ys.size() < 4) out.append(4 - ys.size(), '0');
  out.append(ys);
  out.push_back('-');
  Append2(out, c.month);
  out.push_back('-');
  Append2(out, c.day);
  out.push_back('T');
  Append2(out, unsigned(sod / 3600));
  out.push_back(':');
  Append2(out, unsigned(sod / 60 % 60));
  out.push_back(':');
  Append2(out, unsigned(sod % 60));
  if (nanos && frac != 0) {
    char digits[9];
    int64_t f = frac;
    // Filled from the right so that leading zeros survive: 50000000 becomes "050000000", then
    // ".05" once the trailing zeros go.
    for (int i = 8; i >= 0; --i, f /= 10) digits[i] = char('0' + f % 10);
    // The trimming loop needs no lower bound because frac is not zero here, so some digit stops
    // it.
    int n = 9;
    while (digits[n - 1] == '0') --n;
    out.push_back('.');
    out.append(digits, size_t(n));
  }
  if (offset == 0) {
    out.push_back('Z');
  } else {
    // The layout has no seconds field for the offset; they are dropped.
    int64_t zone = offset / 60;
    out.push_back(zone < 0 ? '-' : '+');
    if (zone < 0) zone = -zone;
    Append2(out, unsigned(zone / 60));
    out.push_back(':');
    Append2(out, unsigned(zone % 60));
  }
  return out;
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// month must be 1 to 12, as it indexes the table; ParseRFC3339 checks that before it calls.
unsigned DaysIn(unsigned month, int64_t year) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// message carries its own leading separator (" as ..." or ": ..."), because ToError joins it
// straight onto the quoted value. value is a view of the caller's text, so ToError has to run
// while that text is alive.
struct ParseFail {
  std::string_view value;
  std::string message;
  Error ToError() const {
    return Error(fmt::format("parsing time {}{}", GoQuote(value), message));
  }
};

}  // namespace

std::string FormatRFC3339Nano(TimePoint t, bool utc) { return FormatRFC3339Impl(t, utc, true); }
std::string FormatRFC3339(TimePoint t, bool utc) { return FormatRFC3339Impl(t, utc, false); }

// Go's RFC 3339 parser: fixed-width fields, an optional fraction of any
// length (digits past the ninth are dropped), then "Z" or a numeric offset.
// Errors read like Go's ParseError texts.
Result<TimePoint> ParseRFC3339(std::string_view s) {
  const std::string_view value = s;
  size_t pos = 0;
  auto cannot = [&](std::string_view elem) {
    return Fail(ParseFail{value, fmt::format(" as {}: cannot parse {} as {}", GoQuote(kRFC3339Layout),
                                             GoQuote(value.substr(pos)), GoQuote(elem))}
                    .ToError());
  };
  auto range = [&](std::string_view what) {
    return Fail(ParseFail{value, fmt::format(": {} out of range", what)}.ToError());
  };
  // Moves pos only when the whole field is digits, so a following cannot() quotes the input from
  // the start of the field that failed.
  auto number = [&](size_t width, int64_t* out) {
    if (pos + width > s.size()) return false;
    int64_t v = 0;
    for (size_t i = 0; i < width; ++i) {
      const char c = s[pos + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    *out = v;
    pos += width;
    return true;
  };
  auto literal = [&](char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
  };

  int64_t year, month, day, hour, minute, second;
  if (!number(4, &year)) return cannot("2006");
  if (!literal('-')) return cannot("-");
  if (!number(2, &month)) return cannot("01");
  if (month < 1 || month > 12) return range("month");
  if (!literal('-')) return cannot("-");
  if (!number(2, &day)) return cannot("02");
  if (!literal('T')) return cannot("T");
  if (!number(2, &hour)) return cannot("15");
  if (hour > 23) return range("hour");
  if (!literal(':')) return cannot(":");
  if (!number(2, &minute)) return cannot("04");
  if (minute > 59) return range("minute");
  if (!literal(':')) return cannot(":");
  if (!number(2, &second)) return cannot("05");
  if (second > 59) return range("second");

  int64_t nsec = 0;
  // A dot with no digit after it is not consumed, so "05.Z" fails at the zone step with ".Z" as
  // the unparsed rest.
  if (pos + 1 < s.size() && s[pos] == '.' && s[pos + 1] >= '0' && s[pos + 1] <= '9') {
    ++pos;
    int digits = 0;
    for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, ++digits) {
      if (digits < 9) nsec = nsec * 10 + (s[pos] - '0');
    }
    // Scales a short fraction up to nanoseconds: ".5" reads 5 and becomes 500000000.
    for (; digits < 9; ++digits) nsec *= 10;
  }

  int64_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else {
    if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return cannot("Z07:00");
    const bool neg = s[pos] == '-';
    const size_t zone_start = pos++;
    int64_t zh, zm;
    if (!number(2, &zh) || !literal(':') || !number(2, &zm)) {
      // The hour or colon may already have been consumed; going back makes the error quote the
      // zone from its sign.
      pos = zone_start;
      return cannot("Z07:00");
    }
    if (zh > 23 || zm > 59) return range("time zone offset");
    offset = (zh * 60 + zm) * 60 * (neg ? -1 : 1);
  }
  if (pos != s.size()) {
    return Fail(ParseFail{value, fmt::format(": extra text: {}", GoQuote(s.substr(pos)))}.ToError());
  }
  // Checked after the rest of the text, so an input with both a bad day and trailing text reports
  // the trailing text.
  if (day < 1 || unsigned(day) > DaysIn(unsigned(month), year)) return range("day");

  // The offset is subtracted to get from local time to UTC: 07:00:00+07:00 is midnight UTC.
  // Four-digit years keep this far from overflowing int64.
  const int64_t secs = DaysFromCivil(year, unsigned(month), unsigned(day)) * 86400 + hour * 3600 +
                       minute * 60 + second - offset;
  auto at = TimeFromUnix(secs, nsec);
  // Any failure here means a year the clock can't hold, such as 2300, and is reported in the
  // parser's own wording.
  if (!at) return range("time");
  return *at;
}

Result<TimePoint> TimeFromUnix(int64_t secs, int64_t nsec) {
  if (nsec < 0 || nsec >= kNanosPerSecond) return Fail("time: {} nanoseconds is not a fraction of a second", nsec);
  // Tested before the multiplication below, which could otherwise overflow.
  if (secs > kMaxUnixSeconds || secs < -kMaxUnixSeconds) {
    return Fail("time: {} seconds from 1970 is outside the years 1678 to 2261 a nanosecond clock holds", secs);
  }
  return TimePoint(std::chrono::nanoseconds(secs * kNanosPerSecond + nsec));
}

TimePoint ClampedTimeFromUnix(int64_t secs, int64_t nsec) {
  nsec = std::clamp<int64_t>(nsec, 0, kNanosPerSecond - 1);
  // Past either limit the fraction is dropped and the result is the limit's whole second.
  if (secs > kMaxUnixSeconds) return TimePoint(std::chrono::seconds(kMaxUnixSeconds));
  if (secs < -kMaxUnixSeconds) return TimePoint(std::chrono::seconds(-kMaxUnixSeconds));
  return TimePoint(std::chrono::nanoseconds(secs * kNanosPerSecond + nsec));
}

TimePoint AddSecondsClamped(TimePoint t, int64_t secs) {
  const int64_t ns = t.time_since_epoch().count();
  const int64_t whole = FloorDiv(ns, kNanosPerSecond);
  int64_t sum;
  // An overflowing sum is replaced by a value one past the limit, which ClampedTimeFromUnix then
  // pulls back to it.
  if (__builtin_add_overflow(whole, secs, &sum)) sum = secs > 0 ? kMaxUnixSeconds + 1 : -kMaxUnixSeconds - 1;
  return ClampedTimeFromUnix(sum, ns - whole * kNanosPerSecond);
}

}  // namespace vorlan::base
