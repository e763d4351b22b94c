#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "agent/agent.h"
#include "agent/agent_test_home.h"
#include "base/gostr.h"
#include "base/subprocess.h"
#include "desktop/app/app.h"
#include "desktop/runtime/fake_runner_test_support.h"
#include "desktop/records/pages.h"
#include "desktop/shell/recording_shell.h"
#include "testing/command.h"
#include "testing/eventually.h"
#include "testing/http_server.h"
#include "testing/responses_fake.h"

namespace vorlan::desktop::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A runner that counts every call: nothing may reach it in some cases.
class CountingRunner : public RecordingRunner {
 public:
  base::Result<void> WriteToTerminal(const std::string&, std::string_view) override {
    ++calls;
    return base::Ok();
  }
  base::Result<CompactionCounts> ForceCompaction(const base::Context& ctx) override {
    ++calls;
    EXPECT_FALSE(ctx.Deadline());
    return CompactionCounts{12, 3, 4000, 900};
  }
  std::atomic<int> calls{0};
};

// A signed-in temp home with a git repository and a real local runtime for
// thread t1, active; the gateway and account service on loopback.
class TerminalPageRig : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VORLAN_DESKTOP_DATA_DIR", (home_.Dir() + "/data").c_str(), 1);
    ASSERT_TRUE(gateway_.Start().has_value());
    ASSERT_TRUE(account_.Start().has_value());
    ::setenv("VORLAN_DESKTOP_INFERENCE", gateway_.base_url().c_str(), 1);
    home_.AuthJSON(R"({"token": "tok-local", "user_id": "u1", "team_id": "t1", "team_name": "Team", "team_slug": "acme"})");
    home_.ConfigToml("[api]\nbase_url = \"" + account_.url() + "\"\n");
    repo_ = home_.Workspace() + "/repo";
    fs::create_directories(repo_);
    ASSERT_TRUE(testing::RunArgv({"git", "init", "-q", repo_}).ok());
    shell_ = std::make_shared<shell::RecordingShell>();
    app_ = NewApp({});
    app_->AttachWindowRuntime(shell_, nullptr);
    app_->Runtimes().localAgentOptions.push_back(agent::WithSkipMCP(true));
  }
  void TearDown() override {
    for (auto& rt : built_) app_->Runtimes().closeThreadRuntime(rt);
    app_.reset();
    ::unsetenv("VORLAN_DESKTOP_INFERENCE");
    ::unsetenv("VORLAN_DESKTOP_DATA_DIR");
  }
  std::shared_ptr<threadRuntime> ActivateLocal(const std::string& id) {
    auto rt = app_->Runtimes().newLocalThreadRuntime("ws_1", repo_, repo_, {});
    EXPECT_TRUE(rt.has_value()) << (rt ? "" : rt.error().Message());
    if (!rt) return nullptr;
    built_.push_back(*rt);
    (*rt)->threadID = id;
    EXPECT_TRUE(app_->desktopState.ensureLoaded());
    std::unique_lock lock(app_->desktopState.mu);
    (*app_->desktopState.runtimes)[id] = *rt;
    app_->desktopState.activeThreadID = id;
    app_->desktopState.syncActiveRuntimeLocked();
    return *rt;
  }
  // Reads the shell (a read gives all its output so far) until the output
  // holds text; the last output read.
  std::string ReadUntil(const std::string& stream, const std::string& text) {
    std::string out;
    vorlan::testing::Eventually([&] {
      if (auto snap = app_->Terminal().ReadFromTerminal(stream)) out = snap->Output;
      return out.find(text) != std::string::npos;
    });
    return out;
  }

  agent::FakeHome home_;
  testing::ResponsesFake gateway_{[](const std::string&) {}};
  testing::HttpServer account_;
  std::string repo_;
  std::shared_ptr<shell::RecordingShell> shell_;
  std::unique_ptr<App> app_;
  std::vector<std::shared_ptr<threadRuntime>> built_;
};

