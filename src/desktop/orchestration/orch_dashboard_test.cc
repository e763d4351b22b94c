// The audit query over a real log file and the dashboard over agent,
// workflow and run files in a temporary agent home, with a session index
// and metadata written by the session store's own writers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <fmt/format.h>

#include "desktop/orchestration/orch_store_test_support.h"
#include "telemetry/sessionpersist/sessionpersist.h"

namespace vorlan::desktop::app {
namespace {

namespace fs = std::filesystem;
namespace sp = telemetry::sessionpersist;

// Writes log lines as raw text instead of through the store, so a test can place blank, broken and
// oversized lines exactly where it wants them.
class OrchAuditRig : public OrchStoreRig {
 protected:
  std::string LogPath() const { return Base() + "/audit/audit.log"; }
  // Adds to what is there, so a test can build the log in stages. The stream is a temporary that
  // closes at the end of the statement, so the text is in the file before the next query opens it.
  void AppendRaw(const std::string& text) const {
    fs::create_directories(Base() + "/audit");
    std::ofstream(LogPath(), std::ios::binary | std::ios::app) << text;
  }
  // 150 lines cycling through six event kinds, with a blank line and a
  // broken one among them; details.i numbers the good lines.
  void WriteLog() const {
    static const char* kinds[] = {"agent.created",    "workflow.created", "workflow.updated",
                                  "workflow.deleted", "run.created",      "run.completed"};
    std::string text;
    for (int i = 0; i < 150; ++i) {
      if (i == 40) text += "   \n";
      if (i == 90) text += "{\"event\": \"run.created\", \n";
      text += fmt::format(R"({{"timestamp":"2026-03-01T10:00:00Z","event":"{}","actor":"local","details":{{"i":{}}}}})",
                          kinds[i % 6], i) +
              "\n";
    }
    AppendRaw(text);
  }
  static std::vector<int> Numbers(const std::vector<OrchAuditEntry>& list) {
    std::vector<int> out;
    // An entry without a number shows up as -1, which no expected list contains.
    for (const auto& e : list) out.push_back(e.details.value("i", -1));
    return out;
  }
  // Descending(149, 5) is 149, 148, 147, 146, 145: the numbers in the order the query should
  // return them.
  static std::vector<int> Descending(int from, int count) {
    std::vector<int> out;
    for (int i = 0; i < count; ++i) out.push_back(from - i);
    return out;
  }
};

TEST_F(OrchAuditRig, NoLogIsAnEmptyList) {
  auto got = orch_->QueryAuditLog("", 0);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_TRUE(got->empty());
}

TEST_F(OrchAuditRig, NewestFirstWithLimitsAndFilters) {
  WriteLog();
  // Zero and negative limits both mean 100 entries, here 149 down to 50. "Run." finds nothing
  // because the filter minds case. run.completed is kind 5, and the highest numbers with i % 6 ==
  // 5 are 149, 143 and 137; spaces around the filter change nothing.
  struct Case {
    const char* filter;
    int limit;
    std::vector<int> want;
  } cases[] = {
      {"", 0, Descending(149, 100)},
      {"", -1, Descending(149, 100)},
      {"", 5, Descending(149, 5)},
      {"", 1000, Descending(149, 150)},
      {"Run.", 0, {}},
      {"run.completed", 3, {149, 143, 137}},
      {"  run.completed ", 3, {149, 143, 137}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("filter '{}' limit {}", c.filter, c.limit));
    auto got = orch_->QueryAuditLog(c.filter, c.limit);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(Numbers(*got), c.want);
  }
  auto workflows = orch_->QueryAuditLog("workflow.", 1000);
  ASSERT_TRUE(workflows.has_value());
  // Three of the six kinds contain "workflow.", with 25 lines each.
  EXPECT_EQ(workflows->size(), 75u);
  std::set<std::string> kinds;
  for (const auto& e : *workflows) kinds.insert(e.event);
  EXPECT_EQ(kinds, (std::set<std::string>{"workflow.created", "workflow.updated", "workflow.deleted"}));
  // Whole entries come back, not just their events.
  auto newest = orch_->QueryAuditLog("", 1);
  ASSERT_TRUE(newest.has_value() && newest->size() == 1);
  EXPECT_EQ(ToJSON(newest->front()).dump(),
            R"({"timestamp":"2026-03-01T10:00:00Z","event":"run.completed","actor":"local","details":{"i":149}})");
}

TEST_F(OrchAuditRig, ALineOver64KiBFailsTheWholeQuery) {
  WriteLog();
  // A line of exactly 65,536 bytes is still read.
  const std::string head = R"({"event":"big","details":{"pad":")";
  const std::string tail = R"("}})";
  // The padding fills what head and tail leave of 65,536. The newline is extra, since the query
  // strips it before measuring.
  AppendRaw(head + std::string(65536 - head.size() - tail.size(), 'x') + tail + "\n");
  auto fits = orch_->QueryAuditLog("", 1);
  ASSERT_TRUE(fits.has_value()) << fits.error().Message();
  EXPECT_EQ((*fits)[0].event, "big");

  AppendRaw(head + std::string(70000, 'x') + tail + "\n");
  // A good line after the long one does not rescue the query: reading stops at the long line,
  // before any limit is applied.
  AppendRaw(R"({"event":"after"})" "\n");
  auto got = orch_->QueryAuditLog("", 0);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "audit log line exceeds 64 KiB");
}

