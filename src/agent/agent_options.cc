// The construction options. Each copies its argument into the record; New
// applies them in order, so a later option of the same kind wins.
#include <cctype>

#include "agent/agent.h"
#include "base/gostr.h"

namespace vorlan::agent {

// Makes the closures that configure an Agent under construction. The public functions below either
// forward to this struct or build a small lambda themselves; both capture the argument by value,
// and nothing reaches an agent until the closure is called on one. A closure then writes to a
// field of the record, to its settings, or to a part reached through the agent. Captured values
// are copied out and not moved, so one option can serve several agents, and those holding a shared
// pointer give each agent the same object. Rules on the input run either when the option is made,
// such as trimming, or when it is applied, such as the test for a positive number.
struct AgentOptionAccess {
  // One setter per plain field: the option copies its argument in.
#define VORLAN_FIELD_OPTION(field)                                                \
  template <typename Value>                                                       \
  static Option set_##field(Value value) {                                        \
    return [value = std::move(value)](Agent& a) { a.field = value; };             \
  }
  // Each line expands to a static template, here set_appContext, whose value type is deduced from
  // the caller; any conversion to the field's type happens at the assignment inside the closure.
  VORLAN_FIELD_OPTION(appContext)
  VORLAN_FIELD_OPTION(fs)
  VORLAN_FIELD_OPTION(givenSecrets)
  VORLAN_FIELD_OPTION(httpClient)
  VORLAN_FIELD_OPTION(repoConfig)
#undef VORLAN_FIELD_OPTION
  // One setter per plain setting (agent_settings.h).
#define VORLAN_SETTING_OPTION(field)                                              \
  template <typename Value>                                                       \
  static Option set_##field(Value value) {                                        \
    return [value = std::move(value)](Agent& a) { a.settings.field = value; };    \
  }
  VORLAN_SETTING_OPTION(artifactEnabled)
  VORLAN_SETTING_OPTION(baseURL)
  VORLAN_SETTING_OPTION(cliVersion)
  VORLAN_SETTING_OPTION(debugMode)
  VORLAN_SETTING_OPTION(disableBrowser)
  VORLAN_SETTING_OPTION(disableTerminal)
  VORLAN_SETTING_OPTION(dryRun)
  VORLAN_SETTING_OPTION(duplicateToolEnabled)
  VORLAN_SETTING_OPTION(enableTmuxInteractiveTerminal)
  VORLAN_SETTING_OPTION(interactiveMode)
  VORLAN_SETTING_OPTION(lspDiagnosticsOnFileRead)
  VORLAN_SETTING_OPTION(requestTrackingTags)
  VORLAN_SETTING_OPTION(skipMCP)
  VORLAN_SETTING_OPTION(trajectoryMode)
  VORLAN_SETTING_OPTION(trainingMode)
  VORLAN_SETTING_OPTION(visualizerEnabled)
