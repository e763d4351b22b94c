// Differential tests: our engine against python3-jinja2 with the same
// settings, on a corpus of small templates and on seeded random ones.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "jinja/jinja.h"
#include "base/utf8.h"
#include "jinja/oracle_test_support.h"

namespace vorlan::jinja {
namespace {

using base::OrderedJson;
using testing::Oracle;
using testing::OracleResult;

// Renders the same templates through our engine and through a shared python3 jinja2 process, and
// compares success, kind of error and output text. RenderOurs folds parsing and rendering into one
// record with the same fields as OracleResult, so the two can be matched directly. Hand-written
// cases go through ExpectSameAsJinja2, while Generator writes random templates over the variables
// of Context, which one test compares as they are and another damages first. Each comparison sends
// its templates as one batch and pairs answers by index, so the process must be available and the
// reply must have the right length before the loop starts.
struct Ours {
  bool ok = false;
  std::string text;
  // "syntax" when Parse fails, "render" when Render fails, empty on success. The Python script
  // uses the same two words, so the strings compare directly.
  std::string error_kind;
  // Shown in failure output and searched by AcceptableRefusal, but not compared with jinja2's
  // wording.
  std::string message;
};

// A parse failure returns before Render is tried, so each failure has exactly one kind.
Ours RenderOurs(const std::string& text, const OrderedJson& vars) {
  Ours r;
  auto t = Template::Parse(text);
  if (!t) {
    r.error_kind = "syntax";
    r.message = t.error().Message();
    return r;
  }
  auto out = t->Render(vars);
  if (!out) {
    r.error_kind = "render";
    r.message = out.error().Message();
    return r;
  }
  r.ok = true;
  r.text = std::move(*out);
  return r;
}

OrderedJson Context() {
  return OrderedJson::parse(R"({
    "name": "Vorlan", "empty": "", "zero": 0, "one": 1, "onef": 1.0, "tenth": 0.1,
    "big": 1e16, "small": 0.00001, "neg": -2.5, "yes": true, "no": false, "nothing": null,
    "items": [{"id": "a", "n": 1}, {"id": "b", "n": 2}, {"id": "c", "n": 3}],
    "words": ["x", "y"], "none_list": [], "none_map": {},
    "ex": {"not": "kw", "and": 2, "if": false, "inner": {"deep": "d", "null": null}},
    "order": {"z": 1, "a": 2, "m": 3},
    "text": "h\u00e9\u00a0llo", "idx": 1, "minus": -1,
    "same_list": [1, 2.0, true], "same_map": {"b": 1, "a": [1]}
  })");
}

// Compares every case with jinja2; a mismatch reports the template.
void ExpectSameAsJinja2(const std::vector<std::string>& templates, const OrderedJson& vars) {
  Oracle& oracle = Oracle::Shared();
  // A failed ASSERT returns only from this helper, not from the calling test.
  ASSERT_TRUE(oracle.Available()) << "cannot start " << testing::kPython;
  std::vector<std::pair<std::string, OrderedJson>> cases;
  for (const auto& t : templates) cases.emplace_back(t, vars);
  auto want = oracle.RenderBatch(cases);
  // RenderBatch returns an empty vector when the process is gone, and want[i] below would then
  // read out of bounds.
  ASSERT_EQ(want.size(), templates.size());
  for (size_t i = 0; i < templates.size(); i++) {
    Ours got = RenderOurs(templates[i], vars);
    const OracleResult& w = want[i];
    if (w.ok) {
      EXPECT_TRUE(got.ok) << "template: " << base::DumpJSON(OrderedJson(templates[i]))
                          << "\nours failed: " << got.message;
      // Without this check a failed render would be reported a second time as a text mismatch
      // against an empty string.
      if (got.ok) {
        EXPECT_EQ(got.text, w.text) << "template: " << base::DumpJSON(OrderedJson(templates[i]));
      }
    } else {
      EXPECT_FALSE(got.ok) << "template: " << base::DumpJSON(OrderedJson(templates[i]))
                           << "\njinja2: " << w.message << "\nours rendered: " << got.text;
      // Failing is not enough: a template that jinja2 rejects while compiling must be rejected by
      // Parse, not later by Render.
      EXPECT_EQ(got.error_kind, w.error_kind)
          << "template: " << base::DumpJSON(OrderedJson(templates[i])) << "\njinja2: " << w.message
          << "\nours: " << got.message;
    }
  }
}

TEST(Jinja2Oracle, WhitespaceControlAroundTagsAtLineStartsAndEnds) {
  ExpectSameAsJinja2(
      {
          "a\n  {%- if yes %}\n  b\n  {%- endif %}\nc\n",
          "a\n  {% if yes -%}\n  b\n  {% endif -%}\nc\n",
          "a \t\n{%- if no -%}\n x \n{%- else -%}\n y \n{%- endif -%}\n z",
          "{% for i in words -%}\n  [{{ i }}]\n{%- endfor %}\n",
          "line\n{%- for i in words %}\n{{- i -}}\n{% endfor -%}\n  tail",
          "  {{- name -}}  \n",
          "x {#- comment -#} y",
          "x {# keep #} y\n{#- strip before #}\n",
          "a\n\n{%- raw -%}\n  {{ x }}  \n{%- endraw -%}\n\nb",
          "a\n{% raw %}\n {{ x }} \n{% endraw %}\nb",
          "a\u00a0\u3000{{- name -}}\u2003\u2028b",
          "a\u0085{%- if yes -%}\u202f\u205fb{% endif %}",
          "a\x1c\x1d{{- name }}\r\nb\rc",
          "{{- name }}{%- if yes %}{%- endif %}",
          "{%+ if yes +%} plus {%+ endif +%}",
          "{{ name -}}\n\n\n",
          "no tags at all\n",
          "",
          "{",
          "{}{ }}%}#}",
          "trailing {{ name }}\n\n",
      },
      Context());
}

// An inner loop has its own loop.index and the outer one is back after endfor, so the first case
// starts "1:a(1x)(2y)1;". The loop variable is scoped too: reusing "name" gives "xyVorlan". An
// undefined sequence loops zero times, while null, a number or a boolean is a render error.
TEST(Jinja2Oracle, LoopsNestedWithLoopIndex) {
  ExpectSameAsJinja2(
      {
          "{% for it in items %}{{ loop.index }}:{{ it.id }}{% for w in words %}({{ loop.index }}{{ w }}){% endfor %}{{ loop.index }};{% endfor %}",
          "{% for k in order %}{{ k }}={{ order[k] }},{% endfor %}",
          "{% for c in text %}[{{ c }}]{% endfor %}",
          "{% for x in none_list %}never{% endfor %}|{% for x in none_map %}never{% endfor %}",
          "{% for x in missing %}never{% endfor %}{% for x in missing.a.b %}never{% endfor %}",
          "{% for name in words %}{{ name }}{% endfor %}{{ name }}",
          "{% for it in items %}{% if loop.index == 2 %}second={{ it.id }}{% endif %}{% endfor %}",
          "{% for x in nothing %}{% endfor %}",
          "{% for x in one %}{% endfor %}",
          "{% for x in yes %}{% endfor %}",
          "{% for x in words: %}{{ x }}{% endfor %}",
      },
      Context());
}

// Raw blocks do not nest: the first endraw closes the block, so "{% raw %}{% raw %}{% endraw %}"
// prints "{% raw %}" and a second endraw is an error. A tag such as "{% endraw x %}" does not
// count as the end and stays literal.
TEST(Jinja2Oracle, RawKeepsTagsLiteral) {
  ExpectSameAsJinja2(
      {
          "{% raw %}{{ x }} {% if %} {# c #}{% endraw %}",
          "{%raw%}{% for x in y %}{%endraw%}",
          "{% raw -%}   {{ name }}   {%- endraw %}",
          "{%- raw %} a {% endraw x %} b {% endraw %}",
          "{% raw %}{% raw %}{% endraw %}",
          "{% raw %}{% endraw %}{% endraw %}",
      },
      Context());
}

// Null counts as defined, whereas a missing name, or any attribute chain starting from one, does
// not. "not" binds more loosely than "is", so "not missing is defined" is True.
TEST(Jinja2Oracle, DefinedTests) {
  ExpectSameAsJinja2(
      {
          "{{ nothing is defined }} {{ missing is defined }} {{ missing.a.b is defined }}",
          "{{ ex.inner.null is defined }} {{ ex.inner.gone is not defined }} {{ ex.not is defined }}",
          "{{ not missing is defined }} {{ items[5] is defined }} {{ items[0].id is defined }}",
          "{% if missing is not defined and nothing is defined %}both{% endif %}",
          "{{ name is defined is defined }} {{ missing is defined == false }}",
          "{% for x in words %}{{ loop is defined }}{% endfor %}{{ loop is defined }}",
      },
      Context());
}

// Keywords are valid attribute names after a dot. Python's indexing rules show through:
// items[minus] is the last item, and items[yes] is the second because True equals 1. A float index
// or one past the end gives an undefined value, which prints as nothing rather than failing.
TEST(Jinja2Oracle, SubscriptsAndAttributes) {
  ExpectSameAsJinja2(
      {
          "{{ ex[\"not\"] }} {{ ex['and'] }} {{ ex.not }} {{ ex.if }} {{ ex[\"inner\"][\"deep\"] }}",
          "{{ items[0].id }} {{ items[idx]['id'] }} {{ items[minus].id }} {{ items[yes].id }} {{ items.2.id }}",
          "[{{ items[3] }}] [{{ items[onef] }}] [{{ items['0'] }}] [{{ words[nothing] }}]",
          "{{ text[0] }}{{ text[minus] }} [{{ text[99] }}] {{ name.0 }}{{ name[1] }}",
          "[{{ missing.a }}] [{{ missing['a'].b }}] [{{ nothing.a }}] [{{ one.a }}] [{{ name.a }}] [{{ words.a }}]",
          "[{{ order[1] }}] [{{ order[missing] }}] [{{ ex.inner.null }}]",
          "{{ ex . not }}",
          "{{ items.0.n }}{{ items.1 . n }}",
      },
      Context());
}

// Booleans and numbers compare by value, so yes == 1 and big == 10000000000000000 are both True.
// Two undefined values equal each other, but undefined equals neither none nor ''.
TEST(Jinja2Oracle, EqualityAcrossTypes) {
  ExpectSameAsJinja2(
      {
          "{{ one == 1 }} {{ one == 1.0 }} {{ one == onef }} {{ yes == 1 }} {{ no == 0 }} {{ zero == 0.0 }}",
          "{{ one == '1' }} {{ name == 'Vorlan' }} {{ name == \"vorlan\" }} {{ empty == '' }} {{ empty == none }}",
          "{{ nothing == none }} {{ missing == none }} {{ missing == missing2 }} {{ missing == '' }} {{ nothing == missing }}",
          "{{ same_list == same_list }} {{ items == items }} {{ same_map == same_map }} {{ words == none_list }}",
          "{{ 1 == 1 == 1 }} {{ 1 == 1 == 2 }} {{ yes == true == 1.0 }}",
          "{{ tenth == 0.1 }} {{ big == 10000000000000000 }} {{ big == 1e16 }}",
          "{% if name == 'Vorlan' %}eq{% elif name == 'x' %}no{% else %}else{% endif %}",
          "{{ ex.inner == ex['inner'] }} {{ order == ex }} {{ none_map == none_list }}",
      },
      Context());
}

// Floats print as Python's str does: 1e15 gives "1000000000000000.0" but 1e16 gives "1e+16". "and"
// and "or" return one of their operands, not a boolean, so "empty or zero" prints 0. FALSE is not
// a literal but an undefined name, and prints nothing.
TEST(Jinja2Oracle, PrintedValuesAndBooleanOperators) {
  ExpectSameAsJinja2(
      {
          "{{ name }} {{ one }} {{ onef }} {{ tenth }} {{ big }} {{ small }} {{ neg }} {{ yes }} {{ no }} {{ nothing }} [{{ missing }}]",
          "{{ 0.1 }} {{ 3.0 }} {{ 1e16 }} {{ 1e15 }} {{ 1.5e-7 }} {{ 0.0001 }} {{ 1_000 }} {{ 0x1f }} {{ 0o17 }} {{ 0b101 }} {{ 2.5E3 }} {{ 1e999 }}",
          "{{ true }} {{ True }} {{ false }} {{ FALSE }} {{ none }} {{ None }} {{ 'a' 'b' \"c\" }}",
          "{{ name or 'd' }} {{ empty or 'd' }} {{ empty or zero }} {{ missing or nothing }} [{{ missing and 1 }}]",
          "{{ name and one }} {{ zero and name }} {{ no or none_list or 'last' }} {{ (yes or no) and 'x' }}",
          "{{ not name }} {{ not empty }} {{ not missing }} {{ not not zero }} {{ not none_map }} {{ not items }}",
          "{{ 'a' == 'a' and 'b' or 'c' }} {{ not yes == no }} {{ (not yes) == no }}",
          "{{ 'tab\\there' }} {{ \"q\\\"uote\" }} {{ 'new\\nline' }} {{ '\\x41\\u00e9' }} {{ '\\q' }} {{ 'caf\u00e9' }}",
          "{{ and }} {{ in }} {{ is }} {{ if }} {{ and and or }}",
      },
      Context());
}

// The first case walks through every kind of false value and must reach "g". A string holding one
// space is true, so the third case prints only "z".
TEST(Jinja2Oracle, ConditionsOverTruth) {
  ExpectSameAsJinja2(
      {
          "{% if empty %}a{% elif zero %}b{% elif none_list %}c{% elif none_map %}d{% elif nothing %}e{% elif missing %}f{% else %}g{% endif %}",
          "{% if name %}a{% endif %}{% if onef %}b{% endif %}{% if items %}c{% endif %}{% if ex %}d{% endif %}{% if neg %}e{% endif %}",
          "{% if 0.0 %}x{% endif %}{% if '' %}y{% endif %}{% if ' ' %}z{% endif %}",
          "{% if yes %}{% if no %}1{% else %}2{% endif %}{% endif %}",
          "{% if yes: %}colon{% else: %}no{% endif %}",
      },
      Context());
}

TEST(Jinja2Oracle, MalformedTemplatesFailInBoth) {
  ExpectSameAsJinja2(
      {
          "{% if %}{% endif %}", "{% if x %}", "{% endif %}", "{% for %}", "{% for x %}{% endfor %}",
          "{% for x in %}{% endfor %}", "{{ }}", "{{ x", "{{ x }", "{% if x %}{% else %}{% elif y %}{% endif %}",
          "{% if x %}{% endif y %}", "{% else %}", "{{ x. }}", "{{ x[ }}", "{{ x[1 }}", "{{ (x }}",
          "{{ x) }}", "{{ 'a }}", "{# x", "{% raw %}", "{{ x is }}", "{{ x is not }}", "{{ not }}",
          "{{ x == }}", "{{ x or }}", "{{ x y }}", "{{ 01 }}", "{% %}", "{% 1 %}", "{{ x !y }}",
          "{{ \"\\x4\" }}", "{% for true in x %}{% endfor %}", "{% for in in x %}{% endfor %}",
          "{% for loop in x %}{% endfor %}", "{% endraw %}", "{% endfor %}", "{% elif %}", "{#", "{#-", "a {% raw -%}  ",
          "{{ x . 1.5 }}", "{% if x %}{% endfor %}", "{% for x in y %}{% endif %}",
      },
      Context());
}

// A random template within the subset, from a seeded generator.
class Generator {
 public:
  // The seed fixes the engine's sequence, but std::uniform_int_distribution may map it differently
  // in another standard library, so the templates are repeatable only within one toolchain.
  explicit Generator(uint32_t seed) : rng_(seed) {}