TEST_F(OrchAuditRig, AnUnreadableLogIsAnError) {
  // On Linux fopen opens a folder for reading and the first read then fails, so this goes through
  // the read error and not the open error. The message must name the path either way.
  fs::create_directories(LogPath());  // a folder where the log should be
  auto got = orch_->QueryAuditLog("", 0);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().Message().find(LogPath()), std::string::npos) << got.error().Message();
}

// ---- the dashboard ----

class OrchDashboardRig : public OrchStoreRig {
 protected:
  void Agent(const std::string& id, const std::string& name, const std::string& status, const std::string& icon,
             const std::string& color) {
    OrchAgentDefinition a;
    a.id = id;
    a.name = name;
    a.status = status;
    a.icon = icon;
    a.color = color;
    a.updated_at = "2026-02-01T00:00:00Z";
    // Written straight to the store's folder, not through a store call, so setting up agents
    // leaves nothing in the audit log. The workflow and run helpers do the same.
    Write(AgentsDir() + "/" + id + ".yaml", EncodeYAML(a));
  }
  // nodes holds pairs of node id and agent reference; updated_at decides where the workflow stands
  // in the list, and so which reference wins for a shared node id.
  void Workflow(const std::string& id, const std::string& status, bool enabled, const std::string& updated_at,
                const std::vector<std::pair<std::string, std::string>>& nodes) {
    OrchWorkflowDefinition w;
    w.id = id;
    w.name = id;
    w.status = status;
    w.enabled = enabled;
    w.updated_at = updated_at;
    for (const auto& [node, ref] : nodes) {
      OrchWorkflowNode n;
      n.id = node;
      n.type = "agent";
      // An empty reference leaves the key out altogether, the case where the dashboard falls back
      // to the node's own id.
      if (!ref.empty()) n.data["agent_ref"] = ref;
      w.nodes.push_back(n);
    }
    Write(WorkflowsDir() + "/" + id + ".yaml", EncodeYAML(w));
  }
  // With tokens and cost left at zero, a step is one the dashboard does not count.
  struct Step {
    std::string node, status;
    int64_t tokens = 0;
    double cost = 0;
  };
  void Run(const std::string& id, const std::string& triggered_at, const std::string& status, double cost,
           const std::vector<Step>& steps) {
    OrchRunRecord r;
    r.id = id;
    r.workflow_id = "W1";
    r.triggered_at = triggered_at;
    r.started_at = triggered_at;
    r.status = status;
    // The run's own total, which the 24 h cost adds up; it is not worked out from the steps'
    // costs.
    r.total_cost_usd = cost;
    for (const auto& s : steps) {
      OrchNodeExecution e;
      e.node_id = s.node;
      e.status = s.status;
      e.tokens_used = s.tokens;
      e.cost_usd = s.cost;
      r.node_executions.push_back(e);
    }
    Write(RunsDir() + "/" + id + ".yaml", EncodeYAML(r));
  }
  // A session in the index; agent_id nullptr writes no metadata at all.
  void Session(const std::string& id, const char* agent_id, bool with_path = true) {
    const std::string dir = home_.vorlanDir() + "/sessions/2026/03/01/" + id;
    // ASSERT in a helper leaves only the helper, so a failed write marks the test as failed but
    // the test body goes on.
    ASSERT_TRUE(sp::UpdateIndexEntry(id, [&](const sp::IndexEntry*) {
                  sp::IndexEntry e;
                  e.SessionID = id;
                  e.CWD = home_.Workspace();
                  e.Date = "2026-03-01";
                  // An entry without a path gives the dashboard nowhere to look for metadata, so
                  // its session goes uncounted even when metadata naming an agent exists.
                  e.Path = with_path ? dir : "";
                  return e;
                }).has_value());
    if (agent_id == nullptr) return;
    ASSERT_TRUE(sp::UpdateMetadata(dir, [&](sp::Metadata& m, const sp::Metadata*) {
                  m.SessionID = id;
                  m.CWD = home_.Workspace();
                  m.OrchestrationAgentID = agent_id;
                }).has_value());
  }
  // Builds the expected entry through the same ToJSON as the actual one, so a mismatch prints
  // readable text. The last three values are counted steps, sessions and the rate in percent.
  static base::OrderedJson Top(const std::string& id, const std::string& name, const std::string& icon,
                               const std::string& color, int64_t runs, int64_t sessions, double rate) {
    return ToJSON(OrchTopAgent{id, name, icon, color, runs, sessions, rate});
  }
};

