/*
 * Checks the argument decoder from JSON text to filled record, mostly with tables of cases. The
 * Probe cases start from a fresh record, decode into it, and compare the whole record with the
 * defaults plus the expected changes, so a stray write fails as well as a missing one. Smaller
 * records cover required arguments, nulls and error causes. The remaining tests call
 * ParseArguments, GetStringArg and GetBoolArg directly, and check the JSON text of a
 * ToolDefinition.
 */
#include "tools/args.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorlan::tools {
namespace {

// Serves as the nested record in Probe and Required. Its name is required and its count is not, so
// an empty object fails inside the nested record even where the outer field is optional.
struct Inner {
  std::string name;
  int64_t count = 0;
  static constexpr auto kArgFields =
      std::make_tuple(Arg("name", &Inner::name), Arg("count,optional", &Inner::count));
};

// Every field optional, so each case shows one conversion; fields start away
// from zero so that "kept" and "set to zero" differ.
struct Probe {
  bool flag = false;
  // Narrow fields show which bits survive: 300 is 256 + 44, so both i8 and u8 end up as 44, and
  // 256 into u8 leaves 0.
  int8_t i8 = 1;
  int64_t i64 = 1;
  uint8_t u8 = 1;
  uint64_t u64 = 1;
  size_t size = 1;
  // Single precision cannot hold 0.1; the nearest float, widened back to double, is
  // 0.10000000149011612, which is the value its case expects.
  float f32 = 1;
  double f64 = 1;
  std::string text = "keep";
  // Starts with an element so that an empty list, which replaces the content, differs from null,
  // which leaves the 9 in place.
  std::vector<int64_t> ints = {9};
  std::vector<std::string> texts;
  // std::vector<bool> packs its elements and cannot hand out a bool pointer, so this field depends
  // on Assign decoding each element into a local first.
  std::vector<bool> flags;
  Inner inner;
  std::optional<int64_t> opt_int;
  // A referenced record is decoded into a new object and stored only on success. The reference
  // therefore stays empty after a failure, unlike inner, which is filled in place.
  std::unique_ptr<Inner> inner_ptr;
  std::shared_ptr<std::string> text_ptr;
  Json any;
  std::map<std::string, Json> object;
  // Its tag is "-", which FillRecord skips before parsing, so neither the key "-" nor the key
  // "dashed" can change the 7.
  int dashed = 7;
  // Its tag " ,optional" trims to an empty name, which FillRecord skips, so the keys "" and " "
  // are never looked up for it.
  int nameless = 7;
  // The tag has blanks around the name, an unknown option and a padded "optional". If the optional
  // mark were missed, nearly every case would fail with a missing argument.
  std::string spaced;