  std::string Template() {
    std::string out;
    Body(&out, 0, false);
    return out;
  }

 private:
  // Returns 0 to n - 1; n must be at least 1, or the distribution's range is invalid.
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  template <size_t N>
  std::string_view PickOf(const std::string_view (&xs)[N]) { return xs[Pick(N)]; }

  std::string Ws() {
    static constexpr std::string_view kWs[] = {"", " ", "  ", "\n", " \n ", "\t", "\u00a0", "\u3000", "\n\n"};
    return std::string(PickOf(kWs));
  }
  // One time in three the tag gets a "-". Open and Close draw separately, so "{{- one }}", "{{ one
  // -}}" and "{{- one -}}" all turn up.
  std::string Open(std::string_view delim) {
    std::string s(delim);
    if (Pick(3) == 0) s += '-';
    return s + " ";
  }
  std::string Close(std::string_view delim) { return std::string(Pick(3) == 0 ? " -" : " ") + std::string(delim); }

  std::string Text() {
    // The brace is always followed by a space. Fragments are joined at random, and a bare "{"
    // before "%" or "#" would open a tag by accident and break the promise that generated
    // templates parse.
    static constexpr std::string_view kText[] = {"a", "word", " ", "\n", "  \n", "\t", "}", "%", "#", "{ ",
                                                 "\u00e9", "\u2003", "x\ny", ". ", "<tag>&"};
    std::string s;
    for (int i = Pick(3) + 1; i > 0; i--) s += PickOf(kText);
    return s;
  }

