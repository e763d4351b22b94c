/*
 * Pins the catalogue's order and its lookup by id, then walks the steps of one render: include
 * expansion, parsing, merging of variables over defaults, execution. The lookup and thread tests
 * use the real entry behind "vexil"; the rest build small Entry values in place, so their expected
 * strings depend only on the shared steps and the engine. Failure cases compare whole messages, so
 * a reworded error breaks them.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "jinja/jinja.h"
#include "prompts/entries.h"
#include "prompts/entry.h"
#include "prompts/prompts.h"

namespace vorlan::prompts {
namespace {

using base::OrderedJson;

// Lookup is by exact text: case and surrounding spaces count, so "gpt5rft" fails although
// "gpt5Rft" is listed. The empty id fails like the others, with nothing after the colon and space.
TEST(Render, UnknownIdsFailWithTheIdAndNoText) {
  for (std::string_view id : {"", "Vexil", "vexil ", " vexil", "VEXIL", "plannaming", "gpt5rft", "nope"}) {
    auto out = Render(id);
    ASSERT_FALSE(out) << id;
    EXPECT_EQ(out.error().Message(), "unknown prompt: " + std::string(id));
  }
}

TEST(Catalogue, ListsEveryIdOnceWithTheAliasLast) {
  auto ids = Catalogue();
  ASSERT_EQ(ids.size(), 60u);
  // The set drops repeats, so 60 here together with the 60 rows above proves that the ids are
  // distinct.
  std::set<std::string_view> unique;
  for (const auto& c : ids) unique.insert(c.id);
  EXPECT_EQ(unique.size(), 60u);
  EXPECT_EQ(ids.front().id, "agent_gpt5_4");
  // Fixed positions catch a reordered table; index 58 is the row just before the alias at 59.
  EXPECT_EQ(ids[14].id, "vexil");
  EXPECT_EQ(ids[58].id, "webResearchSubagent");
  EXPECT_EQ(ids.back().id, "gpt5Rft");
  // An alias renders exactly what its target renders.
  const CatalogueId* code2 = nullptr;
  for (const auto& c : ids) {
    if (c.id == "code2") code2 = &c;
  }
  ASSERT_NE(code2, nullptr);
  // Comparing the render operations is enough: one function gives both ids the same output for the
  // same variables, so nothing is rendered here.
  EXPECT_EQ(ids.back().render, code2->render);
}

TEST(Catalogue, RegisteredIdsRenderThroughTheirEntry) {
  auto direct = vexil::RenderMap(nullptr);
  auto via = Render("vexil");
  ASSERT_TRUE(direct);
  ASSERT_TRUE(via);
  EXPECT_EQ(*direct, *via);
  EXPECT_EQ(vexil::TheEntry().id, "vexil");
}

TEST(Render, ConcurrentRendersShareNothingButTheEntries) {
  OrderedJson plan = {{"mode", "plan"}, {"isOpenAIModel", true}};
  // Both expected texts are made before a thread starts, and plan is only read afterwards, so the
  // threads need no lock around them.
  std::string want_defaults = *Render("vexil");
  std::string want_plan = *Render("vexil", plan);
  std::vector<std::thread> threads;
  // One slot per thread, sized up front: a thread writes only mismatches[t], and the main thread
  // reads the slots after the joins.
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; i++) {
        // Parity mixes the two variants: at i = 0 thread 0 renders the defaults and thread 1
        // renders plan, then each alternates, so variables leaking between renders would show as a
        // mismatch.
        bool odd = (t + i) % 2 != 0;
        auto out = odd ? Render("vexil", plan) : Render("vexil");
        if (!out || *out != (odd ? want_plan : want_defaults)) mismatches[t]++;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

// The second partial includes the first, which lets a test show whether inserted text is searched
// again.
constexpr Partial kTestPartials[] = {
    {"a.njk", "[A {{ who }}]"},
    {"b.njk", "[B {% include \"a.njk\" %}]"},
};
constexpr Entry kWithPartials{"test", "x", "{}", kTestPartials};

// In the case that starts with "{%{%", the match at 0 fails, the search resumes at 1 and finds the
// real statement at 2, so the stray "{%" is kept as text.
TEST(ResolveIncludes, ReplacesKnownNamesInOnePassAndLeavesTheRest) {
  struct Case {
    std::string_view text;
    std::string_view want;
  } cases[] = {
      {"{% include \"a.njk\" %}", "[A {{ who }}]"},
      {"{%include \"a.njk\"%}", "[A {{ who }}]"},
      {"{%  include\n\t\"a.njk\"  \n%}", "[A {{ who }}]"},
      {"1{% include \"a.njk\" %}2{% include \"a.njk\" %}3", "1[A {{ who }}]2[A {{ who }}]3"},
      // Partial texts are not searched again.
      {"{% include \"b.njk\" %}", "[B {% include \"a.njk\" %}]"},
      // Unknown names, dash forms and near misses stay as written.
      {"{% include \"c.njk\" %}", "{% include \"c.njk\" %}"},
      {"{%- include \"a.njk\" %}", "{%- include \"a.njk\" %}"},
      {"{% include \"a.njk\" -%}", "{% include \"a.njk\" -%}"},
      {"{% include 'a.njk' %}", "{% include 'a.njk' %}"},
      {"{% include\"a.njk\" %}", "{% include\"a.njk\" %}"},
      {"{% include \"\" %}", "{% include \"\" %}"},
      {"{% includes \"a.njk\" %}", "{% includes \"a.njk\" %}"},
      {"{%{% include \"a.njk\" %}", "{%[A {{ who }}]"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ResolveIncludes(kWithPartials, c.text), c.want) << c.text;
}

// A caller's null counts as a value: {"b": null} replaces "db" and prints None, while c, absent
// from both maps, prints as empty. 1.0 keeps its decimal part because the merge leaves it a float.
TEST(RenderEntry, MergesCallerValuesKeyByKeyOverFreshDefaults) {
  Entry e{"test", "{{ a }}|{{ b }}|{{ c }}|{% if flag %}on{% else %}off{% endif %}|{{ extra }}",
          R"({"a": "da", "b": "db", "flag": true})", {}};
  struct Case {
    OrderedJson vars;
    std::string_view want;
  } cases[] = {
      {nullptr, "da|db||on|"},
      {OrderedJson::object(), "da|db||on|"},
      {{{"a", "A"}}, "A|db||on|"},
      {{{"flag", false}}, "da|db||off|"},
      {{{"flag", nullptr}, {"b", nullptr}}, "da|None||off|"},
      {{{"c", 3}, {"extra", 1.0}}, "da|db|3|on|1.0"},
  };
  for (const Case& c : cases) {
    // A null in the table stands for a caller who passes no variables at all.
    auto out = RenderEntry(e, c.vars.is_null() ? nullptr : &c.vars);
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(*out, c.want) << base::DumpJSON(c.vars);
  }
  // Nothing carries over from one render to the next.
  OrderedJson first = {{"a", "changed"}};
  ASSERT_TRUE(RenderEntry(e, &first));
  EXPECT_EQ(*RenderEntry(e, nullptr), "da|db||on|");
}

TEST(RenderEntry, ReturnsEngineErrorsUnchangedAndNoText) {
  Entry bad{"test", "line one\n{% if x %}never closed", "{}", {}};
  auto want = jinja::Template::Parse(bad.template_text);
  ASSERT_FALSE(want);
  auto got = RenderEntry(bad, nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), want.error().Message());
  EXPECT_TRUE(got.error().Is(jinja::kSyntaxError));

  // This template is well formed; it fails on the type of the value that the defaults give to
  // items.
  Entry lists{"test", "{{ items }}", R"({"items": [1, 2]})", {}};
  auto printed = RenderEntry(lists, nullptr);
  ASSERT_FALSE(printed);
  EXPECT_EQ(printed.error().Message(), "line 1: cannot print a list value: {{ items }}");

  // An include that names no partial reaches the engine and fails the render.
  Entry dangling{"test", "{% include \"a.njk\" %}{% include \"missing.njk\" %}", "{}", kTestPartials};
  auto out = RenderEntry(dangling, nullptr);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "line 1: unknown include: missing.njk");
}

// The partial's {{ who }} is parsed as part of the whole template, so it reads the same merged map
// as the text around it and follows the caller's value in both places.
TEST(RenderEntry, ExpandsIncludesBeforeParsingSoPartialsShareTheContext) {
  Entry e{"test", "{% include \"a.njk\" %}/{% include \"a.njk\" %}", R"({"who": "me"})", kTestPartials};
  OrderedJson vars = {{"who", "you"}};
  EXPECT_EQ(*RenderEntry(e, nullptr), "[A me]/[A me]");
  EXPECT_EQ(*RenderEntry(e, &vars), "[A you]/[A you]");
  // Entries without partials never expand, whatever their text says.
  Entry plain{"test", "{% raw %}{% include \"a.njk\" %}{% endraw %}", "{}", {}};
  EXPECT_EQ(*RenderEntry(plain, nullptr), "{% include \"a.njk\" %}");
}

// The default is null, so a field left out makes the condition false; an empty field and no field
// at all give the same text.
TEST(RenderTyped, OmitsEmptyFieldsSoDefaultsStay) {
  Entry e{"test", "{% if userPrompt %}Title for: {{ userPrompt }}{% else %}none{% endif %}",
          R"({"userPrompt": null})", {}};
  TypedField set[] = {{"userPrompt", "fix the build"}};
  TypedField empty[] = {{"userPrompt", ""}};
  EXPECT_EQ(*RenderTyped(e, set), "Title for: fix the build");
  EXPECT_EQ(*RenderTyped(e, empty), "none");
  EXPECT_EQ(*RenderTyped(e, {}), "none");
}

// The template reads no variable, so the error can only come from the type check on vars.
TEST(RenderEntry, RefusesVariablesThatAreNotAMap) {
  Entry e{"test", "x", "{}", {}};
  OrderedJson list = {1, 2};
  auto out = RenderEntry(e, &list);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "prompt variables must be a map");
}

}  // namespace
}  // namespace vorlan::prompts
