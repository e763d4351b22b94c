// Generate against sessions the persistence engine wrote into a temporary
// HOME and a loopback gateway that answers both model runs.
#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "agent/agent_test_home.h"
#include "agent/events/event_bus.h"
#include "base/clock.h"
#include "context/context.h"
#include "suggestedtasks/suggestedtasks.h"
#include "telemetry/sessionpersist/sessionpersist.h"
#include "testing/responses_fake.h"

namespace vorlan::suggestedtasks {
namespace {

namespace st = vorlan::testing;
using base::Json;

constexpr int64_t kBase = 1760000000;

// Gives each test a home with twelve stored sessions and a fake gateway. A full Generate call
// takes two pushed answers, so a test pushes the summary first and the proposals second.
class GenerateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.Start());
    home.AuthJSON(R"({"token": "tok-tasks", "user_id": "user-42"})");
    project = home.Dir() + "/work/proj";
    worktree = project + "/.vorlan/worktrees/wt-1";
    other = home.Dir() + "/work/other";
    for (const auto& d : {project, worktree, other}) std::filesystem::create_directories(d);
    // Ten sessions of the project (p05 in a task worktree, p09 and p10
    // ending together) and two newer ones of another project.
    for (int i = 1; i <= 10; ++i) {
      char id[8];
      snprintf(id, sizeof id, "p%02d", i);
      // The cap at 9 makes the tie: p08 ends at kBase + 8000, p09 and p10 both at kBase + 9000.
      const int64_t end = kBase + 1000 * std::min(i, 9);
      writeSession(id, i == 5 ? worktree : project, end);
    }
    // Later than every session of the project, so a wrong choice of sessions would show in
    // LatestEndUnix as well as in the prompt.
    writeSession("o1", other, kBase + 9500);
    writeSession("o2", other, kBase + 9600);
    cfg = home.Load();
    // Every fresh agent names its session on the side; those calls get a
    // reply of their own and are not counted as the feature's runs.
    for (int i = 0; i < 8; ++i) {
      fake.server().Route("POST", "/v1/responses").Push(st::Reply::Json(200, Json{{"id", "title"}, {"output", Json::array()}}),
                                                         [](const st::Request& r) { return isNaming(r); });
    }
  }
  void TearDown() override {
    // The naming calls run on threads of their own; let them finish.
    fake.server().WaitForRequests(expectedRequests, std::chrono::seconds(5));
  }

  // Looks for the tag inside the header's value, so other tags may stand beside it.
  static bool isNaming(const st::Request& r) {
    return r.Header("Vorlan-Tags").find("feature:session_naming") != std::string::npos;
  }
  // The bodies of the feature's own model runs, in order.
  std::vector<Json> runBodies() const {
    // After one full Generate call, entry 0 is the summary run and entry 1 the task run. Parsing
    // is told not to throw, so a malformed body becomes a discarded value and fails the
    // expectations instead.
    std::vector<Json> out;
    for (const auto& r : fake.Requests()) {
      if (!isNaming(r)) out.push_back(Json::parse(r.body, nullptr, false));
    }
    return out;
  }

  // Stores one session through the real persistence engine. The fake clock stands at endUnix,
  // which is how the session gets its exact end time; its start lies 60 seconds earlier.
  void writeSession(const std::string& id, const std::string& cwd, int64_t endUnix) {
    auto ctx = context::NewContext();
    ctx->WithSessionID(id).WithStartTime(base::TimePoint(std::chrono::seconds(endUnix - 60))).WithCWD(cwd);
    auto engine = telemetry::sessionpersist::New(ctx, std::make_shared<agent::EventBus>(),
                                                 std::make_shared<base::FakeClock>(
                                                     base::TimePoint(std::chrono::seconds(endUnix))));
    agent::WindowSavePayload p;
    // The id goes into both the user's and the assistant's text, so a test can tell from the
    // prompt which sessions were used and in what order.
    p.Window = {agent::WindowItem::Verbatim(R"({"role":"user","content":"Task from )" + id + "\"}"),
                agent::WindowItem::Verbatim(R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"Done with )" +
                                            id + "\"}]}")};
    engine->PersistNow(agent::Share(std::move(p)));
    engine->Close();
  }

  // Queues one streamed model answer made of a single message.
  void pushAnswer(const std::string& id, const std::string& text) {
    st::ResponsesStream s(id);
    s.Created().Message(0, "msg_" + id, {text}).Completed();
    fake.Push(s);
  }

  size_t expectedRequests = 0;  // runs and naming calls the test makes
  agent::FakeHome home;
  // A complaint from the fake gateway fails the running test, even if the answer would have been
  // accepted.
  st::ResponsesFake fake{[](const std::string& v) { ADD_FAILURE() << "gateway: " << v; }};
  std::string project, worktree, other;
  std::shared_ptr<config::Config> cfg;
};