  std::string Atom(bool in_loop) {
    static constexpr std::string_view kNames[] = {"name", "empty", "zero", "one", "onef", "tenth", "yes", "no",
                                                   "nothing", "missing", "idx", "minus", "text"};
    static constexpr std::string_view kPaths[] = {
        "items[0].id", "items[idx].n", "items[minus]['id']", "ex['not']", "ex[\"and\"]", "ex.inner.deep",
        "ex.inner.null", "missing.a.b", "nothing.a", "words[1]", "words[5]", "text[0]", "items.1.id",
        "order['z']", "ex['inner']['gone']"};
    static constexpr std::string_view kLiterals[] = {"'txt'", "\"Vorlan\"", "''", "1", "0", "1.0", "2.5",
                                                      "1e16", "true", "False", "none", "None", "0.1"};
    // The last two choices use "it" and "loop", so they are reachable only inside a for body.
    switch (Pick(in_loop ? 5 : 3)) {
      case 0: return std::string(PickOf(kNames));
      case 1: return std::string(PickOf(kPaths));
      case 2: return std::string(PickOf(kLiterals));
      case 3: return Pick(2) ? "loop.index" : "it";
      default: return Pick(2) ? "it.id" : "it['n']";
    }
  }

  // Subexpressions are joined without parentheses except in case 4, so precedence decides the
  // grouping: "not " before "a and b" reads as (not a) and b. At depth 3 only atoms are left,
  // which ends the recursion.
  std::string Expr(int depth, bool in_loop) {
    if (depth >= 3) return Atom(in_loop);
    switch (Pick(8)) {
      case 0: return "not " + Expr(depth + 1, in_loop);
      // C++ does not fix which operand of + is evaluated first, so the order of the random draws
      // here is up to the compiler.
      case 1: return Expr(depth + 1, in_loop) + " and " + Expr(depth + 1, in_loop);
      case 2: return Expr(depth + 1, in_loop) + " or " + Expr(depth + 1, in_loop);
      case 3: return Atom(in_loop) + " == " + Atom(in_loop);
      case 4: return "(" + Expr(depth + 1, in_loop) + ")";
      case 5: return Atom(in_loop) + (Pick(2) ? " is defined" : " is not defined");
      default: return Atom(in_loop);
    }
  }

