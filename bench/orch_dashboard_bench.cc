// The workflow dashboard (GetDashboardStats: every agent, workflow and
// run file decoded, the workflows twice, the audit log's tail, the session
// index and every session's metadata.toml) over 10,000 run files and 2,000
// sessions, against python3 computing the same figures from the same files
// with PyYAML's C loader and tomllib, in the same iteration. The peer times
// its own work, so its interpreter start is not counted against it; the
// figures of both sides are compared first. "ratio" is ours over the peer's.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/clock.h"
#include "base/gostr.h"
#include "base/json.h"
#include "base/subprocess.h"
#include "desktop/orchestration/orchestration.h"
#include "telemetry/sessionpersist/sessionpersist.h"
#include "temp_dir.h"

namespace {

namespace stdfs = std::filesystem;
namespace sp = vorlan::telemetry::sessionpersist;
namespace app = vorlan::desktop::app;
using Clock = std::chrono::steady_clock;
using vorlan::base::OrderedJson;

// Run r belongs to workflow r % kWorkflows, so the 10,000 runs give each of the 50 workflows 200
// runs.
constexpr int kRuns = 10000;
constexpr int kSessions = 2000;
constexpr int kAgents = 20;
constexpr int kWorkflows = 50;
constexpr int kNodes = 5;
// The one instant both sides count from: the fake clock is set to it and the peer gets it as an
// argument, so their 24-hour windows end at the same point whatever the day of the run.
constexpr const char* kNow = "2026-03-01T10:00:00Z";

// Makes the parent folders first, since an ofstream creates a file but not the folders above it.
void Put(const std::string& path, const std::string& text) {
  stdfs::create_directories(stdfs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string Stamp(vorlan::base::TimePoint t) {
  return vorlan::base::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(t), true);
}

// Writes the whole tree of files in its constructor, so none of that work falls in the timed loop.
struct DashboardHome {
  DashboardHome() {
    // Both variables point into the temporary folder before the Orchestration is constructed, so a
    // lookup of either finds these files and not the user's own.
    dir = vorlan::bench::NewTempDir("vorlan-dashboard-bench");
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("VORLAN_DESKTOP_DATA_DIR", (dir + "/data").c_str(), 1);
    vorlan = dir + "/.vorlan";
    const std::string orch = vorlan + "/orchestration";
    const auto now = *vorlan::base::ParseRFC3339(kNow);

    for (int i = 0; i < kAgents; ++i) {
      app::OrchAgentDefinition a;
      a.id = fmt::format("agent-{:02}", i);
      a.name = fmt::format("Agent {}", i);
      a.status = i % 2 ? "active" : "draft";
      a.icon = "cpu";
      a.color = "#10b981";
      a.updated_at = Stamp(now - std::chrono::hours(i));
      a.runtime.model = "gpt-bench";
      a.guardrails.blocked_paths = {".env", "secrets/"};
      Put(orch + "/agents/" + a.id + ".yaml", app::EncodeYAML(a));
    }
    // Status and enabled follow different cycles, so all four combinations occur: 17 of the 50 are
    // drafts (w divisible by 3), 13 are disabled (w divisible by 4), 5 are both, and 25 are active
    // and enabled.
    for (int w = 0; w < kWorkflows; ++w) {
      app::OrchWorkflowDefinition def;
      def.id = fmt::format("wf-{:02}", w);
      def.name = fmt::format("Workflow {}", w);
      def.status = w % 3 ? "active" : "draft";
      def.enabled = w % 4 != 0;
      def.updated_at = Stamp(now - std::chrono::minutes(w));
      def.triggers.push_back({"cron", {{"schedule", "0 * * * *"}}});
      // The nodes form a chain of kNodes - 1 edges ending in the output node. Workflow 19 shows
      // the mix of references: its first step names agent-19, which exists, the next two name
      // agent-20 and agent-21, which do not, and the fourth is the agent step without a reference.
      for (int n = 0; n < kNodes; ++n) {
        app::OrchWorkflowNode node;
        node.id = fmt::format("wf-{:02}-n{}", w, n);
        node.type = n == kNodes - 1 ? "output" : "agent";
        node.position = {100.0 * n, 50.0};
        node.data["label"] = fmt::format("Step {}", n);
        // Some steps name agents that no longer exist (agent-20 to agent-24),
        // and one has no reference.
        if (n < kNodes - 2) node.data["agent_ref"] = fmt::format("agent-{:02}", (w + n) % 25);
        def.nodes.push_back(node);
        if (n > 0) def.edges.push_back({fmt::format("e{}", n), def.nodes[n - 1].id, node.id, "", "", ""});
      }
      Put(orch + "/workflows/" + def.id + ".yaml", app::EncodeYAML(def));
    }
    // Half the slots are "completed". As 50 and 6 are both even, a workflow's runs keep to slots
    // of its own parity: failed and cancelled runs fall only on odd workflows, running ones only
    // on even workflows.
    static const char* statuses[] = {"completed", "completed", "completed", "failed", "running", "cancelled"};
    for (int r = 0; r < kRuns; ++r) {
      const int w = r % kWorkflows;
      app::OrchRunRecord run;
      run.id = fmt::format("run-{:05}", r);
      run.workflow_id = fmt::format("wf-{:02}", w);
      run.workflow_name = fmt::format("Workflow {}", w);
      run.triggered_by = "local";
      // Spread over ten days, so about a tenth fall in the last 24 hours.
      const auto at = now - std::chrono::seconds(static_cast<int64_t>(r) * 86 + 7);
      // Run 1004 starts 86,351 seconds before now and run 1005 starts 86,437 before, either side
      // of the 86,400 in a day, so runs 0 to 1004 start in the last 24 hours and none sits on the
      // edge.
      run.triggered_at = Stamp(at);
      run.started_at = run.triggered_at;
      run.status = statuses[r % 6];
      // A running run has no completion time, and its steps copy the empty string below.
      run.completed_at = run.status == "running" ? "" : Stamp(at + std::chrono::seconds(40));
      run.duration_ms = 40000;
      run.trigger_context = {r % 2 ? "cron" : "manual", ""};
      for (int n = 0; n < kNodes; ++n) {
        app::OrchNodeExecution step;
        step.node_id = fmt::format("wf-{:02}-n{}", w, n);
        // Independent of the run's own status: run 0 is completed although its first step failed.
        // Five consecutive values hold at most one multiple of 7, so a run has one failed step or
        // none.
        step.status = (r + n) % 7 == 0 ? "failed" : "completed";
        step.started_at = run.started_at;
        step.completed_at = run.completed_at;
        // The output node calls no model here, so it keeps the default tokens and cost.
        if (n < kNodes - 1) {
          step.tokens_used = 1000 + (r * 13 + n) % 5000;
          step.cost_usd = step.tokens_used * 0.000002;
        }
        step.output_summary = fmt::format("Step {} of run {}: reviewed the changes and wrote a short report.", n, r);
        run.node_executions.push_back(step);
      }
      // Set apart from the steps, not summed from them: the steps of run 0 add up to 4,006 tokens
      // while its record says 12,000. A reader that adds up steps instead of using these totals
      // gets other figures.
      run.total_tokens = 12000;
      run.total_cost_usd = 0.024 + (r % 10) * 0.001;
      Put(orch + "/runs/" + run.id + ".yaml", app::EncodeYAML(run));
    }
    // Line i is stamped i seconds before now, so the times run backwards down the file and the
    // last line, for run-00999, is the oldest.
    std::string audit;
    for (int i = 0; i < 1000; ++i) {
      audit += fmt::format(R"({{"timestamp":"{}","event":"run.completed","actor":"local","runId":"run-{:05}"}})",
                           Stamp(now - std::chrono::seconds(i)), i) +
               "\n";
    }
    Put(orch + "/audit/audit.log", audit);

    OrderedJson index = OrderedJson::array();
    // Each session is in two places, its own metadata and an entry of the index whose path leads
    // to that folder. Every third one names an agent, and as s % 23 goes up to 22 some of those
    // agents do not exist: session 21 names agent-21.
    for (int s = 0; s < kSessions; ++s) {
      const std::string id = fmt::format("desktop_bench_{:04}", s);
      const std::string session_dir = vorlan + "/sessions/2026/02/28/" + id;
      (void)sp::UpdateMetadata(session_dir, [&](sp::Metadata& m, const sp::Metadata*) {
        m.SessionID = id;
        m.CWD = dir;
        m.Model = "gpt-bench";
        m.TotalTokens = 5000;
        if (s % 3 == 0) m.OrchestrationAgentID = fmt::format("agent-{:02}", s % 23);
      });
      index.push_back({{"session_id", id}, {"cwd", dir}, {"date", "2026-02-28"}, {"path", session_dir}});
    }
    Put(vorlan + "/sessions.json", OrderedJson{{"sessions", index}}.dump(2));

    workflows = std::make_unique<app::Orchestration>(app::OrchestrationHost{});
    // Without the fixed clock the window would move with the real date and leave these runs
    // behind.
    workflows->clock = std::make_shared<vorlan::base::FakeClock>(now);
  }
  // The Orchestration goes before the folder it works on.
  ~DashboardHome() {
    workflows.reset();
    stdfs::remove_all(dir);
  }
  std::string dir, vorlan;
  std::unique_ptr<app::Orchestration> workflows;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The figures both sides compute, as one document.
OrderedJson Figures(const app::OrchDashboardStats& s) {
  // Rates and costs become whole thousandths, so a last-bit difference from adding in another
  // order does not count: 0.66667 becomes 667.
  OrderedJson top = OrderedJson::array();
  for (const auto& t : s.topAgents) top.push_back({t.id, t.runCount, t.sessionCount, std::round(t.successRate * 1000)});
  OrderedJson recent = OrderedJson::array();
  for (const auto& r : s.recentRuns) recent.push_back(r.id);
  // The comparison is of dumped text, so the order of the keys matters as well as the values; the
  // peer must print them in this order.
  return {{"activeAgents", s.activeAgents},
          {"activeWorkflows", s.activeWorkflows},
          {"runningRuns", s.runningRuns},
          {"totalRuns24h", s.totalRuns24h},
          {"successRate24h", std::round(s.successRate24h * 1000)},
          {"totalCost24h", std::round(s.totalCost24h * 1000)},
          {"topAgents", top},
          {"recentRuns", recent},
          {"recentAuditEvents", s.recentAuditEvents.size()}};
}

void BM_DashboardStatsVsPyYAML(benchmark::State& state) {
  DashboardHome home;
  vorlan::base::ProcessSpec spec;
  spec.program = "/usr/bin/python3";
  spec.args = {std::string(VORLAN_SOURCE_DIR) + "/bench/orch_dashboard_peer.py", home.vorlan, kNow};
  double ours = 0, peer = 0;
  OrderedJson mine, theirs;
  for (auto _ : state) {
    auto start = Clock::now();
    auto stats = home.workflows->GetDashboardStats();
    // Only the call itself is timed; turning its result into figures and running the peer come
    // after the clock is read.
    ours += Seconds(Clock::now() - start);
    mine = Figures(stats);
    auto r = vorlan::base::RunProcess(vorlan::base::Context::Background(), spec);
    if (!r || r->exit_code != 0) {
      state.SkipWithError(("peer failed: " + (r ? r->err : r.error().Message())).c_str());
      return;
    }
    auto doc = vorlan::base::ParseOrderedJSON(r->out);
    if (!doc || !doc->contains("seconds")) {
      state.SkipWithError(("peer printed " + r->out.substr(0, 200)).c_str());
      return;
    }
    // The peer's own count of seconds, not the time RunProcess took.
    peer += (*doc)["seconds"].get<double>();
    theirs = (*doc)["figures"];
  }
  // Checks the figures of the last iteration. A mismatch ends the benchmark before the counters
  // are set, so no ratio is reported for two sides that did different work.
  if (mine.dump() != theirs.dump()) {
    state.SkipWithError(("figures differ: ours " + mine.dump() + " peer " + theirs.dump()).c_str());
    return;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours * 1000 / n;
  state.counters["python_ms"] = peer * 1000 / n;
  // A ratio of sums over all iterations, not a median of pairs.
  state.counters["ratio"] = ours / peer;
  state.counters["runs_24h"] = mine["totalRuns24h"].get<double>();
}
// The real time shown spans the whole loop body, the peer's process included, so ours_ms is the
// figure for our side.
BENCHMARK(BM_DashboardStatsVsPyYAML)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