  // Table order is decoding order. The case with a bad i64 depends on it: flag comes earlier and
  // stays set, while text comes later and is never reached.
  static constexpr auto kArgFields = std::make_tuple(
      Arg("flag,optional", &Probe::flag), Arg("i8,optional", &Probe::i8),
      Arg("i64,optional", &Probe::i64), Arg("u8,optional", &Probe::u8),
      Arg("u64,optional", &Probe::u64), Arg("size,optional", &Probe::size),
      Arg("f32,optional", &Probe::f32), Arg("f64,optional", &Probe::f64),
      Arg("text,optional", &Probe::text), Arg("ints,optional", &Probe::ints),
      Arg("texts,optional", &Probe::texts), Arg("flags,optional", &Probe::flags),
      Arg("inner,optional", &Probe::inner),
      Arg("opt_int,optional", &Probe::opt_int), Arg("inner_ptr,optional", &Probe::inner_ptr),
      Arg("text_ptr,optional", &Probe::text_ptr), Arg("any,optional", &Probe::any),
      Arg("object,optional", &Probe::object), Arg("-", &Probe::dashed),
      Arg(" ,optional", &Probe::nameless), Arg("  spaced , x,  optional ", &Probe::spaced));
};

Json Describe(const Inner& in) { return {{"name", in.name}, {"count", in.count}}; }

// The whole record as JSON, so a case states only what it changes and any
// other change shows up.
Json Describe(const Probe& p) {
  // Empty optionals and references are written as JSON null. f32 is widened explicitly so that its
  // rounded value is what gets compared.
  Json out = {
      {"flag", p.flag},
      {"i8", p.i8},
      {"i64", p.i64},
      {"u8", p.u8},
      {"u64", p.u64},
      {"size", p.size},
      {"f32", static_cast<double>(p.f32)},
      {"f64", p.f64},
      {"text", p.text},
      {"ints", p.ints},
      {"texts", p.texts},
      {"flags", p.flags},
      {"inner", Describe(p.inner)},
      {"opt_int", p.opt_int ? Json(*p.opt_int) : Json()},
      {"inner_ptr", p.inner_ptr ? Describe(*p.inner_ptr) : Json()},
      {"text_ptr", p.text_ptr ? Json(*p.text_ptr) : Json()},
      {"any", p.any},
      {"object", p.object},
      {"dashed", p.dashed},
      {"nameless", p.nameless},
      {"spaced", p.spaced},
  };
  return out;
}

struct ProbeCase {
  const char* name;
  const char* args;     // JSON text
  // When false, the text goes through a plain parse that keeps integers as integers. That is the
  // way to reach the converters' integer branches.
  bool model_numbers;   // through ParseArguments (all numbers doubles)
  const char* error;    // "" for success
  // Applied as a merge patch, so nested objects are merged member by member, lists are replaced
  // whole, and a null member would remove the field instead of setting it to null.
  const char* changed;  // JSON object: the fields that differ from a fresh Probe
};

// Each row goes through the same steps, and the record is compared after failures too, which shows
// what a failed decode leaves behind. For example, {"inner": {"count": 2}} lacks the required
// name, yet count is expected to be 2, because the nested record is written directly. The same
// kind of failure behind inner_ptr changes nothing.
TEST(UnmarshalArgs, DecodingRulesAndErrorTexts) {
  const ProbeCase cases[] = {
      // Integers from floats: truncated toward zero; out of range or NaN gives
      // the smallest int64; narrower fields keep the low bits.
      {"float truncates", R"({"i64": 3.9})", true, "", R"({"i64": 3})"},
      {"negative float truncates", R"({"i64": -3.9})", true, "", R"({"i64": -3})"},
      {"float past int64", R"({"i64": 1e19})", true, "", R"({"i64": -9223372036854775808})"},
      {"300 into int8", R"({"i8": 300})", true, "", R"({"i8": 44})"},
      {"300 into uint8", R"({"u8": 300})", true, "", R"({"u8": 44})"},
      {"text trimmed", R"({"i64": " 42 "})", true, "", R"({"i64": 42})"},
      {"text with sign", R"({"i64": "-9223372036854775808"})", true, "",
       R"({"i64": -9223372036854775808})"},
      {"text fraction", R"({"i64": "4.2"})", true,
       R"(invalid value for i64: invalid int: strconv.ParseInt: parsing "4.2": invalid syntax)",
       "{}"},
      {"text past int64", R"({"i64": "9223372036854775808"})", true,
       "invalid value for i64: invalid int: strconv.ParseInt: parsing \"9223372036854775808\": "
       "value out of range",
       "{}"},
      {"empty text", R"({"i64": ""})", true,
       R"(invalid value for i64: invalid int: strconv.ParseInt: parsing "": invalid syntax)", "{}"},
      {"bool into int", R"({"i64": true})", true,
       "invalid value for i64: cannot convert bool to int", "{}"},
      {"list into int", R"({"i64": [1]})", true,
       "invalid value for i64: cannot convert []interface {} to int", "{}"},

      // Unsigned.
      {"negative into unsigned", R"({"u64": -1})", true,
       "invalid value for u64: negative value for unsigned float64: -1.000000", "{}"},
      {"negative fraction into unsigned", R"({"size": -0.5})", true,
       "invalid value for size: negative value for unsigned float64: -0.500000", "{}"},
      {"float past uint64", R"({"u64": 1e20})", true, "", R"({"u64": 9223372036854775808})"},
      {"large float into uint64", R"({"u64": 1.8e19})", true, "",
       R"({"u64": 18000000000000000000})"},
      {"unsigned text", R"({"size": " 7 "})", true, "", R"({"size": 7})"},
      {"unsigned text with sign", R"({"u64": "-1"})", true,
       R"(invalid value for u64: invalid uint: strconv.ParseUint: parsing "-1": invalid syntax)",
       "{}"},
      {"unsigned text past uint64", R"({"u64": "18446744073709551616"})", true,
       "invalid value for u64: invalid uint: strconv.ParseUint: parsing "
       "\"18446744073709551616\": value out of range",
       "{}"},
      {"object into unsigned", R"({"u64": {}})", true,
       "invalid value for u64: cannot convert map[string]interface {} to uint", "{}"},

      // Numbers a caller built itself.
      {"negative int64 into unsigned", R"({"u64": -5})", false,
       "invalid value for u64: negative value for unsigned int: -5", "{}"},
      {"uint64 above int64 into int", R"({"i64": 18446744073709551615})", false, "",
       R"({"i64": -1})"},
      {"int64 into float", R"({"f64": 7})", false, "", R"({"f64": 7.0})"},
      {"uint64 into uint8", R"({"u8": 256})", false, "", R"({"u8": 0})"},

      // Floats.
      {"float32 rounds", R"({"f32": 0.1})", true, "", R"({"f32": 0.10000000149011612})"},
      {"float text", R"({"f64": " 2.5 "})", true, "", R"({"f64": 2.5})"},
      {"float text, hex and underscores", R"({"f64": "0x1p-2", "f32": "1_000.5"})", true, "",
       R"({"f64": 0.25, "f32": 1000.5})"},
      {"float text out of range", R"({"f64": "1e400"})", true,
       R"(invalid value for f64: invalid float: strconv.ParseFloat: parsing "1e400": value out of range)",
       "{}"},
      {"float text invalid", R"({"f64": "1.5x"})", true,
       R"(invalid value for f64: invalid float: strconv.ParseFloat: parsing "1.5x": invalid syntax)",
       "{}"},
      {"bool into float", R"({"f64": false})", true,
       "invalid value for f64: cannot convert bool to float", "{}"},

      // Booleans: only true and false; a text that reads as one is refused.
      {"bool true", R"({"flag": true})", true, "", R"({"flag": true})"},
      {"bool text true", R"({"flag": "true"})", true,
       R"(invalid value for flag: expected bool (true or false), got string "true")", "{}"},
      {"bool text yes", R"({"flag": "yes"})", true,
       R"(invalid value for flag: expected bool (true or false), got string "yes")", "{}"},
      {"bool text false", R"({"flag": " false "})", true,
       R"(invalid value for flag: expected bool (true or false), got string " false ")", "{}"},
      {"number into bool", R"({"flag": 1})", true,
       "invalid value for flag: expected bool (true or false), got float64", "{}"},
      {"list of bools with a text", R"({"flags": [true, "no"]})", true,
       R"(invalid value for flags: invalid element 1: expected bool (true or false), got string "no")",
       "{}"},

      // Text is never made from other kinds.
      {"number into text", R"({"text": 5})", true,
       "invalid value for text: expected string, got float64", "{}"},
      // Null stands for an absent optional argument: the field keeps its
      // default.
      {"null for optional text", R"({"text": null})", true, "", "{}"},
      {"null for optional flag", R"({"flag": null, "i64": null, "inner": null})", true, "", "{}"},

      // Lists.
      {"list of mixed numbers", R"({"ints": ["1", 2, 3.5]})", true, "", R"({"ints": [1, 2, 3]})"},
      {"list with a bad element", R"({"ints": [1, true]})", true,
       "invalid value for ints: invalid element 1: cannot convert bool to int", "{}"},
      {"empty list", R"({"ints": []})", true, "", R"({"ints": []})"},
      {"null for optional list", R"({"ints": null})", true, "", "{}"},
      {"null element", R"({"texts": ["a", null]})", true,
       "invalid value for texts: invalid element 1: expected string, got null", "{}"},
      {"text into list", R"({"texts": "a"})", true,
       "invalid value for texts: expected slice, got string", "{}"},

      // Nested records and references.
      {"nested record", R"({"inner": {"name": "x", "count": 2}})", true, "",
       R"({"inner": {"name": "x", "count": 2}})"},
      {"nested record missing an argument", R"({"inner": {"count": 2}})", true,
       "invalid value for inner: missing required args: name", R"({"inner": {"count": 2}})"},
      {"text into record", R"({"inner": "x"})", true,
       "invalid value for inner: expected object, got string", "{}"},
      {"optional value", R"({"opt_int": 5})", true, "", R"({"opt_int": 5})"},
      {"optional null", R"({"opt_int": null})", true, "", "{}"},
      {"optional bad value", R"({"opt_int": "x"})", true,
       R"(invalid value for opt_int: invalid int: strconv.ParseInt: parsing "x": invalid syntax)",
       "{}"},
      {"record reference", R"({"inner_ptr": {"name": "y"}, "text_ptr": "t"})", true, "",
       R"({"inner_ptr": {"name": "y", "count": 0}, "text_ptr": "t"})"},
      {"record reference missing an argument", R"({"inner_ptr": {}})", true,
       "invalid value for inner_ptr: missing required args: name", "{}"},

      // Values of any type and maps.
      {"any value", R"({"any": [1, "a", null]})", true, "", R"({"any": [1.0, "a", null]})"},
      {"object into map", R"({"object": {"k": 1}})", true, "", R"({"object": {"k": 1.0}})"},
      {"list into map", R"({"object": [1]})", true,
       "invalid value for object: unsupported assignment to map from []interface {}", "{}"},

      // Tags.
      {"dash and nameless tags never read",
       R"({"-": 1, "dashed": 2, "nameless": 3, "": 4, " ": 5})", true, "", "{}"},
      {"tag name and options trimmed", R"({"spaced": "s"})", true, "", R"({"spaced": "s"})"},
      {"names are case-sensitive", R"({"Flag": true, "TEXT": "x"})", true, "", "{}"},

      // The first failure stops decoding; fields before it keep their values.
      {"fields before a failure stay set", R"({"flag": true, "i64": "x", "text": "late"})", true,
       R"(invalid value for i64: invalid int: strconv.ParseInt: parsing "x": invalid syntax)",
       R"({"flag": true})"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A plain parse keeps -5 as a signed integer, so its error names "unsigned int"; through
    // ParseArguments, -1 is a double and the error names "unsigned float64". Each args text must
    // be valid JSON.
    Json args = c.model_numbers ? *ParseArguments(c.args) : Json::parse(c.args);
    // A new record for each case, since a decode leaves untouched fields as they were and one case
    // would otherwise show up in the next.
    Probe probe;
    auto result = UnmarshalArgs(args, &probe);
    if (*c.error == '\0') {
      EXPECT_TRUE(result.has_value()) << result.error().Message();
    } else {
      // ASSERT is used because the next line reads the error, which exists only on failure. It
      // ends the whole test, so later cases do not run after it trips.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().Message(), c.error);
    }
    Json want = Describe(Probe{});
    // Starting from a fresh Probe's description, {"i64": 3} changes that one member, and all other
    // members must still equal their defaults.
    want.merge_patch(Json::parse(c.changed));
    // JSON numbers compare by value, so 1 equals 1.0 here. Whether a number is stored as a double
    // is checked in the ParseArguments test instead.
    EXPECT_EQ(Describe(probe), want);
  }
}

// Mixes required and optional fields so that the order of the missing names and the precedence of
// errors can be seen. The tag "upper,OPTIONAL" leaves upper required, because ParseTag compares
// the option exactly.
struct Required {
  std::string a;
  std::string b;
  int64_t c = 0;
  std::string upper;
  Inner inner;
  static constexpr auto kArgFields = std::make_tuple(
      Arg("a", &Required::a), Arg("b", &Required::b), Arg("c,optional", &Required::c),
      Arg("upper,OPTIONAL", &Required::upper), Arg("inner,optional", &Required::inner));
};

// Missing names are gathered over all fields, while a bad value stops the walk and is reported
// alone. With {"c": "x"}, a and b are already noted as missing when c fails to convert, yet only
// the error for c comes back. Arguments that are a list or null find no names at all, so they read
// like an empty object.
TEST(UnmarshalArgs, RequiredArguments) {
  struct Case {
    const char* name;
    // Nested braces build a JSON object when every inner pair starts with a text, so {{"a", "x"},
    // {"upper", "u"}} is an object with two members.
    Json args;
    const char* error;  // "" for success
  };
  const Case cases[] = {
      // Only lower-case "optional" makes an argument optional.
      {"all missing, in field order", Json::object(), "missing required args: a, b, upper"},
      {"one missing", {{"a", "x"}, {"upper", "u"}}, "missing required args: b"},
      // A required text given as null is refused, not read as empty: an empty
      // grep query matches every line.
      {"null for a required argument", {{"a", nullptr}, {"b", "y"}, {"upper", ""}},
       "invalid value for a: expected string, got null"},
      {"a bad value wins over missing names",
       {{"c", "x"}},
       R"(invalid value for c: invalid int: strconv.ParseInt: parsing "x": invalid syntax)"},
      {"a map that is not an object reads as empty", Json::array({1}),
       "missing required args: a, b, upper"},
      {"null map", Json(), "missing required args: a, b, upper"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Required r;
    auto result = UnmarshalArgs(c.args, &r);
    if (*c.error == '\0') {
      EXPECT_TRUE(result.has_value()) << result.error().Message();
    } else {
      // Stops the test before error() is read from a result that holds no error.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().Message(), c.error);
    }
  }
}

// A strict schema lists every argument as required and lets the model pass
// null for "none"; a field that can hold none takes it.
struct Nullable {
  // Starts with a value, so the test can tell a field cleared by null from one that was never
  // written.
  std::optional<std::string> dir = "kept";
  Json any = 1;
  // Neither tag says "optional", and that matters: with the mark, FillRecord would treat null as
  // absent and both fields would keep their starting values.
  static constexpr auto kArgFields =
      std::make_tuple(Arg("dir", &Nullable::dir), Arg("any", &Nullable::any));
};

TEST(UnmarshalArgs, RequiredNullableFieldTakesNull) {
  Nullable n;
  // Both keys are present, so FillRecord passes the nulls on to Assign, which resets dir to an
  // empty optional and any to a null Json.
  auto r = UnmarshalArgs(Json{{"dir", nullptr}, {"any", nullptr}}, &n);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_FALSE(n.dir.has_value());
  EXPECT_TRUE(n.any.is_null());
}

TEST(UnmarshalArgs, NullDestinationAndWrappedCause) {
  // The cast gives the template its record type, which a bare nullptr cannot supply. The empty
  // arguments would also lack required names, so the message shows that the destination is checked
  // first.
  auto nil = UnmarshalArgs(Json::object(), static_cast<Required*>(nullptr));
  ASSERT_FALSE(nil.has_value());
  EXPECT_EQ(nil.error().Message(), "dest cannot be nil");

  // The wrapping keeps its cause, so callers can reach the inner error.
  Required r;
  // All the outer required arguments are given, which leaves the empty inner object as the sole
  // failure. FillRecord reports the missing name for Inner, and the outer call wraps that error
  // with the field's name.
  auto nested =
      UnmarshalArgs(Json{{"a", "x"}, {"b", "y"}, {"upper", "u"}, {"inner", Json::object()}}, &r);
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().Message(), "invalid value for inner: missing required args: name");
  // Checked with ASSERT because the next line dereferences the pointer.
  ASSERT_NE(nested.error().Cause(), nullptr);
  EXPECT_EQ(nested.error().Cause()->Message(), "missing required args: name");
}

// Covers numbers at the top level, in a list and in an object inside that list, and shows that a
// text such as "4" and a boolean keep their kinds. It then covers input that must fail.
TEST(ParseArguments, EveryNumberBecomesADouble) {
  auto parsed = ParseArguments(R"({"a": 1, "b": [2, {"c": -3}], "d": 18446744073709551615,
                                   "e": 1.5, "f": "4", "g": true})");
  ASSERT_TRUE(parsed.has_value());
  const Json& v = *parsed;
  EXPECT_TRUE(v["a"].is_number_float());
  EXPECT_TRUE(v["b"][0].is_number_float());
  EXPECT_TRUE(v["b"][1]["c"].is_number_float());
  // The sign and value must survive the change of kind, not just the kind itself.
  EXPECT_EQ(v["b"][1]["c"].get<double>(), -3.0);
  EXPECT_TRUE(v["d"].is_number_float());
  // 18446744073709551615 has no exact double; both it and the literal here round to 2^64, so the
  // two sides are equal.
  EXPECT_EQ(v["d"].get<double>(), 18446744073709551615.0);
  EXPECT_TRUE(v["f"].is_string());
  EXPECT_TRUE(v["g"].is_boolean());

  // An unfinished object is refused, and so is 1e400, which is beyond the range of a double.
  EXPECT_FALSE(ParseArguments(R"({"a": )").has_value());
  EXPECT_FALSE(ParseArguments(R"({"a": 1e400})").has_value());
  // Nesting past the parser's limit is an error, not a walk off the stack.
  auto deep = ParseArguments(std::string(50'000, '[') + std::string(50'000, ']'));
  // NumbersToDoubles recurses once per level, so 50,000 nested lists have to be turned away by the
  // parser before that walk starts.
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().Message(), "parse tool arguments: " + std::string(base::kJSONTooDeep));
}

// error "" expects the value, else the failure's text.
template <class T>
void ExpectValueOrError(const base::Result<T>& got, const T& want, const char* error) {
  // The ASSERT macros need a function returning void, and they leave only this helper, so the
  // caller's loop goes on to its next case after a failure.
  if (*error == '\0') {
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, want);
  } else {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), error);
  }
}

