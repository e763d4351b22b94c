// The TypeScript compiler run that stands in when the language servers
// report nothing for a TypeScript or JavaScript file; shared by the file
// tools and the language-server tools, which each parse its output their
// own way.
//
// The compiler is never one the workspace provides: the check runs the first
// `tsc` on PATH whose real location lies outside the workspace root, so a
// check never executes code from the repository or its downloaded packages.
// It runs as `tsc --noEmit --pretty false -p <package root>` in the package
// folder, in a process group of its own, with stdin on /dev/null and the
// child environment, and is killed with its group when the time limit
// passes (the check then gives nothing).
//
// Safe from any thread; the run blocks its caller.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace vorlan::tools::filesystem {

// How long a check may run before it is killed: 30 s unless set. Tests on
// a loaded machine set a longer one, where a compiler that takes 2 s alone
// can take more than 30.
std::chrono::nanoseconds TypeScriptCheckLimit();
void SetTypeScriptCheckLimit(std::chrono::nanoseconds limit);

struct TypeScriptCheckOptions {
  // The workspace's real root; a compiler found under it is passed over.
  std::string workspaceRoot;
  std::chrono::nanoseconds timeout = TypeScriptCheckLimit();
  // Where to look for `tsc`; nullopt reads PATH.
  std::optional<std::string> searchPath;
};

// The first `tsc` on the search path outside the workspace, or "".
std::string findTypeScriptCompiler(const TypeScriptCheckOptions& options);

// The compiler's standard output and error together, for packageRoot, when
// a compiler was found and ran to its end, reported errors (a non-zero
// exit) and printed something; nullopt otherwise.
std::optional<std::string> runTypeScriptCheck(const std::string& packageRoot,
                                              const TypeScriptCheckOptions& options);

}  // namespace vorlan::tools::filesystem
