/*
 * Checks the start-up helpers against doubles that record their calls: the fixed names and
 * patterns, the MCP steps and their thread, skill expansion, and the choice and creation of the
 * trajectory folder. A test sets the fields of a double, calls the helper, then reads back what
 * the double noted. RecordingFactory passes calls on to a real snapshot factory unless told to
 * fail, so the recorder tests can look at files on disk. Environment variables belong to the whole
 * process, so ScopedEnv restores them when its block ends, and log text is checked by capturing
 * stderr around the call.
 */
#include "agent/events/startup_hooks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agentfs/agentfs.h"
#include "base/json.h"
#include "base/private_dir.h"
#include "testing/temp_dir.h"

namespace vorlan::agent {
namespace {

namespace fs = std::filesystem;

// Sets (or, with nullopt, unsets) an environment variable for one test.
class ScopedEnv {
 public:
  // Copies the old value into a string before changing anything, since setenv or unsetenv may
  // invalidate the pointer that getenv returned. The name is kept as a bare pointer and must
  // outlive the object, which the string literals used here do.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  // nullopt means the variable was unset before the test, while an empty string means it was set
  // to nothing; the destructor restores each state as it was.
  std::optional<std::string> old_;
};

// A file that cannot be opened gives an empty string rather than an error, so the caller's own
// check on the text has to catch it.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---- tables and patterns ----

TEST(StartupTablesTest, RuntimeArtifactsAreOnlyTheTaskList) {
  EXPECT_EQ(runtimeArtifactFileNames().size(), 1u);
  EXPECT_TRUE(isRuntimeArtifactFileName("tasks.json"));
  // The match is on the exact name: another letter case or a longer name that begins with
  // tasks.json does not count.
  EXPECT_FALSE(isRuntimeArtifactFileName("Tasks.json"));
  EXPECT_FALSE(isRuntimeArtifactFileName("tasks.json.bak"));
}

// RE2 does not throw on a malformed pattern; it records the error and then matches nothing.
// Checking ok() separately tells a broken pattern from a text that simply does not match.
TEST(StartupTablesTest, PatternsCompile) {
  EXPECT_TRUE(missingToolOutputPattern().ok());
  EXPECT_TRUE(missingToolCallPattern().ok());
  EXPECT_TRUE(tokenLimitPattern().ok());
}

// The first group of the first match, or nullopt.
std::optional<std::string> Capture(const re2::RE2& re, const std::string& text) {
  // PartialMatch searches anywhere in the text, so wording before or after the error does not
  // matter, and it copies group 1 into this string.
  std::string group;
  if (!re2::RE2::PartialMatch(text, re, &group)) return std::nullopt;
  return group;
}

// The cases pin down where an id starts and ends: letter case is ignored, quotes around the id and
// extra blanks before it are skipped, and a full stop or comma ends it, so "call_1,call_2" gives
// call_1. Between "call" and the id at least one blank is needed, and the missing-call pattern
// also needs the word call_id in front of the id.
TEST(StartupTablesTest, PairingPatternsCaptureTheCallID) {
  struct Case {
    const re2::RE2* re;
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {&missingToolOutputPattern(), "No tool output found for function call call_abc123.",
       "call_abc123"},
      {&missingToolOutputPattern(), "no tool output found for custom tool call 'call_x'", "call_x"},
      {&missingToolOutputPattern(),
       R"({"error":{"message":"No Tool Output Found For Function Call   "fc_9"}})", "fc_9"},
      {&missingToolOutputPattern(), "no tool output found for function call call_1,call_2",
       "call_1"},
      {&missingToolOutputPattern(), "no tool output found for web call call_1", std::nullopt},
      {&missingToolOutputPattern(), "no tool output found for function callcall_1", std::nullopt},
      {&missingToolCallPattern(),
       "No tool call found for function call output with call_id call_77.", "call_77"},
      {&missingToolCallPattern(),
       "no tool call found for custom tool call output with call_id \"ct_1\"}", "ct_1"},
      {&missingToolCallPattern(), "no tool call found for function call output call_77",
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Capture(*c.re, c.text), c.want) << c.text;
}

// A number counts when blanks and then "maximum" follow it directly. In "210345 tokens > 200000
// maximum" the first number is followed by "tokens", so 200000 is taken; in "12 34 maximum" it is
// 34; a number after the word is ignored.
TEST(StartupTablesTest, TokenLimitTakesTheDigitsRightBeforeMaximum) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"prompt is too long: 210345 tokens > 200000 maximum", "200000"},
      {"input has 5000 tokens, 4096  \t maximum allowed", "4096"},
      {"limit 128000maximum", std::nullopt},  // a blank is required
      {"the maximum is 4096", std::nullopt},
      {"12 34 maximum", "34"},
  };
  for (const auto& c : cases) EXPECT_EQ(Capture(tokenLimitPattern(), c.text), c.want) << c.text;
}