  void Body(std::string* out, int depth, bool in_loop) {
    for (int n = Pick(4) + 1; n > 0; n--) {
      // At depth 3 only text, output and comments remain, so at most three blocks nest.
      int kind = depth >= 3 ? Pick(3) : Pick(7);
      switch (kind) {
        case 0: *out += Text(); break;
        case 1: *out += Open("{{") + Expr(0, in_loop) + Close("}}"); break;
        case 2: *out += Ws() + Open("{#") + "note" + Close("#}") + Ws(); break;
        case 3: {
          *out += Open("{%") + "if " + Expr(0, in_loop) + Close("%}") + Ws();
          Body(out, depth + 1, in_loop);
          // Zero to two elif branches, written before the optional else because an elif after else
          // is a syntax error.
          for (int e = Pick(3); e > 0; e--) {
            *out += Ws() + Open("{%") + "elif " + Expr(0, in_loop) + Close("%}");
            Body(out, depth + 1, in_loop);
          }
          if (Pick(2)) {
            *out += Open("{%") + "else" + Close("%}");
            Body(out, depth + 1, in_loop);
          }
          *out += Ws() + Open("{%") + "endif" + Close("%}") + Ws();
          break;
        }
        case 4: {
          // Every entry can be looped over, including the undefined ones, so the for tag itself
          // does not cause a render error.
          static constexpr std::string_view kSeqs[] = {"items", "words", "order", "text", "none_list", "missing",
                                                        "ex.inner", "missing.x"};
          *out += Open("{%") + "for it in " + std::string(PickOf(kSeqs)) + Close("%}") + Ws();
          // Only the body sees true; the caller's in_loop is untouched, so pieces after endfor do
          // not use the loop's names.
          Body(out, depth + 1, true);
          *out += Ws() + Open("{%") + "endfor" + Close("%}") + Ws();
          break;
        }
        // The fixed text holds an "if" without a condition, which would not parse if the raw block
        // failed to protect it.
        case 5:
          *out += Ws() + Open("{%") + "raw" + Close("%}") + Ws() + "{{ x }} {% if %}" + Text() + Ws() +
                  Open("{%") + "endraw" + Close("%}") + Ws();
          break;
        default: *out += Ws() + Text(); break;
      }
    }
  }