TEST_F(TerminalPageRig, ThePanelShellOfARealRuntime) {
  auto rt = ActivateLocal("t1");
  ASSERT_TRUE(rt);
  auto first = app_->Terminal().ToggleInteractiveTerminal();
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  ASSERT_FALSE(first->StreamID.empty());
  const std::string id = first->StreamID;

  auto wrote = app_->Terminal().WriteToTerminal(id, "echo hi\r");
  ASSERT_TRUE(wrote.has_value()) << wrote.error().Message();
  // The shell's echo of the line holds "hi" too: the command's output
  // starts its own line.
  EXPECT_NE(ReadUntil(id, "\rhi\r\n").find("\rhi\r\n"), std::string::npos);
  ASSERT_TRUE(app_->Terminal().ResizeTerminal(id, 80, 24).has_value());
  ASSERT_TRUE(app_->Terminal().WriteToTerminal(id, "stty size\r").has_value());
  EXPECT_NE(ReadUntil(id, "24 80").find("24 80"), std::string::npos);
  ASSERT_TRUE(app_->Terminal().WriteToTerminal(id, "cat\r").has_value());
  ASSERT_TRUE(app_->Terminal().WriteToTerminal(id, "  x  \r").has_value());
  // The line comes back with its spaces.
  EXPECT_NE(ReadUntil(id, "  x  ").find("  x  "), std::string::npos);

  auto second = app_->Terminal().ToggleInteractiveTerminalForThread(" t1 ");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->StreamID, id);
  ASSERT_TRUE(second->Snapshot);
  EXPECT_NE(second->Snapshot->Output.find("  x  "), std::string::npos);
  EXPECT_EQ(app_->Terminal().runtimeForTerminalStream(" " + id + " "), rt);

  int results = 0;
  for (const auto& e : shell_->Events()) {
    if (e.name != "shell:call-result") continue;
    const std::string call = e.payload.value("call_id", "");
    if (call == "ToggleInteractiveTerminal" || call == "ToggleInteractiveTerminalForThread") {
      EXPECT_EQ(e.payload["result"]["stream_id"], id);
      EXPECT_EQ(e.payload["result"]["open"], true);
      ++results;
    }
  }
  EXPECT_EQ(results, 2);

  // An id no runtime owns goes to the current runner.
  auto loose = app_->Terminal().StartInteractiveTerminal();
  ASSERT_TRUE(loose.has_value());
  EXPECT_NE(*loose, id);
  EXPECT_EQ(app_->Terminal().runtimeForTerminalStream(*loose), nullptr);
  ASSERT_TRUE(app_->Terminal().WriteToTerminal(*loose, "echo loose\r").has_value());
  EXPECT_NE(ReadUntil(*loose, "\rloose\r\n").find("\rloose\r\n"), std::string::npos);
}