TEST_F(OrchDashboardRig, AnEmptyHomeGivesZerosAndEmptyLists) {
  // Compared as exact text because an empty topAgents is written as null while the two other empty
  // lists are written as [].
  EXPECT_EQ(ToJSON(orch_->GetDashboardStats()).dump(),
            R"({"activeAgents":0,"activeWorkflows":0,"runningRuns":0,"totalRuns24h":0,"successRate24h":0.0,)"
            R"("totalCost24h":0.0,"topAgents":null,"recentRuns":[],"recentAuditEvents":[]})");
}

// The clock stands at 2026-03-01T10:00:00Z.
TEST_F(OrchDashboardRig, FiguresFromRunsStepsDefinitionsAndSessions) {
  Agent("A1", "Reviewer", "active", "eye", "#111111");
  // A draft does not count as active, but its name, icon and colour are still used when it reaches
  // the top list.
  Agent("A2", "Writer", "draft", "pen", "#222222");
  Agent("A3", "Idle", "active", "zzz", "#333333");
  // Newest updated first: W1, then W3, which the resolver reads last.
  Workflow("W1", "active", true, "2026-02-20T00:00:00Z", {{"n1", "A1"}, {"n2", ""}, {"n3", "gone"}, {"n9", "A1"}});
  // W2 is active but disabled and W3 enabled but a draft, so W1 alone counts as an active
  // workflow.
  Workflow("W2", "active", false, "2026-02-10T00:00:00Z", {});
  Workflow("W3", "draft", true, "2026-02-05T00:00:00Z", {{"n9", "A3"}});
  // Triggered exactly at the start of the window, which is included. n5 completed without tokens
  // or cost, so it never reaches the top list.
  Run("r1", "2026-02-28T10:00:00Z", "completed", 1.5,
      {{"n1", "completed", 100}, {"n2", "completed", 50}, {"n5", "completed"}});
  // One second too old for the 24 h figures, so its cost of 10 stays out, yet its failed n1 step
  // still lowers A1's rate.
  Run("r2", "2026-02-28T09:59:59Z", "completed", 10, {{"n1", "failed", 10}});
  // n3 has a cost but no tokens and is counted; the pending n1 has neither and is not.
  Run("r3", "2026-02-22T10:00:00Z", "running", 3, {{"n3", "completed", 0, 0.2}, {"n1", "pending"}});
  Run("r4", "2026-03-01T09:00:00Z", "failed", 0.5, {{"n1", "completed", 5}, {"n2", "failed", 7}, {"n9", "skipped"}});
  Run("r5", "2026-03-01T09:30:00Z", "running", 0, {{"n9", "running", 4}});
  Session("s1", "A2");
  // Stored with spaces around the id, and expected to count for A2 like its neighbours.
  Session("s2", " A2 ");
  Session("s3", "A2");
  Session("s4", "A1");
  // An id of nothing but spaces must not create an entry with an empty name.
  Session("s5", "   ");
  Session("s6", nullptr);              // no metadata: skipped
  Session("s7", "A1", /*with_path=*/false);  // no path: not read

  auto stats = orch_->GetDashboardStats();
  EXPECT_EQ(stats.activeAgents, 2);
  EXPECT_EQ(stats.activeWorkflows, 1);
  EXPECT_EQ(stats.runningRuns, 2);   // r3 of last week and r5
  EXPECT_EQ(stats.totalRuns24h, 3);  // r1 (exactly 24 h ago), r4, r5
  // r1 completed, r4 failed and r5 is still running. The value is written as the same division and
  // multiplication the dashboard does, so the doubles can be compared exactly.
  EXPECT_EQ(stats.successRate24h, 1.0 / 3 * 100);
  EXPECT_EQ(stats.totalCost24h, 1.5 + 0.5 + 0);
  base::OrderedJson top = base::OrderedJson::array();
  for (const auto& t : stats.topAgents) top.push_back(ToJSON(t));
  // A1: n1's three counted steps and one session; A2: three sessions; n2 has
  // no reference; n9 resolves to A3 (W3 is read last) with one step; "gone"
  // has one and is cut.
  base::OrderedJson want = base::OrderedJson::array({
      Top("A1", "Reviewer", "eye", "#111111", 3, 1, 2.0 / 3 * 100),
      Top("A2", "Writer", "pen", "#222222", 0, 3, 0),
      Top("n2", "n2", "bot", "#3b82f6", 2, 0, 1.0 / 2 * 100),
  });
  // The order follows steps plus sessions: A1 has 3 + 1, A2 has 0 + 3 and n2 has 2 + 0. A1's rate
  // comes from r1 and r4 completed against r2 failed, n2's from r1 completed against r4 failed.
  EXPECT_EQ(top.dump(), want.dump());
  std::vector<std::string> recent;
  for (const auto& r : stats.recentRuns) recent.push_back(r.id);
  // Newest trigger first, regardless of the order the files were written in; r2 is one second
  // older than r1.
  EXPECT_EQ(recent, (std::vector<std::string>{"r5", "r4", "r1", "r2", "r3"}));
  EXPECT_EQ(stats.recentRuns[2].node_executions.size(), 3u);
  // Nothing so far went through a store call that logs.
  EXPECT_TRUE(stats.recentAuditEvents.empty());

  // With A1's and A3's definitions deleted and A2's sessions gone, what is
  // left is listed under its ids with the default icon and colour.
  ASSERT_TRUE(orch_->DeleteAgent("A1").has_value());
  ASSERT_TRUE(orch_->DeleteAgent("A3").has_value());
  for (const char* s : {"s1", "s2", "s3"}) ASSERT_TRUE(sp::DeleteSession(s).has_value());
  stats = orch_->GetDashboardStats();
  EXPECT_EQ(stats.activeAgents, 0);
  top = base::OrderedJson::array();
  for (const auto& t : stats.topAgents) top.push_back(ToJSON(t));
  // W1 and W3 still name the deleted agents, so their steps are still grouped under A1 and A3. A3
  // and "gone" tie at one step each, and A3 takes the third place because it sorts first as a key.
  want = base::OrderedJson::array({
      Top("A1", "A1", "bot", "#3b82f6", 3, 1, 2.0 / 3 * 100),
      Top("n2", "n2", "bot", "#3b82f6", 2, 0, 50),
      Top("A3", "A3", "bot", "#3b82f6", 1, 0, 0),
  });
  EXPECT_EQ(top.dump(), want.dump());
  ASSERT_EQ(stats.recentAuditEvents.size(), 2u);
  // A3 was deleted last, so its entry comes first.
  EXPECT_EQ(stats.recentAuditEvents[0].agent_id, "A3");
  EXPECT_EQ(stats.recentAuditEvents[1].event, "agent.deleted");
}

