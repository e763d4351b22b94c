// The real engine's run in trajectory mode, against a scripted model: the
// agent makes its recorder through the Seams table, and every file it
// writes on the way reads back with the independent reader.
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "agent/agent_testing.h"
#include "base/json.h"
#include "scripted/run.h"
#include "scripted/script.h"
#include "testing/temp_dir.h"
#include "trajectory/test_support.h"
#include "trajectory/trajectory.h"

namespace vorlan::trajectory {
namespace {

using base::Json;

// Hands out real recorders wrapped so that the file is read back after
// every call that writes it.
class CheckedRecorder final : public agent::ClosableTrajectoryRecorder {
 public:
  // Keeps raw pointers to the factory's problem list and mutex, so the factory has to outlive each
  // recorder it hands out.
  CheckedRecorder(std::shared_ptr<trajectory::TrajectoryRecorder> real, std::vector<std::string>* problems, std::mutex* mu)
      : real_(std::move(real)), problems_(problems), mu_(mu) {}
  std::string Dir() const override { return real_->Dir(); }
  void RecordUserStep(const std::string& m) override {
    real_->RecordUserStep(m);
    check("user step");
  }
  // The real recorder runs first and writes the file before returning; the check then reads what
  // that call left on disk. The other forwarding methods follow the same order.
  void RecordAgentStep(const responses::Response* r, const std::vector<ToolCall>& calls, const std::string& model,
                       const std::string& reasoning) override {
    real_->RecordAgentStep(r, calls, model, reasoning);
    check("agent step");
  }
  void AttachObservations(const std::vector<agent::WindowItem>& items) override {
    real_->AttachObservations(items);
    check("observations");
  }
  // The close result is held while the file is checked and then returned unchanged, so a complaint
  // from the reader reaches only the problem list and never alters what the agent sees.
  base::Result<void> Close() override {
    auto r = real_->Close();
    check("close");
    return r;
  }

 private:
  void check(const char* after) {
    // The Python process runs before the lock is taken; the mutex covers only the bookkeeping
    // below, not the slow read.
    std::string complaint = testsupport::PythonReader::Get().Check(real_->Path());
    std::lock_guard lock(*mu_);
    writes_++;
    // The label names the call that left the file unreadable, for example "agent step: python
    // reader: ...", so a failure points at one write rather than at the whole run.
    if (!complaint.empty()) problems_->push_back(std::string(after) + ": " + complaint);
  }
  std::shared_ptr<trajectory::TrajectoryRecorder> real_;
  std::vector<std::string>* problems_;
  std::mutex* mu_;
  int writes_ = 0;
};

// Stands in the engine's factory slot, makes the real recorder and wraps it. The list and mutex
// live here, so complaints from its recorders end up in one place the test can read after the run.
class CheckedFactory final : public agent::TrajectoryRecorderFactory {
 public:
  base::Result<std::shared_ptr<agent::TrajectoryRecorder>> NewTrajectoryRecorder(
      const std::string& folder, const std::string& session_id, const std::string& agent_name,
      const std::string& version, const std::string& model) override {
    // The namespace qualifier matters: unqualified, the name would find this method first, and the
    // call would recurse.
    auto r = trajectory::NewTrajectoryRecorder(folder, session_id, agent_name, version, model);
    if (!r) return std::unexpected(r.error());
    // Counted only once the real recorder exists, so a failed creation leaves the count unchanged.
    made++;
    return std::shared_ptr<agent::TrajectoryRecorder>(std::make_shared<CheckedRecorder>(*r, &problems, &mu));
  }
  std::mutex mu;
  std::vector<std::string> problems;  // guarded by mu
  int made = 0;
};

TEST(TrajectoryScriptedRunTest, TheAgentRecordsItsRunThroughTheSeam) {
  vorlan::testing::TempDir tmp("trajectory");
  std::filesystem::create_directories(tmp.Str() + "/work");
  std::ofstream(tmp.Str() + "/work/a.txt") << "alpha\n";
  std::ofstream(tmp.Str() + "/work/b.txt") << "beta\n";
  // Two model turns: the first asks for two reads at once, the second answers with text split into
  // two pieces. With the prompt that makes three steps, since tool outputs join the step that
  // called them.
  auto script = scripted::ParseScript(R"({
    "prompt": "Read a.txt and b.txt.",
    "turns": [
      {"output": [
        {"type": "function_call", "call_id": "call_a", "name": "read_file", "arguments": {"query": "a.txt"}},
        {"type": "function_call", "call_id": "call_b", "name": "read_file", "arguments": {"query": "b.txt"}}
      ]},
      {"output": [{"type": "message", "text": ["Both ", "read."]}]}
    ]
  })");
  ASSERT_TRUE(script) << script.error().Message();

