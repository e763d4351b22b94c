#include "tools/hooks/hooks.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "agentfs/agentfs.h"
#include "base/child_env.h"
#include "base/gostr.h"
#include "base/process_holders_testing.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"
#include "tools/hooks/internal.h"

namespace vorlan::tools::hooks {
namespace {

using base::Json;
using namespace std::chrono_literals;

// A workspace on disk whose .vorlan.toml the test writes.
class Hooks : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(disk_->MkdirAll(root_ + "/src", 0755));
    fs_ = agentfs::NewOSWithRoot(root_);
  }

  void Config(const std::string& toml) {
    ASSERT_TRUE(base::WriteFile(*disk_, root_ + "/.vorlan.toml", toml, 0644));
  }
  // One [[hooks.on_save]] table.
  static std::string Hook(const std::string& command, const std::string& extra = "") {
    return "[[hooks.on_save]]\ncommand = " + TomlString(command) + "\n" + extra + "\n";
  }
  static std::string TomlString(const std::string& s) {
    std::string out = "'''";
    out += s;
    out += "'''";
    return out;
  }
  std::string Read(const std::string& rel) {
    auto r = base::ReadFile(*disk_, root_ + "/" + rel);
    return r ? *r : "<missing>";
  }
  std::vector<Json> Run(const std::string& tool, const std::string& file,
                        const Options& options = {}) {
    return RunOnSave(*fs_, tool, root_ + "/" + file, options);
  }

  base::FileSystemPtr disk_ = base::NewOsFs();
  vorlan::testing::TempDir tmp_{"hooks"};
  const std::string root_ = tmp_.Str();
  base::FileSystemPtr fs_;
};

TEST_F(Hooks, HostileFileNameIsNeverShellCode) {
  const std::string name = "a b$(touch pwned)'q\".ts";
  ASSERT_TRUE(base::WriteFile(*disk_, root_ + "/src/" + name, "x", 0644));
  Config(Hook("printf '%s\\n' {file} >> log") + Hook("printf '%s\\n' \"{file}\" >> log") +
         Hook("printf '%s\\n' '{file}' >> log") + Hook("printf '%s\\n' \"$VORLAN_ON_SAVE_FILE\" >> log"));

  auto entries = Run("edit", "src/" + name);
  ASSERT_EQ(entries.size(), 4u);
  for (const auto& e : entries) {
    EXPECT_FALSE(e.contains("error")) << e.dump();
    EXPECT_EQ(e["output"], "");
  }
  const std::string abs = root_ + "/src/" + name;
  EXPECT_EQ(Read("log"), abs + "\n" + abs + "\n" + abs + "\n" + abs + "\n");
  EXPECT_FALSE(disk_->Stat(root_ + "/pwned"));
  EXPECT_FALSE(disk_->Stat(root_ + "/src/pwned"));
  // The entry shows the command as it ran.
  EXPECT_EQ(entries[0]["command"], "printf '%s\\n' \"${1}\" >> log");
}

TEST_F(Hooks, EntryOfAFailingSyncHook) {
  Config(Hook("echo out; echo err >&2; echo out2; exit 3"));
  auto entries = Run("edit", "src/a.ts");
  ASSERT_EQ(entries.size(), 1u);
  Json want{{"matcher", ""},
            {"command", "echo out; echo err >&2; echo out2; exit 3"},
            {"directories", Json::array()},
            {"extensions", Json::array()},
            {"working_dir", root_},
            {"config", root_ + "/.vorlan.toml"},
            {"tool", "edit"},
            {"async", false},
            {"output", "out\nerr\nout2\n"},
            {"error", "exit status 3"},
            {"exit_code", 3}};
  EXPECT_EQ(entries[0], want) << entries[0].dump();
}

