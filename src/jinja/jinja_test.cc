/*
 * Checks the template engine through its public parse and render calls. One group pins exact error
 * messages with their line numbers, another covers values that cannot be printed or looped over,
 * and the rest feed in deeply nested or random text, where returning at all is the point. Parse
 * and render failures are told apart by the sentinel error each one wraps.
 */
#include "jinja/jinja.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace vorlan::jinja {
namespace {

using base::OrderedJson;

// Failures come back as bracketed text in place of the output, so a plain string comparison shows
// the reason when a test breaks.
std::string RenderOk(std::string_view text, const OrderedJson& vars = OrderedJson::object()) {
  auto t = Template::Parse(text);
  if (!t) return "<parse error: " + t.error().Message() + ">";
  auto out = t->Render(vars);
  if (!out) return "<render error: " + out.error().Message() + ">";
  return *out;
}

TEST(Template, RefusesConstructsOutsideTheSubsetWithALineNumber) {
  struct Case {
    std::string_view text;
    std::string_view want;
  } cases[] = {
      {"{{ x | upper }}", "line 1: filters are not supported"},
      {"a\n{% set x = 1 %}", "line 2: the 'set' statement is not supported"},
      {"a\n\n{% macro m() %}{% endmacro %}", "line 3: the 'macro' statement is not supported"},
      {"{{ a + b }}", "line 1: the operator '+' is not supported"},
      {"{{ a != b }}", "line 1: the comparison operator '!=' is not supported"},
      {"{{ f() }}", "line 1: calls are not supported"},
      {"{{ -1 }}", "line 1: unary operators are not supported"},
      {"{{ a if b else c }}", "line 1: conditional expressions are not supported"},
      {"{{ [1] }}", "line 1: list literals are not supported"},
      {"{{ x is string }}", "line 1: no test named 'string'"},
      {"{% for a, b in c %}{% endfor %}", "line 1: tuple loop targets are not supported"},
      {"{% for a in b %}{% else %}{% endfor %}", "line 1: for-else blocks are not supported"},
      {"{% for loop in b %}{% endfor %}", "line 1: can't assign to special loop variable in for-loop target"},
      {"\n{% if a %}x", "line 2: unexpected end of template, expected 'elif' or 'else' or 'endif'"},
      {"{% endif %}", "line 1: encountered unknown tag 'endif'"},
      {"{% if a %}{% endfor %}{% endif %}", "line 1: encountered unknown tag 'endfor', expected 'elif' or 'else' or 'endif'"},
      {"x\n{% include \"core/nothing.njk\" %}", "line 2: unknown include: core/nothing.njk"},
      {"{# open", "line 1: missing end of comment tag"},
      {"{% raw %}never closed", "line 1: missing end of raw directive"},
      {"{{ x ]}}", "line 1: unexpected ']'"},
      {"{{ 'abc }}", "line 1: unterminated string literal at 3"},
      {"{{ }}", "line 1: expected an expression, got end of print statement"},
  };
  for (const Case& c : cases) {
    auto t = Template::Parse(c.text);
    // Stops at the first template that parses, since reading an error from a successful result is
    // not valid.
    ASSERT_FALSE(t) << c.text;
    EXPECT_EQ(t.error().Message(), c.want) << c.text;
    EXPECT_TRUE(t.error().Is(kSyntaxError)) << c.text;
  }
}

TEST(Template, PrintingAListOrAMapFailsNamingTheExpression) {
  OrderedJson vars = {{"items", {1, 2}}, {"m", {{"k", {{"x", 1}}}}}};
  auto t = Template::Parse("ok\n{{ items }}");
  ASSERT_TRUE(t);
  std::string out;
  // Goes through RenderTo here and Render below, so both entry points are seen to report the
  // failure.
  auto done = t->RenderTo(vars, &out);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Message(), "line 2: cannot print a list value: {{ items }}");
  EXPECT_TRUE(done.error().Is(kRenderError));

  auto m = Template::Parse("{{ m.k }}");
  ASSERT_TRUE(m);
  auto r = m->Render(vars);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "line 1: cannot print a map value: {{ m.k }}");
}