// ---- MCP start-up task ----

class RecordingMCPHooks : public MCPStartupHooks {
 public:
  // Without a clock the refresh step moves no time forward, which is what the tests that do not
  // look at limits use.
  explicit RecordingMCPHooks(std::shared_ptr<base::FakeClock> clock = nullptr)
      : clock_(std::move(clock)) {}

  // Notes the remaining time before it advances the clock, so refresh_budget is the full limit as
  // the step received it. The recording comes before the error return too, so a failing refresh
  // still shows up in steps.
  base::Result<void> RefreshExpiredOAuthTokens(const base::Context& ctx,
                                               const config::MCPServerMap& servers) override {
    std::lock_guard lock(mu_);
    steps.push_back("refresh");
    server_count = servers.size();
    refresh_budget = Budget(ctx);
    if (clock_) clock_->Advance(std::chrono::seconds(7));  // the refresh takes a while
    if (refresh_error) return base::Fail(*refresh_error);
    return base::Ok();
  }
  base::Result<void> ReloadMCPServers(const base::Context& ctx) override {
    {
      // The lock ends with this inner block, before the possible wait below. Were it held while
      // blocked, a test polling steps under the same mutex could not get on to destroy the task,
      // and both threads would be stuck.
      std::lock_guard lock(mu_);
      steps.push_back("reload");
      reload_budget = Budget(ctx);
    }
    if (block_reload) {
      // Blocks until the context ends, by its limit or by cancellation of its parent. Err() is
      // read only after that, when there is an error to return.
      ctx.Wait();
      return base::Fail(*ctx.Err());
    }
    if (reload_error) return base::Fail(*reload_error);
    return base::Ok();
  }

  std::mutex mu_;
  // Tests that call runMCPStartup directly read these fields without the lock, as the steps ran on
  // their own thread. With an MCPStartupTask, take mu_ or join the task first.
  std::vector<std::string> steps;
  size_t server_count = 0;
  std::optional<base::Duration> refresh_budget, reload_budget;
  std::optional<base::Error> refresh_error, reload_error;
  bool block_reload = false;

 private:
  std::optional<base::Duration> Budget(const base::Context& ctx) const {
    // Measures against the context's own clock, so with a FakeClock the result is exact and can be
    // compared with ==. nullopt means the context has no deadline.
    auto deadline = ctx.Deadline();
    if (!deadline) return std::nullopt;
    return *deadline - ctx.GetClock()->Now();
  }
  std::shared_ptr<base::FakeClock> clock_;
};

// A table with one entry; the address is never contacted, since the hooks that receive the table
// only count its entries.
config::MCPServerMap OneServer() {
  config::MCPServerMap servers;
  servers["github"].Transport = "http";
  servers["github"].URL = "https://mcp.example.invalid";
  return servers;
}

// Debug mode is on in both calls, yet no step runs, as the missing table is decided before any
// hook is reached. Wait() on a task that started no thread must return at once.
TEST(MCPStartupTest, WithoutServerTableNothingRunsAndNoTaskStarts) {
  auto hooks = std::make_shared<RecordingMCPHooks>();
  runMCPStartup(base::Context::Background(), std::nullopt, *hooks, true);
  MCPStartupTask task(std::nullopt, hooks, true);
  EXPECT_FALSE(task.started());
  task.Wait();
  EXPECT_TRUE(hooks->steps.empty());
}

// An empty map is still a table: the optional holds a value, so both steps run and the refresh
// sees 0 servers. Treating empty like nullopt would skip the reload.
TEST(MCPStartupTest, EmptyTableStillRefreshesAndReloads) {
  RecordingMCPHooks hooks;
  runMCPStartup(base::Context::Background(), config::MCPServerMap{}, hooks, false);
  EXPECT_EQ(hooks.steps, (std::vector<std::string>{"refresh", "reload"}));
  EXPECT_EQ(hooks.server_count, 0u);
}