TEST_F(Hooks, SuccessHasNoErrorAndSeesItsEnvironment) {
  ::setenv("VORLAN_AUTH_TOKEN", "secret-token", 1);
  ::setenv("VORLAN_ON_SAVE_TOOL", "inherited", 1);
  Config(Hook("env; cat; pwd"));
  auto entries = Run("apply_patch", "src/a.ts");
  ::unsetenv("VORLAN_AUTH_TOKEN");
  ::unsetenv("VORLAN_ON_SAVE_TOOL");
  ASSERT_EQ(entries.size(), 1u);
  const auto& e = entries[0];
  EXPECT_FALSE(e.contains("error"));
  EXPECT_FALSE(e.contains("exit_code"));
  std::string out = e["output"];
  EXPECT_EQ(out.find("VORLAN_AUTH_TOKEN"), std::string::npos);
  EXPECT_EQ(out.find("secret-token"), std::string::npos);
  EXPECT_NE(out.find("\nVORLAN_ON_SAVE_TOOL=apply_patch\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("inherited"), std::string::npos);
  EXPECT_NE(out.find("\nVORLAN_ON_SAVE_FILE=" + root_ + "/src/a.ts\n"), std::string::npos);
  EXPECT_NE(out.find("\nVORLAN_ON_SAVE_CONFIG=" + root_ + "/.vorlan.toml\n"), std::string::npos);
  // stdin is /dev/null (cat ends at once) and the hook runs in the root.
  EXPECT_TRUE(out.ends_with("\n" + root_ + "\n")) << out;
}

TEST_F(Hooks, MatchersFolderAndExtensionLimits) {
  Config(Hook("echo edit", "matcher = 'edit'") + Hook("echo fr", "matcher = '^find_replace'") +
         Hook("echo ts", "extensions = ['.TS']") + Hook("echo web", "directories = ['./web']") +
         Hook("echo never", "matcher = '['"));
  auto names = [&](const std::string& tool, const std::string& file) {
    std::vector<std::string> out;
    for (const auto& e : Run(tool, file)) {
      out.push_back(e.contains("output") ? e["output"].get<std::string>() : e["error"].get<std::string>());
    }
    return out;
  };
  const std::string bad = "error parsing regexp: missing closing ]: `[`";
  using S = std::vector<std::string>;
  EXPECT_EQ(names("edit", "src/a.ts"), (S{"edit\n", "ts\n", bad}));
  EXPECT_EQ(names("apply_patch", "src/a.tsx"), (S{"edit\n", bad}));
  EXPECT_EQ(names("find_replace_in_file", "web/app.ts"), (S{"edit\n", "fr\n", "ts\n", "web\n", bad}));
  EXPECT_EQ(names("read_file", "webapp/x.ts"), (S{"ts\n", bad}));
  EXPECT_EQ(names("code_edit", "Makefile"), (S{"edit\n", bad}));

  // The failed matcher's entry carries the command as configured and no run.
  auto entries = Run("edit", "src/a.ts");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2], (Json{{"matcher", "["}, {"command", "echo never"}, {"error", bad}}));
}

TEST_F(Hooks, FileOutsideTheRootSkipsOnlyFolderLimitedHooks) {
  Config(Hook("echo any") + Hook("echo dot", "directories = ['.']"));
  auto entries = RunOnSave(*fs_, "edit", root_ + "/src/a.ts");
  ASSERT_EQ(entries.size(), 2u);
  // Resolving from another folder finds no configuration at all.
  EXPECT_TRUE(RunOnSave(*disk_, "edit", "/tmp/no-such-dir-for-hooks/x.ts").empty());
}

TEST_F(Hooks, NoConfigurationOrNoHooksGiveNothing) {
  EXPECT_TRUE(Run("edit", "src/a.ts").empty());
  Config("[agent]\nmodel = 'x'\n");
  EXPECT_TRUE(Run("edit", "src/a.ts").empty());
}

TEST_F(Hooks, BrokenConfigurationIsOneErrorEntry) {
  Config("[[hooks.on_save]]\ncommand = 3\n");
  auto entries = Run("edit", "src/a.ts");
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_EQ(entries[0].size(), 1u);
  EXPECT_TRUE(entries[0]["error"].is_string());
}

TEST_F(Hooks, AsyncHookReturnsBeforeItsCommandEnds) {
  // The command ends only once the test lets it, after the run has returned.
  Config(Hook("while [ ! -e go ]; do sleep 0.05; done; touch done", "async = true"));
  auto entries = Run("edit", "src/a.ts");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["async"], true);
  EXPECT_EQ(entries[0]["started"], true);
  EXPECT_FALSE(entries[0].contains("output"));
  EXPECT_FALSE(disk_->Stat(root_ + "/done"));
  ASSERT_TRUE(base::WriteFile(*disk_, root_ + "/go", "", 0644));
  EXPECT_TRUE(vorlan::testing::Eventually([&] { return static_cast<bool>(disk_->Stat(root_ + "/done")); }));
}

