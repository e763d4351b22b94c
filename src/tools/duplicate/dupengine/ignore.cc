// The engine's own tables of what is not worth comparing; git's rules and
// the extra patterns are the walker's (walk.cc).
#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "tools/duplicate/dupengine/internal.h"

namespace vorlan::tools::duplicate::dupengine {
namespace {

// Generated, dependency and tool folders (and a few files), by exact name.
constexpr std::array<std::string_view, 47> kDefaultIgnored = {
    ".git",
    ".next",
    "node_modules",
    "dist",
    "build",
    "vendor",
    "__pycache__",
    ".venv",
    "venv",
    ".tox",
    ".mypy_cache",
    ".pytest_cache",
    "target",
    ".gradle",
    ".idea",
    ".vscode",
    ".vorlan",
    "coverage",
    ".cache",
    ".parcel-cache",
    ".turbo",
    ".svelte-kit",
    ".nuxt",
    ".output",
    "out",
    ".expo",
    "pods",
    "Pods",
    ".dart_tool",
    ".pub-cache",
    "bower_components",
    ".sass-cache",
    ".angular",
    ".serverless",
    ".terraform",
    ".vagrant",
    "__snapshots__",
    ".nyc_output",
    ".rpt2_cache",
    ".pnp",
    ".yarn",
    "artifacts",
    "bin",
    "obj",
    "Debug",
    "Release",
    ".DS_Store",
};

// Compared with the name in lower case, so an entry added here must be lower case to match.
constexpr std::array<std::string_view, 6> kTestFolders = {"test",     "tests", "__tests__",
                                                          "__test__", "spec",  "specs"};

}  // namespace

IgnoreRules::IgnoreRules(std::string root, std::vector<std::string> extra, bool use_gitignore,
                         bool ignore_tests)
    : root_(std::move(root)),
      extra_(std::move(extra)),
      use_gitignore_(use_gitignore),
      ignore_tests_(ignore_tests) {}

IgnoreRules NewIgnoreRules(std::string root, std::vector<std::string> extra, bool use_gitignore,
                           bool ignore_tests) {
  return IgnoreRules(std::move(root), std::move(extra), use_gitignore, ignore_tests);
}

// The default table is matched by exact case: "Debug" is ignored and "debug" is not. Test folders
// match in either case, so "Tests" counts when ignore_tests_ is set.
bool IgnoreRules::ShouldIgnoreDir(std::string_view name) const {
  if (std::find(kDefaultIgnored.begin(), kDefaultIgnored.end(), name) != kDefaultIgnored.end())
    return true;
  if (!ignore_tests_) return false;
  const std::string lower = AsciiLower(name);
  return std::find(kTestFolders.begin(), kTestFolders.end(), lower) != kTestFolders.end();
}

// Files go through the folder tables too, which is how .DS_Store is caught; a plain file named
// "bin" or "out" is skipped as well.
bool IgnoreRules::ShouldIgnoreFile(std::string_view name) const {
  if (ShouldIgnoreDir(name)) return true;
  if (!ignore_tests_) return false;
  const std::string lower = AsciiLower(name);
  // The separators around "test" matter: engine_test.cc, test_util.py, app.test.js and app.spec.ts
  // are ignored, while latest.go and testing.go are kept.
  return lower.find("_test.") != std::string::npos || lower.starts_with("test_") ||
         lower.find(".test.") != std::string::npos || lower.find(".spec.") != std::string::npos;
}

}  // namespace vorlan::tools::duplicate::dupengine