// The refresh starts at 0 with a deadline at 20 s and moves the clock to 7 s. The reload's context
// must be created after that, with its deadline at 7 + 45 = 52 s, so that 52 - 7 leaves 45 s.
// Creating both contexts up front would leave 38 s.
TEST(MCPStartupTest, EachStepHasItsOwnLimitFromItsOwnStart) {
  auto clock = std::make_shared<base::FakeClock>();
  RecordingMCPHooks hooks(clock);
  runMCPStartup(base::Context::Background(clock), OneServer(), hooks, false);
  EXPECT_EQ(hooks.steps, (std::vector<std::string>{"refresh", "reload"}));
  EXPECT_EQ(hooks.server_count, 1u);
  EXPECT_EQ(hooks.refresh_budget, base::Duration(std::chrono::seconds(20)));
  // The refresh used 7 s; the reload still gets its whole 45 s.
  EXPECT_EQ(hooks.reload_budget, base::Duration(std::chrono::seconds(45)));
}

// Both steps fail in each round, so the test shows three things at once: a failed refresh does not
// stop the reload, debug mode off keeps stderr empty, and debug mode on writes one line for each
// failure.
TEST(MCPStartupTest, FailuresAreLoggedOnlyInDebugModeAndReloadStillRuns) {
  for (bool debug : {false, true}) {
    RecordingMCPHooks hooks;
    hooks.refresh_error = base::Error("github: token endpoint said no");
    hooks.reload_error = base::Error("spawn mcp server: not found");
    ::testing::internal::CaptureStderr();
    // Runs on this thread, so both steps and their logging are over before the captured text is
    // fetched.
    runMCPStartup(base::Context::Background(), OneServer(), hooks, debug);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(hooks.steps, (std::vector<std::string>{"refresh", "reload"}));
    if (!debug) {
      EXPECT_EQ(log, "");
      continue;
    }
    EXPECT_NE(log.find("[agent-init] mcp oauth refresh failed: github: token endpoint said no\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[agent-init] mcp reload failed: spawn mcp server: not found\n"),
              std::string::npos)
        << log;
  }
}

// The blocked reload can end early only through the destructor's cancellation; a destructor that
// merely joined would sit here until the 45 s limit ran out.
TEST(MCPStartupTest, TaskRunsOnItsOwnThreadAndDestructionEndsABlockedReload) {
  auto hooks = std::make_shared<RecordingMCPHooks>();
  hooks->block_reload = true;
  {
    MCPStartupTask task(OneServer(), hooks, false);
    EXPECT_TRUE(task.started());
    // Wait until the reload is under way, then drop the task.
    for (int i = 0; i < 2000; ++i) {
      {
        // Polls for up to 2000 rounds of about 1 ms. Two entries in steps mean the reload has been
        // entered, so the cancellation hits a step under way and not one still to come.
        std::lock_guard lock(hooks->mu_);
        if (hooks->steps.size() == 2) break;
      }
      ::usleep(1000);
    }
  }
  std::lock_guard lock(hooks->mu_);
  EXPECT_EQ(hooks->steps, (std::vector<std::string>{"refresh", "reload"}));
}

TEST(MCPStartupTest, TaskFinishesOnItsOwnWhenStepsSucceed) {
  auto hooks = std::make_shared<RecordingMCPHooks>();
  MCPStartupTask task(OneServer(), hooks, false);
  // Wait() joins the thread, so the list read below is final and no further step can be added to
  // it.
  task.Wait();
  std::lock_guard lock(hooks->mu_);
  EXPECT_EQ(hooks->steps, (std::vector<std::string>{"refresh", "reload"}));
}

// ---- skills ----

