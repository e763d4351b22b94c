/*
 * Exercises a store that keeps each agent, workflow and run as its own YAML file and logs changes
 * as JSON audit lines. Most tests drive it through the fixture's orch_, then look at the result
 * from another side: the file as read by PyYAML, the audit lines, or a fresh get or list. Time
 * comes from the fixture's clock_, so stamps are exact strings and move only when a test advances
 * the clock. Some tests write files straight into the store's folders to stand for broken, foreign
 * or interrupted records. Slug and id helpers are checked without the fixture.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "agent/agent_test_home.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/random_testing.h"
#include "base/utf8.h"
#include "desktop/orchestration/orch_store_test_support.h"

namespace vorlan::desktop::app {
namespace {

namespace fs = std::filesystem;

// Only a name goes in, so every other key found in the file comes from the store's defaults. The
// second half feeds the answer back in to show that a known id turns the save into an update.
TEST_F(OrchStoreRig, ASavedAgentIsWhatPyYAMLReadsWithItsDefaultsAndOneAuditLine) {
  OrchAgentDefinition in;
  ASSERT_TRUE(FromJSON(base::Json::parse(R"({"name":"Code Reviewer"})"), &in).has_value());
  auto saved = orch_->SaveAgent(in);
  ASSERT_TRUE(saved.has_value()) << saved.error().Message();

  const base::OrderedJson y = PyYAML(AgentsDir() + "/" + saved->id + ".yaml");
  std::vector<std::string> keys;
  for (auto it = y.begin(); it != y.end(); ++it) keys.push_back(it.key());
  // Comparing vectors pins the order of the keys as well as their presence. Fields left empty by
  // the input, such as tags and icon, must still be written.
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "id", "slug", "name", "description", "scope", "status",
                                            "owner_user_id", "created_at", "updated_at", "created_by", "updated_by",
                                            "runtime", "tools", "mcp_servers", "guardrails", "access_control", "tags",
                                            "icon", "color"}));
  EXPECT_EQ(y["schema_version"], 1);
  EXPECT_TRUE(std::regex_match(y["id"].get<std::string>(), std::regex("[0-9a-z]{12}"))) << y["id"];
  EXPECT_EQ(y["slug"], "code-reviewer");
  EXPECT_EQ(y["scope"], "personal");
  EXPECT_EQ(y["status"], "draft");
  EXPECT_EQ(y["created_at"], "2026-03-01T10:00:00Z");
  EXPECT_EQ(y["updated_at"], y["created_at"]);
  EXPECT_EQ(y["created_by"], "local");
  EXPECT_EQ(y["updated_by"], "local");
  std::vector<std::string> guard_keys;
  for (auto it = y["guardrails"].begin(); it != y["guardrails"].end(); ++it) guard_keys.push_back(it.key());
  // The nested guardrails block is written in full too, although the input never mentioned it.
  EXPECT_EQ(guard_keys, (std::vector<std::string>{"read_only", "require_approval", "approval_actions",
                                                  "max_cost_per_run", "max_duration_minutes", "blocked_paths",
                                                  "content_filters", "network_policy", "secrets_policy"}));
  auto audit = AuditLines();
  ASSERT_EQ(audit.size(), 1u);
  // The comparison is on the dumped text, so the order of keys in an audit line is fixed as well
  // as the values.
  EXPECT_EQ(audit[0].dump(), R"({"timestamp":"2026-03-01T10:00:00Z","event":"agent.created","actor":"local","agentId":")" +
                                 saved->id + R"(","details":{"name":"Code Reviewer"}})");

  // The answer saved again is an update that keeps the first stamp.
  clock_->Advance(std::chrono::seconds(90));
  // Going through JSON text and back shows that the answer carries all an update needs, above all
  // the id. Without an id the save would create a second agent.
  OrchAgentDefinition again;
  ASSERT_TRUE(FromJSON(base::Json::parse(ToJSON(*saved).dump()), &again).has_value());
  auto updated = orch_->SaveAgent(again);
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(updated->id, saved->id);
  EXPECT_EQ(updated->created_at, "2026-03-01T10:00:00Z");
  // 90 seconds after 10:00:00 is 10:01:30; only the update stamp moves.
  EXPECT_EQ(updated->updated_at, "2026-03-01T10:01:30Z");
  audit = AuditLines();
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[1]["event"], "agent.updated");
  // Blanks around an id are trimmed before the lookup, so the padded id finds the same file.
  auto got = orch_->GetAgent("  " + saved->id + "  ");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(ToJSON(*got).dump(), ToJSON(*updated).dump());
}

TEST_F(OrchStoreRig, AWorkflowKeepsEveryFieldAndAnyFreeFormValueBothWays) {
  // The config mixes values whose type is easily lost in YAML: the strings "123" and "true" beside
  // a real 3, 1.5 and true, plus a nested list with a null. Keys are camelCase here and snake_case
  // in the file.
  const char* body = R"({
    "name": "Nightly", "enabled": false, "teamId": "t1",
    "triggers": [{"type": "cron", "config": {"schedule": "0 3 * * *", "n": 3, "f": 1.5, "on": true,
                                                "text_number": "123", "text_true": "true", "nested": {"list": [1, "a", null]}}}],
    "nodes": [{"id": "A", "type": "agent", "position": {"x": 10.5, "y": -2}, "data": {"label": "Tests", "agent_ref": "r1"}}],
    "edges": [{"id": "e1", "source": "A", "target": "B"}, {"id": "e2", "source": "A", "target": "C", "label": "true",
               "sourceHandle": "h"}],
    "viewport": {"x": 1, "y": 2, "zoom": 0.75},
    "settings": {"timeoutMinutes": 30, "failurePolicy": "continue", "retryPolicy": {"maxRetries": 2, "backoff": "exp"},
                 "notificationChannels": [{"type": "slack", "channel": "#ops"}]},
    "accessControl": {"visibility": "team", "canEdit": ["u1"]},
    "metadata": {"owner": "ops", "émoji": "✓"}
  })";
  OrchWorkflowDefinition in;
  ASSERT_TRUE(FromJSON(base::Json::parse(body), &in).has_value());
  auto saved = orch_->SaveWorkflow(in);
  ASSERT_TRUE(saved.has_value());
  // The body says "enabled": false, yet a first save turns the workflow on. Switching it off
  // therefore takes a second save, made on the record that now has an id.
  EXPECT_TRUE(saved->enabled) << "a new workflow is enabled";

  // An update that turns it off stays off.
  saved->enabled = false;
  auto off = orch_->SaveWorkflow(*saved);
  ASSERT_TRUE(off.has_value());
  auto got = orch_->GetWorkflow(saved->id);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->enabled);
  EXPECT_EQ(ToJSON(*got).dump(), ToJSON(*off).dump()) << "the file holds what the save answered";

  const base::OrderedJson y = PyYAML(WorkflowsDir() + "/" + saved->id + ".yaml");
  EXPECT_EQ(y["team_id"], "t1");
  const auto& cfg = y["triggers"][0]["config"];
  EXPECT_EQ(cfg["n"], 3);
  EXPECT_EQ(cfg["f"], 1.5);
  // YAML 1.1, which PyYAML follows, reads a bare on as a boolean. The key must be quoted in the
  // file, or this lookup by the text "on" would find nothing.
  EXPECT_EQ(cfg["on"], true);
  // Written without quotes, these two would come back as the number 123 and the boolean true.
  EXPECT_EQ(cfg["text_number"], "123");
  EXPECT_EQ(cfg["text_true"], "true");
  EXPECT_EQ(cfg["nested"].dump(), R"({"list":[1,"a",null]})");
  EXPECT_EQ(y["nodes"][0]["position"]["y"], -2.0);
  EXPECT_EQ(y["edges"][0].dump(), R"({"id":"e1","source":"A","target":"B"})") << "empty label and handles are left out";
  EXPECT_EQ(y["edges"][1]["source_handle"], "h");
  EXPECT_EQ(y["settings"]["retry_policy"]["max_retries"], 2);
  EXPECT_EQ(y["metadata"]["émoji"], "✓");

  const base::OrderedJson j = ToJSON(*got);
  // The free-form config must come back from the file equal to what was parsed from the body, with
  // no key renamed or retyped.
  EXPECT_EQ(j["triggers"][0]["config"], base::OrderedJson(in.triggers[0].config));
  EXPECT_EQ(j["settings"]["notificationChannels"][0]["channel"], "#ops");
  EXPECT_EQ(j["accessControl"]["canEdit"][0], "u1");
}

// A field of the wrong kind is passed over and keeps its default, while the fields around it are
// still filled: the string given for tags leaves an empty list, and the 7 given for icon leaves
// "". Only a top-level value that is not an object makes the whole parse fail.
TEST_F(OrchStoreRig, LenientJSONKeepsWhatItCouldFill) {
  OrchAgentDefinition def;
  auto r = FromJSON(base::Json::parse(R"({"name": "A", "tags": "not-a-list", "icon": 7,
                                           "runtime": {"maxTurns": 12.0, "model": "m1"}})"),
                    &def);
  EXPECT_TRUE(r.has_value());
  EXPECT_EQ(def.name, "A");
  EXPECT_TRUE(def.tags.empty());
  EXPECT_EQ(def.icon, "");
  // A number written as 12.0 has no fraction, so it is accepted for an integer field.
  EXPECT_EQ(def.runtime.max_turns, 12);
  EXPECT_EQ(def.runtime.model, "m1");
  EXPECT_FALSE(FromJSON(base::Json::parse("[1]"), &def).has_value());
}

// An id becomes part of a file path, so separators of either kind and the dot names are refused by
// each entry point tried here. The message quotes the id as it was given.
TEST_F(OrchStoreRig, IdsThatAreNotOneFileNameFailEveryReadWriteAndDelete) {
  const std::string outside = home_.Dir() + "/.vorlan/orchestration";
  for (const std::string id : {"../x", "a/b", "..", ".", "a\\b", "../../escape"}) {
    SCOPED_TRACE(id);
    const std::string q = base::GoQuote(id);
    auto ga = orch_->GetAgent(id);
    ASSERT_FALSE(ga.has_value());
    EXPECT_EQ(ga.error().Message(), "invalid agent id " + q);
    OrchAgentDefinition a;
    // The name is filled in so that the id is the only reason left for the save to fail.
    a.id = id;
    a.name = "n";
    auto sa = orch_->SaveAgent(a);
    ASSERT_FALSE(sa.has_value());
    EXPECT_EQ(sa.error().Message(), "invalid agent id " + q);
    EXPECT_EQ(orch_->DeleteAgent(id).error().Message(), "invalid agent id " + q);

    EXPECT_EQ(orch_->GetWorkflow(id).error().Message(), "invalid workflow id " + q);
    OrchWorkflowDefinition w;
    w.id = id;
    w.name = "n";
    EXPECT_EQ(orch_->SaveWorkflow(w).error().Message(), "invalid workflow id " + q);
    EXPECT_EQ(orch_->DeleteWorkflow(id).error().Message(), "invalid workflow id " + q);

    EXPECT_EQ(orch_->GetRun(id).error().Message(), "invalid run id " + q);
    OrchRunRecord run;
    run.id = id;
    EXPECT_EQ(orch_->CreateRun(run).error().Message(), "invalid run id " + q);
    EXPECT_EQ(orch_->UpdateRun(run).error().Message(), "invalid run id " + q);
  }
  EXPECT_TRUE(AuditLines().empty());
  // Nothing but the store's own folders was made.
  for (const auto& e : fs::recursive_directory_iterator(home_.Dir())) {
    // Folders may exist after the refused calls; a regular file anywhere below the home folder
    // would mean that one of them wrote something.
    EXPECT_FALSE(e.is_regular_file()) << e.path();
  }
}

// Whitespace counts as empty for names and ids alike. The texts are compared whole, including the
// system's reason and the path for a file that does not exist.
TEST_F(OrchStoreRig, RequiredNamesAndIdsAndAMissingDeleteHaveTheirTexts) {
  struct Case {
    std::string got;
    std::string want;
  };
  OrchAgentDefinition blank_agent;
  blank_agent.name = "  ";
  OrchWorkflowDefinition blank_wf;
  OrchRunRecord blank_run;
  blank_run.id = " ";
  // The calls run while the array is being built, and each entry holds its own copy of the
  // message. For " w9 " the trimmed id shows up both in the quoted part and in the path.
  const Case cases[] = {
      {orch_->SaveAgent(blank_agent).error().Message(), "agent name is required"},
      {orch_->SaveWorkflow(blank_wf).error().Message(), "workflow name is required"},
      {orch_->GetAgent(" ").error().Message(), "agent id is required"},
      {orch_->DeleteWorkflow("").error().Message(), "workflow id is required"},
      {orch_->GetRun("").error().Message(), "run id is required"},
      {orch_->UpdateRun(blank_run).error().Message(), "run id is required"},
      {orch_->DeleteAgent("nope").error().Message(),
       "failed to delete agent \"nope\": remove " + AgentsDir() + "/nope.yaml: no such file or directory"},
      {orch_->GetWorkflow(" w9 ").error().Message(),
       "workflow \"w9\" not found: open " + WorkflowsDir() + "/w9.yaml: no such file or directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  EXPECT_TRUE(AuditLines().empty());
}

// A new record's id is drawn from the random source; without it nothing is
// made up from the clock, and nothing is written.
TEST_F(OrchStoreRig, AFailedRandomSourceCreatesNoRecord) {
  // Random draws fail for as long as this object lives, so it has to stand before the saves. Both
  // definitions get a name and none of the records has an id, which leaves drawing the id as the
  // step that fails.
  base::ScopedRandomSource failing;
  OrchAgentDefinition agent;
  agent.name = "Reviewer";
  OrchWorkflowDefinition wf;
  wf.name = "Nightly";
  const std::string messages[] = {
      orch_->SaveAgent(agent).error().Message(),
      orch_->SaveWorkflow(wf).error().Message(),
      orch_->CreateRun(OrchRunRecord{}).error().Message(),
  };
  for (const auto& m : messages) EXPECT_TRUE(m.starts_with("random source failed")) << m;
  EXPECT_TRUE(AuditLines().empty());
}

TEST_F(OrchStoreRig, ListsSkipWhatIsNotARecordAndSortNewestFirst) {
  auto agents = orch_->ListAgents();
  ASSERT_TRUE(agents.has_value());
  EXPECT_TRUE(agents->empty()) << "no folder yet";
  // A folder that does not exist yet gives an empty list, not an error.
  ASSERT_TRUE(orch_->ListRuns("").has_value());
  EXPECT_TRUE(orch_->ListRuns("")->empty());

  OrchAgentDefinition a;
  a.name = "Old";
  auto old_agent = orch_->SaveAgent(a);
  // One second apart, the two agents have different stamps and the order of the list is settled.
  clock_->Advance(std::chrono::seconds(1));
  // The same object is saved again with its id still empty, so this makes a second agent instead
  // of updating the first.
  a.name = "New";
  a.icon = "bot";
  auto new_agent = orch_->SaveAgent(a);
  ASSERT_TRUE(old_agent && new_agent);
  // Four entries that must not be listed: a readable index.yaml, which is a reserved name in this
  // folder, a file that does not parse, one with another extension, and a folder whose name ends
  // in .yaml. None of them may make the listing fail.
  Write(AgentsDir() + "/index.yaml", "id: idx\nname: Index\n");
  Write(AgentsDir() + "/broken.yaml", "name: [unclosed\n");
  Write(AgentsDir() + "/notes.txt", "id: t\nname: T\n");
  fs::create_directories(AgentsDir() + "/sub.yaml");
  agents = orch_->ListAgents();
  ASSERT_TRUE(agents.has_value());
  ASSERT_EQ(agents->size(), 2u);
  // A list row is a short form of the record: it has no description or creation stamp, but icon
  // and color are present even when empty.
  EXPECT_EQ(ToJSON((*agents)[0]).dump(),
            R"({"id":")" + new_agent->id +
                R"(","slug":"new","name":"New","scope":"personal","status":"draft","updatedAt":"2026-03-01T10:00:01Z","icon":"bot","color":""})");
  EXPECT_EQ((*agents)[1].name, "Old");

  OrchWorkflowDefinition w;
  w.name = "W";
  w.triggers = {{"cron", base::Json::object()}, {"", base::Json::object()}, {"webhook", base::Json::object()},
                {"cron", base::Json::object()}};
  ASSERT_TRUE(orch_->SaveWorkflow(w).has_value());
  auto wfs = orch_->ListWorkflows();
  ASSERT_TRUE(wfs.has_value());
  ASSERT_EQ(wfs->size(), 1u);
  // The trigger with no type is dropped, while the repeated "cron" stays, in the order of the
  // definition.
  EXPECT_EQ((*wfs)[0].trigger_types, (std::vector<std::string>{"cron", "webhook", "cron"}));
  EXPECT_TRUE((*wfs)[0].enabled);

  // Runs: "index.yaml" is a run like any other; filtered and newest first.
  Write(RunsDir() + "/index.yaml", "id: index\nworkflow_id: w1\ntriggered_at: \"2026-01-02T00:00:00Z\"\n");
  // The stamps do not follow the order of creation. For w1 the result is r3 (January 3), index
  // (January 2), r1 (January 1), and r2 is filtered out.
  for (auto [id, wf, at] : {std::tuple{"r1", "w1", "2026-01-01T00:00:00Z"}, std::tuple{"r2", "w2", "2026-01-05T00:00:00Z"},
                            std::tuple{"r3", "w1", "2026-01-03T00:00:00Z"}}) {
    OrchRunRecord r;
    r.id = id;
    r.workflow_id = wf;
    r.triggered_at = at;
    ASSERT_TRUE(orch_->CreateRun(r).has_value());
  }
  auto runs = orch_->ListRuns(" w1 ");
  ASSERT_TRUE(runs.has_value());
  std::vector<std::string> ids;
  for (const auto& r : *runs) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"r3", "index", "r1"}));
  // The run was created without a status, so "pending" is the default.
  EXPECT_EQ((*runs)[0].status, "pending");
  EXPECT_TRUE(orch_->ListRuns("w-none")->empty());
}

// In the file, a step's started_at is written even when it is "", while its other empty strings
// and zero numbers leave no key at all.
TEST_F(OrchStoreRig, RunStepsAlwaysCarryTheirStartStampAndOmitTheRestWhenEmpty) {
  OrchRunRecord r;
  r.workflow_id = "w1";
  r.status = "running";
  // The first step sets only its id and status. In the second, the 0 after 42 and the two empty
  // strings after "done" must not appear in the file.
  r.node_executions = {{"A", "pending"}, {"B", "completed", "2026-03-01T10:00:00Z", "2026-03-01T10:00:05Z", 42, 0,
                                         "done", "", ""}};
  auto created = orch_->CreateRun(r);
  ASSERT_TRUE(created.has_value());
  const base::OrderedJson y = PyYAML(RunsDir() + "/" + created->id + ".yaml");
  EXPECT_EQ(y["node_executions"][0].dump(), R"({"node_id":"A","status":"pending","started_at":""})");
  EXPECT_EQ(y["node_executions"][1].dump(),
            R"({"node_id":"B","status":"completed","started_at":"2026-03-01T10:00:00Z","completed_at":"2026-03-01T10:00:05Z","tokens_used":42,"output_summary":"done"})");
  EXPECT_FALSE(y.contains("completed_at"));
  EXPECT_FALSE(y.contains("error"));
  auto audit = AuditLines();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["event"], "run.created");
  // The audit details of a run hold its status; the workflow id is a key of the line itself.
  EXPECT_EQ(audit[0]["details"].dump(), R"({"status":"running"})");
  EXPECT_EQ(audit[0]["workflowId"], "w1");
}

TEST(OrchStoreNames, SlugsAndIds) {
  // A run of characters other than ASCII letters and digits becomes one dash, and dashes at the
  // ends are dropped: " & " gives a single dash, and "Ünïcödé" loses its first and last letters to
  // leave n-c-d. If nothing remains, the slug is "unnamed".
  const std::pair<const char*, const char*> slugs[] = {
      {"  Nightly Build & Test!  ", "nightly-build-test"},
      {"!!!", "unnamed"},
      {"", "unnamed"},
      {"Ünïcödé", "n-c-d"},
      {"日本語", "unnamed"},
      {"--a--b--", "a-b"},
      {"Code Reviewer", "code-reviewer"},
  };
  for (const auto& [in, want] : slugs) EXPECT_EQ(orchSlugify(in), want) << in;
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string id = orchNewID().value();
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-z]{12}"))) << id;
    seen.insert(id);
  }
  // With 36 symbols in 12 places, a repeat among 50 ids would point to a broken draw, not to
  // chance.
  EXPECT_EQ(seen.size(), 50u);
}

// Only what was under way changes: the running run and its running step B become failed with the
// same error text. The completed step A, the pending step C and the finished run keep their
// status.
TEST_F(OrchStoreRig, ARunLeftRunningIsFailedAtStartUp) {
  Write(RunsDir() + "/stuck.yaml", R"(id: "stuck"
workflow_id: "w1"
status: "running"
node_executions:
  - node_id: "A"
    status: "completed"
    started_at: "2026-01-01T00:00:00Z"
  - node_id: "B"
    status: "running"
    started_at: "2026-01-01T00:00:01Z"
  - node_id: "C"
    status: "pending"
    started_at: ""
)");
  Write(RunsDir() + "/done.yaml", "id: done\nstatus: completed\n");
  orch_->FailInterruptedRuns();
  auto run = orch_->GetRun("stuck");
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->status, "failed");
  EXPECT_EQ(run->error, "interrupted: the application stopped during the run");
  // The end stamp is the clock's time at start-up, not the unknown moment at which the run
  // stopped.
  EXPECT_EQ(run->completed_at, "2026-03-01T10:00:00Z");
  EXPECT_EQ(run->node_executions[0].status, "completed");
  EXPECT_EQ(run->node_executions[1].status, "failed");
  EXPECT_EQ(run->node_executions[1].error, "interrupted: the application stopped during the run");
  EXPECT_EQ(run->node_executions[2].status, "pending");
  EXPECT_EQ(orch_->GetRun("done")->status, "completed");
}

// Saves, lists and run rewrites from many threads: every file parses and
// the audit log has one whole line per write.
TEST_F(OrchStoreRig, ConcurrentSavesListsAndRunUpdatesKeepEveryFileAndLineWhole) {
  OrchRunRecord r;
  r.id = "shared-run";
  ASSERT_TRUE(orch_->CreateRun(r).has_value());
  constexpr int kThreads = 50;
  std::vector<std::thread> threads;
  // Threads only count their failures; the one check is made after the join.
  std::atomic<int> failures{0};
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds since every thread is joined before those locals go away.
    threads.emplace_back([&, i] {
      OrchAgentDefinition a;
      a.name = "Agent " + std::to_string(i);
      a.description = std::string(2000, 'x');
      if (!orch_->SaveAgent(a)) ++failures;
      if (!orch_->ListAgents()) ++failures;
      OrchRunRecord run;
      run.id = "shared-run";
      run.status = "running";
      run.total_tokens = i;
      // All threads rewrite the same file, and which total ends up in it depends on timing. The
      // test therefore asks only that the run can still be read.
      if (!orch_->UpdateRunOnDisk(run)) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto agents = orch_->ListAgents();
  ASSERT_TRUE(agents.has_value());
  EXPECT_EQ(agents->size(), static_cast<size_t>(kThreads));
  // Listing skips files it cannot parse, so each file is decoded here directly. The loop takes
  // every entry of the folder, so a leftover partial file would fail it too.
  for (const auto& e : fs::directory_iterator(AgentsDir())) {
    OrchAgentDefinition d;
    EXPECT_TRUE(DecodeYAML(ReadAll(e.path().string()), &d).has_value()) << e.path();
  }
  EXPECT_TRUE(orch_->GetRun("shared-run").has_value());
  auto audit = AuditLines();  // each line parses or the helper fails the test
  // 50 agent saves and the one CreateRun give 51 lines; the run rewrites add none.
  EXPECT_EQ(audit.size(), static_cast<size_t>(kThreads) + 1);
}

// A folder of many runs is decoded in shares on several threads; the list
// is the same as one reader's: every readable run, newest first, filtered.
TEST_F(OrchStoreRig, ManyRunsListNewestFirstWithTheBrokenOnesLeftOut) {
  for (int i = 0; i < 300; ++i) {
    OrchRunRecord r;
    r.id = fmt::format("r{:03}", i);
    r.workflow_id = i % 3 == 0 ? "w-three" : "w-other";
    // Stamps out of file-name order, all distinct.
    r.triggered_at = fmt::format("2026-02-{:02}T{:02}:{:02}:00Z", 1 + (i * 7) % 28, i / 60, i % 60);
    Write(RunsDir() + "/" + r.id + ".yaml", EncodeYAML(r));
  }
  for (const char* broken : {"b1", "b2", "b3"}) Write(RunsDir() + "/" + broken + ".yaml", "[: not yaml");
  auto all = orch_->ListRuns("");
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 300u);
  // The strict comparison relies on the stamps being distinct; a tie would fail it.
  for (size_t i = 1; i < all->size(); ++i) EXPECT_GT((*all)[i - 1].triggered_at, (*all)[i].triggered_at) << i;
  auto three = orch_->ListRuns("w-three");
  ASSERT_TRUE(three.has_value());
  // Multiples of 3 from 0 to 297 make 100 runs.
  EXPECT_EQ(three->size(), 100u);
  for (const auto& r : *three) EXPECT_EQ(r.workflow_id, "w-three");
}

}  // namespace
}  // namespace vorlan::desktop::app