  // Declared before agent and opts, so those locals are destroyed first and the factory is still
  // there for the recorder's pointers.
  auto factory = std::make_shared<CheckedFactory>();
  const std::string dir = tmp.Str() + "/trajectory";
  agent::AgentPtr agent;
  scripted::RunOptions opts;
  opts.workspace = tmp.Str() + "/work";
  opts.home = tmp.Str() + "/home";
  opts.script = *script;
  opts.mode = "auto";
  opts.agentOptions = {agent::AgentTestPeer::TrajectoryMode(true, dir)};
  opts.trajectoryFactory = factory;
  // Keeps the agent alive past RunScript, because the test still has to close its recorder.
  opts.onAgent = [&](const agent::AgentPtr& a) { agent = a; };
  scripted::RunOutcome out = scripted::RunScript(opts);
  ASSERT_EQ(out.exitCode, scripted::kExitCompleted) << (out.runError ? out.runError->Message() : "");
  ASSERT_TRUE(agent);
  // Close computes final_metrics, which the last assertion reads, so it must come before the file
  // is parsed.
  ASSERT_TRUE(agent->Trajectory().Close());
  EXPECT_EQ(factory->made, 1);
  // The streamed message is evaluated only when the expectation fails, so front() is not reached
  // on an empty list.
  EXPECT_TRUE(factory->problems.empty()) << factory->problems.front();

  auto doc = base::ParseJSON(testsupport::readAll(dir + "/trajectory.json"));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["session_id"], out.sessionID);
  EXPECT_EQ((*doc)["agent"]["name"], "vor2");
  const Json& steps = (*doc)["steps"];
  ASSERT_EQ(steps.size(), 3u) << doc->dump(2);
  EXPECT_EQ(steps[0]["source"], "user");
  // A substring search, so the recorded prompt may carry other text around the scripted one.
  EXPECT_NE(steps[0]["message"].get<std::string>().find("Read a.txt and b.txt."), std::string::npos);
  EXPECT_EQ(steps[1]["source"], "agent");
  ASSERT_EQ(steps[1]["tool_calls"].size(), 2u);
  EXPECT_EQ(steps[1]["tool_calls"][0]["tool_call_id"], "call_a");
  EXPECT_EQ(steps[1]["tool_calls"][1]["arguments"], Json::parse(R"({"query":"b.txt"})"));
  ASSERT_EQ(steps[1]["observation"]["results"].size(), 2u);
  // Results are expected in call order: index 1 belongs to call_b, whose file holds "beta".
  EXPECT_EQ(steps[1]["observation"]["results"][1]["source_call_id"], "call_b");
  EXPECT_NE(steps[1]["observation"]["results"][1]["content"].get<std::string>().find("beta"), std::string::npos);
  EXPECT_EQ(steps[2]["message"], "Both read.");
  // Compared as a JSON number; a count written as a decimal string would not equal 3.
  EXPECT_EQ((*doc)["final_metrics"]["total_steps"], 3);
}

}  // namespace
}  // namespace vorlan::trajectory