// The keys are named after what they hold, and each case uses its name both as the key to look up
// and as the start of the expected error. "absent" is deliberately not a key.
TEST(GetArgs, StringAndBool) {
  const Json args = {{"text", "hi"},  {"spaces", "  "}, {"empty", ""}, {"null", nullptr},
                     {"number", 1.0}, {"yes", true},    {"no", false}, {"true_text", "true"}};
  struct StringCase {
    const char* name;
    bool required;
    const char* want;   // when no error
    const char* error;  // "" for success
  };
  // A text of two spaces passes even when required, since nothing is trimmed and only a length of
  // zero counts as empty. Null fails even when not required, because the key is present and its
  // value is not a string.
  const StringCase strings[] = {
      {"text", true, "hi", ""},
      {"spaces", true, "  ", ""},
      {"empty", true, "", "empty cannot be empty"},
      {"empty", false, "", ""},
      {"absent", true, "", "absent is required"},
      {"absent", false, "", ""},
      {"null", false, "", "null must be a string"},
      {"number", true, "", "number must be a string"},
  };
  for (const auto& c : strings) {
    SCOPED_TRACE(fmt::format("{} required={}", c.name, c.required));
    // The helper deduces its type from both the result and the wanted value, so the wanted text
    // has to be a std::string and not a char pointer.
    ExpectValueOrError(GetStringArg(args, c.name, c.required), std::string(c.want), c.error);
  }

  struct BoolCase {
    const char* name;
    bool fallback;
    bool want;          // when no error
    const char* error;  // "" for success
  };
  // For "yes" and "no" the fallback is the opposite of the stored value, so returning the fallback
  // by mistake would fail. "absent" and "null" use true, which a plain default of false could not
  // match.
  const BoolCase bools[] = {
      {"yes", false, true, ""},
      {"no", true, false, ""},
      {"absent", true, true, ""},
      {"null", true, true, ""},
      {"true_text", false, false, "true_text must be a boolean (true or false)"},
      {"number", false, false, "number must be a boolean (true or false)"},
  };
  for (const auto& c : bools) {
    SCOPED_TRACE(c.name);
    ExpectValueOrError(GetBoolArg(args, c.name, c.fallback), c.want, c.error);
  }
}

// Compares the serialized text, so the order of members counts as well as their values. The outer
// members run type, name, description, parameters, which is not alphabetical, while inside
// parameters "properties" comes out before "type" although it was given second.
TEST(ToolDefinition, JsonMembersInOrderAndUnsetFlagsLeftOut) {
  ToolDefinition def;
  def.name = "read_file";
  def.description = "Reads a file.";
  def.parameters = {{"type", "object"}, {"properties", Json::object()}};
  EXPECT_EQ(def.ToJson().dump(),
            R"({"type":"function","name":"read_file","description":"Reads a file.",)"
            R"("parameters":{"properties":{},"type":"object"}})");

  // An explicit false must still be written: strict now appears as false, where the unset flag
  // above left no member at all.
  def.strict = false;
  def.defer_loading = true;
  EXPECT_EQ(
      def.ToJson().dump(),
      R"({"type":"function","name":"read_file","description":"Reads a file.",)"
      R"("parameters":{"properties":{},"type":"object"},"strict":false,"defer_loading":true})");
}

}  // namespace
}  // namespace vorlan::tools