  std::mt19937 rng_;
};

// Printing a list or map is refused by design, and a loop over a scalar
// fails in both; those are the only failures a generated template may have.
bool AcceptableRefusal(const Ours& got) {
  // This matches the engine's message wording, so rewording those messages means changing it here
  // too.
  return got.error_kind == "render" &&
         (got.message.find("cannot print a list") != std::string::npos ||
          got.message.find("cannot print a map") != std::string::npos);
}

TEST(Jinja2Oracle, SeededRandomTemplatesRenderTheSame) {
  Oracle& oracle = Oracle::Shared();
  ASSERT_TRUE(oracle.Available());
  OrderedJson vars = Context();
  Generator gen(20261215);
  std::vector<std::pair<std::string, OrderedJson>> cases;
  for (int i = 0; i < 600; i++) cases.emplace_back(gen.Template(), vars);
  auto want = oracle.RenderBatch(cases);
  ASSERT_EQ(want.size(), cases.size());
  int compared = 0;
  for (size_t i = 0; i < cases.size(); i++) {
    const std::string& text = cases[i].first;
    Ours got = RenderOurs(text, vars);
    // The generator writes only well-formed templates, so a syntax error means that our parser is
    // wrong or that Generator was changed badly.
    ASSERT_NE(got.error_kind, "syntax") << base::DumpJSON(OrderedJson(text)) << "\n" << got.message;
    // Skipped before looking at jinja2's answer, which may well be a successful rendering of the
    // list or map.
    if (AcceptableRefusal(got)) continue;
    if (!want[i].ok) {
      EXPECT_FALSE(got.ok) << base::DumpJSON(OrderedJson(text)) << "\njinja2: " << want[i].message;
      continue;
    }
    ASSERT_TRUE(got.ok) << base::DumpJSON(OrderedJson(text)) << "\n" << got.message;
    EXPECT_EQ(got.text, want[i].text) << base::DumpJSON(OrderedJson(text));
    compared++;
  }
  // Keeps the test from passing on skipped cases alone: of 600 templates, more than 300 must have
  // had their text compared.
  EXPECT_GT(compared, static_cast<int>(cases.size()) / 2);
}

// Mutated templates: ours must come back (no crash, no hang), and whenever
// ours renders, jinja2 renders the same text.
TEST(Jinja2Oracle, MutatedTemplatesNeverRenderDifferently) {
  Oracle& oracle = Oracle::Shared();
  ASSERT_TRUE(oracle.Available());
  OrderedJson vars = Context();
  Generator gen(7);
  // Separate from the generator's own engine, so changing the mutations leaves the base templates
  // as they were.
  std::mt19937 rng(99);
  static constexpr std::string_view kInsert = "{}%#-+()[]\"' .=!|,:\n";
  std::vector<std::pair<std::string, OrderedJson>> cases;
  for (int i = 0; i < 600; i++) {
    std::string t = gen.Template();
    // One to three edits. The empty check also protects the modulo below from dividing by zero
    // after a truncation to nothing.
    for (int m = 1 + static_cast<int>(rng() % 3); m > 0 && !t.empty(); m--) {
      size_t at = rng() % t.size();
      switch (rng() % 4) {
        case 0: t.erase(at, 1); break;
        case 1: t.insert(at, 1, t[at]); break;
        case 2: t.insert(at, 1, kInsert[rng() % kInsert.size()]); break;
        default: t.resize(at); break;
      }
    }
    if (!base::ValidUTF8(t)) continue;
    cases.emplace_back(std::move(t), vars);
  }
  auto want = oracle.RenderBatch(cases);
  ASSERT_EQ(want.size(), cases.size());
  for (size_t i = 0; i < cases.size(); i++) {
    Ours got = RenderOurs(cases[i].first, vars);
    // The check runs one way only: our engine may refuse a damaged template that jinja2 accepts,
    // but must not render one that jinja2 rejects or renders differently.
    if (!got.ok) continue;
    EXPECT_TRUE(want[i].ok) << base::DumpJSON(OrderedJson(cases[i].first)) << "\njinja2: " << want[i].message;
    if (want[i].ok) {
      EXPECT_EQ(got.text, want[i].text) << base::DumpJSON(OrderedJson(cases[i].first));
    }
  }
}

}  // namespace
}  // namespace vorlan::jinja