// No live process (zombies waiting for their reaper aside) is in the group.
bool GroupGone(pid_t pgid) {
  auto entries = base::NewOsFs()->ReadDir("/proc");
  if (!entries) return false;
  for (const auto& e : *entries) {
    if (e.name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = base::ReadFile(*base::NewOsFs(), "/proc/" + e.name + "/stat");
    if (!stat) continue;
    // pid (comm) state ppid pgrp ...; comm may hold spaces, so read after ')'.
    size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(stat->c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') return false;
  }
  return true;
}

TEST_F(Hooks, TimedOutHookLeavesNoProcessOfItsGroup) {
  // The background sleep ignores SIGTERM, so only the SIGKILL after the
  // grace period ends it.
  Config(Hook("echo $$; trap '' TERM; sleep 1000 & sleep 1000"));
  Options options{.time_limit = 300ms, .kill_grace = 300ms};
  auto start = std::chrono::steady_clock::now();
  auto entries = Run("edit", "src/a.ts", options);
  auto took = std::chrono::steady_clock::now() - start;
  // Far below the hook's 1000 s: the cap only tells the kill from a wait.
  EXPECT_LT(took, 60s);
  EXPECT_GE(took, 600ms);
  ASSERT_EQ(entries.size(), 1u);
  const auto& e = entries[0];
  EXPECT_EQ(e["error"], "hook timed out after 300ms");
  EXPECT_EQ(e["exit_code"], -1);
  EXPECT_EQ(e["timed_out"], true);
  std::string out = e["output"];
  ASSERT_FALSE(out.empty());
  pid_t pgid = std::stoi(out);
  // SIGKILL is delivered by the time the kernel lets the leader be reaped,
  // but members outside our reach may take a moment to be torn down.
  EXPECT_TRUE(vorlan::testing::Eventually([&] { return GroupGone(pgid); })) << pgid;
}

TEST_F(Hooks, TimeLimitTextInWholeSeconds) {
  Config(Hook("sleep 5"));
  auto entries = Run("edit", "src/a.ts", {.time_limit = 1s, .kill_grace = 100ms});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["error"], "hook timed out after 1s");
}

TEST_F(Hooks, HookEndedBySignal) {
  Config(Hook("echo before; kill -9 $$"));
  auto entries = Run("edit", "src/a.ts");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["error"], "signal: killed");
  EXPECT_EQ(entries[0]["exit_code"], -1);
  EXPECT_EQ(entries[0]["output"], "before\n");
}

TEST_F(Hooks, WorkingFolderMissingIsAStartError) {
  // A virtual workspace's configuration root does not exist on disk.
  auto mem = base::NewMemMapFs();
  ASSERT_TRUE(mem->MkdirAll("/virtual/src", 0755));
  ASSERT_TRUE(base::WriteFile(*mem, "/virtual/.vorlan.toml", Hook("echo hi"), 0644));
  auto entries = RunOnSave(*mem, "edit", "/virtual/src/a.ts");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["error"], "chdir /virtual: no such file or directory");
  EXPECT_FALSE(entries[0].contains("exit_code"));
  EXPECT_FALSE(entries[0].contains("output"));
}

constexpr const char* kOwnerRoleVar = "VORLAN_HOOKS_OWNER_ROLE";
constexpr const char* kOwnerMarkerVar = "VORLAN_HOOKS_TEST_MARKER";

// The owner of HookOwnerKilled: runs a hook that never ends, waited for on
// a thread (a sync hook) or started detached (an async one).
TEST(HookOwnerRole, DISABLED_Run) {
  const char* role = std::getenv(kOwnerRoleVar);
  if (role == nullptr) GTEST_SKIP() << "a role of HookOwnerKilled";
  const int first = std::string(role) == "sync" ? 660 : 670;
  Command cmd;
  cmd.argv = {"sh", "-c", base::testing::DaemonizingScript(first)};
  cmd.env = base::ChildEnvironment();
  if (std::string(role) == "sync") {
    std::thread([cmd] { (void)RunToEnd(cmd, 1h, 1s); }).detach();
  } else if (StartDetached(cmd, 1h, 1s)) {
    ::_exit(3);
  }
  base::testing::ReportOwnerReady();
  ::pause();
}

// The engine killed with SIGKILL while a hook runs: the hook goes with it,
// and what it left (in its group, in a new session, through a double fork)
// is ended by the next start.
TEST(HookOwnerKilled, TheHookGoesAndTheNextStartEndsWhatItLeft) {
  const vorlan::testing::TempDir tmp("hooks-runtime");
  const std::string& runtime = tmp.Str();
  for (const std::string role : {"sync", "async"}) {
    SCOPED_TRACE(role);
    const std::string marker = std::to_string(::getpid()) + "-" + role;
    auto owner = base::testing::StartOwner(
        "HookOwnerRole.DISABLED_Run", {{kOwnerRoleVar, role}, {kOwnerMarkerVar, marker}, {"XDG_RUNTIME_DIR", runtime}});
    base::testing::ExpectRunProcessOwnerKilled(owner, kOwnerMarkerVar, marker, role == "sync" ? 660 : 670, runtime);
  }
}

}  // namespace
}  // namespace vorlan::tools::hooks
