/*
 * Proposes new tasks from a project's recent sessions with two model runs. Generate picks the
 * sessions, turns the newest into transcripts, has a first run condense them and hands only that
 * summary to a second run that proposes tasks. The answer is then parsed, filtered against itself,
 * the summary and earlier proposals, and cut to the wanted count. Having nothing to work on is a
 * skip, not an error, and is noticed as early as possible to save model runs. LatestSessionEnd
 * selects sessions the same way, so its value can be compared with the one Generate reports.
 */
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/defaults/defaults.h"
#include "base/gostr.h"
#include "base/json.h"
#include "context/context.h"
#include "prompts/prompts.h"
#include "suggestedtasks/suggestedtasks.h"
#include "telemetry/sessionpersist/sessionpersist.h"

namespace vorlan::suggestedtasks {
namespace {

namespace sp = telemetry::sessionpersist;

// Each id names both the template to render and the agent run that sends it.
constexpr std::string_view kSummaryPromptID = "suggestedTasksSummary";
constexpr std::string_view kTasksPromptID = "suggestedTasks";

// A skip is a successful result without tasks. It still carries the latest end, which can serve as
// since in a later call.
Generation skipped(int64_t latestEnd) {
  Generation g;
  g.Skipped = true;
  g.LatestEndUnix = latestEnd;
  return g;
}

// What both runs share. An empty baseURL or model is not passed on to the agent as an option.
struct runSettings {
  std::string projectRoot;
  std::shared_ptr<config::Config> cfg;
  std::string baseURL;
  std::string model;
};

// One fresh tool-less agent, one run of the prompt under its own id; the
// run's final text.
base::Result<std::string> runPrompt(const base::Context& ctx, const runSettings& s, std::string_view promptID,
                                    const std::string& prompt, std::string_view effort) {
  context::AppContextPtr app = context::NewContext();
  app->WithReasoningEffort(std::string(effort));
  // Properties may be null; then, or with a blank id, the run has no current user.
  const std::string userID =
      s.cfg->Properties ? base::TrimSpace(s.cfg->Properties->Auth.UserId) : std::string();
  if (!userID.empty()) app->WithCurrentUser(context::CurrentUser{userID, "", "", ""});

  std::vector<agent::Option> options = {agent::WithDryRun(true),
                                        agent::WithDisableTerminal(true),
                                        agent::WithDisableBrowser(true),
                                        agent::WithInteractiveMode(false),
                                        agent::WithToolset(std::vector<agent::ToolPtr>{}),
                                        // Never shown as a thread: naming it would be a model
                                        // request for nothing.
                                        agent::WithoutSessionTitle()};
  if (!s.baseURL.empty()) options.push_back(agent::WithBaseURL(s.baseURL));
  if (!s.model.empty()) options.push_back(agent::WithModel(s.model));
  options.push_back(agent::WithAppContext(app));

  agent::AgentPtr a = agent::New(s.projectRoot, s.cfg, std::move(options));
  auto [text, err] = a->RunStreaming(ctx, std::string(promptID), prompt, {});
  // Closed before the error is looked at, so a failed run closes its agent too.
  a->Close();
  if (err) return base::Fail(*err);
  return text;
}

base::Result<std::string> summarizeConversationWithLLM(const base::Context& ctx, const runSettings& s,
                                                       const std::string& conversations) {
  // Blank input costs no model run; Generate takes the empty summary as a skip.
  if (base::TrimSpace(conversations).empty()) return std::string();
  base::OrderedJson vars = {{"transcript", conversations}};
  auto prompt = prompts::Render(kSummaryPromptID, vars);
  if (!prompt) return base::Fail(prompt.error());
  auto text = runPrompt(ctx, s, kSummaryPromptID, *prompt, "low");
  if (!text) return base::Fail(text.error());
  return base::TrimSpace(*text);
}

// Gives an empty text when there are none, so the prompt then carries no heading without a list.
std::string previousTasksText(const std::vector<SuggestedTask>& previous) {
  if (previous.empty()) return {};
  std::string out =
      "\nPreviously suggested tasks (You MUST NOT suggest any of these again, even if phrased differently):\n";
  for (const auto& t : previous) out += fmt::format("- {}: {}\n", t.Title, t.Prompt);
  return out;
}

// The sessions of the project the folder belongs to (with includeAll and
// none of its own, every session that has a folder).
base::Result<std::vector<sp::IndexEntry>> projectSessions(const std::string& folder, bool includeAll) {
  auto list = sp::ListSessions();
  if (!list) return base::Fail(list.error());
  const std::string root = projectstate::ResolveStateRoot(folder);
  std::vector<sp::IndexEntry> sessions;
  for (const auto& e : list->Entries) {
    const std::string cwd = base::TrimSpace(e.CWD);
    // Both folders are resolved before they are compared, so a session run in a worktree of the
    // project matches when both lead to the same state root.
    if (!cwd.empty() && projectstate::ResolveStateRoot(cwd) == root) sessions.push_back(e);
  }
  // includeAll is only a fallback: a single session of the project's own keeps all others out.
  if (sessions.empty() && includeAll) {
    for (const auto& e : list->Entries) {
      if (!base::TrimSpace(e.CWD).empty()) sessions.push_back(e);
    }
  }
  return sessions;
}

int64_t latestEndOf(const std::vector<sp::IndexEntry>& sessions) {
  int64_t latest = 0;
  for (const auto& e : sessions) latest = std::max(latest, e.EndUnix);
  return latest;
}

}  // namespace

// The end time of the newest matching session, or 0 for a blank folder or when none matches.
base::Result<int64_t> LatestSessionEnd(std::string_view workingDir, bool includeAll) {
  const std::string folder = base::TrimSpace(workingDir);
  if (folder.empty()) return int64_t{0};
  auto sessions = projectSessions(folder, includeAll);
  if (!sessions) return base::Fail(sessions.error());
  return latestEndOf(*sessions);
}

// The order of the first checks matters to callers: a blank folder is a skip even without a
// config, while a real folder without one is an error.
base::Result<Generation> Generate(const base::Context* ctxIn, std::string_view workingDir,
                                  std::shared_ptr<config::Config> cfg, const GenerateOptions& options) {
  const base::Context ctx = ctxIn != nullptr ? *ctxIn : base::Context::Background();
  const std::string folder = base::TrimSpace(workingDir);
  if (folder.empty()) return skipped(0);
  if (!cfg) return base::Fail(base::Error("config unavailable"));

  auto found = projectSessions(folder, options.includeAll);
  if (!found) return base::Fail(found.error());
  std::vector<sp::IndexEntry> sessions = std::move(*found);
  const std::string root = projectstate::ResolveStateRoot(folder);
  const int64_t latestEnd = latestEndOf(sessions);
  if (sessions.empty()) return skipped(0);
  // A since below 1 turns this check off. An equal end counts as already seen: with since 1000, a
  // latest end of 1000 skips and 1001 goes on.
  if (options.since >= 1 && latestEnd <= options.since) return skipped(latestEnd);

  // Newest first; sessions that end in the same second go by descending id, so the order doesn't
  // depend on the index.
  std::stable_sort(sessions.begin(), sessions.end(), [](const sp::IndexEntry& a, const sp::IndexEntry& b) {
    if (a.EndUnix != b.EndUnix) return a.EndUnix > b.EndUnix;
    return a.SessionID > b.SessionID;
  });
  // Must follow the sort, or the cut could drop the newest sessions.
  if (sessions.size() > kMaxSessions) sessions.resize(kMaxSessions);

  runSettings s;
  s.projectRoot = root;
  s.cfg = cfg;
  s.model = base::TrimSpace(options.model);
  if (s.model.empty()) s.model = base::TrimSpace(cfg->SmallModel());
  s.baseURL = base::TrimSpace(options.baseURL);

  std::vector<std::string> transcripts;
  for (const auto& e : sessions) {
    auto payload = sp::LoadContext(e.Path);
    // An unreadable session or an empty transcript is passed over without failing the rest. No
    // older session takes its place, as the cut is already made.
    if (!payload) continue;
    std::string t = buildConversationTranscript(&*payload);
    if (!t.empty()) transcripts.push_back(std::move(t));
  }
  if (transcripts.empty()) return skipped(latestEnd);

  auto summary = summarizeConversationWithLLM(ctx, s, buildSuggestedTasksConversations(transcripts));
  if (!summary) return base::Fail(summary.error());
  const std::string trimmedSummary = base::TrimSpace(*summary);
  if (trimmedSummary.empty()) return skipped(latestEnd);

  const int count = options.count < 1 ? kDefaultCount : options.count;
  base::OrderedJson vars = {{"count", count},
                            {"maxTitleWords", kMaxTitleWords},
                            {"conversations", "Recent conversations summary:\n" + trimmedSummary},
                            {"previousTasks", previousTasksText(options.previous)}};
  auto prompt = prompts::Render(kTasksPromptID, vars);
  if (!prompt) return base::Fail(prompt.error());
  auto answer = runPrompt(ctx, s, kTasksPromptID, *prompt, "high");
  if (!answer) return base::Fail(answer.error());

  auto tasks = parseSuggestedTasksResponse(*answer);
  if (!tasks) return base::Fail(tasks.error());
  // The count is applied after all filters, so a rejected proposal takes no place: of five answers
  // with three rejected, a count of 2 still gives two tasks.
  std::vector<SuggestedTask> kept = dedupeGeneratedTasks(std::move(*tasks));
  kept = filterTasksAgainstSummary(std::move(kept), trimmedSummary);
  if (!options.previous.empty()) kept = filterTasksAgainstPrevious(std::move(kept), options.previous);
  if (kept.size() > static_cast<size_t>(count)) kept.resize(static_cast<size_t>(count));

  Generation g;
  g.Tasks = std::move(kept);
  // Taken from the list read before the model runs, so a session that ends during them can still
  // count as new next time.
  g.LatestEndUnix = latestEnd;
  g.GeneratedAt = base::RealClock()->Now();
  return g;
}

}  // namespace vorlan::suggestedtasks
