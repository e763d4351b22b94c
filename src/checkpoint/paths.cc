// Where a recorded path lands in the work tree, and the small pure helpers
// of the manager.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include <algorithm>
#include <cctype>

#include "base/gostr.h"
#include "base/random.h"
#include "checkpoint/git.h"
#include "checkpoint/manager.h"
#include "ignorer/repo.h"

namespace vorlan::checkpoint {
namespace {

// Works on the text alone and follows no symbolic links; realPath does that. If the working folder
// cannot be read, the result may still be relative, which canonicalizeMaybeMissing checks for.
std::string absolute(std::string_view path) {
  if (base::PathIsAbs(path)) return base::PathClean(path);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return std::string(path);  // kept as given
  return base::PathClean(fmt::format("{}/{}", cwd, path));
}

std::optional<std::string> realPath(const std::string& path) {
  // Given a null buffer, realpath allocates the result itself, so it is copied and then freed
  // here. It fails when some part of the path does not exist.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  ::free(resolved);
  return out;
}

// target relative to base (both clean and absolute); none when target is
// not base itself or below it.
std::optional<std::string> relativeBelow(const std::string& base, const std::string& target) {
  if (target == base) return ".";
  // The root already ends in a slash, so the test below, which wants a slash right after base,
  // would miss "/a".
  if (base == "/") return target.substr(1);
  // The slash test keeps siblings apart: with base "/a/b", "/a/b/c" gives "c", but "/a/bc" gives
  // none.
  if (target.size() > base.size() && target.compare(0, base.size(), base) == 0 &&
      target[base.size()] == '/') {
    return target.substr(base.size() + 1);
  }
  return std::nullopt;
}

// Removes at most one "./" and then one "/", so "././a" becomes "./a". The result points into the
// argument's memory and must not outlive it.
std::string_view stripLeading(std::string_view p) {
  if (p.starts_with("./")) p.remove_prefix(2);
  if (p.starts_with("/")) p.remove_prefix(1);
  return p;
}

// lstat does not follow links, so a symbolic link to a folder does not count and the caller falls
// back to git.
bool isDir(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// What `git rev-parse --show-toplevel --absolute-git-dir --git-path index`
// answers in dir when dir is itself the top of a plain repository, read from
// the files: a .git folder of this user's with a HEAD, objects and refs,
// git's environment naming nothing, and no configuration that could move
// the work tree or pull in other files. nullopt when only git can tell (a
// folder below the top, a linked worktree or submodule, anything unusual):
// starting git costs a run's start more than all its reading.
std::optional<GitPlaces> plainRepositoryPlaces(const std::string& dir) {
  for (const char* var : {"GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR", "GIT_INDEX_FILE", "GIT_CEILING_DIRECTORIES",
                          "GIT_DISCOVERY_ACROSS_FILESYSTEM", "GIT_OBJECT_DIRECTORY", "GIT_CONFIG",
                          "GIT_CONFIG_COUNT", "GIT_CONFIG_PARAMETERS", "GIT_NAMESPACE"}) {
    // A variable that is set but empty counts as well, since getenv then returns a non-null
    // pointer.
    if (std::getenv(var) != nullptr) return std::nullopt;
  }
  // The top is resolved first so that the comparison with the repository's own paths below is
  // between paths without links.
  auto top = realPath(dir);
  if (!top) return std::nullopt;
  auto repo = ignorer::RepositoryAt(*top);
  if (!repo || repo->git_dir != *top + "/.git" || repo->common_dir != repo->git_dir) return std::nullopt;
  struct stat st;
  // Git by default refuses a repository that belongs to another user, so such a case is left for
  // git to decide.
  for (const std::string& owned : {*top, repo->git_dir}) {
    if (::stat(owned.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return std::nullopt;
  }
  if (!isDir(repo->git_dir + "/objects") || !isDir(repo->git_dir + "/refs")) return std::nullopt;
  auto head = ignorer::ReadFileAt(AT_FDCWD, (repo->git_dir + "/HEAD").c_str(), 1 << 16);
  if (!head || head->empty()) return std::nullopt;
  // HEAD must be a symbolic ref under refs/ or, when detached, nothing but hex digits and
  // newlines.
  if (!head->starts_with("ref: refs/") &&
      !std::all_of(head->begin(), head->end(), [](unsigned char c) { return std::isxdigit(c) || c == '\n'; })) {
    return std::nullopt;
  }
  for (const std::string& file : ignorer::ConfigFiles(repo->common_dir)) {
    auto text = ignorer::ReadFileAt(AT_FDCWD, file.c_str(), 1 << 20);
    if (!text) {
      if (::lstat(file.c_str(), &st) == 0) return std::nullopt;  // there, but unreadable or too large
      continue;
    }
    // Git ignores case in section and key names, hence the lowered copy. The search is coarse on
    // purpose: "include" in a mere comment also matches, which costs no more than asking git.
    std::string lower(*text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower.find("worktree") != std::string::npos || lower.find("include") != std::string::npos) {
      return std::nullopt;
    }
    if (auto bare = ignorer::ConfigValue(lower, "core", "bare"); bare && *bare != "false" && *bare != "no" &&
                                                                 *bare != "off" && *bare != "0") {
      return std::nullopt;
    }
  }
  return GitPlaces{GitRoot{*top, ""}, repo->git_dir, repo->git_dir + "/index"};
}

}  // namespace

base::Result<GitRoot> discoverGitRoot(const std::string& dir) {
  auto out = RunGit(dir, GitCommand{{"rev-parse", "--show-toplevel"}});
  if (!out) return base::Fail(out.error());
  std::string top = base::TrimSpace(*out);
  if (top.empty()) return GitRoot{dir, ""};
  auto canon = [](const std::string& p) { return realPath(p).value_or(absolute(p)); };
  GitRoot r{canon(top), ""};
  // With dir "/w/repo/sub" and top "/w/repo" the prefix becomes "sub"; at the top itself
  // relativeBelow gives "." and the prefix stays empty. Both sides are resolved first, or a link
  // in either would hide the match.
  auto rel = relativeBelow(r.top, canon(dir));
  if (rel && *rel != ".") r.prefix = *rel;
  return r;
}

// There are three outcomes: the places, an error when git fails, and an empty optional when git
// succeeds but its answer does not have the expected form.
base::Result<std::optional<GitPlaces>> discoverGitPlaces(const std::string& dir) {
  if (auto plain = plainRepositoryPlaces(dir)) return std::optional<GitPlaces>(std::move(*plain));
  auto out = RunGit(dir, GitCommand{gitArgs({"rev-parse", "--show-toplevel", "--absolute-git-dir", "--git-path", "index"}),
                                    std::nullopt,
                                    {}});
  if (!out) return base::Fail(out.error());
  std::vector<std::string> lines;
  for (std::string_view rest = *out; !rest.empty();) {
    const size_t eol = rest.find('\n');
    if (eol == std::string_view::npos) return std::optional<GitPlaces>();
    lines.emplace_back(rest.substr(0, eol));
    rest.remove_prefix(eol + 1);
  }
  // The answers are told apart by position alone, so the count must be exact. A folder name
  // containing a newline would add a line and shift the rest.
  if (lines.size() != 3 || lines[0].empty() || !lines[1].starts_with("/") || lines[2].empty())
    return std::optional<GitPlaces>();
  auto canon = [](const std::string& p) { return realPath(p).value_or(absolute(p)); };
  GitPlaces places{GitRoot{canon(lines[0]), ""}, lines[1], lines[2]};
  auto rel = relativeBelow(places.root.top, canon(dir));
  if (rel && *rel != ".") places.root.prefix = *rel;
  // git names the index from the folder it ran in, symbolic links resolved.
  if (!places.index.starts_with("/")) places.index = canon(dir) + "/" + places.index;
  // Run in "/w/repo/sub", an answer of "../.git/index" becomes "/w/repo/.git/index". Dropping ".."
  // as text is right only because dir was resolved before joining.
  places.index = base::PathClean(places.index);
  return std::optional<GitPlaces>(std::move(places));
}

bool IsGitRepository(const std::string& dir) { return discoverGitRoot(dir).has_value(); }

// Resolves links in the part of the path that exists and puts the missing rest back. If "/link"
// points to "/data" and holds no "new", "/link/new/a.txt" becomes "/data/new/a.txt".
std::string canonicalizeMaybeMissing(std::string_view path) {
  const std::string clean = absolute(path);
  std::string existing = clean;
  std::vector<std::string> missing;  // innermost first
  struct stat st;
  // lstat makes a dangling link count as existing, so the climb stops there; realPath then fails
  // and the link's own path is kept.
  while (::lstat(existing.c_str(), &st) != 0) {
    if (existing == "/" || existing.empty() || !base::PathIsAbs(existing)) return clean;
    missing.push_back(base::PathBase(existing));
    existing = base::PathDir(existing);
  }
  std::string out = realPath(existing).value_or(existing);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) out += "/" + *it;
  // When the climb ended at "/", the joined text starts with two slashes, which cleaning reduces
  // to one.
  return base::PathClean(out);
}

std::optional<std::string> sanitizeGitRelativePath(std::string_view path) {
  std::string trimmed = base::TrimSpace(path);
  std::string clean = base::PathClean(stripLeading(trimmed));
  // The checks look at the cleaned path, so a climb hidden in the middle is caught: "a/../../b"
  // cleans to "../b" and is refused.
  if (stripLeading(trimmed).empty() || clean == "." || clean == ".." || clean.starts_with("../")) {
    return std::nullopt;
  }
  return clean;
}

std::optional<std::string> Manager::absoluteToGitPath(std::string_view path) const {
  // Both sides are resolved the same way, so a path reached through a link still matches, and a
  // deleted file can still be mapped. The repository's top itself yields none.
  auto rel = relativeBelow(canonicalizeMaybeMissing(gitRoot), canonicalizeMaybeMissing(path));
  if (!rel || rel->empty() || *rel == "." || *rel == ".." || rel->starts_with("../"))
    return std::nullopt;
  return sanitizeGitRelativePath(*rel);
}

std::optional<std::string> Manager::toGitPath(std::string_view path) const {
  std::string p = base::TrimSpace(path);
  if (p.empty()) return std::nullopt;
  if (p.starts_with("/")) return absoluteToGitPath(p);
  std::string_view rest = stripLeading(p);
  if (rest.empty()) return std::nullopt;
  // A path that already begins with the prefix is taken from the repository's top, others from
  // root. With prefix "sub", "sub/a.c" is joined to gitRoot, while "a.c" and "subway/x" are joined
  // to root.
  const bool underPrefix =
      !prefix.empty() &&
      (rest == prefix ||
       (rest.starts_with(prefix) && rest.size() > prefix.size() && rest[prefix.size()] == '/'));
  return absoluteToGitPath(fmt::format("{}/{}", underPrefix ? gitRoot : root, rest));
}

LineStats unifiedDiffLineStats(std::string_view patch) {
  LineStats s;
  size_t i = 0;
  while (i <= patch.size()) {
    size_t j = patch.find('\n', i);
    if (j == std::string_view::npos) j = patch.size();
    std::string_view line = patch.substr(i, j - i);
    i = j + 1;
    // The "+++" and "---" file headers must be skipped before the single-character tests, or each
    // file would add one to both counts. A patch with its headers, "-x", "+y" and "+z" gives 2
    // added, 1 removed.
    if (line.empty() || line.starts_with("+++") || line.starts_with("---")) continue;
    if (line[0] == '+') ++s.added;
    if (line[0] == '-') ++s.removed;
  }
  return s;
}

base::Result<std::string> NewNanoID(size_t length) {
  // The alphabet has 26 + 26 + 10 + 2 = 64 characters, so a length of 8 allows 64^8, or 2^48,
  // different IDs. It has no slash or dot, so an ID can stand as a single file name.
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
  return base::RandomToken(length, kAlphabet);
}

}  // namespace vorlan::checkpoint
