/*
 * Pins the error texts and member effects of the chained JSON reader, which decodes as Go's
 * encoding/json does. The kind names and error builders are checked on their own first. ReadRec
 * then runs one chain over a Rec whose defaults show which members were touched, and only Done()
 * at the chain's end tells whether it failed. Later tests change the Decoding options, read nested
 * objects and lists through callbacks, and check the guard for documents that are no object. Every
 * document is held in a named Json that outlives the reader built on it.
 */
#include "base/record_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorlan::base {
namespace {

using codec::Decoding;
using codec::Reader;

// Takes the parsed value unchecked, so the text must be valid JSON; a mistyped fixture stops here
// instead of looking like a reader failure.
Json J(std::string_view text) { return ParseJSON(text).value(); }

TEST(GoJSONKind, NamesKindsAsGoDoes) {
  EXPECT_EQ(GoJSONKind(J(R"("a")")), "string");
  // nlohmann holds unsigned, signed and floating numbers as three separate types, and all three
  // must come out as one kind.
  EXPECT_EQ(GoJSONKind(J("1")), "number");
  EXPECT_EQ(GoJSONKind(J("-1")), "number");
  EXPECT_EQ(GoJSONKind(J("1.5")), "number");
  EXPECT_EQ(GoJSONKind(J("true")), "bool");  // not nlohmann's "boolean"
  EXPECT_EQ(GoJSONKind(J("[]")), "array");
  EXPECT_EQ(GoJSONKind(J("{}")), "object");
  EXPECT_EQ(GoJSONKind(J("null")), "null");
  EXPECT_EQ(GoJSONKind(OrderedJson(false)), "bool");
}

TEST(UnmarshalError, WordsGoText) {
  EXPECT_EQ(UnmarshalValueError("array", "agent.decision").Message(),
            "json: cannot unmarshal array into Go value of type agent.decision");
  EXPECT_EQ(UnmarshalFieldError("number", "Session", "turn", "string").Message(),
            "json: cannot unmarshal number into Go struct field Session.turn of type string");
  // With an empty kind both the word and its space go: "unmarshal into", not two spaces.
  EXPECT_EQ(UnmarshalError("", "field scope of type string").Message(),
            "json: cannot unmarshal into field scope of type string");
}

// The defaults of name, count and tags differ from their zero values, so a test can tell a member
// left alone from one set to empty or 0.
struct Rec {
  std::string name = "kept";
  int64_t count = 7;
  // An int next to the int64_t above, so that range checks are seen to follow the member's own
  // type.
  int small = 1;
  bool on = false;
  double ratio = 0;
  std::optional<bool> flag;
  std::optional<std::string> label;
  std::optional<int64_t> limit;
  std::vector<std::string> tags = {"kept"};
  std::map<std::string, std::string> env;
};

// Returns the reader itself, so the caller ends the chain with Done(). The order of the calls
// matters: it decides which of several mismatches is the one reported.
Reader& ReadRec(Reader& rd, Rec& r) {
  return rd.Str("name", &r.name)
      .Int("count", &r.count)
      .Int("small", &r.small)
      .Bool("on", &r.on)
      .Float("ratio", &r.ratio)
      .OptBool("flag", &r.flag)
      .OptStr("label", &r.label)
      .OptInt("limit", &r.limit)
      .StrList("tags", &r.tags)
      .StrMap("env", &r.env);
}

TEST(Reader, ReadsAsGoReadsIntoAStruct) {
  Rec r;
  const Json full = J(R"({"name":"n","count":-3,"small":2,"on":true,"ratio":0.5,"flag":false,"label":"","limit":9,
                         "tags":["a",null],"env":{"K":"v","E":null},"unknown":[1,{}]})");
  Reader rd(full, "Rec");
  ASSERT_TRUE(ReadRec(rd, r).Done());
  EXPECT_EQ(r.name, "n");
  EXPECT_EQ(r.count, -3);
  EXPECT_EQ(r.small, 2);
  EXPECT_TRUE(r.on);
  EXPECT_EQ(r.ratio, 0.5);
  // An empty optional does not compare equal to false, so this also shows that the flag was set.
  EXPECT_EQ(r.flag, false);
  EXPECT_EQ(r.label, "");  // present though empty
  EXPECT_EQ(r.limit, 9);
  EXPECT_EQ(r.tags, (std::vector<std::string>{"a", ""}));  // a null element is the zero value
  EXPECT_EQ(r.env, (std::map<std::string, std::string>{{"E", ""}, {"K", "v"}}));