class ScriptedSkills : public SkillsService {
 public:
  std::vector<Skill> Discover(const std::string& folder, std::vector<std::string>*) override {
    // Noted so that a test can tell "not asked" from "asked and found nothing".
    discovered_in.push_back(folder);
    return skills;
  }
  std::string FormatIndex(const std::vector<Skill>& list, int max_entries, int max_chars) override {
    index_limits = {max_entries, max_chars};
    return "Available skills: " + std::to_string(list.size());
  }
  // Mimics the three outcomes the wrapper must tell apart: an error, a prompt handed back as it
  // was, and a prompt with skill text appended.
  base::Result<SkillInvocationResult> ApplyInvocations(const std::string& prompt,
                                                       const std::vector<Skill>&) override {
    if (fail) return base::Fail("skill file vanished");
    if (prompt.find("$deploy") == std::string::npos) return SkillInvocationResult{prompt, {}};
    return SkillInvocationResult{prompt + "\n\n<skill deploy>", {"deploy"}};
  }

  std::vector<Skill> skills = {
      {"deploy", "ship it", "/r/.skills/deploy", "/r/.skills/deploy/SKILL.md", "REPO", {}}};
  std::vector<std::string> discovered_in;
  // The limits from the latest FormatIndex call; -1 means it has not been called.
  std::pair<int, int> index_limits{-1, -1};
  bool fail = false;
};

// A root of spaces and tabs is treated like an empty one. The last check shows that the service
// was not asked at all, rather than asked for a folder with a blank name.
TEST(SkillsTest, BlankRootDiscoversNothing) {
  ScriptedSkills service;
  for (const char* root : {"", "  \t"}) {
    DiscoveredSkills found = discoverSkills(root, service);
    EXPECT_TRUE(found.skills.empty());
    EXPECT_EQ(found.index, "");
  }
  EXPECT_TRUE(service.discovered_in.empty());
}

TEST(SkillsTest, RootSkillsComeWithTheirIndexAtDefaultLimits) {
  ScriptedSkills service;
  DiscoveredSkills found = discoverSkills("/work/repo", service);
  EXPECT_EQ(service.discovered_in, std::vector<std::string>{"/work/repo"});
  ASSERT_EQ(found.skills.size(), 1u);
  EXPECT_EQ(found.skills[0].Name, "deploy");
  EXPECT_EQ(found.index, "Available skills: 1");
  EXPECT_EQ(service.index_limits, std::make_pair(50, 4000));
}

// The third case has the same prompt as the first but a failing service: the original prompt must
// come back with changed false, so a run goes on with what the user typed.
TEST(SkillsTest, InvocationChangesAreReportedExactly) {
  ScriptedSkills service;
  struct Case {
    std::string prompt;
    bool fail;
    std::string want_prompt;
    bool want_changed;
  } cases[] = {
      {"please $deploy now", false, "please $deploy now\n\n<skill deploy>", true},
      {"no invocation here", false, "no invocation here", false},
      {"please $deploy now", true, "please $deploy now", false},
  };
  for (const auto& c : cases) {
    service.fail = c.fail;
    SkillInvocation got = applySkillInvocations(c.prompt, service.skills, service);
    EXPECT_EQ(got.prompt, c.want_prompt);
    EXPECT_EQ(got.changed, c.want_changed);
  }
  // With the do-nothing service even a prompt that holds an invocation is reported as unchanged.
  NoSkills none;
  EXPECT_FALSE(applySkillInvocations("$deploy", service.skills, none).changed);
}

// ---- trajectory recorder ----

class RecordingFactory : public TrajectoryRecorderFactory {
 public:
  struct Call {
    std::string folder, session_id, agent_name, version, model;
  };
  base::Result<std::shared_ptr<TrajectoryRecorder>> NewTrajectoryRecorder(
      const std::string& folder, const std::string& session_id, const std::string& agent_name,
      const std::string& version, const std::string& model) override {
    // Recorded before the failure check, so refused creations are counted as well; the retry test
    // relies on this.
    calls.push_back({folder, session_id, agent_name, version, model});
    if (fail) return base::Fail("create trajectory dir: disk full");
    return real.NewTrajectoryRecorder(folder, session_id, agent_name, version, model);
  }
  SnapshotTrajectoryRecorderFactory real;
  std::vector<Call> calls;
  bool fail = false;
};

