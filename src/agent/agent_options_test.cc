// The construction options the engine's internal agents and the sub-agent
// factory use, each applied to a bare record: exactly the field it sets,
// with the option's rule (trims, positive-only turns, the empty tool set,
// resilient on then off, arguments captured when the option is made).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "base/vfs.h"
#include "lsp/lsp.h"
#include "tools/testing/families.h"

namespace vorlan::agent {

// Applies options to freshly built records and compares what they leave there with the expected
// state. The tag carries no data; it only selects the AgentAccess specialisation that holds the
// whole test. Run creates the objects to be passed in, then a table of cases, each pairing a
// function that makes the options with a check on the finished record. A loop makes each case's
// options once, sends them through Applied twice, and checks both records, so an option that gave
// its captured value away on first use would fail the second check.
struct OptionsTag {};

// Opens the class: it builds a bare record with the private constructor and
// reads what each option set before New's later steps change it.
template <>
struct AgentAccess<OptionsTag> {
  // The options come from a function and not a ready list, so a case can change its arguments
  // after making an option and show that the option kept the old ones. The check gets a const
  // agent and can only read.
  struct Case {
    std::string name;
    std::function<std::vector<Option>()> options;  // made fresh for each case
    std::function<void(const Agent&)> check;
  };

  // A record as New starts it, before defaults, with these options applied.
  static std::shared_ptr<Agent> Applied(const std::vector<Option>& options) {
    // make_shared could not call the private constructor, so the record is allocated here, inside
    // the class that may. No defaults are applied, which is why the case for zero turns expects
    // maxTurns to be 0.
    std::shared_ptr<Agent> a(new Agent());
    // The order of the list counts: the cases with several options rely on the last valid one
    // winning.
    for (const Option& o : options) o(*a);
    return a;
  }

