/*
 * Checks the model catalogue's lists, lookups, aliases, capability answers and team restrictions
 * against fixed expected values. Most tests are tables whose rows pair an input with the answer of
 * one or more catalogue functions, so a new rule usually means a new row. List sizes, positions
 * and some whole entries are pinned too, which makes adding, removing or reordering a model a
 * change here as well. The last two tests use a Config: one applies team controls and reads back
 * what stays allowed, the other reads a single instance from several threads.
 */
#include "config/catalogue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "config/config.h"

namespace vorlan::config {
namespace {

std::string IDOf(std::string_view selection, std::string_view model) {
  auto m = ModelOptionForSelection(selection, model);
  return m ? m->ID : "<none>";
}

TEST(ModelCatalogue, ListInvariants) {
  struct List {
    std::vector<ModelOption> entries;
    size_t size;
    std::string_view prefix;
    bool chatgpt, copilot, claude, parallel;
  };
  const List lists[] = {
      {VorlanModels(), 21, "vorlan:", false, false, false, true},
      {OpenAIModels(), 6, "chatgpt:", true, false, false, true},
      {ClaudeMaxModels(), 3, "claudemax:", false, false, true, false},
      {CopilotModels(), 23, "copilot:", false, true, false, true},
  };
  // Declared outside the loop on purpose: ids must be unique across all four lists, not only
  // within one, since a selection id alone has to name one entry.
  std::set<std::string> ids;
  for (const List& l : lists) {
    SCOPED_TRACE(l.prefix);
    EXPECT_EQ(l.entries.size(), l.size);
    for (const ModelOption& m : l.entries) {
      SCOPED_TRACE(m.ID);
      EXPECT_TRUE(ids.insert(m.ID).second) << "duplicate id";
      EXPECT_TRUE(m.ID.starts_with(l.prefix));
      EXPECT_EQ(m.IsChatGPTModel, l.chatgpt);
      EXPECT_EQ(m.IsCopilotModel, l.copilot);
      EXPECT_EQ(m.IsClaudeMaxModel, l.claude);
      EXPECT_EQ(m.ParallelToolCalls, l.parallel);
      EXPECT_EQ(m.ServiceTier, "");
      EXPECT_FALSE(m.Label.empty());
      EXPECT_FALSE(m.Value.empty());
      // Copilot values carry a "copilot-" prefix that the provider's own id lacks. This keeps
      // copilot-gpt-5.4 apart from the managed gpt-5.4, both for bare-value lookup and for team
      // controls, which compare values.
      if (l.copilot) {
        EXPECT_EQ(m.Value, "copilot-" + m.ProviderModelID);
        EXPECT_EQ(m.Provider, "GitHub Copilot");
      }
      // For the two subscription lists, the value and the id sent to the provider are the same
      // text. Managed entries are left out because theirs may differ, as kimi-k2.6 does.
      if (l.chatgpt || l.claude) EXPECT_EQ(m.Value, m.ProviderModelID);
    }
  }
  // The total is the sum of the four lists above, 21 + 6 + 3 + 23 = 53. Front and back pin that
  // the managed list comes first and the Copilot list last.
  const auto all = AvailableModels();
  ASSERT_EQ(all.size(), 53u);
  EXPECT_EQ(all.front().ID, "vorlan:auto");
  EXPECT_EQ(all.front().Value, "gemini-3-flash-preview");
  EXPECT_EQ(all.back().ID, "copilot:grok-code-fast-1");

  // Each call is a fresh copy.
  auto first = VorlanModels();
  first[0].Value = "changed";
  EXPECT_EQ(VorlanModels()[0].Value, "gemini-3-flash-preview");
}

TEST(ModelCatalogue, SpotEntries) {
  const auto managed = VorlanModels();
  // Indexes pin the order along with the contents. This entry is compared whole because its
  // provider id, with k2p6, cannot be derived from its value, with k2.6.
  EXPECT_EQ(managed[7], (ModelOption{"vorlan:kimi-k2.6", "Kimi K2.6", "New", "Moonshot",
                                     "kimi-k2.6", "accounts/fireworks/models/kimi-k2p6", "", "",
                                     false, false, false, true, "0.5x"}));
  EXPECT_EQ(managed[20].ID, "vorlan:nemotrol-3-super");
  EXPECT_EQ(managed[20].Label, "Nemotron 3 Super");
  EXPECT_EQ(
      ClaudeMaxModels()[2],
      (ModelOption{"claudemax:claude-opus-4-7", "Claude Opus 4.7", "New", "Claude Subscription",
                   "claude-opus-4-7", "claude-opus-4-7", "", "", false, false, true, false, ""}));
  EXPECT_EQ(OpenAIModels()[3].SystemPromptID, "vexil");
  EXPECT_EQ(OpenAIModels()[3].Provider, "ChatGPT Subscription");
  EXPECT_EQ(CopilotModels()[16].CreditMultiplier, "7.5x");
}

TEST(ModelCatalogue, Lookups) {
  struct Case {
    const char* selection;
    const char* model;
    const char* want_id;
  };
  // The rows show the precedence. A known selection beats a bare model, an unknown selection falls
  // through to the model, and a model that is itself a prefixed id beats even a known selection,
  // as in the row with " VORLAN:AUTO ". Prefixed ids and aliases match in any case and with outer
  // blanks, while a bare value must match exactly, so "GPT-5.4" finds nothing.
  const Case cases[] = {
      {"", "gpt-5.4", "vorlan:gpt-5.4"},
      {"chatgpt:gpt-5.4", "gpt-5.4", "chatgpt:gpt-5.4"},
      {"copilot:gpt-5.4", "gpt-5.4", "copilot:gpt-5.4"},
      {" CHATGPT:GPT-5.4 ", "", "chatgpt:gpt-5.4"},
      {"", "chatgpt:gpt-5.3-codex", "chatgpt:gpt-5.3-codex"},
      {"vorlan:nothing-here", "gpt-5.4", "vorlan:gpt-5.4"},
      {"", "GPT-5.4", "<none>"},
      {"vorlan:glm-5", "", "vorlan:glm-5.1"},
      {"", "glm-5", "vorlan:glm-5.1"},
      {"", "vorlan:glm-5", "vorlan:glm-5.1"},
      {"", " Codex ", "vorlan:gpt-5.3-codex"},
      {"Vorlan:Auto", "claude-opus-4-7", "vorlan:auto"},
      {"chatgpt:gpt-5.4", " VORLAN:AUTO ", "vorlan:auto"},
      {"", "copilot-gpt-5.4", "copilot:gpt-5.4"},
      {"", "unknown-model", "<none>"},
      {"", "", "<none>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IDOf(c.selection, c.model), c.want_id)
        << "selection \"" << c.selection << "\" model \"" << c.model << "\"";
  }
  // The selection must be enough by itself, with no model to fall back on.
  EXPECT_EQ(ModelOptionForSelection("copilot:gpt-5.4", "")->Value, "copilot-gpt-5.4");
}

TEST(ModelCatalogue, CanonicalForms) {
  struct Case {
    const char* selection;
    const char* model;
    const char* id;
    const char* value;
    const char* input;
  };
  // The three results differ once a prefix is involved. The id is the catalogue id, the value is
  // the bare model, and the input keeps a prefix only where the caller gave one: "gpt-5.4" stays
  // bare although its id is vorlan:gpt-5.4. Text that matches no entry comes back trimmed with its
  // case kept, in all three forms.
  const Case cases[] = {
      {"", "gpt-5.4", "vorlan:gpt-5.4", "gpt-5.4", "gpt-5.4"},
      {"", "chatgpt:gpt-5.3-codex", "chatgpt:gpt-5.3-codex", "gpt-5.3-codex",
       "chatgpt:gpt-5.3-codex"},
      {"chatgpt:gpt-5.4", "", "chatgpt:gpt-5.4", "gpt-5.4", "chatgpt:gpt-5.4"},
      {"", " GPT-5.4 ", "GPT-5.4", "GPT-5.4", "GPT-5.4"},
      {"", " claude-opus-4.6 ", "claudemax:claude-opus-4-6", "claude-opus-4-6", "claude-opus-4-6"},
      {"", "my-model", "my-model", "my-model", "my-model"},
      {"", "", "", "", ""},
      {"  ", "vorlan:auto", "vorlan:auto", "gemini-3-flash-preview", "vorlan:auto"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("selection \"") + c.selection + "\" model \"" + c.model + "\"");
    EXPECT_EQ(CanonicalModelSelectionID(c.selection, c.model), c.id);
    EXPECT_EQ(CanonicalModelValue(c.selection, c.model), c.value);
    EXPECT_EQ(CanonicalModelInput(c.selection, c.model), c.input);
  }
}

TEST(ModelCatalogue, AliasesAndProviderIDs) {
  EXPECT_EQ(normalizeModelAlias(" CODEX "), "gpt-5.3-codex");
  EXPECT_EQ(normalizeModelAlias("Minimax-M2.5"), "minimax-m2.7");
  // Text outside the alias table is trimmed but not lower-cased, so a custom model name keeps its
  // spelling.
  EXPECT_EQ(normalizeModelAlias(" Other-Model "), "Other-Model");
  // The alias applies to the part after the prefix, and the prefix is lower-cased with it. An id
  // that is already current passes through unchanged.
  EXPECT_EQ(normalizeModelSelectionID(" VORLAN:MINIMAX-M2.5"), "vorlan:minimax-m2.7");
  EXPECT_EQ(normalizeModelSelectionID("vorlan:glm-5.1"), "vorlan:glm-5.1");

  struct Case {
    const char* model;
    const char* want;
  };
  // Old spellings, suffixes such as -priority and -1m, and the copilot- prefix all reduce to the
  // id the provider expects. An unlisted name is only trimmed, and a blank one gives "".
  const Case cases[] = {
      {"GPT-5.4-Priority", "gpt-5.4"},
      {"claude-opus-4.6", "claude-opus-4-6"},
      {"gpt-5.4-1m", "gpt-5.4"},
      {"copilot-gpt-5.4", "gpt-5.4"},
      {"kimi-k2.6", "accounts/fireworks/models/kimi-k2p6"},
      {"KIMI-K2.5", "kimi-2.5"},
      {" not-listed ", "not-listed"},
      {"  ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ProviderModelIDForAlias(c.model), c.want) << c.model;

  // A selection or a model alone is enough to find the prompt id. A model not in the catalogue
  // gives "" rather than some default prompt.
  EXPECT_EQ(SystemPromptIDForSelection("vorlan:auto", ""), "vexil");
  EXPECT_EQ(SystemPromptIDForSelection("", "gpt-5.4"), "agent_gpt5_4");
  EXPECT_EQ(SystemPromptIDForSelection("", "nothing"), "");
  EXPECT_EQ(ServiceTierForSelection("", "gpt-5.4"), "");
}

TEST(ModelCatalogue, SelectionPredicates) {
  // These look only at the prefix, trimmed and in any case. What follows the colon need not exist
  // in the catalogue, as "CHATGPT:x" shows, while the value form copilot-gpt-5.4 has no such
  // prefix and is refused.
  EXPECT_TRUE(IsVorlanManagedSelectionID(" Vorlan:gpt-5.4"));
  EXPECT_FALSE(IsVorlanManagedSelectionID("gpt-5.4"));
  EXPECT_TRUE(IsChatGPTSelectionID("CHATGPT:x"));
  EXPECT_TRUE(IsCopilotSelectionID(" copilot:x "));
  EXPECT_FALSE(IsCopilotSelectionID("copilot-gpt-5.4"));
  EXPECT_TRUE(IsClaudeMaxSelectionID("ClaudeMax:claude-opus-4-7"));
  EXPECT_FALSE(IsClaudeMaxSelectionID("claude:x"));
}

TEST(ModelCatalogue, CapabilityPredicates) {
  struct Case {
    const char* model;
    bool xhigh, gemini, gemini_effort, adaptive, encrypted, parallel;
  };
  // The answer depends on the route as well as the model: gpt-5.4 has xhigh through chatgpt but
  // not through copilot, and claude-opus-4-7 allows parallel calls as a bare name but not as a
  // claudemax id. For an unlisted or blank name the reasoning answers are false, while parallel
  // tool calls default to true.
  const Case cases[] = {
      {"copilot:gpt-5.3-codex", true, false, false, false, false, true},
      {"vorlan:gpt-5.4-mini", true, false, false, false, true, true},
      {"claude-opus-4-7", false, false, false, true, true, true},
      {"models/gemini-2.5-pro", false, true, true, false, false, true},
      {"vorlan:auto", false, true, false, false, false, true},
      {"gemini-3.1-pro", false, true, true, false, false, true},
      {"copilot:gpt-5.4", false, false, false, false, false, true},
      {"chatgpt:gpt-5.4", true, false, false, false, true, true},
      {"kimi-k2.6", false, false, false, false, false, true},
      {"copilot-claude-opus-4.6", false, false, false, false, false, true},
      {"claudemax:claude-opus-4-6", false, false, false, true, true, false},
      {"claudemax:claude-opus-4-7", false, false, false, true, true, false},
      {"claude-sonnet-4.6", false, false, false, true, true, false},
      {"codex", true, false, false, false, true, true},
      {"unlisted-model", false, false, false, false, false, true},
      {"  ", false, false, false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(SupportsXHighReasoning(c.model), c.xhigh);
    EXPECT_EQ(IsGeminiModel(c.model), c.gemini);
    EXPECT_EQ(SupportsGeminiReasoningEffort(c.model), c.gemini_effort);
    EXPECT_EQ(SupportsAdaptiveReasoning(c.model), c.adaptive);
    EXPECT_EQ(SupportsEncryptedReasoningContent(c.model), c.encrypted);
    EXPECT_EQ(SupportsParallelToolCalls(c.model), c.parallel);
  }
}

TEST(ModelCatalogue, TeamControls) {
  Config cfg;
  // Without team controls the Config filters nothing, so this is the full catalogue.
  EXPECT_EQ(AvailableModels(&cfg).size(), 53u);
  EXPECT_FALSE(cfg.IsModelDisabled("gpt-5.4"));

  // Make trims each name and drops blank ones, so three inputs become the two values expected
  // below.
  cfg.SetRuntimeTeamControls(std::make_shared<RuntimeTeamControls>(
      RuntimeTeamControls::Make(true, {" gpt-5.4 ", "  ", "claude-opus-4-6"})));
  EXPECT_EQ(cfg.runtimeTeamControls()->DisabledModelValues,
            (std::set<std::string>{"gpt-5.4", "claude-opus-4-6"}));
  // Filtering goes by value, not by id. Disabling gpt-5.4 removes the managed and the ChatGPT
  // entry together, and claude-opus-4-6 removes the Claude subscription one, giving 53 - 3 = 50.
  // The Copilot entry stays because its value is copilot-gpt-5.4, and the -1m entry stays because
  // its value differs too.
  const auto available = AvailableModels(&cfg);
  std::vector<std::string> ids;
  for (const auto& m : available) ids.push_back(m.ID);
  auto has = [&](std::string_view id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  EXPECT_FALSE(has("vorlan:gpt-5.4"));
  EXPECT_FALSE(has("chatgpt:gpt-5.4"));
  EXPECT_FALSE(has("claudemax:claude-opus-4-6"));
  EXPECT_TRUE(has("copilot:gpt-5.4"));
  EXPECT_TRUE(has("vorlan:claude-opus-4-6-1m"));
  EXPECT_EQ(available.size(), 50u);
  EXPECT_EQ(ids[0], "vorlan:auto");
  EXPECT_EQ(ids[1], "vorlan:gpt-5.5");
  EXPECT_EQ(ids[2], "vorlan:gpt-5.4-1m");

  // Disabled values are compared after the alias rule.
  EXPECT_TRUE(cfg.IsModelDisabled(" claude-opus-4.6 "));
  // Case still counts after the alias rule, so the upper-case spelling is not taken as disabled.
  EXPECT_FALSE(cfg.IsModelDisabled("GPT-5.4"));
  EXPECT_FALSE(IsModelDisabled(nullptr, "gpt-5.4"));

  // The requested model is disabled, so the fallback is used, with its alias resolved to
  // gpt-5.3-codex.
  EXPECT_EQ(cfg.resolveAllowedModel("gpt-5.4", "codex"), "gpt-5.3-codex");
  // A blank request and a disabled fallback leave the first managed entry still allowed, which is
  // vorlan:auto with its value.
  EXPECT_EQ(cfg.resolveAllowedModel("  ", "gpt-5.4"), "gemini-3-flash-preview");

  // Every managed model off: the fallback as given (alias-normalized).
  std::vector<std::string> all;
  for (const auto& m : VorlanModels()) all.push_back(m.Value);
  cfg.SetRuntimeTeamControls(
      std::make_shared<RuntimeTeamControls>(RuntimeTeamControls::Make(false, all)));
  EXPECT_EQ(cfg.resolveAllowedModel("gpt-5.4", "codex"), "gpt-5.3-codex");
  // No model is configured here, so this is the default, returned even though the controls now
  // disable it.
  EXPECT_EQ(cfg.AgentModel(), "gpt-5.4");
}

}  // namespace
}  // namespace vorlan::config

namespace vorlan::config {
namespace {

// One loaded Config read from several threads at once, as the agent and its
// tools do; under TSan this finds any hidden shared state in the lookups.
TEST(ModelCatalogue, ConcurrentReadersOfOneConfig) {
  Config cfg;
  // The text is decoded directly, without Load, so the test touches no file. A failure stops the
  // test here, before any thread starts.
  ASSERT_TRUE(
      cfg.Unmarshal("[inference]\nmodel = \"codex\"\nmodel_selection_id = \"vorlan:auto\"\n"));
  // Set before the threads start: a Config may be shared by readers only while nobody changes it.
  cfg.SetRuntimeTeamControls(
      std::make_shared<RuntimeTeamControls>(RuntimeTeamControls::Make(true, {"gpt-5.4"})));
  std::vector<std::thread> readers;
  // The threads count mismatches in an atomic instead of asserting, and the total is checked once
  // after the join.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (cfg.AgentModel() != "gpt-5.3-codex") ++wrong;
        if (cfg.AgentModelSelectionID() != "vorlan:auto") ++wrong;
        // One disabled value hides two entries, the managed and the ChatGPT gpt-5.4, so 53 - 2 =
        // 51.
        if (AvailableModels(&cfg).size() != 51u) ++wrong;
        if (!SupportsXHighReasoning("copilot:gpt-5.3-codex")) ++wrong;
        if (cfg.Marshal().empty()) ++wrong;
      }
    });
  }
  // The lambdas hold cfg and wrong by reference, so every thread must end before the total is read
  // and these locals go away.
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace vorlan::config
