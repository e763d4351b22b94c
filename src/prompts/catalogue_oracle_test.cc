// Every registered entry against python3-jinja2: the expanded template
// rendered with the merged variables must come out byte for byte the same.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "jinja/oracle_test_support.h"
#include "prompts/entries.h"
#include "prompts/prompts.h"

namespace vorlan::prompts {
namespace {

using base::OrderedJson;
using jinja::testing::Oracle;

// The registry holds only render operations; the entries behind them are
// reached through the per-id packages, found here by the id of their folder.
const Entry* EntryFor(std::string_view id) {
#define VORLAN_PROMPT_ENTRY(name) \
  if (id == #name) return &name::TheEntry();
#include "prompts/entry_ids.inc"
#undef VORLAN_PROMPT_ENTRY
  return nullptr;
}

// Variable maps of one entry reaching its own branches: testdata/<id>.json,
// an array of objects, when the entry has one. Kept out of the library.
std::vector<OrderedJson> FixtureSets(std::string_view id) {
  std::string path = std::string(VORLAN_TEST_SOURCE_DIR) + "/testdata/" + std::string(id) + ".json";
  std::ifstream in(path);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = base::ParseOrderedJSON(text.str());
  EXPECT_TRUE(parsed && parsed->is_array()) << path << " must hold an array of variable maps";
  if (!parsed || !parsed->is_array()) return {};
  std::vector<OrderedJson> out;
  for (auto& v : *parsed) {
    EXPECT_TRUE(v.is_object()) << path;
    if (v.is_object()) out.push_back(v);
  }
  return out;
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
  const auto agentSets = AgentVariableSets();
  int entries = 0;
  for (const CatalogueId& c : Catalogue()) {
    if (c.render == nullptr) continue;
    // An alias renders another entry's folder through that entry's operation.
    const Entry* e = EntryFor(c.id);
    if (e == nullptr) continue;
    entries++;
    std::string expanded = e->partials.empty() ? std::string(e->template_text) : ResolveIncludes(*e, e->template_text);
    auto defaults = base::ParseOrderedJSON(e->defaults);
    ASSERT_TRUE(defaults) << c.id;
    std::vector<OrderedJson> sets = agentSets;
    for (OrderedJson& v : FixtureSets(c.id)) sets.push_back(std::move(v));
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
