// Private to tools/filesystem: the diagnostics a text read carries when the
// tool set has them switched on, and the TypeScript compiler check that
// stands in when the language servers report nothing.
//
// The compiler is never one the workspace provides: the check runs the first
// `tsc` on PATH whose real location lies outside the workspace root, so a
// read never executes code from the repository or its downloaded packages.
// It runs in the package folder, in a process group of its own, with stdin
// on /dev/null and the child environment, and is killed with its group when
// the time limit passes (the check then gives nothing).
//
// Pure functions apart from the compiler run; safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "tools/filesystem/typescript_check.h"

namespace vorlan::tools::filesystem {

using base::Json;

// Protocol records (0-based positions) to the maps "read_file" carries.
Json formatDiagnostics(const std::vector<Json>& diagnostics);
Json formatDiagnosticRelatedInformation(const Json& related);
Json formatLocation(const Json& location);
// The percent-decoded path of a file URI; "" for any other URI.
std::string pathFromFileURI(const std::string& uri);

// The nearest folder above path holding a tsconfig.json, or "".
std::string nearestPackageRoot(const std::string& path);

// Compiler diagnostic maps for the file at path (absolute); empty when the
// kind does not qualify, there is no package root or compiler, the check
// passes, times out or prints nothing about this file.
std::vector<Json> typescriptDiagnosticsFallback(const std::string& path,
                                                const TypeScriptCheckOptions& options);

}  // namespace vorlan::tools::filesystem