// Walks down the order of choice: an explicit folder wins over a context that has a session, the
// session folder comes next, and the shared folder is left for a context without a session id or
// no context.
TEST(TrajectoryFolderTest, ChoiceOrder) {
  vorlan::testing::TempDir tmp{"startup-hooks"};
  auto ctx = context::NewContext();
  ctx->WithSessionID("sess-1");
  // The session folder is derived from the id and the start time together, so both are fixed here
  // and the expected path uses the same pair.
  ctx->WithStartTime(base::TimePoint(std::chrono::seconds(1765800000)));
  auto no_session = context::NewContext();

  {
    ScopedEnv env("TMPDIR", tmp.Str());
    TrajectoryFolder f = trajectoryFolder({"/given/dir", ctx, "", ""});
    EXPECT_EQ(f.path, "/given/dir");
    EXPECT_FALSE(f.shared_fallback);
    f = trajectoryFolder({"", ctx, "", ""});
    EXPECT_EQ(f.path, agentfs::CliSessionDir("sess-1", ctx->StartTime()));
    EXPECT_FALSE(f.shared_fallback);
    // A context without a session id has no session folder.
    f = trajectoryFolder({"", no_session, "", ""});
    EXPECT_EQ(f.path, tmp.Str() + "/vorlan-trajectory");
    EXPECT_TRUE(f.shared_fallback);
  }
  for (std::optional<std::string> unset :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    // An unset TMPDIR and an empty one must give the same result; using the empty value as it
    // stands would produce "/vorlan-trajectory" at the root of the file system.
    ScopedEnv env("TMPDIR", unset);
    TrajectoryFolder f = trajectoryFolder({"", nullptr, "", ""});
    EXPECT_EQ(f.path, "/tmp/vorlan-trajectory");
    EXPECT_TRUE(f.shared_fallback);
  }
}

// Follows one creation from settings to disk: the folder path, the arguments the factory received,
// the folder's permissions, the snapshot file and the log line.
TEST(TrajectoryRecorderTest, FallbackFolderIsMadePrivateAndTheSnapshotWritten) {
  vorlan::testing::TempDir tmp{"startup-hooks"};
  ScopedEnv env("TMPDIR", tmp.Str());
  RecordingFactory factory;
  ::testing::internal::CaptureStderr();
  auto recorder = initTrajectoryRecorder({"", nullptr, "1.2.3", "gpt-5.4"}, factory);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_NE(recorder, nullptr);

  std::string dir = tmp.Str() + "/vorlan-trajectory";
  EXPECT_EQ(recorder->Dir(), dir);
  ASSERT_EQ(factory.calls.size(), 1u);
  EXPECT_EQ(factory.calls[0].session_id, "");
  EXPECT_EQ(factory.calls[0].agent_name, "vor2");
  EXPECT_EQ(factory.calls[0].version, "1.2.3");
  EXPECT_EQ(factory.calls[0].model, "gpt-5.4");
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits of st_mode, leaving the permissions to compare:
  // full access for the owner and none for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto snapshot = base::ParseJSON(Slurp(dir + "/trajectory.json"));
  ASSERT_TRUE(snapshot) << snapshot.error().Message();
  EXPECT_EQ((*snapshot)["schema_version"], "ATIF-v1.4");
  EXPECT_NE(log.find("trajectory: recording to " + dir + "/trajectory.json\n"), std::string::npos)
      << log;

  // An existing private folder of ours is used again.
  EXPECT_NE(initTrajectoryRecorder({"", nullptr, "1.2.3", "gpt-5.4"}, factory), nullptr);
}

TEST(TrajectoryRecorderTest, SessionFolderCarriesTheSessionID) {
  vorlan::testing::TempDir tmp{"startup-hooks"};
  // Set for the whole test, so the expected path at the end is worked out under the same HOME as
  // the recorder's own.
  ScopedEnv home("HOME", tmp.Str());
  auto ctx = context::NewContext();
  ctx->WithSessionID("sess-42");
  ctx->WithStartTime(base::TimePoint(std::chrono::seconds(1765800000)));
  RecordingFactory factory;
  ::testing::internal::CaptureStderr();
  auto recorder = initTrajectoryRecorder({"", ctx, "v", "m"}, factory);
  ::testing::internal::GetCapturedStderr();
  ASSERT_NE(recorder, nullptr);
  EXPECT_EQ(factory.calls[0].session_id, "sess-42");
  EXPECT_EQ(recorder->Dir(), agentfs::CliSessionDir("sess-42", ctx->StartTime()));
  EXPECT_TRUE(fs::exists(recorder->Dir() + "/trajectory.json"));
}