  // Missing keys and nulls leave the members as they were.
  Rec kept;
  // Four keys are null and the rest are missing, so one document covers both ways of leaving a
  // member alone.
  const Json null_members = J(R"({"name":null,"count":null,"flag":null,"tags":null})");
  Reader nulls(null_members, "Rec");
  ASSERT_TRUE(ReadRec(nulls, kept).Done());
  EXPECT_EQ(kept.name, "kept");
  EXPECT_EQ(kept.count, 7);
  EXPECT_FALSE(kept.flag.has_value());
  EXPECT_EQ(kept.tags, std::vector<std::string>{"kept"});
}

TEST(Reader, TheFirstMismatchFailsAndTheRestIsStillRead) {
  Rec r;
  // Both name and count have the wrong type. The error is about name, which ReadRec asks for
  // first, and on, asked for after both, is still filled.
  const Json two_bad = J(R"({"name":5,"count":"x","on":true})");
  Reader rd(two_bad, "Rec");
  auto done = ReadRec(rd, r).Done();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Message(), "json: cannot unmarshal number into Go struct field Rec.name of type string");
  EXPECT_TRUE(r.on);

  // want is the text after the common "json: cannot unmarshal ". 9223372036854775808 is one past
  // the largest int64; 2147483648 and -2147483649 lie one outside the range of int. Optionals are
  // named by the type they hold, and a bad element by the element's type: "tags":"a" reports
  // []string, but "tags":["a",1] reports string.
  struct Case {
    std::string text, want;
  } cases[] = {
      {R"({"count":1.5})", "number into Go struct field Rec.count of type int64"},
      {R"({"count":5.0})", "number into Go struct field Rec.count of type int64"},  // Go refuses it too
      {R"({"count":9223372036854775808})", "number into Go struct field Rec.count of type int64"},
      {R"({"small":2147483648})", "number into Go struct field Rec.small of type int"},
      {R"({"small":-2147483649})", "number into Go struct field Rec.small of type int"},
      {R"({"on":"true"})", "string into Go struct field Rec.on of type bool"},
      {R"({"flag":1})", "number into Go struct field Rec.flag of type bool"},
      {R"({"label":[]})", "array into Go struct field Rec.label of type string"},
      {R"({"ratio":"1"})", "string into Go struct field Rec.ratio of type float64"},
      {R"({"limit":false})", "bool into Go struct field Rec.limit of type int64"},
      {R"({"tags":"a"})", "string into Go struct field Rec.tags of type []string"},
      {R"({"tags":["a",1]})", "number into Go struct field Rec.tags of type string"},
      {R"({"env":[]})", "array into Go struct field Rec.env of type map[string]string"},
      {R"({"env":{"K":{}}})", "object into Go struct field Rec.env of type string"},
  };
  for (const auto& c : cases) {
    Rec x;
    const Json doc = J(c.text);
    Reader one(doc, "Rec");
    auto got = ReadRec(one, x).Done();
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().Message(), "json: cannot unmarshal " + c.want) << c.text;
  }
}

TEST(Reader, TheShorterWordingsAndIntegralFloats) {
  const Json bad = J(R"({"name":1})");
  // The same mismatch in each wording: kGoWithoutKind drops "number", and kField also drops the
  // record name and the words "Go struct".
  const std::pair<Decoding::Wording, std::string> wordings[] = {
      {Decoding::Wording::kGo, "json: cannot unmarshal number into Go struct field Rec.name of type string"},
      {Decoding::Wording::kGoWithoutKind, "json: cannot unmarshal into Go struct field Rec.name of type string"},
      {Decoding::Wording::kField, "json: cannot unmarshal into field name of type string"},
  };
  for (const auto& [wording, want] : wordings) {
    std::string name;
    auto got = Reader(bad, "Rec", {.wording = wording}).Str("name", &name).Done();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), want);
  }
  std::string when;
  // The third argument of Str replaces the type name in the error; the value is still read as a
  // text.
  EXPECT_EQ(Reader(bad, "Rec").Str("name", &when, "time.Time").Done().error().Message(),
            "json: cannot unmarshal number into Go struct field Rec.name of type time.Time");

  const Decoding lenient{.integral_floats = true};
  // With integral_floats a number written as a float is taken if it has no fraction and fits: -2e3
  // gives -2000 and 5.5 is refused. 1e19 and 9.3e18 are whole but above the int64 limit of about
  // 9.22e18. A quoted "5" is still a string.
  struct Case {
    std::string text;
    bool ok;
    // Where int64_t is long, as on 64-bit Linux, long long is a distinct type, so Int is tried
    // with it too.
    long long want;
  } cases[] = {
      {R"({"n":5.0})", true, 5},
      {R"({"n":-2e3})", true, -2000},
      {R"({"n":5.5})", false, 0},
      {R"({"n":1e19})", false, 0},  // past int64
      {R"({"n":9.3e18})", false, 0},
      {R"({"n":"5"})", false, 0},
  };
  for (const auto& c : cases) {
    long long n = 0;
    const Json doc = J(c.text);
    auto got = Reader(doc, "Rec", lenient).Int("n", &n).Done();
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(n, c.want) << c.text;
    }
  }
  int small = 0;
  // 3e9 fits int64 but not a 32-bit int, so the limit applied is that of the target; 3e0 is read
  // as 3.
  const Json big = J(R"({"n":3e9})"), three = J(R"({"n":3e0})");
  EXPECT_FALSE(Reader(big, "Rec", lenient).Int("n", &small).Done());
  EXPECT_TRUE(Reader(three, "Rec", lenient).Int("n", &small).Done());
  EXPECT_EQ(small, 3);
}

