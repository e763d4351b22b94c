/*
 * Converts parsed JSON values into the plain types a tool's record holds, and words the errors
 * when a value does not fit. The templates in args.h walk a record's fields: they take the name
 * and the optional mark from ParseTag, the value from Lookup, and then call the converter for the
 * field's kind. ParseArguments runs before that and leaves doubles as the only numbers, so the
 * converters' integer branches serve maps built elsewhere. GetStringArg and GetBoolArg need no
 * record and read one argument straight through Lookup. No state is kept between calls.
 */
#include "tools/args.h"

#include <cmath>
#include <limits>

#include "base/gostr.h"
#include "tools/go_strconv.h"

namespace vorlan::tools {
namespace args_internal {
namespace {

using base::Error;
using base::Fail;

// Every text conversion trims first.
std::string Trim(std::string_view s) { return base::TrimSpace(s); }

// fmt's "%f" of a double as Go prints it (infinities as "+Inf"/"-Inf").
std::string GoFixed(double f) {
  // fmt would print these as "inf" and "nan", so they are handled first. Finite values get six
  // decimals: -0.5 becomes "-0.500000".
  if (std::isinf(f)) return f < 0 ? "-Inf" : "+Inf";
  if (std::isnan(f)) return "NaN";
  return fmt::format("{:f}", f);
}

}  // namespace

// The type names that Go's %T prints for the values of an untyped decode.
std::string TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::number_float:
      return "float64";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
      return "int64";
    case Json::value_t::number_unsigned:
      return "uint64";
    case Json::value_t::array:
      return "[]interface {}";
    case Json::value_t::object:
      return "map[string]interface {}";
    case Json::value_t::binary:
      return "[]uint8";
    case Json::value_t::null:
    case Json::value_t::discarded:
      break;
  }
  return "<nil>";
}

// A text is refused even when it reads as a truth value: a model that sends
// "false" for a flag may mean something else, and a guess could run the
// wrong search or edit.
base::Result<bool> ToBool(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_string()) {
    return Fail("expected bool (true or false), got string {}",
                base::GoQuote(v.get_ref<const std::string&>()));
  }
  return Fail("expected bool (true or false), got {}", TypeName(v));
}

base::Result<int64_t> ToInt(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_integer:
      return v.get<int64_t>();
    case Json::value_t::number_unsigned:
      // Values above the int64 maximum wrap modulo 2^64: 18446744073709551615 becomes -1.
      return static_cast<int64_t>(v.get<uint64_t>());
    case Json::value_t::number_float: {
      double f = v.get<double>();
      // Out of range and NaN give the value the hardware conversion gives.
      if (!(f >= -0x1p63 && f < 0x1p63)) return std::numeric_limits<int64_t>::min();
      // Drops the fraction toward zero: 3.9 gives 3 and -3.9 gives -3. The range test has to come
      // first, because converting a double that does not fit is undefined behaviour.
      return static_cast<int64_t>(f);
    }
    case Json::value_t::string: {
      // A text must be a whole number: "4.2" is an error, though the JSON number 4.2 is cut to 4.
      auto n = go_strconv::ParseInt(Trim(v.get_ref<const std::string&>()));
      if (!n) return Fail("invalid int: {}", n.error());
      return *n;
    }
    default:
      return Fail("cannot convert {} to int", TypeName(v));
  }
}

base::Result<uint64_t> ToUint(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_unsigned:
      return v.get<uint64_t>();
    case Json::value_t::number_integer: {
      int64_t i = v.get<int64_t>();
      if (i < 0) return Fail("negative value for unsigned int: {}", i);
      return static_cast<uint64_t>(i);
    }
    case Json::value_t::number_float: {
      double f = v.get<double>();
      // Tested before the fraction is dropped, so -0.5 is refused instead of becoming 0. NaN
      // compares false here and goes on to the next test.
      if (f < 0) return Fail("negative value for unsigned float64: {}", GoFixed(f));
      // 2^64 is about 1.845e19, so 1.8e19 is converted below, while 1e20 gives
      // 9223372036854775808.
      if (!(f < 0x1p64)) return uint64_t{1} << 63;  // NaN too
      return static_cast<uint64_t>(f);
    }
    case Json::value_t::string: {
      auto n = go_strconv::ParseUint(Trim(v.get_ref<const std::string&>()));
      if (!n) return Fail("invalid uint: {}", n.error());
      return *n;
    }
    default:
      return Fail("cannot convert {} to uint", TypeName(v));
  }
}