TEST_F(TerminalPageRig, ThreadsWithoutRuntimeAndBlankIds) {
  ASSERT_TRUE(app_->desktopState.ensureLoaded());
  auto r = app_->Terminal().ToggleInteractiveTerminalForThread("");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "thread id is required");
  auto runner = std::make_shared<CountingRunner>();
  {
    std::unique_lock lock(app_->desktopState.mu);
    auto rt = std::make_shared<threadRuntime>();
    rt->threadID = "t1";
    rt->runner = runner;
    (*app_->desktopState.runtimes)["t1"] = rt;
    app_->desktopState.activeThreadID = "t1";
    app_->desktopState.syncActiveRuntimeLocked();
  }
  r = app_->Terminal().ToggleInteractiveTerminalForThread("t2");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "no runtime for thread t2");
  {
    std::shared_lock lock(app_->desktopState.mu);
    EXPECT_EQ(app_->desktopState.runtimes->count("t2"), 0u);
  }
  for (const std::string blank : {"", "  "}) {
    EXPECT_EQ(app_->Terminal().WriteToTerminal(blank, "x").error().Message(), "terminal stream id is required");
    EXPECT_EQ(app_->Terminal().ReadFromTerminal(blank).error().Message(), "terminal stream id is required");
    EXPECT_EQ(app_->Terminal().ResizeTerminal(blank, 80, 24).error().Message(), "terminal stream id is required");
  }
  EXPECT_EQ(runner->calls.load(), 0);
  // The runner gave no id: open without one.
  auto open = app_->Terminal().ToggleInteractiveTerminal();
  ASSERT_TRUE(open.has_value());
  EXPECT_TRUE(open->StreamID.empty());
  EXPECT_EQ(ToJSON(*open).dump(), R"({"open":true})");

  // The runner's four counts in the result's order, from a context that
  // never ends.
  auto compacted = app_->Terminal().ForceCompaction();
  ASSERT_TRUE(compacted.has_value());
  EXPECT_EQ(ToJSON(*compacted).dump(),
            R"({"before_messages":12,"after_messages":3,"before_tokens":4000,"after_tokens":900})");
}

// Forced compaction on the real agent of a local runtime: both summaries are
// asked of the gateway, and the conversation is replaced by the compacted
// window. A local runner reports no counts: they travel in its compaction
// events.
TEST_F(TerminalPageRig, ForcedCompactionOfARealConversation) {
  auto rt = ActivateLocal("t1");
  ASSERT_TRUE(rt);
  agent::WindowSavePayload saved;
  saved.Turn = 6;
  saved.Model = "gpt-test";
  // About 700 tokens: one pass frees less than the gain that would call
  // for a second, so the gateway sees one long and one short summary.
  for (int i = 0; i < 12; ++i) {
    const std::string text = std::string(i % 2 == 0 ? "question " : "answer ") + std::to_string(i) + " " +
                             std::string(200, static_cast<char>('a' + i));
    saved.Window.push_back(agent::WindowItem::Built(
        base::OrderedJson{{"role", i % 2 == 0 ? "user" : "assistant"}, {"content", text}}));
  }
  rt->runner->LoadConversation(&saved);
  auto windowTexts = [&] {
    std::vector<std::string> out;
    auto snap = rt->runner->SnapshotConversation();
    if (!snap) return out;
    for (const auto& item : snap->Window) out.push_back(item.JSON());
    return out;
  };
  ASSERT_EQ(windowTexts().size(), 12u);

  for (const char* id : {"resp_sum_a", "resp_sum_b"}) {
    testing::ResponsesStream s(id);
    s.Created().Message(0, std::string("msg_") + id, {"The user works through twelve questions."}).Completed();
    gateway_.Push(s);
  }
  auto compacted = app_->Terminal().ForceCompaction();
  ASSERT_TRUE(compacted.has_value()) << compacted.error().Message();
  EXPECT_EQ(ToJSON(*compacted).dump(),
            R"({"before_messages":0,"after_messages":0,"before_tokens":0,"after_tokens":0})");

  const auto requests = gateway_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_NE(r.Header("Vorlan-Tags").find("feature:compaction"), std::string::npos) << r.Header("Vorlan-Tags");
  }
  const auto after = windowTexts();
  ASSERT_FALSE(after.empty());
  EXPECT_LT(after.size(), 12u);
  // The summary stands in for the middle of the conversation; the newest
  // turn is kept as it was.
  bool summarised = false, newestKept = false, middleKept = false;
  for (const auto& raw : after) {
    summarised = summarised || raw.find("twelve questions") != std::string::npos;
    newestKept = newestKept || raw.find("answer 11 ") != std::string::npos;
    middleKept = middleKept || raw.find("question 4 ") != std::string::npos;
  }
  EXPECT_TRUE(summarised);
  EXPECT_TRUE(newestKept);
  EXPECT_FALSE(middleKept);
}

}  // namespace
}  // namespace vorlan::desktop::app