TEST(Reader, FoldsCaseOnlyWhenNoKeyMatchesExactly) {
  std::string name;
  const Json upper = J(R"({"NAME":"upper"})"), both = J(R"({"NAME":"upper","name":"exact"})");
  ASSERT_TRUE(Reader(upper, "Rec", {.fold_case = true}).Str("name", &name).Done());
  EXPECT_EQ(name, "upper");
  ASSERT_TRUE(Reader(both, "Rec", {.fold_case = true}).Str("name", &name).Done());
  EXPECT_EQ(name, "exact");
  // Cleared so that "exact" from the read before cannot stand in for a result. Without fold_case,
  // NAME does not reach name and the member stays empty.
  name.clear();
  ASSERT_TRUE(Reader(upper, "Rec").Str("name", &name).Done());
  EXPECT_EQ(name, "");
}

TEST(Reader, NestedObjectsAndListsOfThem) {
  struct Option {
    std::string id, label;
  };
  auto read = [](std::string_view text, std::vector<Option>* options, std::string* title) {
    const Json doc = J(text);
    // Nested takes the type named when the value is no object, then the record name for errors
    // inside it. Each also takes the list's type, so a wrong list, a wrong element and a wrong
    // member each get their own text.
    return Reader(doc, "Question")
        .Nested("head", "main.Head", "Head", [&](Reader& h) { h.Str("title", title); })
        .Each("options", "[]main.Option", "main.Option", "Option",
              [&](Reader& o) {
                // Made anew for each element, so a null or a missing key leaves empty texts and
                // not those of the element before.
                Option opt;
                o.Str("id", &opt.id).Str("label", &opt.label);
                options->push_back(opt);
              })
        .Done();
  };
  std::vector<Option> options;
  std::string title;
  ASSERT_TRUE(read(R"({"head":{"title":"T"},"options":[{"id":"a","label":"A"},null,{"id":"b"}]})", &options, &title));
  EXPECT_EQ(title, "T");
  ASSERT_EQ(options.size(), 3u);
  EXPECT_EQ(options[0].label, "A");
  EXPECT_EQ(options[1].id, "");  // null is an empty element
  EXPECT_EQ(options[2].id, "b");

  // Errors inside a nested object name the inner record alone: Head.title, not
  // Question.head.title.
  struct Case {
    std::string text, want;
  } cases[] = {
      {R"({"head":[]})", "array into Go struct field Question.head of type main.Head"},
      {R"({"head":{"title":1}})", "number into Go struct field Head.title of type string"},
      {R"({"options":{}})", "object into Go struct field Question.options of type []main.Option"},
      {R"({"options":[{"id":"a"},"b"]})", "string into Go struct field Question.options of type main.Option"},
      {R"({"options":[{"label":true}]})", "bool into Go struct field Option.label of type string"},
  };
  for (const auto& c : cases) {
    // read only appends, so elements of the case before would otherwise stay in the list.
    options.clear();
    auto got = read(c.text, &options, &title);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().Message(), "json: cannot unmarshal " + c.want) << c.text;
  }
}

TEST(CheckObject, OnlyAnObjectOrNullHoldsARecord) {
  EXPECT_TRUE(codec::CheckObject(J("{}"), "Session", "http"));
  EXPECT_TRUE(codec::CheckObject(J("null"), "Session", "http"));
  auto list = codec::CheckObject(J("[1]"), "Session", "http");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message(), "json: cannot unmarshal array into Go value of type http.Session");
  // A reader of something that is no object reads nothing and fails nothing.
  std::string name = "kept";
  const Json list_doc = J("[1]");
  // The reader succeeds on a list, so refusing one is left to CheckObject, which fields::Read
  // calls before it builds its reader.
  EXPECT_TRUE(Reader(list_doc, "Rec").Str("name", &name).Done());
  EXPECT_EQ(name, "kept");
}

}  // namespace
}  // namespace vorlan::base
