// Every registered entry against python3-jinja2: the expanded template
// rendered with the merged variables must come out byte for byte the same.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jinja/oracle_test_support.h"
#include "prompts/entries.h"
#include "prompts/prompts.h"

namespace vorlan::prompts {
namespace {

using base::OrderedJson;
using jinja::testing::Oracle;

// The registry holds only render operations; the entries behind them are
// reached through the per-id packages.
const Entry* EntryFor(RenderFunc f) {
  if (f == &vexil::RenderMap) return &vexil::TheEntry();
  if (f == &createCommitNameFromConversation::RenderMap) return &createCommitNameFromConversation::TheEntry();
  if (f == &contextSummary::RenderMap) return &contextSummary::TheEntry();
  if (f == &contextSummaryShort::RenderMap) return &contextSummaryShort::TheEntry();
  return nullptr;
}

std::vector<OrderedJson> AgentVariableSets() {
  std::vector<OrderedJson> out;
  out.push_back(OrderedJson::object());  // defaults alone
  const char* families[][3] = {{"", "", ""}, {"isOpenAIModel", "", ""}, {"isAnthropicModel", "", ""},
                               {"isKimiModel", "", ""}, {"isOpenAIModel", "isKimiModel", ""}};
  for (const char* mode : {"default", "plan", "orchestrator", "daemon_orchestrator"}) {
    for (const char* experience : {"developer", "workflow"}) {
      for (const auto& family : families) {
        for (int tools = 0; tools < 4; tools++) {
          for (bool external : {false, true}) {
            for (bool dated : {false, true}) {
              OrderedJson v = {{"mode", mode},
                               {"experienceMode", experience},
                               {"allowExternalAccess", external},
                               {"currentDate", dated ? OrderedJson("2026-12-15") : OrderedJson(nullptr)},
                               {"isOpenAIModel", false},
                               {"isAnthropicModel", false},
                               {"isKimiModel", false},
                               {"includeMemoryTools", true},
                               {"includeVisualizerTool", (tools & 1) != 0},
                               {"includeArtifactTool", (tools & 2) != 0}};
              for (const char* flag : family) {
                if (*flag) v[flag] = true;
              }
              out.push_back(std::move(v));
            }
          }
        }
      }
    }
  }
  return out;
}

TEST(CatalogueOracle, EveryRegisteredEntryRendersAsJinja2Does) {
  Oracle& oracle = Oracle::Shared();
  ASSERT_TRUE(oracle.Available()) << "cannot start " << jinja::testing::kPython;
  auto sets = AgentVariableSets();
  int entries = 0;
  for (const CatalogueId& c : Catalogue()) {
    if (c.render == nullptr) continue;
    const Entry* e = EntryFor(c.render);
    ASSERT_NE(e, nullptr) << c.id << " is registered but the test cannot reach its entry";
    entries++;
    std::string expanded = e->partials.empty() ? std::string(e->template_text) : ResolveIncludes(*e, e->template_text);
    auto defaults = base::ParseOrderedJSON(e->defaults);
    ASSERT_TRUE(defaults) << c.id;
    std::vector<OrderedJson> merged;
    for (const OrderedJson& vars : sets) {
      OrderedJson m = *defaults;
      for (const auto& [k, v] : vars.items()) m[k] = v;
      merged.push_back(std::move(m));
    }
    auto want = oracle.RenderMany(expanded, merged);
    ASSERT_EQ(want.size(), sets.size()) << c.id;
    for (size_t i = 0; i < sets.size(); i++) {
      ASSERT_TRUE(want[i].ok) << c.id << ": jinja2 failed: " << want[i].message;
      auto got = c.render(i == 0 ? nullptr : &sets[i]);
      ASSERT_TRUE(got) << c.id << " " << base::DumpJSON(sets[i]) << ": " << got.error().Message();
      ASSERT_EQ(*got, want[i].text) << c.id << " " << base::DumpJSON(sets[i]);
    }
  }
  EXPECT_GE(entries, 1);
}

}  // namespace
}  // namespace vorlan::prompts