TEST_F(OrchDashboardRig, TenRecentRunsAndTwentyAuditEvents) {
  // Runs r00 to r11 start one minute apart, so the ten newest are r11 down to r02. They have no
  // steps, which leaves the top list empty.
  for (int i = 0; i < 12; ++i) Run(fmt::format("r{:02}", i), fmt::format("2026-03-01T09:{:02}:00Z", i), "completed", 0, {});
  // Five entries more than the dashboard asks for: e24 down to e05 remain and e00 to e04 fall
  // away.
  for (int i = 0; i < 25; ++i) {
    OrchAuditEntry e;
    e.event = fmt::format("run.e{:02}", i);
    ASSERT_TRUE(orch_->AppendAuditEntry(e).has_value());
  }
  auto stats = orch_->GetDashboardStats();
  ASSERT_EQ(stats.recentRuns.size(), 10u);
  EXPECT_EQ(stats.recentRuns.front().id, "r11");
  EXPECT_EQ(stats.recentRuns.back().id, "r02");
  ASSERT_EQ(stats.recentAuditEvents.size(), 20u);
  EXPECT_EQ(stats.recentAuditEvents.front().event, "run.e24");
  EXPECT_EQ(stats.recentAuditEvents.back().event, "run.e05");
  // The day's count covers all twelve runs, not just the ten that are listed.
  EXPECT_EQ(stats.totalRuns24h, 12);
  EXPECT_EQ(stats.successRate24h, 100);
  EXPECT_TRUE(stats.topAgents.empty());
}

}  // namespace
}  // namespace vorlan::desktop::app
