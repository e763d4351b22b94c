// The children this package starts (the TypeScript check's compiler and
// ripgrep) see none of the program's credentials and keep the user's own
// variables: a stand-in program, started through each site, prints the
// environment it was given.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/filesystem/diagnostics.h"
#include "tools/filesystem/grep.h"
#include "tools/filesystem/test_support.h"

namespace vorlan::tools::filesystem {
namespace {

using testing::TempTree;

constexpr const char* kSecret = "credential-that-must-stay";

// Sets the credentials for one test and puts back what was there.
class Credentials {
 public:
  Credentials() {
    for (const char* name : {"VORLAN_AUTH_TOKEN", "VORLAN_AUTH_REFRESH_TOKEN", "VORLAN_AUTH_TEAM_ID"}) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name, kSecret, 1);
    }
  }
  ~Credentials() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(ChildEnvironment, TheCompilerAndRipgrepSeeNoCredential) {
  TempTree tree;
  tree.Write("ws/pkg/tsconfig.json", "{}");
  // Prints its environment and fails, so that what it printed comes back.
  for (const char* name : {"tsc", "rg"}) {
    tree.Write(std::string("bin/") + name, "#!/bin/sh\nenv\nexit 1\n");
    ASSERT_EQ(::chmod((tree / (std::string("bin/") + name)).c_str(), 0755), 0);
  }
  Credentials credentials;

  auto savedLookPath = lookPath();
  lookPath() = [&](const std::string& name) -> base::Result<std::string> { return tree / ("bin/" + name); };
  const std::pair<const char*, std::function<std::string()>> sites[] = {
      {"the TypeScript check",
       [&] {
         TypeScriptCheckOptions options;
         options.workspaceRoot = tree / "ws";
         options.searchPath = tree / "bin";
         return runTypeScriptCheck(tree / "ws/pkg", options).value_or("");
       }},
      {"ripgrep", [&] { return RunRipgrep(tree / "ws", {"--version"}).output; }},
  };
  for (const auto& [site, printed] : sites) {
    const std::string env = printed();
    for (const char* kept : {"PATH=", "HOME="}) {
      EXPECT_TRUE(env.starts_with(kept) || env.find(std::string("\n") + kept) != std::string::npos)
          << site << " dropped " << kept << "\n" << env;
    }
    EXPECT_EQ(env.find("VORLAN_AUTH_"), std::string::npos) << site << "\n" << env;
    EXPECT_EQ(env.find(kSecret), std::string::npos) << site << "\n" << env;
  }
  lookPath() = savedLookPath;
}

}  // namespace
}  // namespace vorlan::tools::filesystem