// Five proposals go in and two come out. The second repeats the first in other words, the third is
// covered by the summary's first sentence, and the fourth matches the previous task; the first and
// the fifth remain. The second proposal also has keys in other letter case.
TEST_F(GenerateTest, SummarisesTheNewestSessionsAndFiltersTheProposals) {
  pushAnswer("resp_sum", "DONE: Added parser tests.\nThe user also fixed a flaky login test! Next they may refactor more");
  pushAnswer("resp_tasks", R"(```json
[{"title": "Refactor config loader", "prompt": "Split the config loader into smaller functions", "icon": "wrench"},
 {"Title": "Refactor the config loader", "PROMPT": "Split config loader into small functions"},
 {"title": "Parser tests", "prompt": "Add tests for the parser"},
 {"title": "Release notes", "prompt": "Write the release notes for version 2"},
 {"title": "Document all the CLI flags now", "prompt": "Describe each command line flag in the README"}]
```)");
  GenerateOptions opts;
  // The blanks around the address, and around the folder below, check that Generate trims both.
  opts.baseURL = " " + fake.base_url() + " ";
  opts.model = "small-test";
  opts.count = 2;
  // The title differs from the proposal's "Release notes", but title and prompt together give the
  // same set of significant words.
  opts.previous = {{"Write release notes", "Write the release notes for version 2", "note"}};
  const base::Context ctx = base::Context::Background();
  // Called with the worktree, yet all ten sessions of the project are expected, since both folders
  // resolve to one state root.
  auto got = Generate(&ctx, "  " + worktree + "  ", cfg, opts);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(got->Skipped);
  // The end of p09 and p10, not the later kBase + 9600 of the other project.
  EXPECT_EQ(got->LatestEndUnix, kBase + 9000);
  EXPECT_NE(got->GeneratedAt, base::TimePoint{});
  ASSERT_EQ(got->Tasks.size(), 2u);
  EXPECT_EQ(got->Tasks[0].Title, "Refactor config loader");
  EXPECT_EQ(got->Tasks[0].Icon, "wrench");
  // The title is cut to its first four words, and the missing icon is replaced by the default.
  EXPECT_EQ(got->Tasks[1].Title, "Document all the CLI");
  EXPECT_EQ(got->Tasks[1].Icon, "sparkles");

  expectedRequests = 4;
  auto bodies = runBodies();
  ASSERT_EQ(bodies.size(), 2u);
  const Json& summary = bodies[0];
  EXPECT_EQ(summary["model"], "small-test");
  EXPECT_EQ(summary["reasoning"]["effort"], "low");
  EXPECT_EQ(summary["user"], "user-42") << "the signed-in user is the runs' current user";
  EXPECT_TRUE(!summary.contains("tools") || summary["tools"].empty()) << summary["tools"].dump();
  // A dumped string has its line breaks escaped, which is why the blocks searched for below
  // contain a backslash and an n.
  const std::string sumText = summary["input"].dump();
  // The ten project sessions, newest first; equal ends by descending id.
  const char* order[] = {"p10", "p09", "p08", "p07", "p06", "p05", "p04", "p03", "p02", "p01"};
  size_t at = 0;
  for (int i = 0; i < 10; ++i) {
    const std::string block = "Conversation " + std::to_string(i + 1) + ":\\nUser: Task from " + order[i] +
                              "\\nAssistant: Done with " + order[i];
    // Each search starts at the previous hit, so the loop proves the order of the blocks and not
    // just their presence.
    size_t found = sumText.find(block, at);
    ASSERT_NE(found, std::string::npos) << block;
    at = found;
  }
  EXPECT_EQ(sumText.find("Task from o1"), std::string::npos);

  const Json& tasks = bodies[1];
  EXPECT_EQ(tasks["reasoning"]["effort"], "high");
  EXPECT_TRUE(!tasks.contains("tools") || tasks["tools"].empty());
  const std::string taskText = tasks["input"].dump();
  EXPECT_NE(taskText.find("Recent conversations summary:\\nDONE: Added parser tests."), std::string::npos) << taskText;
  EXPECT_NE(taskText.find("- Write release notes: Write the release notes for version 2\\n"), std::string::npos);
  EXPECT_EQ(taskText.find("Task from p10"), std::string::npos) << "the task run sees only the summary";

  // Nothing has ended since: skipped, and no model run.
  opts.since = got->LatestEndUnix;
  // Tests the edge of the comparison, with kBase + 9000 on both sides. The null context also
  // covers the fallback to the background one.
  auto again = Generate(nullptr, project, cfg, opts);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Skipped);
  EXPECT_EQ(again->LatestEndUnix, kBase + 9000);
  EXPECT_TRUE(again->Tasks.empty());
  EXPECT_EQ(runBodies().size(), 2u);
}

// The folder has no sessions of its own. Without includeAll that is a skip; with it, all twelve
// stored sessions are candidates and the two oldest, p01 and p02, are cut.
TEST_F(GenerateTest, IncludeAllTakesTheTenNewestOfEverySessionAndCountDefaultsToThree) {
  pushAnswer("resp_sum", "Nothing is finished yet");
  pushAnswer("resp_tasks", R"([{"title":"Alpha","prompt":"Write the alpha module"},
    {"title":"Beta","prompt":"Build the beta service"},{"title":"Gamma","prompt":"Tune the gamma cache"},
    {"title":"Delta","prompt":"Port the delta lexer"},{"title":"Epsilon","prompt":"Check epsilon logs"}])");
  const std::string elsewhere = home.Dir() + "/work/third";
  GenerateOptions opts;
  opts.baseURL = fake.base_url();
  // Any count below 1 selects the default, which the three tasks expected further down confirm.
  opts.count = 0;
  auto none = Generate(nullptr, elsewhere, cfg, opts);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Skipped);
  EXPECT_EQ(none->LatestEndUnix, 0);

  opts.includeAll = true;
  auto got = Generate(nullptr, elsewhere, cfg, opts);
  ASSERT_TRUE(got) << got.error().Message();
  // The five proposals have no significant word in common, so only the count limits them, and the
  // first three stay in the order of the answer.
  ASSERT_EQ(got->Tasks.size(), 3u);
  EXPECT_EQ(got->Tasks[2].Title, "Gamma");
  EXPECT_EQ(got->LatestEndUnix, kBase + 9600);
  expectedRequests = 4;
  const std::string sumText = runBodies()[0]["input"].dump();
  EXPECT_NE(sumText.find("Conversation 1:\\nUser: Task from o2"), std::string::npos);
  // The order is o2, o1, then p10 down to p03, which makes p03 the tenth.
  EXPECT_NE(sumText.find("Conversation 10:\\nUser: Task from p03"), std::string::npos);
  EXPECT_EQ(sumText.find("Task from p02"), std::string::npos) << "only the 10 newest";
}

// Walks through the early exits in the order Generate reaches them: no config, blank folder, an
// unusable task answer and an empty summary.
TEST_F(GenerateTest, FailuresAndSkips) {
  GenerateOptions opts;
  opts.baseURL = fake.base_url();
  auto noConfig = Generate(nullptr, project, nullptr, opts);
  ASSERT_FALSE(noConfig);
  EXPECT_EQ(noConfig.error().Message(), "config unavailable");
  // The config is null here too; the blank folder is checked first and wins.
  auto blank = Generate(nullptr, "  ", nullptr, opts);
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->Skipped);

  pushAnswer("resp_sum", "DONE: nothing");
  // A blank answer to the second run is an error, unlike a blank summary, because the model was
  // asked for a list and gave none.
  pushAnswer("resp_tasks", "  ");
  auto empty = Generate(nullptr, project, cfg, opts);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "empty response");

  pushAnswer("resp_sum2", "   ");
  auto noSummary = Generate(nullptr, project, cfg, opts);
  ASSERT_TRUE(noSummary);
  EXPECT_TRUE(noSummary->Skipped);
  EXPECT_EQ(noSummary->LatestEndUnix, kBase + 9000);
  // Two runs from the call before and one from this call, which stops after its summary.
  EXPECT_EQ(runBodies().size(), 3u) << "an empty summary asks for no tasks";
  expectedRequests = 6;
}

}  // namespace
}  // namespace vorlan::suggestedtasks
