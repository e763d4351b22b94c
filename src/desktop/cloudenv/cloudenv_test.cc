// The environments' front door with a host of its own: an operation whose
// workspace cannot be resolved fails with the workspace's text, asks the
// host for nothing more, and still emits its call result once, under its
// own name, with the error.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "desktop/cloudenv/cloudenv.h"
#include "desktop/records/api_ops.h"

namespace vorlan::desktop::app {
namespace {

// One call result, copied out while the host's callback runs. has_error records whether an error
// pointer came at all, which an empty error text alone could not tell.
struct Emitted {
  std::string op;
  bool has_error = false;
  std::string error;
  bool null_result = false;
};

TEST(CloudEnvironmentsDoor, AnUnresolvedWorkspaceFailsEveryOperationWithItsCallResult) {
  // The host can answer successfully and still name no usable workspace. A blank id then reads as
  // no active workspace; an id with a blank folder reads as not found, with the id trimmed (" ws_y
  // " becomes "ws_y"). A failed answer keeps its own text.
  struct Workspace {
    const char* name;
    base::Result<cloudEnvWorkspace> answer;
    std::string want;
  } workspaces[] = {
      {"unknown id", cloudEnvWorkspace{"ws_x", ""}, "workspace \"ws_x\" not found"},
      {"no active workspace", cloudEnvWorkspace{"", ""}, "no active workspace"},
      {"blank folder", cloudEnvWorkspace{" ws_y ", "  "}, "workspace \"ws_y\" not found"},
      {"state that cannot load", base::Fail("decode settings.json: bad"), "decode settings.json: bad"},
  };
  using Op = std::function<base::Result<void>(CloudEnvironments&)>;
  // The operations return different record types; dropping the value and keeping the error lets
  // them share one table.
  auto drop = [](auto r) -> base::Result<void> {
    if (!r) return std::unexpected(r.error());
    return base::Ok();
  };
  // Each name is the one the call result must carry, not the method's own. StopBuildLogs takes a
  // stream id instead of a workspace, so it has no row.
  const std::vector<std::pair<const char*, Op>> ops = {
      {"ListEnvironments", [&](CloudEnvironments& e) { return drop(e.List("w")); }},
      {"GetDefaultEnvironment", [&](CloudEnvironments& e) { return drop(e.GetDefault("w")); }},
      {"SetDefaultEnvironment", [&](CloudEnvironments& e) { return drop(e.SetDefault("w", "api")); }},
      {"GetEnvironmentDetails", [&](CloudEnvironments& e) { return drop(e.GetDetails("w", "api")); }},
      {"GetEnvironmentSizeConfig", [&](CloudEnvironments& e) { return drop(e.GetSizeConfig("w", "api")); }},
      {"SaveEnvironmentSizeConfig", [&](CloudEnvironments& e) { return drop(e.SaveSizeConfig("w", "api", "l")); }},
      {"DeleteEnvironment",
       [&](CloudEnvironments& e) { return drop(e.Delete("w", "api", std::nullopt, std::nullopt)); }},
      {"QueueEnvironmentBuild", [&](CloudEnvironments& e) { return drop(e.QueueBuild("w", {.Tag = "api"})); }},
      {"StartEnvironmentBuildLogs", [&](CloudEnvironments& e) { return drop(e.StartBuildLogs("w", "api")); }},
      {"GetEnvironmentAutoGenerateContext", [&](CloudEnvironments& e) { return drop(e.GetAutoGenerateContext("w")); }},
      {"StartEnvironmentAutoGenerate",
       [&](CloudEnvironments& e) { return drop(e.StartAutoGenerate("w", "api", "A=1", "")); }},
      {"CommitAndBuildEnvironment", [&](CloudEnvironments& e) { return drop(e.CommitAndBuild("w", {.Tag = "api"})); }},
  };
  for (const auto& w : workspaces) {
    SCOPED_TRACE(w.name);
    std::vector<Emitted> emitted;
    // Gathers across all operations of one workspace answer and is checked once after them, while
    // emitted starts afresh for each.
    std::vector<std::string> asked;
    // signIn, detectProject, apiBaseURL and buildLog stay unset: calling an empty std::function
    // throws, so an operation reaching one would not pass unnoticed.
    CloudEnvHost host;
    host.workspace = [&](const std::string&) { return w.answer; };
    host.config = [&] {
      asked.push_back("config");
      return nullptr;
    };
    host.callResult = [&](const char* op, const base::OrderedJson& result, const base::Error* err) {
      emitted.push_back({op, err != nullptr, err ? err->Message() : "", result.is_null()});
    };
    // The task is noted but not run.
    host.go = [&](std::function<void()>) { asked.push_back("go"); };
    host.git = [&](const std::string&, const std::vector<std::string>&) -> base::Result<std::string> {
      asked.push_back("git");
      return std::string();
    };
    host.startAutoGenerateThread = [&](const cloudEnvAutoGenerateThread&) -> base::Result<std::string> {
      asked.push_back("thread");
      return std::string("t");
    };
    // The callbacks hold references to w, emitted and asked, which are declared earlier and so
    // outlive envs.
    CloudEnvironments envs(host);
    for (const auto& [name, op] : ops) {
      SCOPED_TRACE(name);
      emitted.clear();
      auto got = op(envs);
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), w.want);
      // Must stop the test on a wrong count, since the lines below index the first entry.
      ASSERT_EQ(emitted.size(), 1u);
      EXPECT_EQ(emitted[0].op, name);
      EXPECT_TRUE(emitted[0].has_error);
      EXPECT_EQ(emitted[0].error, w.want);
      EXPECT_TRUE(emitted[0].null_result);
    }
    EXPECT_TRUE(asked.empty()) << ::testing::PrintToString(asked);
    // StartBuildLogs was among the failed operations and must have left no stream registered.
    EXPECT_EQ(envs.BuildLogStreamCount(), 0u);
  }
}

}  // namespace
}  // namespace vorlan::desktop::app