TEST(Template, LoopOverNullNumberOrBooleanFailsButUndefinedRunsZeroTimes) {
  OrderedJson vars = {{"n", nullptr}, {"i", 3}, {"b", true}};
  for (std::string_view name : {"n", "i", "b"}) {
    // fmt turns doubled braces into single ones, so for the name n this yields "{% for x in n
    // %}x{% endfor %}".
    auto t = Template::Parse(fmt::format("{{% for x in {} %}}x{{% endfor %}}", name));
    ASSERT_TRUE(t);
    auto out = t->Render(vars);
    EXPECT_FALSE(out) << name;
    // The expectation above does not end the test when it fails, so the error is read only if
    // there is one.
    if (!out) {
      EXPECT_TRUE(out.error().Is(kRenderError));
    }
  }
  // An attribute of an undefined name is undefined too, not an error, so the loop body never runs
  // and the brackets alone remain.
  EXPECT_EQ(RenderOk("[{% for x in missing.deeper %}x{% endfor %}]", vars), "[]");
}

TEST(Template, LoopAttributesOtherThanIndexAreRefused) {
  auto t = Template::Parse("{% for x in l %}{{ loop.first }}{% endfor %}");
  // Parsing must succeed: this refusal comes from rendering, and the list has one item so that the
  // loop body runs.
  ASSERT_TRUE(t);
  auto out = t->Render({{"l", {1}}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "line 1: loop.first is not supported");
}

TEST(Template, HostileInputEndsWithAnErrorNotAStackOverflow) {
  // The lexer tracks brackets in a string without recursing and these are balanced, so the refusal
  // has to come after lexing.
  std::string deep = "{{ " + std::string(100000, '(') + "x" + std::string(100000, ')') + " }}";
  EXPECT_FALSE(Template::Parse(deep));
  std::string nots = "{{ " + std::string(0, ' ');
  // Nests without any brackets, so a limit on parentheses alone would not stop it.
  for (int i = 0; i < 50000; i++) nots += "not ";
  nots += "x }}";
  EXPECT_FALSE(Template::Parse(nots));
  std::string ifs;
  // The blocks are never closed, so an error is due in any case; what counts is that Parse
  // returns.
  for (int i = 0; i < 50000; i++) ifs += "{% if x %}";
  EXPECT_FALSE(Template::Parse(ifs));
}

// Random soup of tag characters: every input must come back, rendered or
// refused, without tripping the sanitizers.
TEST(Template, RandomTagSoupNeverCrashes) {
  // Whole keywords make some valid tags likely. The multi-byte space and the byte that cannot
  // occur in UTF-8 exercise decoding.
  static constexpr std::string_view kAlphabet[] = {
      "{{", "}}", "{%", "%}", "{#", "#}", "-", "+", " ", "\n", "if ", "elif ", "else", "endif", "for ",
      " in ", "endfor", "raw", "endraw", "not ", " and ", " or ", "==", " is ", "defined", "(", ")", "[",
      "]", ".", "'", "\"", "x", "l", "m", "loop", "index", "0", "1.5", "\\", "\xc2\xa0", "\xff", ":", ","};
  // The fixed seed produces the same inputs on each run, so a failure can be repeated.
  std::mt19937 rng(4242);
  OrderedJson vars = {{"x", "t"}, {"l", {1, {{"a", 2}}}}, {"m", {{"k", nullptr}}}};
  for (int i = 0; i < 20000; i++) {
    std::string text;
    // Takes 0 to 39 pieces, so the empty template is covered as well.
    for (int n = static_cast<int>(rng() % 40); n > 0; n--) text += kAlphabet[rng() % std::size(kAlphabet)];
    auto t = Template::Parse(text);
    if (t) (void)t->Render(vars);
  }
}

TEST(Template, NullVariablesMapActsAsEmpty) {
  EXPECT_EQ(RenderOk("[{{ x }}]", nullptr), "[]");
}

}  // namespace
}  // namespace vorlan::jinja
