// The "grep" tool: file contents searched for a literal or a regular
// expression, answered as at most 100 matches and about 10,000 bytes.
//
// The count beside them is true: the native search keeps 500 matches and
// goes on counting, without keeping them, up to 1,000; a count that stopped
// there (or at the fallback's 500 matches in one file) is reported as a lower
// bound ("total_is_lower_bound"), never as the total.
//
// On a disk-backed workspace the search runs in process through a
// GrepSearcher (the process-wide GGrepService) with the workspace's ignore
// rules (the workspace root is their top outside a repository), and the
// result notes the tracked files .vorlanignore hid; when that fails for any
// reason but an invalid pattern, the `rg` program answers once, and the
// result says so (its rules differ). On a virtual workspace the file tools'
// one walk goes through the workspace's file system with no ignore rules,
// and the files are matched line by line here.
//
// execGrep is a function over what it needs (GrepEnv), so the tool set's
// handler and tests call the same code. The ripgrep runner and the program
// lookup are process-wide hooks that tests replace before any search starts.
//
// Threads: no state is kept between calls; calls may run concurrently (the
// searcher serialises native searches).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/vfs.h"
#include "tools/filesystem/ggrep_service.h"

namespace vorlan::tools::filesystem {

extern const base::Error kErrInvalidRegex;        // "invalid regex"
extern const base::Error kErrRipgrepUnavailable;  // "ripgrep unavailable"

struct grepCommandMatch {
  std::string file;
  std::string line;  // decimal text
  std::string content;
};

struct GrepEnv {
  base::FileSystem* fs = nullptr;
  std::string root;
  // The path policy with the call's allow-list.
  std::function<base::Result<std::string>(const std::string&)> resolve;
  // Whether a path as the model wrote it names an entry the call may reach;
  // unset: whether fs has what resolve makes of it.
  std::function<bool(const std::string&)> names;
  GrepSearcher* searcher = nullptr;
  // Reads a file for the virtual-workspace engine; fs when unset.
  std::function<base::Result<std::string>(const std::string&)> read_file;
};

base::Result<base::Json> execGrep(const GrepEnv& env, const base::Json& args);
base::Result<base::Json> execGrepManual(const GrepEnv& env, const std::string& query,
                                        bool use_regex, const std::string& path);

struct GrepCount {
  size_t total = 0;          // matches found, kept or not
  bool lower_bound = false;  // the search stopped before it had seen them all
};

struct GGrepMatches {
  std::vector<grepCommandMatch> matches;  // the first 500
  GrepCount count;
  size_t tracked_left_out = 0;  // files git tracks that .vorlanignore hid
};
struct RGMatches {
  std::vector<grepCommandMatch> matches;
  GrepCount count;
};
base::Result<GGrepMatches> grepWithGGrep(const GrepEnv& env, const std::string& query,
                                         const std::vector<std::string>& candidates, bool use_regex,
                                         const std::string& path);
base::Result<RGMatches> grepWithRG(const std::vector<std::string>& candidates, bool use_regex,
                                   const std::string& path);

// {"query","matches","total_matches","matches_returned","was_truncated",
// "total_is_lower_bound"}; count.total is at least matches.size().
base::Json buildGrepResult(const std::string& query, const std::vector<grepCommandMatch>& matches,
                           GrepCount count);
base::Json truncateGrepMatches(const std::string& query,
                               const std::vector<grepCommandMatch>& matches);

std::string normalizeBREToERE(std::string_view pattern);
// The text from the first known marker on; empty for null or no marker.
std::string invalidRegexDetail(const base::Error* err);

// ---- process-wide hooks ----

struct RipgrepRun {
  std::string output;  // standard output and standard error together
  std::optional<base::Error> err;
  int exit_code = -1;  // -1 when it did not start or did not exit normally
};
using RipgrepRunner =
    std::function<RipgrepRun(const std::string& dir, const std::vector<std::string>& args)>;
using LookPathFn = std::function<base::Result<std::string>(const std::string& name)>;

// The hooks in use (the real ones unless replaced). Replace them only while
// no search runs.
RipgrepRunner& ripgrepRunner();
LookPathFn& lookPath();

// The real ones: `rg` run in dir with the credential-free child environment,
// never through a shell.
RipgrepRun RunRipgrep(const std::string& dir, const std::vector<std::string>& args);

}  // namespace vorlan::tools::filesystem
