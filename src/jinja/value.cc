/*
 * Gives JSON values Python's notions of truth, equality and printed form, which the template
 * executor applies to tests, comparisons and print tags. PyEqual walks lists and maps recursively
 * and hands pairs of numbers to an exact comparison. AppendScalar writes a single value and uses
 * PyFloatRepr for floating-point ones. The functions share no state and need no order of calls.
 */
#include "jinja/value.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace vorlan::jinja {
namespace {

using base::OrderedJson;

// Booleans count as numbers because in Python True equals 1 and False equals 0.
bool IsNumeric(const OrderedJson& v) { return v.is_number() || v.is_boolean(); }

// Exact comparison of two numbers, as Python compares int, bool and float:
// integers are not rounded through double.
bool NumbersEqual(const OrderedJson& a, const OrderedJson& b) {
  // 128 bits hold the whole int64 and uint64 ranges. Unsigned is tested first because
  // is_number_integer is also true for unsigned values, and reading a large one as int64 would
  // change it.
  auto as_int = [](const OrderedJson& v, __int128* out) {
    if (v.is_boolean()) {
      *out = v.get<bool>() ? 1 : 0;
      return true;
    }
    if (v.is_number_unsigned()) {
      *out = static_cast<__int128>(v.get<uint64_t>());
      return true;
    }
    if (v.is_number_integer()) {
      *out = static_cast<__int128>(v.get<int64_t>());
      return true;
    }
    return false;
  };
  __int128 ia = 0;
  __int128 ib = 0;
  bool a_int = as_int(a, &ia);
  bool b_int = as_int(b, &ib);
  if (a_int && b_int) return ia == ib;
  if (!a_int && !b_int) return a.get<double>() == b.get<double>();
  // One side is an integer and the other a float, and the float is converted. Going the other way
  // would round 9007199254740993 to 9007199254740992.0 and call the two equal.
  double f = a_int ? b.get<double>() : a.get<double>();
  __int128 i = a_int ? ia : ib;
  // NaN, infinities and numbers with a fraction can't equal an integer.
  if (!std::isfinite(f) || std::trunc(f) != f) return false;
  // The check must come before the cast, which is undefined for values outside the __int128 range,
  // just over 1.7e38.
  if (std::fabs(f) >= 1.7e38) return false;  // beyond any int64 or uint64
  return static_cast<__int128>(f) == i;
}

}  // namespace

bool Truth(const OrderedJson& v) {
  switch (v.type()) {
    case OrderedJson::value_t::null: return false;
    case OrderedJson::value_t::boolean: return v.get<bool>();
    case OrderedJson::value_t::number_integer: return v.get<int64_t>() != 0;
    case OrderedJson::value_t::number_unsigned: return v.get<uint64_t>() != 0;
    // NaN is true and both zeros are false, as in Python.
    case OrderedJson::value_t::number_float: return v.get<double>() != 0.0;
    case OrderedJson::value_t::string: return !v.get_ref<const std::string&>().empty();
    case OrderedJson::value_t::array:
    case OrderedJson::value_t::object: return !v.empty();
    default: return true;
  }
}

bool PyEqual(const OrderedJson& a, const OrderedJson& b) {
  // Comes before the type check, because 1, 1.0 and true have different JSON types yet are equal.
  // A number against anything else is unequal.
  if (IsNumeric(a) || IsNumeric(b)) return IsNumeric(a) && IsNumeric(b) && NumbersEqual(a, b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case OrderedJson::value_t::null: return true;
    case OrderedJson::value_t::string:
      return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case OrderedJson::value_t::array: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); i++) {
        if (!PyEqual(a[i], b[i])) return false;
      }
      return true;
    }
    case OrderedJson::value_t::object: {
      if (a.size() != b.size()) return false;
      // Equal sizes plus every key of a found in b with an equal value is enough, so the order of
      // keys doesn't matter.
      for (const auto& [key, value] : a.items()) {
        auto it = b.find(key);
        if (it == b.end() || !PyEqual(value, *it)) return false;
      }
      return true;
    }
    default: return a == b;
  }
}

std::string PyFloatRepr(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double. The
  // code below only rearranges them into Python's layout.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  bool negative = false;
  if (!sci.empty() && sci[0] == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  // Splits the number into bare digits and an exponent: 125.0 arrives as 1.25e+02 and gives digits
  // "125", exp 2 and decpt 3.
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  std::string out = negative ? "-" : "";
  int decpt = exp + 1;  // digits are 0.DDD x 10^decpt
  // Python's limits for exponent form: 1e16 has decpt 17 and prints as 1e+16, while 1e15 is
  // written out. At the small end 0.0001 has decpt -3 and stays fixed, and 0.00001 has -4 and
  // prints as 1e-05.
  if (decpt > 16 || decpt <= -4) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', std::abs(exp));
    return out;
  }
  if (decpt <= 0) {
    out += "0.";
    // For 0.0001, decpt -3 puts three zeros before the digit 1.
    out.append(static_cast<size_t>(-decpt), '0');
    out += digits;
  } else if (static_cast<size_t>(decpt) >= digits.size()) {
    out += digits;
    // A whole number is padded up to its point: digits "15" with decpt 4 give 1500.0. The ".0"
    // keeps it recognisable as a float.
    out.append(decpt - digits.size(), '0');
    out += ".0";
  } else {
    // The point falls inside the digits: "125" with decpt 2 gives 12.5.
    out += digits.substr(0, decpt);
    out += '.';
    out += digits.substr(decpt);
  }
  return out;
}

// Text is appended as it is, without quotes or escaping. Lists and maps return false and leave out
// untouched, and the caller words the error.
bool AppendScalar(const OrderedJson& v, std::string* out) {
  switch (v.type()) {
    case OrderedJson::value_t::null: *out += "None"; return true;
    case OrderedJson::value_t::boolean: *out += v.get<bool>() ? "True" : "False"; return true;
    case OrderedJson::value_t::number_integer: *out += fmt::format("{}", v.get<int64_t>()); return true;
    case OrderedJson::value_t::number_unsigned: *out += fmt::format("{}", v.get<uint64_t>()); return true;
    case OrderedJson::value_t::number_float: *out += PyFloatRepr(v.get<double>()); return true;
    case OrderedJson::value_t::string: *out += v.get_ref<const std::string&>(); return true;
    default: return false;
  }
}

}  // namespace vorlan::jinja
