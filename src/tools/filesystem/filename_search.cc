// filename_search: the files under a folder ranked against a fuzzy query,
// the best 20 paths; when more matched, the result says how many and that
// the list was cut.
#include "agentfs/agentfs.h"
#include "base/gostr.h"
#include "fileops/fileops.h"
#include "fuzzyfind/fuzzyfind.h"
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

std::string TrackedLeftOutNote(size_t n) {
  return fmt::format(
      "{} file{} tracked by git {} not searched: the built-in ignore table (lock files, *.log, "
      "*.min.js, "
      "dependency and build folders such as node_modules/ and dist/) or .vorlanignore leaves {} "
      "out",
      n, n == 1 ? "" : "s", n == 1 ? "is" : "are", n == 1 ? "it" : "them");
}

}  // namespace

Result<Json> Tool::execFilenameSearch(const Json& args) {
  FilenameSearchArgs a;
  if (auto r = UnmarshalArgs(args, &a); !r) return base::Fail(r.error());
  std::string dir = root_;
  if (!base::TrimSpace(a.directory).empty()) {
    auto resolved = resolve(a.directory);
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
    const bool hiddenQuery = base::TrimSpace(a.query).starts_with('.');
    auto walked = agentfs::WalkDir(
        *fs_, dir,
        [&](const std::string& path, const base::DirEntry* e,
            const base::Error* err) -> Result<void> {
          if (err != nullptr || e == nullptr) return base::Ok();
          if (path == dir) return base::Ok();
          if (e->IsDir()) {
            if (e->name.starts_with('.') &&
                (e->name == ".git" || e->name == ".hg" || e->name == ".svn" || !hiddenQuery)) {
              return base::Fail(agentfs::kSkipDir);
            }
            return base::Ok();
          }
          files.push_back(dir == "/" ? path.substr(1) : path.substr(dir.size() + 1));
          return base::Ok();
        });
    if (!walked) {
      return base::Fail(base::Error::Wrapped("failed to list files: " + walked.error().Message(),
                                             walked.error()));
    }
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
  if (trackedLeftOut > 0) out["note"] = TrackedLeftOutNote(trackedLeftOut);
  return out;
}

}  // namespace vorlan::tools::filesystem
