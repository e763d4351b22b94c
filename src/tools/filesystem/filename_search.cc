// filename_search: the files under a folder ranked against a fuzzy query,
// the best 20 paths; when more matched, the result says how many and that
// the list was cut.
#include <algorithm>

#include "agentfs/agentfs.h"
#include "base/gostr.h"
#include "fileops/fileops.h"
#include "fuzzyfind/fuzzyfind.h"
#include "ignorer/ignorer.h"
#include "pathpolicy/pathpolicy.h"
#include "tools/args.h"
#include "tools/filesystem/filesystem.h"

namespace vorlan::tools::filesystem {
namespace {

struct FilenameSearchArgs {
  std::string query;
  std::string directory;
  static constexpr auto kArgFields =
      std::make_tuple(Arg("query", &FilenameSearchArgs::query),
                      Arg("directory,optional", &FilenameSearchArgs::directory));
};

constexpr int kSearchDepth = 20;
constexpr int kSearchLimit = 20;

// The walk fails only when dir cannot be examined; it then holds no files.
std::vector<std::string> ListVirtualFiles(base::FileSystem& fs, const std::string& dir,
                                          bool hidden_query) {
  ignorer::WalkOptions o;
  o.root = dir;
  o.fs = &fs;
  o.gitignore = false;
  o.vorlanignore = false;
  auto walked = ignorer::Gather<std::string>(
      o, [hidden_query](const ignorer::Entry& e, std::vector<std::string>& files) {
        if (e.kind != ignorer::Kind::kFolder) {
          files.emplace_back(e.rel);
          return ignorer::Next::kContinue;
        }
        const bool vcs = e.name == ".hg" || e.name == ".svn";
        return e.name.starts_with('.') && (vcs || !hidden_query) ? ignorer::Next::kSkip
                                                                 : ignorer::Next::kContinue;
      });
  if (!walked) return {};
  std::vector<std::string> files = std::move(walked->items);
  std::sort(files.begin(), files.end(), ignorer::DepthFirstLess);
  return files;
}

}  // namespace

std::string TrackedLeftOutNote(size_t n, std::string_view done, std::string_view rules) {
  return fmt::format("{} file{} tracked by git {} not {}: {} leaves {} out", n, n == 1 ? "" : "s",
                     n == 1 ? "is" : "are", done, rules, n == 1 ? "it" : "them");
}

Result<Json> Tool::execFilenameSearch(const Json& args) {
  FilenameSearchArgs a;
  if (auto r = UnmarshalArgs(args, &a); !r) return base::Fail(r.error());
  std::string dir = root_;
  // The folder as written; a blank one, or blanks around a name that names
  // nothing while the trimmed one does, are dropped (the answer says so).
  const pathpolicy::WrittenPath chosen = pathpolicy::ChooseWrittenPath(a.directory, base::TrimSpace(a.directory),
                                               [this](const std::string& p) { return names(p); });
  if (!chosen.path.empty()) {
    auto resolved = resolve(chosen.path);
    if (!resolved) return base::Fail(resolved.error());
    dir = *resolved;
  }

  std::vector<std::string> files;
  size_t trackedLeftOut = 0;
  if (agentfs::IsOS(fs_.get())) {
    auto util = std::make_shared<fileops::fileutil::StandardFileUtil>(dir);
    auto ops = fileops::NewFileOps(dir, util);
    if (!ops) {
      return base::Fail(base::Error::Wrapped(
          "failed to initialize fileops: " + ops.error().Message(), ops.error()));
    }
    (*ops)->RulesTop = root_;
    std::vector<std::string> allowed = filenameSearchAllowlist();
    Result<std::vector<std::string>> listed;
    if (!allowed.empty()) {
      (*ops)->SetAllowedExtensions(allowed);
      listed = (*ops)->ListFilesOnlyMaxDepth(kSearchDepth, &trackedLeftOut);
    } else {
      listed = (*ops)->ListFilesOnlyCachedMaxDepth(kSearchDepth, &trackedLeftOut);
    }
    if (!listed) return base::Fail(listed.error());
    files = std::move(*listed);
  } else {
    // A virtual workspace has no ignore rules; version-control folders,
    // and hidden ones unless the query asks for a hidden name, are left out.
    files = ListVirtualFiles(*fs_, dir, base::TrimSpace(a.query).starts_with('.'));
  }

  // Every match is ranked so that the count is known; only the best are
  // returned.
  std::vector<fuzzyfind::Match> ranked = fuzzyfind::MatchPaths(a.query, files, 0);
  const size_t total = ranked.size();
  Json matches = Json::array();
  for (size_t i = 0; i < ranked.size() && i < static_cast<size_t>(kSearchLimit); ++i) {
    matches.push_back(std::move(ranked[i].Candidate));
  }
  if (agentfs::IsOS(fs_.get())) fileops::invalidateFileIndex(dir);
  const bool cut = total > matches.size();
  Json out{{"query", a.query},
           {"matches", std::move(matches)},
           {"total_matches", total},
           {"was_truncated", cut}};
  // Git would list these; a model told nothing would take them for absent.
  if (trackedLeftOut > 0) {
    out["note"] = TrackedLeftOutNote(trackedLeftOut, "searched",
                                     "the built-in ignore table (lock files, *.log, *.min.js, "
                                     "dependency and build folders such as node_modules/ and "
                                     "dist/) or .vorlanignore");
  }
  if (!chosen.note.empty()) out["note"] = out.contains("note") ? chosen.note + "; " + out["note"].get<std::string>() : chosen.note;
  return out;
}

}  // namespace vorlan::tools::filesystem