base::Result<double> ToFloat(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_float:
      return v.get<double>();
    case Json::value_t::number_integer:
      // A double holds integers exactly up to 2^53; larger ones may be rounded.
      return static_cast<double>(v.get<int64_t>());
    case Json::value_t::number_unsigned:
      return static_cast<double>(v.get<uint64_t>());
    case Json::value_t::string: {
      auto f = go_strconv::ParseFloat(Trim(v.get_ref<const std::string&>()));
      if (!f) return Fail("invalid float: {}", f.error());
      return *f;
    }
    default:
      return Fail("cannot convert {} to float", TypeName(v));
  }
}

base::Result<std::string> ToString(const Json& v) {
  if (!v.is_string()) return Fail("expected string, got {}", TypeName(v));
  return v.get<std::string>();
}

Error ExpectedSlice(const Json& v) {
  return Error(fmt::format("expected slice, got {}", TypeName(v)));
}

Error ExpectedObject(const Json& v) {
  return Error(fmt::format("expected object, got {}", TypeName(v)));
}

Error UnsupportedMap(const Json& v) {
  return Error(fmt::format("unsupported assignment to map from {}", TypeName(v)));
}

// The message includes the cause's text, so nested failures read from the outside in: "invalid
// value for ints: invalid element 1: cannot convert bool to int". The index counts from zero.
Error InvalidElement(size_t index, const Error& cause) {
  return Error::Wrapped(fmt::format("invalid element {}: {}", index, cause), cause);
}

Error InvalidValue(std::string_view name, const Error& cause) {
  return Error::Wrapped(fmt::format("invalid value for {}: {}", name, cause), cause);
}

Error NullValue(std::string_view kind) { return Error(fmt::format("expected {}, got null", kind)); }

Error MissingArgs(const std::vector<std::string_view>& names) {
  return Error(fmt::format("missing required args: {}", fmt::join(names, ", ")));
}

// Tags are literals in our own records, so ASCII white space is all a tag
// can hold.
std::string_view TrimTag(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t start = s.find_first_not_of(kSpace);
  // A blank text must stop here, since substr throws when its start is past the end.
  if (start == std::string_view::npos) return {};
  return s.substr(start, s.find_last_not_of(kSpace) + 1 - start);
}

Tag ParseTag(std::string_view tag) {
  Tag out;
  size_t comma = tag.find(',');
  // Without a comma, substr receives npos and takes the whole tag. The name is a view into the
  // tag's text, which must outlive the Tag.
  out.name = TrimTag(tag.substr(0, comma));
  // Each round drops the text up to the last comma found and tests the next option. "  spaced , x,
  // optional " gives the name "spaced", passes over "x" and then sets optional.
  while (comma != std::string_view::npos) {
    tag.remove_prefix(comma + 1);
    comma = tag.find(',');
    if (TrimTag(tag.substr(0, comma)) == "optional") out.optional = true;
  }
  return out;
}

const Json* Lookup(const Json& args, std::string_view name) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(std::string(name));
  // A key holding JSON null still yields a pointer, so callers can tell null from absent. The
  // pointer refers into args and must not outlive it.
  return it == args.end() ? nullptr : &*it;
}

}  // namespace args_internal

namespace {

// Rewrites the tree in place and recurses once per nesting level, so it relies on the parser
// having limited the depth.
void NumbersToDoubles(Json& v) {
  switch (v.type()) {
    case Json::value_t::number_integer:
      v = static_cast<double>(v.get<int64_t>());
      break;
    case Json::value_t::number_unsigned:
      v = static_cast<double>(v.get<uint64_t>());
      break;
    case Json::value_t::array:
    case Json::value_t::object:
      for (auto& child : v) NumbersToDoubles(child);
      break;
    default:
      break;
  }
}

}  // namespace

base::Result<Json> ParseArguments(std::string_view json_text) {
  auto parsed = base::ParseJSON(json_text);
  if (!parsed) return base::Fail("parse tool arguments: {}", parsed.error().Message());
  // The top-level value may be of any kind here; UnmarshalArgs later reads one that is not an
  // object as having no arguments.
  NumbersToDoubles(*parsed);
  return std::move(*parsed);
}

base::Result<std::string> GetStringArg(const ArgMap& args, std::string_view name, bool required) {
  const Json* v = args_internal::Lookup(args, name);
  if (v == nullptr) {
    if (required) return base::Fail("{} is required", name);
    return std::string();
  }
  // JSON null is found by Lookup, so it fails here even when the argument is not required.
  if (!v->is_string()) return base::Fail("{} must be a string", name);
  const auto& text = v->get_ref<const std::string&>();
  if (text.empty() && required) return base::Fail("{} cannot be empty", name);
  return text;
}

base::Result<bool> GetBoolArg(const ArgMap& args, std::string_view name, bool default_value) {
  const Json* v = args_internal::Lookup(args, name);
  if (v == nullptr || v->is_null()) return default_value;
  if (!v->is_boolean()) return base::Fail("{} must be a boolean (true or false)", name);
  return v->get<bool>();
}

}  // namespace vorlan::tools