#undef VORLAN_SETTING_OPTION

  static Option model(std::string m) {
    return [m = std::move(m)](Agent& a) {
      // Resolved when the option is applied. Model and selection come from one call, so the pair
      // handed to Start always belongs together.
      auto [value, selection] = canonicalModelSelection(m, "");
      a.choice.Start(value, selection);
    };
  }
  // Only a value above 0 replaces the default.
  static Option positive_maxTurns(int64_t n) {
    return [n](Agent& a) {
      // An ignored value also leaves alone what an earlier option set: 7, then 0, then -3 ends at
      // 7.
      if (n > 0) a.settings.maxTurns = n;
    };
  }
  static Option positive_maxContextTokens(int64_t n) {
    return [n](Agent& a) {
      if (n > 0) a.settings.maxContextTokens = n;
    };
  }
  static Option extraContext(std::string text, std::string source) {
    return [text = std::move(text), source = std::move(source)](Agent& a) {
      // Neither string is trimmed, so surrounding spaces and line breaks are handed on as given.
      a.systemPrompt.SetExtraContext(text, source);
    };
  }
  static Option systemPromptOverride(std::string text) {
    return [text = std::move(text)](Agent& a) { a.systemPrompt.SetOverride(text); };
  }
  static Option toolset(std::optional<std::vector<ToolPtr>> list) {
    // The assignment always gives customTools a value, even for nullopt. An engaged but empty list
    // means no tools, while a customTools never assigned stands for the default ones.
    return [list = std::move(list)](Agent& a) { a.customTools = list.value_or(std::vector<ToolPtr>{}); };
  }
  static Option noSessionTitle() {
    // The task put in place returns at once and touches neither the context nor the text.
    return [](Agent& a) { a.titles.SetTask([](const base::Context&, const std::string&) {}); };
  }
  static Option resilient(bool on) {
    return [on](Agent& a) {
      a.settings.resilientMode = on;
      // Turning it off keeps the policies already chosen.
      if (on) {
        a.settings.resilienceConfig = DefaultResilienceConfig();
        // The same field modelCallTimings may write, so a resilient option applied after it
        // replaces the backoff given there.
        a.models.Settings().rateLimit = ResilientRateLimitConfig();
      }
    };
  }
  static Option modelCallTimings(ModelCallTimings timings) {
    return [timings](Agent& a) {
      // A reference, so the writes below land in the agent's own settings and not in a copy.
      ModelCallSettings& settings = a.models.Settings();
      // The test is for presence, not for the value: a zero that was given is stored like any
      // other.
      if (timings.idleStreamLimit) settings.idleStreamLimit = *timings.idleStreamLimit;
      if (timings.idleStreamTick) settings.idleStreamTick = *timings.idleStreamTick;
      // New derives the effective limit from the base after the options run,
      // and a model switch derives it again, so the base is what is set.
      if (timings.firstResponseTimeout) {
        settings.baseFirstResponseTimeout = *timings.firstResponseTimeout;
        settings.firstResponseTimeout = *timings.firstResponseTimeout;
      }
      if (timings.rateLimit) settings.rateLimit = *timings.rateLimit;
    };
  }
};

using A = AgentOptionAccess;