// What another user could have left at the shared fallback: a link to a
// folder of ours, or a folder open to others (or one a umask of 0 left so),
// where whatever is recorded could be read or swapped.
TEST(TrajectoryRecorderTest, PlantedSharedFoldersAreRefusedAndLeftUntouched) {
  struct Case {
    std::string what;
    // Receives the fallback path to occupy and a folder a link can point to. It returns void
    // because the ASSERT macros used inside need that; a failed one leaves just the lambda.
    std::function<void(const std::string& path, const std::string& victim)> plant;
    std::string why;
  };
  const Case cases[] = {
      {"a link to a folder of ours",
       [](const std::string& path, const std::string& victim) { fs::create_directory_symlink(victim, path); },
       "it is a symbolic link"},
      {"a folder open to others",
       [](const std::string& path, const std::string&) {
         fs::create_directory(path);
         // The process umask can remove bits when a folder is created, so the mode is set
         // explicitly to get exactly 0777.
         ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
       },
       "it is open to group or others"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vorlan::testing::TempDir tmp{"startup-hooks"};
    ScopedEnv env("TMPDIR", tmp.Str());
    const std::string target = tmp.Str() + "/victim";
    fs::create_directory(target);
    c.plant(tmp.Str() + "/vorlan-trajectory", target);

    RecordingFactory factory;
    ::testing::internal::CaptureStderr();
    auto recorder = initTrajectoryRecorder({"", nullptr, "v", "m"}, factory);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(recorder, nullptr);
    // The refusal has to come before the factory is called, since the factory would write into the
    // folder.
    EXPECT_TRUE(factory.calls.empty());
    // For the link case this shows that nothing was written through it into the folder it points
    // to.
    EXPECT_TRUE(fs::is_empty(target));
    EXPECT_NE(log.find("trajectory: failed to create recorder: refusing trajectory folder " + tmp.Str() +
                       "/vorlan-trajectory: " + c.why + "\n"),
              std::string::npos)
        << log;
  }
}

// Calls MakePrivateDir directly, because the reasons differ by what is found at the path: a plain
// file, a folder with another owner, or a path whose parent is missing.
TEST(TrajectoryRecorderTest, SharedFolderThatIsNotOursIsRefused) {
  vorlan::testing::TempDir tmp{"startup-hooks"};
  std::string path = tmp.Str() + "/vorlan-trajectory";
  std::ofstream(path) << "planted";
  auto refused = base::MakePrivateDir(path, "trajectory folder");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("it is not a directory"), std::string::npos);
  // Frees the name, so the next case can put a folder where the file was.
  fs::remove(path);

  if (::geteuid() == 0) {  // only root can hand a folder to another user
    fs::create_directory(path);
    // Changing the owner needs root, so under an ordinary account this case is passed over and the
    // rest of the test still runs.
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    refused = base::MakePrivateDir(path, "trajectory folder");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().Message().find("owned by another user"), std::string::npos);
  }
  // A folder that cannot be made at all.
  EXPECT_FALSE(base::MakePrivateDir(tmp.Str() + "/missing/parent/vorlan-trajectory", "trajectory folder"));
}

// A null result must leave nothing behind that blocks a later try: the same settings succeed as
// soon as the factory does. The folder is given explicitly here, so neither TMPDIR nor a session
// plays a part.
TEST(TrajectoryRecorderTest, FailedCreationIsLoggedAndRetriedNextRun) {
  vorlan::testing::TempDir tmp{"startup-hooks"};
  RecordingFactory factory;
  factory.fail = true;
  TrajectorySettings settings{tmp.Str() + "/traj", nullptr, "v", "m"};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(initTrajectoryRecorder(settings, factory), nullptr);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("trajectory: failed to create recorder: create trajectory dir: disk full\n"),
            std::string::npos)
      << log;
  factory.fail = false;
  ::testing::internal::CaptureStderr();
  EXPECT_NE(initTrajectoryRecorder(settings, factory), nullptr);
  ::testing::internal::GetCapturedStderr();
  // One failed call and one successful call; a count of 1 would mean the second run never reached
  // the factory.
  EXPECT_EQ(factory.calls.size(), 2u);
  EXPECT_TRUE(fs::exists(tmp.Str() + "/traj/trajectory.json"));
}

}  // namespace
}  // namespace vorlan::agent
