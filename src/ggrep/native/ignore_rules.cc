/*
 * Decides whether an entry met by a folder walk is ignored. The constructor loads the user's
 * global excludes and chains one frame for each readable folder above the root; FolderFrame reads
 * a folder's own ignore files into a frame linked to its parent's. Decide then climbs that chain
 * from the entry's folder, keeps the nearest match of each kind and settles precedence at the end.
 * The root's own frame must have Parents() as its parent, because Decide recognises by that
 * pointer where paths turn absolute.
 */
#include "ggrep/native/ignore_rules.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <vector>

namespace vorlan::ggrep::native {
namespace {

using gitignore::Frame;
using gitignore::FramePtr;
using gitignore::Match;
using gitignore::Matcher;

// Gives nullopt only when the file cannot be opened. A read that fails later ends the loop, and
// the bytes read so far are returned.
std::optional<std::string> ReadAt(int dirfd, const char* name) {
  int fd = ::openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Matcher MatcherAt(int dirfd, const char* name) {
  auto text = ReadAt(dirfd, name);
  return text ? Matcher::Parse(*text) : Matcher();
}

// Any entry named .git counts, not only a folder, since git uses a plain file there for worktrees
// and submodules.
bool HasGit(int dirfd) {
  struct stat st;
  return ::fstatat(dirfd, ".git", &st, 0) == 0;
}

std::string EnvOr(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// core.excludesFile from one git configuration text, as ripgrep reads it: the
// first line of the form "excludesfile = <path>", any case, "~" expanded.
std::optional<std::string> ExcludesFileOf(const std::string& config, const std::string& home) {
  size_t pos = 0;
  while (pos <= config.size()) {
    size_t nl = config.find('\n', pos);
    std::string_view line(config.data() + pos,
                          (nl == std::string::npos ? config.size() : nl) - pos);
    pos = nl == std::string::npos ? config.size() + 1 : nl + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    // Only the key is compared, not the section it stands in. With home "/h", the line "
    // ExcludesFile = ~/ig " gives "/h/ig".
    constexpr std::string_view kKey = "excludesfile";
    if (line.size() < kKey.size()) continue;
    bool same = true;
    for (size_t i = 0; i < kKey.size(); i++) {
      if (std::tolower(static_cast<unsigned char>(line[i])) != kKey[i]) same = false;
    }
    if (!same) continue;
    line.remove_prefix(kKey.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    // The key was compared as a prefix, so this check also turns away longer keys such as
    // "excludesfile2".
    if (line.empty() || line.front() != '=') continue;
    line.remove_prefix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) {
      line.remove_suffix(1);
    }
    if (line.empty()) continue;
    std::string path;
    for (char c : line) {
      if (c == '~' && !home.empty()) {
        path += home;
      } else {
        path += c;
      }
    }
    return path;
  }
  return std::nullopt;
}

// The first configuration file that names an excludes file wins, ~/.gitconfig before git/config.
// Otherwise the default git/ignore path is returned whether or not it exists; MatcherAt turns a
// missing file into a matcher without rules.
std::string GlobalExcludesPath() {
  std::string home = EnvOr("HOME");
  std::string xdg = EnvOr("XDG_CONFIG_HOME");
  std::string config_dir = !xdg.empty() ? xdg : (home.empty() ? "" : home + "/.config");
  if (!home.empty()) {
    if (auto text = ReadAt(AT_FDCWD, (home + "/.gitconfig").c_str())) {
      if (auto p = ExcludesFileOf(*text, home)) return *p;
    }
  }
  if (!config_dir.empty()) {
    if (auto text = ReadAt(AT_FDCWD, (config_dir + "/git/config").c_str())) {
      if (auto p = ExcludesFileOf(*text, home)) return *p;
    }
    return config_dir + "/git/ignore";
  }
  return {};
}

}  // namespace

std::string TrimFolder(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

IgnoreRules::IgnoreRules(const std::string& root) : root_(TrimFolder(root)) {
  if (std::string p = GlobalExcludesPath(); !p.empty()) global_ = MatcherAt(AT_FDCWD, p.c_str());

  char resolved[PATH_MAX];
  // When the root cannot be resolved, abs_root_ stays empty and parents_ null, so no ignore file
  // above the root counts.
  if (::realpath(root.c_str(), resolved) == nullptr) return;
  abs_root_ = resolved;
  // The ancestors, outermost first, each a frame over the one above it.
  std::vector<std::string> ancestors;
  // For "/a/b" this collects "/a" and then "/"; for "/" it collects nothing.
  for (std::string dir = abs_root_; dir != "/";) {
    size_t slash = dir.rfind('/');
    dir = slash == 0 ? "/" : dir.substr(0, slash);
    ancestors.push_back(dir);
  }
  FramePtr chain;
  for (size_t i = ancestors.size(); i-- > 0;) {
    int fd = ::open(ancestors[i].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that cannot be opened is left out, and the next one down links to the last frame
    // that was made.
    if (fd < 0) continue;
    chain = FolderFrame(fd, chain, ancestors[i]);
    ::close(fd);
  }
  parents_ = chain;
}

FramePtr IgnoreRules::FolderFrame(int dirfd, const FramePtr& parent, std::string path) const {
  std::array<Matcher, Frame::kKinds> m{};
  m[kIgnore] = MatcherAt(dirfd, ".ignore");
  m[kGitignore] = MatcherAt(dirfd, ".gitignore");
  bool git = HasGit(dirfd);
  // The flag stored with the frame marks a repository root, which is where Decide stops honouring
  // git's files.
  if (git) m[kExclude] = MatcherAt(dirfd, ".git/info/exclude");
  return std::make_shared<const Frame>(parent, std::move(path), std::move(m), git);
}

Match IgnoreRules::Decide(const Frame& frame, std::string_view full, bool is_dir) const {
  const bool any_git = frame.AnyFlag();
  const bool want_git =
      any_git && (frame.HasAny(kGitignore) || frame.HasAny(kExclude) || !global_.Empty());
  // Leaves before the climb when no rule could apply, which spares the per-entry work in trees
  // without ignore files.
  if (!frame.HasAny(kIgnore) && !want_git) return Match::kNone;

  Match m_ignore = Match::kNone, m_git = Match::kNone, m_exclude = Match::kNone;
  Match m_global = Match::kNone;
  bool saw_git = false;
  bool in_tree = true;
  std::string abs_full;
  std::string_view path = full;
  for (const Frame* f = &frame; f != nullptr; f = f->Parent()) {
    if (in_tree && f == parents_.get()) {
      // Above the root, frames hold absolute folders.
      if (abs_root_.empty()) break;
      in_tree = false;
      // Rewrites the walked path for the absolute frames: with root "src" resolved to "/w/src",
      // "src/a.c" becomes "/w/src/a.c". abs_full is declared outside the loop because path keeps
      // pointing into it.
      abs_full = abs_root_;
      abs_full.append(full.substr(root_.size()));
      path = abs_full;
    }
    std::string_view rel = f->Relative(path);
    if (rel.empty()) continue;
    if (m_ignore == Match::kNone && !f->MatcherOf(kIgnore).Empty()) {
      m_ignore = f->MatcherOf(kIgnore).Matched(rel, is_dir);
    }
    if (any_git && !saw_git) {
      if (m_git == Match::kNone && !f->MatcherOf(kGitignore).Empty()) {
        m_git = f->MatcherOf(kGitignore).Matched(rel, is_dir);
      }
      if (m_exclude == Match::kNone && !f->MatcherOf(kExclude).Empty()) {
        m_exclude = f->MatcherOf(kExclude).Matched(rel, is_dir);
      }
      // The global file is matched relative to the innermost repository root, so this runs at a
      // flagged frame only while saw_git is still false.
      if (f->Flag() && !global_.Empty()) m_global = global_.Matched(rel, is_dir);
    }
    // Set after the frame's own rules were tried, so the repository root's .gitignore still counts
    // while those above it do not. The climb goes on because .ignore files have no such border.
    saw_git = saw_git || f->Flag();
  }
  if (m_ignore != Match::kNone) return m_ignore;
  if (m_git != Match::kNone) return m_git;
  if (m_exclude != Match::kNone) return m_exclude;
  return m_global;
}

}  // namespace vorlan::ggrep::native
