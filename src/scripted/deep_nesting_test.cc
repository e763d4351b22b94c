// Tool-call arguments nested far deeper than any parser here accepts, through
// vorlan-scripted-run: the process must end on its own (no stack overflow on
// a tool worker, no signal) and the run must still complete.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "scripted/test_support.h"
#include "testing/command.h"
#include "testing/temp_dir.h"

namespace vorlan::scripted {
namespace {

namespace fs = std::filesystem;

std::string quoteForShell(const std::string& s) { return "'" + s + "'"; }

// depth levels of open (each closed by close) around the value 1.
std::string nestedArgs(size_t depth, std::string_view open, std::string_view close) {
  std::string s;
  s.reserve(depth * (open.size() + close.size()) + 1);
  for (size_t i = 0; i < depth; ++i) s += open;
  s += "1";
  for (size_t i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(ScriptedDeepNesting, DeepArgumentsNeverKillTheProcess) {
  struct Case {
    std::string name;
    std::string arguments;
  };
  const Case cases[] = {
      {"arrays 50,000 deep", nestedArgs(50'000, "[", "]")},
      {"objects 50,000 deep", nestedArgs(50'000, "{\"path\":", "}")},
      {"arrays 1,000,000 deep", nestedArgs(1'000'000, "[", "]")},
      {"objects 1,000,000 deep", nestedArgs(1'000'000, "{\"path\":", "}")},
      {"arrays 1,000,000 deep, never closed", std::string(1'000'000, '[')},
  };

  const testing::TempDir tmp("scripted-deep");
  const std::string& dir = tmp.Str();
  const std::string work = dir + "/work";
  fs::create_directories(work);
  std::ofstream(dir + "/gitconfig") << "[user]\n\tname = U\n\temail = u@example.invalid\n"
                                    << "[init]\n\tdefaultBranch = main\n";
  const std::string env =
      "GIT_CONFIG_GLOBAL=" + quoteForShell(dir + "/gitconfig") + " GIT_CONFIG_NOSYSTEM=1 ";
  std::ofstream(work + "/a.txt") << "a\n";
  testing::Sh("cd " + quoteForShell(work) + " && " + env + "sh -c 'git init -q && git add . && git commit -qm init'");

  for (const Case& c : cases) {
    // The call, then replies to spare: the engine may answer the call or
    // ask again before it does.
    base::Json call = {{"type", "function_call"}, {"call_id", "call_deep"}, {"name", "read_file"},
                       {"arguments", c.arguments}};
    base::Json done = {{"output", base::Json::array({{{"type", "message"}, {"text", "Done."}}})}};
    // The idle watchdog is not what is tested: a slow machine (or a
    // sanitizer) streams the megabyte-deep arguments for seconds.
    base::Json script = {
        {"prompt", "read it"},
        {"settings", {{"idle_stream_limit_ms", 600000}, {"retry_initial_delay_ms", 0}}},
        {"turns", base::Json::array({{{"output", base::Json::array({call})}}, done, done})},
    };
    const std::string script_path = dir + "/script.json";
    std::ofstream(script_path, std::ios::binary | std::ios::trunc) << base::DumpJSON(script);

    const std::string home = dir + "/home-" + std::to_string(&c - cases);
    testing::CommandResult r = testing::Sh(env + quoteForShell(VORLAN_SCRIPTED_RUN) + " --workspace " +
                                           quoteForShell(work) + " --script " + quoteForShell(script_path) +
                                           " --home " + quoteForShell(home) + " 2>" + quoteForShell(dir + "/err"));
    std::ifstream err_in(dir + "/err");
    std::stringstream err;
    err << err_in.rdbuf();

    // A signal shows as the shell's 128 + signal number.
    EXPECT_EQ(r.exit_code, 0) << c.name << "\n" << err.str();
    bool completed = false;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      auto ev = base::ParseJSON(line);
      if (ev && ev->is_object() && ev->value("type", "") == "complete") completed = true;
    }
    EXPECT_TRUE(completed) << c.name << ": no \"complete\" event\n" << err.str();
  }
}

}  // namespace
}  // namespace vorlan::scripted