Option WithModel(std::string model) { return A::model(std::move(model)); }
Option WithRequestTrackingTags(std::vector<std::string> tags) {
  return A::set_requestTrackingTags(std::move(tags));
}
Option WithDryRun(bool on) { return A::set_dryRun(on); }
// Trimmed once, when the option is made; the closure holds the finished string.
Option WithBaseURL(std::string url) { return A::set_baseURL(base::TrimSpace(url)); }
Option WithExperienceMode(std::string mode) {
  // The mode is passed on as given, with no trimming or case folding at this point.
  return [mode = std::move(mode)](Agent& a) { a.Choice().SetExperienceMode(mode); };
}
Option WithMaxTurns(int64_t n) { return A::positive_maxTurns(n); }
Option WithMaxContextTokens(int64_t n) { return A::positive_maxContextTokens(n); }
// Before New builds the planning tool these only set the switches.
Option WithAutoAcceptPlans(bool on) {
  return [on](Agent& a) { a.Plan().SetAutoAcceptPlans(on); };
}
Option WithPlanOnly(bool on) {
  return [on](Agent& a) { a.Plan().SetPlanOnly(on); };
}
Option WithAutoAccept(bool on) {
  // The executor is looked up when the option runs, so it must exist on the record by then.
  return [on](Agent& a) { a.Executor().SetAutoAccept(on); };
}
Option WithInteractiveMode(bool on) { return A::set_interactiveMode(on); }
Option WithVisualizerEnabled(bool on) { return A::set_visualizerEnabled(on); }
Option WithArtifactEnabled(bool on) { return A::set_artifactEnabled(on); }
Option WithDisableTerminal(bool on) { return A::set_disableTerminal(on); }
Option WithEnableTmuxInteractiveTerminal(bool on) { return A::set_enableTmuxInteractiveTerminal(on); }
Option WithTrajectoryMode(bool on) { return A::set_trajectoryMode(on); }
Option WithDisableBrowser(bool on) { return A::set_disableBrowser(on); }
Option WithSkipMCP(bool on) { return A::set_skipMCP(on); }
Option WithDuplicateTool(bool on) { return A::set_duplicateToolEnabled(on); }
Option WithLSPDiagnosticsOnFileRead(bool on) { return A::set_lspDiagnosticsOnFileRead(on); }
Option WithLSPDiagnosticsOnFileWrite(bool on) {
  // The switch for writes lives in the executor, unlike the one for reads above, which is a plain
  // setting.
  return [on](Agent& a) { a.Executor().SetLSPDiagnosticsOnWrite(on); };
}
Option WithSharedLSPManager(std::shared_ptr<lsp::Manager> manager) {
  // The closure shares ownership, so agents built with copies of this option use one manager.
  return [manager = std::move(manager)](Agent& a) { a.LSP().SetManager(manager); };
}
Option WithGivenSecrets(std::shared_ptr<SecretValues> secrets) {
  // A null set is replaced here and not in the closure, so this option never stores null, and
  // agents given the same option share the one new set.
  if (!secrets) secrets = std::make_shared<SecretValues>();
  return A::set_givenSecrets(std::move(secrets));
}
Option WithHTTPClient(std::shared_ptr<http::transport::HTTPClient> client) {
  // Unlike the secrets above, a null client is not replaced: it is stored and overrides an earlier
  // one.
  return A::set_httpClient(std::move(client));
}
Option WithCLIVersion(std::string version) { return A::set_cliVersion(std::move(version)); }
Option WithFilesystem(base::FileSystemPtr fs) { return A::set_fs(std::move(fs)); }
Option WithExtraContext(std::string text, std::string source) {
  return A::extraContext(std::move(text), std::move(source));
}
Option WithSystemPromptOverride(std::string text) {
  return A::systemPromptOverride(std::move(text));
}
Option WithRepoConfig(std::shared_ptr<repoconfig::Config> cfg) { return A::set_repoConfig(std::move(cfg)); }
Option WithToolset(std::optional<std::vector<ToolPtr>> tools) { return A::toolset(std::move(tools)); }
Option WithAppContext(context::AppContextPtr app) { return A::set_appContext(std::move(app)); }
Option WithEventBus(std::shared_ptr<EventBus> bus) {
  return [bus = std::move(bus)](Agent& a) { a.Events().SetBus(bus); };
}
Option WithTrainingMode(bool on) { return A::set_trainingMode(on); }
Option WithDebugMode(bool on) { return A::set_debugMode(on); }
Option WithSubagentModel(std::string model) {
  // Trimming happens in the capture, so it runs once however many agents the option is applied to.
  return [model = base::TrimSpace(model)](Agent& a) { a.Choice().SetSubagentModel(model); };
}
Option WithResilientMode(bool on) { return A::resilient(on); }
Option WithNativeToolSearch(bool on) {
  return [on](Agent& a) { a.Tools().SetNativeToolSearchEnabled(on); };
}
Option WithoutSessionTitle() { return A::noSessionTitle(); }
Option WithModelCallTimings(ModelCallTimings timings) { return A::modelCallTimings(timings); }

// Folds free text into one of two modes. " WorkFlow " becomes "workflow"; an empty string,
// "developer" and any unknown word such as "plan" become "developer".
std::string normalizeExperienceMode(std::string_view mode) {
  std::string m = base::TrimSpace(mode);
  // The cast to unsigned char is required: tolower is undefined for negative values, which bytes
  // above 127 have where char is signed.
  for (char& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return m == "workflow" ? "workflow" : "developer";
}

}  // namespace vorlan::agent