  static void Run() {
    // This client, the bus, the manager and the file system are compared as shared pointers, which
    // tests identity: the record must hold this very object, not an equal one.
    auto client = std::make_shared<http::transport::HTTPClient>();
    auto bus = std::make_shared<agent::EventBus>();
    auto manager = lsp::NewManager("/work", nullptr);
    auto fs = base::NewMemMapFs();
    ToolPtr tool = std::make_shared<tools::testing::PlainFamily>("mine", std::vector<std::string>{"my_tool"});
    // The expected pair comes from the same function the option uses, with the same padded name,
    // so the test does not fix how a canonical model or selection is spelled.
    const auto [sonnetModel, sonnetSelection] = canonicalModelSelection(" claude-sonnet-4-6 ", "");

    // Several lambdas capture the locals above by reference, so the table must not outlive Run.
    const std::vector<Case> cases = {
        {"WithModel: the later one, canonical",
         [] { return std::vector<Option>{WithModel("gpt-5.4"), WithModel(" claude-sonnet-4-6 ")}; },
         [&](const Agent& a) {
           // Model and selection are both checked, as one left over from the first option would
           // mean the pair was only half replaced.
           EXPECT_EQ(a.Choice().Model(), sonnetModel);
           EXPECT_EQ(a.Choice().SelectionID(), sonnetSelection);
         }},
        {"WithBaseURL: trimmed", [] { return std::vector<Option>{WithBaseURL("  http://gw.test/v1 \n")}; },
         [](const Agent& a) { EXPECT_EQ(a.settings.baseURL, "http://gw.test/v1"); }},
        {"WithHTTPClient", [&] { return std::vector<Option>{agent::WithHTTPClient(client)}; },
         [&](const Agent& a) { EXPECT_EQ(a.httpClient, client); }},
        {"WithMaxTurns: only a positive count",
         [] { return std::vector<Option>{WithMaxTurns(7), WithMaxTurns(0), WithMaxTurns(-3)}; },
         [](const Agent& a) { EXPECT_EQ(a.settings.maxTurns, 7); }},
        {"WithMaxTurns: zero keeps the default", [] { return std::vector<Option>{WithMaxTurns(0)}; },
         [](const Agent& a) { EXPECT_EQ(a.settings.maxTurns, 0); }},
        {"WithAutoAccept", [] { return std::vector<Option>{WithAutoAccept(true)}; },
         [](const Agent& a) { EXPECT_TRUE(a.Executor().AutoAccept()); }},
        {"WithInteractiveMode", [] { return std::vector<Option>{WithInteractiveMode(true)}; },
         [](const Agent& a) { EXPECT_TRUE(a.settings.interactiveMode); }},
        {"WithDisableTerminal", [] { return std::vector<Option>{WithDisableTerminal(true)}; },
         [](const Agent& a) { EXPECT_TRUE(a.settings.disableTerminal); }},
        {"WithEnableTmuxInteractiveTerminal", [] { return std::vector<Option>{WithEnableTmuxInteractiveTerminal(true)}; },
         [](const Agent& a) { EXPECT_TRUE(a.settings.enableTmuxInteractiveTerminal); }},
        {"WithDisableBrowser", [] { return std::vector<Option>{WithDisableBrowser(true)}; },
         [](const Agent& a) { EXPECT_TRUE(a.settings.disableBrowser); }},
        {"WithToolset: the list", [&] { return std::vector<Option>{WithToolset(std::vector<ToolPtr>{tool})}; },
         [&](const Agent& a) {
           // ASSERT and not EXPECT, because the next line dereferences the optional. It returns
           // from this lambda only, so the remaining cases still run.
           ASSERT_TRUE(a.customTools.has_value());
           // Compares length and then the pointers, so the same tool object must come through.
           EXPECT_EQ(*a.customTools, std::vector<ToolPtr>{tool});
         }},
        {"WithToolset: an absent list is an empty one", [] { return std::vector<Option>{WithToolset(std::nullopt)}; },
         [](const Agent& a) {
           // Having a value is the point here: it separates no tools from the case without
           // WithToolset, where the optional stays unset.
           ASSERT_TRUE(a.customTools.has_value());
           EXPECT_TRUE(a.customTools->empty());
         }},
        {"WithToolset: an empty list", [] { return std::vector<Option>{WithToolset(std::vector<ToolPtr>{})}; },
         [](const Agent& a) {
           // The same outcome as for nullopt, so callers need not tell an absent list from an
           // empty one.
           ASSERT_TRUE(a.customTools.has_value());
           EXPECT_TRUE(a.customTools->empty());
         }},
        {"no WithToolset: the default tools", [] { return std::vector<Option>{}; },
         [](const Agent& a) { EXPECT_FALSE(a.customTools.has_value()); }},
        {"WithEventBus", [&] { return std::vector<Option>{WithEventBus(bus)}; },
         [&](const Agent& a) { EXPECT_EQ(a.Events().Bus(), bus); }},
        {"WithRequestTrackingTags: the list when made",
         [] {
           std::vector<std::string> tags = {"feature:memory", "observer"};
           Option o = WithRequestTrackingTags(tags);
           // Comes after the option is made. A closure that referred to this vector would show
           // three tags, or read a dead local; its own copy keeps two.
           tags.push_back("added later");
           return std::vector<Option>{o};
         },
         [](const Agent& a) {
           // The parentheses around the expected vector are needed: the preprocessor would
           // otherwise split the macro's arguments at the comma inside the braces.
           EXPECT_EQ(a.settings.requestTrackingTags, (std::vector<std::string>{"feature:memory", "observer"}));
         }},
        {"WithSharedLSPManager", [&] { return std::vector<Option>{WithSharedLSPManager(manager)}; },
         [&](const Agent& a) { EXPECT_EQ(a.LSP().Manager(), manager); }},
        {"WithSkipMCP", [] { return std::vector<Option>{WithSkipMCP(true)}; },
         [](const Agent& a) { EXPECT_TRUE(a.settings.skipMCP); }},
        {"WithExtraContext: kept as given",
         [] {
           std::string text = "  the extra context \n";
           Option o = WithExtraContext(text, " parent ");
           // Changes the local only; the option already holds the earlier text.
           text = "changed";
           return std::vector<Option>{o};
         },
         [](const Agent& a) {
           // The pair is text, then source. Spaces and the line break must survive, in contrast to
           // the trimmed URL and sub-agent model.
           EXPECT_EQ(a.Prompt().ExtraContext().first, "  the extra context \n");
           EXPECT_EQ(a.Prompt().ExtraContext().second, " parent ");
         }},
        {"WithTrainingMode", [] { return std::vector<Option>{WithTrainingMode(true)}; },
         [](const Agent& a) { EXPECT_TRUE(a.settings.trainingMode); }},
        {"WithSubagentModel: trimmed", [] { return std::vector<Option>{WithSubagentModel("  gpt-5.4-mini \t")}; },
         [](const Agent& a) { EXPECT_EQ(a.Choice().SubagentModel(), "gpt-5.4-mini"); }},
        {"WithResilientMode: on sets both policies", [] { return std::vector<Option>{WithResilientMode(true)}; },
         [](const Agent& a) {
           EXPECT_TRUE(a.settings.resilientMode);
           // Both policies are compared as whole values with what the default functions return, so
           // the expectation follows a change to those defaults.
           EXPECT_EQ(a.settings.resilienceConfig, DefaultResilienceConfig());
           EXPECT_EQ(a.models.Settings().rateLimit, ResilientRateLimitConfig());
         }},
        {"WithResilientMode: on then off keeps the policies",
         [] { return std::vector<Option>{WithResilientMode(true), WithResilientMode(false)}; },
         [](const Agent& a) {
           // Only the switch goes back. Both policies keep the values the first option wrote,
           // since off skips that block.
           EXPECT_FALSE(a.settings.resilientMode);
           EXPECT_EQ(a.settings.resilienceConfig, DefaultResilienceConfig());
           EXPECT_EQ(a.models.Settings().rateLimit, ResilientRateLimitConfig());
         }},
        {"WithResilientMode: off alone changes no policy", [] { return std::vector<Option>{WithResilientMode(false)}; },
         [](const Agent& a) {
           EXPECT_FALSE(a.settings.resilientMode);
           // A bare record is expected to start with value-initialised policies, so equality with
           // {} shows that off wrote to neither.
           EXPECT_EQ(a.settings.resilienceConfig, ResilienceConfig{});
           EXPECT_EQ(a.models.Settings().rateLimit, RateLimitConfig{});
         }},
        {"WithNativeToolSearch", [] { return std::vector<Option>{WithNativeToolSearch(true)}; },
         [](const Agent& a) { EXPECT_TRUE(a.Tools().NativeToolSearchEnabled()); }},
        {"WithFilesystem", [&] { return std::vector<Option>{WithFilesystem(fs)}; },
         [&](const Agent& a) { EXPECT_EQ(a.fs, fs); }},
    };
    for (const Case& c : cases) {
      // Adds the case name to a failure message, as the checks share one loop and line numbers
      // alone would not tell a first run from a second.
      SCOPED_TRACE(c.name);
      // Made once and used for both records below; calling c.options() again would hide an option
      // that works only once.
      const std::vector<Option> options = c.options();
      c.check(*Applied(options));
      // An option may be applied to more than one agent; each gets its own.
      c.check(*Applied(options));
    }
  }
};

namespace {

// One gtest case covers the whole table, so a filter cannot pick a single option; the trace names
// the one that failed.
TEST(AgentConstructionOptions, EachSetsItsFieldByItsRule) { AgentAccess<OptionsTag>::Run(); }

}  // namespace
}  // namespace vorlan::agent
