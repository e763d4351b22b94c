/*
 * Installs skills from a local folder or a git repository. InstallFromCommand runs the steps in
 * order: it parses the command, resolves the source, clones if needed, finds and selects skills,
 * and copies them under the install root for the scope. SourceTree hides the difference between a
 * local folder and a clone from the search. Each chosen folder is staged beside its destination
 * and then renamed into place. A clone lives in a temporary folder until copying ends, and a
 * failed step ends the run with its error.
 */
#include "skills/install.h"

#include <re2/re2.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "agentfs/agentfs.h"
#include "base/file_io.h"
#include "base/gostr.h"
#include "base/subprocess.h"
#include "base/temp_dir.h"
#include "buildsettings/buildsettings.h"
#include "repoconfig/repoconfig.h"
#include "skills/fs_util.h"
#include "skills/skills.h"

namespace vorlan::skills {
namespace {

namespace fs = std::filesystem;
using internal::EntryKind;

// ---- command and source ----

std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  for (std::string_view w : base::Fields(s)) out.emplace_back(w);
  return out;
}

// Reads the words after add. The first word that is no option becomes the source and later ones
// are ignored, as are unknown options. --skill may be repeated, with its value as the next word or
// after an equals sign.
base::Result<InstallCommand> parsePastedCommand(const std::vector<std::string>& w, size_t start) {
  InstallCommand cmd;
  cmd.Pasted = true;
  for (size_t i = start; i < w.size(); ++i) {
    const std::string& word = w[i];
    if (word == "-g" || word == "--global") {
      cmd.Global = true;
    } else if (word == "--skill") {
      if (i + 1 >= w.size()) return base::Fail(base::Error("--skill requires a value"));
      cmd.Filters.push_back(w[++i]);
    } else if (word.starts_with("--skill=")) {
      cmd.Filters.push_back(word.substr(8));
    } else if (word.starts_with("-")) {
      continue;
    } else if (cmd.Source.empty()) {
      cmd.Source = word;
    }
  }
  if (cmd.Source.empty()) return base::Fail(base::Error("missing source in pasted command"));
  return cmd;
}

// A bare name such as skills is not local and must be written ./skills. The last test accepts a
// drive path such as C:/work, and its cast is needed because isalpha is undefined for negative
// char values.
bool isLocalPath(std::string_view s) {
  if (s == "." || s == ".." || s.starts_with("/") || s.starts_with("./") || s.starts_with("../")) {
    return true;
  }
  return s.size() >= 3 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':' &&
         (s[2] == '/' || s[2] == '\\');
}

std::string httpsClone(const std::string& host, const std::string& owner, const std::string& repo) {
  return fmt::format("https://{}/{}/{}.git", host, owner, repo);
}

// httpsClone adds .git itself, so tools.git is cut to tools first and does not become
// tools.git.git.
std::string withoutGitSuffix(std::string repo) {
  if (repo.ends_with(".git")) repo.resize(repo.size() - 4);
  return repo;
}

// ---- the tree of a source ----

const std::vector<std::string>& skipSet() {
  static const std::vector<std::string> names = {"node_modules", ".git", "dist", "build",
                                                 "__pycache__"};
  return names;
}
// Applies to both searches, the one through the usual folders and the deep walk.
bool shouldSkipSkillDir(std::string_view name) {
  const auto& s = skipSet();
  return std::find(s.begin(), s.end(), name) != s.end();
}

// The order matters: when two folders hold skills of the same name, discoverSkills keeps the one
// met first, so skills wins over .claude/skills.
std::vector<std::string> buildPrioritySkillDirs() {
  std::vector<std::string> dirs = {".", "skills", "skills/.curated", "skills/.experimental",
                                   "skills/.system"};
  for (const char* agent :
       {".agent", ".agents", ".claude", ".cline", ".codebuddy", ".codex", ".commandcode",
        ".continue", ".cursor", ".github", ".goose", ".iflow", ".junie", ".kilocode", ".kiro",
        ".mux", ".neovate", ".opencode", ".openhands", ".pi", ".qoder", ".roo", ".trae",
        ".windsurf", ".zencoder"}) {
    dirs.push_back(std::string(agent) + "/skills");
  }
  return dirs;
}

struct FoundSkill {
  // Taken from the front matter, so it can differ from the name of the source folder; the
  // installed folder gets this name.
  std::string name;
  std::string description;
  std::string dir;  // absolute (local) or relative to the clone (git)
};

// A local source follows links as the user laid the folder out; inside a
// clone a link is never followed, so nothing outside the clone is read.
struct SourceTree {
  std::string root;       // absolute folder on disk
  bool follow_links;      // local sources only
  bool relative_names;    // git: skill folders named relative to the clone

  std::string disk(const std::string& rel) const {
    return rel == "." ? root : base::PathJoin({root, rel});
  }
  std::string name(const std::string& rel) const {
    return relative_names ? rel : disk(rel);
  }
  // Without follow_links a linked SKILL.md reads as kLink and does not count, so a clone cannot
  // offer a file from elsewhere this way.
  bool hasSkillMD(const std::string& rel) const {
    return internal::Kind(base::PathJoin({disk(rel), "SKILL.md"}), follow_links) ==
           EntryKind::kFile;
  }
  // A SKILL.md that is missing, unreadable or does not parse gives nullopt, so a broken skill is
  // passed over without an error.
  std::optional<FoundSkill> skillFromDir(const std::string& rel) const {
    if (!hasSkillMD(rel)) return std::nullopt;
    auto data = base::ReadWholeFile(base::PathJoin({disk(rel), "SKILL.md"}));
    if (!data) return std::nullopt;
    auto parsed = ParseSkillMarkdown(*data);
    if (!parsed) return std::nullopt;
    return FoundSkill{parsed->Name, parsed->Description, name(rel)};
  }
};

std::string joinRel(const std::string& a, const std::string& b) {
  return a == "." ? b : a + "/" + b;
}

// Lists a folder before its children and goes on below a folder that is itself a skill. The root
// has depth 0, so folders down to five levels below it are checked. A folder that cannot be listed
// is passed over.
void findSkillDirs(const SourceTree& tree, const std::string& rel, int depth,
                   std::vector<std::string>& out) {
  if (tree.hasSkillMD(rel)) out.push_back(rel);
  if (depth >= 5) return;
  auto names = internal::ListNames(tree.disk(rel));
  if (!names) return;
  for (const std::string& n : *names) {
    if (shouldSkipSkillDir(n)) continue;
    std::string child = joinRel(rel, n);
    // Links are not followed here, so a linked folder cannot lead the walk in a circle.
    if (internal::Kind(tree.disk(child), false) != EntryKind::kFolder) continue;
    findSkillDirs(tree, child, depth + 1, out);
  }
}

// A SKILL.md in the root that parses makes the whole tree one skill, and nothing below is
// searched. Otherwise the usual folders are tried, and the deep walk runs only when they gave
// none, so a skill in one of them hides those that lie elsewhere.
std::vector<FoundSkill> discoverSkills(const SourceTree& tree) {
  if (auto root = tree.skillFromDir(".")) return {*root};
  std::vector<FoundSkill> found;
  auto add = [&](std::optional<FoundSkill> s) {
    if (!s) return;
    for (const FoundSkill& f : found) {
      // Skills of one name would share one destination folder, so the first is kept.
      if (f.name == s->name) return;
    }
    found.push_back(std::move(*s));
  };
  for (const std::string& dir : buildPrioritySkillDirs()) {
    auto names = internal::ListNames(tree.disk(dir));
    if (!names) continue;
    for (const std::string& n : *names) {
      std::string child = joinRel(dir, n);
      if (shouldSkipSkillDir(n)) continue;
      if (internal::Kind(tree.disk(child), false) != EntryKind::kFolder) continue;
      add(tree.skillFromDir(child));
    }
  }
  if (!found.empty()) return found;
  std::vector<std::string> candidates;
  findSkillDirs(tree, ".", 0, candidates);
  for (const std::string& c : candidates) add(tree.skillFromDir(c));
  return found;
}

std::vector<std::string> normalizeFilters(const std::vector<std::string>& filters) {
  std::vector<std::string> out;
  for (const std::string& f : filters) {
    std::string n = base::ToLowerASCII(base::TrimSpace(f));
    if (!n.empty()) out.push_back(std::move(n));
  }
  return out;
}

base::Result<std::vector<FoundSkill>> selectSkills(const std::vector<FoundSkill>& found,
                                                   const std::vector<std::string>& filters,
                                                   bool auto_yes) {
  // Tests the given list and not the cleaned one: blank filters alone match nothing and end in an
  // error instead of selecting everything.
  if (!filters.empty()) {
    std::vector<std::string> wanted = normalizeFilters(filters);
    std::vector<FoundSkill> out;
    for (const FoundSkill& s : found) {
      std::string name = base::ToLowerASCII(s.name);
      std::string folder = base::ToLowerASCII(base::PathBase(s.dir));
      // A filter may give the skill's name or its folder's, in upper or lower case. A filter
      // without a match is an error only when no other filter matches either.
      bool hit = std::any_of(wanted.begin(), wanted.end(),
                             [&](const std::string& w) { return w == name || w == folder; });
      if (hit) out.push_back(s);
    }
    if (out.empty()) {
      std::string joined;
      for (const std::string& w : wanted) joined += (joined.empty() ? "" : ", ") + w;
      return base::Fail(base::Error::Format("no skills matched filters: {}", joined));
    }
    return out;
  }
  if (found.size() == 1 || auto_yes) return found;
  return base::Fail(base::Error("multiple skills found; specify --skill or enable auto-yes"));
}

std::string homeDir() {
  const char* home = std::getenv("HOME");
  return home == nullptr ? "" : base::TrimSpace(home);
}

// The scope picks the root: .agent/skills under the base folder or the working folder,
// .vorlan/skills under HOME, or the skills folder that agentfs names for the topmost
// configuration. The folder need not exist yet.
base::Result<std::string> installRootForScope(std::string_view scope,
                                              std::string_view base_folder) {
  if (scope == "local") {
    std::string base = std::string(base_folder);
    if (base::TrimSpace(base).empty()) {
      auto cwd = internal::WorkingFolder();
      if (!cwd) return base::Fail(base::Error::FromErrno(errno, "getwd"));
      base = *cwd;
    }
    return base::PathJoin({internal::Absolute(base), ".agent", "skills"});
  }
  if (scope == "global") {
    std::string home = homeDir();
    if (home.empty()) return base::Fail(base::Error("unable to resolve home directory"));
    return base::PathJoin({home, ".vorlan", "skills"});
  }
  if (scope == "project") {
    auto cfg = repoconfig::FindTopmostConfigDir(base_folder);
    if (!cfg) return base::Fail(cfg.error());
    // An empty result is no failure of the search; it means that no topmost configuration was
    // found.
    if (cfg->empty()) {
      return base::Fail(base::Error("no vorlan.toml with is_topmost_config = true found"));
    }
    return base::PathJoin({agentfs::ProjectDir(*cfg), "skills"});
  }
  return base::Fail(base::Error::Format("unknown scope: {}", scope));
}

// The name comes from a SKILL.md and becomes one path part under the install root, so a/b and ..
// are refused.
bool isSingleFolderName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// A folder removed with everything in it when the object goes.
class TempFolder {
 public:
  explicit TempFolder(std::string path) : path_(std::move(path)) {}
  // Copies are ruled out because two objects would then remove the same folder.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() { Remove(); }
  const std::string& path() const { return path_; }
  // Gives up the folder without removing it, for use once it has been renamed away.
  void Release() { path_.clear(); }
  void Remove() {
    if (path_.empty()) return;
    // The form with an error code does not throw on file-system errors, which matters because the
    // destructor comes through here.
    std::error_code ec;
    fs::remove_all(path_, ec);
    path_.clear();
  }

 private:
  std::string path_;
};

base::Result<std::string> makeTempFolder(const std::string& dir, std::string_view prefix) {
  std::string pattern = base::PathJoin({dir, std::string(prefix) + "XXXXXX"});
  // mkdtemp writes the chosen name over the Xs in pattern, so the same string is returned. The new
  // folder has mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return base::Fail(base::Error::FromErrno(errno, "mkdtemp", dir));
  }
  return pattern;
}

base::Result<void> copyFile(const std::string& from, const std::string& to, mode_t perm) {
  auto data = base::ReadWholeFile(from);
  if (!data) return base::Fail(data.error());
  // The mode applies to later opens, so even 0444 lets this descriptor write. O_NOFOLLOW refuses a
  // link as the last part of the target path.
  int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, perm);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", to));
  if (auto w = base::WriteAll(fd, *data, to); !w) {
    ::close(fd);
    return w;
  }
  // Some file systems report a failed write only on close, so its result counts. The chmod that
  // follows is needed because open masks perm with the umask.
  if (::close(fd) != 0) return base::Fail(base::Error::FromErrno(errno, "close", to));
  ::chmod(to.c_str(), perm);
  return {};
}

// Copies the contents of from into the existing folder to: ".git" folders
// and links are skipped; a FIFO, socket or device fails the copy instead of
// blocking on it. Folders get the source's permissions (local sources) or
// 0755 (clones); files keep their permission bits.
base::Result<void> copyTree(const std::string& from, const std::string& to, bool folder_perms) {
  auto names = internal::ListNames(from);
  if (!names) return base::Fail(names.error());
  for (const std::string& n : *names) {
    std::string src = base::PathJoin({from, n});
    std::string dst = base::PathJoin({to, n});
    struct stat st;
    // lstat reports a link as a link, so the next test can skip it; stat would describe what it
    // points to.
    if (::lstat(src.c_str(), &st) != 0) return base::Fail(base::Error::FromErrno(errno, "lstat", src));
    if (S_ISLNK(st.st_mode)) continue;
    mode_t perm = st.st_mode & 07777;
    if (S_ISDIR(st.st_mode)) {
      if (n == ".git") continue;
      mode_t dperm = folder_perms ? perm : 0755;
      // The owner bits are added while the folder is filled, since a source mode such as 0555
      // would forbid creating files in it. The chmod after the recursion sets the final mode.
      if (::mkdir(dst.c_str(), dperm | 0700) != 0) {
        return base::Fail(base::Error::FromErrno(errno, "mkdir", dst));
      }
      if (auto r = copyTree(src, dst, folder_perms); !r) return r;
      ::chmod(dst.c_str(), dperm);
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      return base::Fail(base::Error::Format("{}: not a regular file", src));
    }
    if (auto r = copyFile(src, dst, perm); !r) return r;
  }
  return {};
}

// Copies the skill folder next to its destination, then swaps it in; the
// installed copy is replaced only once the new one is complete.
base::Result<void> installSkillFolder(const std::string& from, const std::string& install_root,
                                      const std::string& dest, bool folder_perms) {
  std::string name = base::PathBase(dest);
  // Staging inside the install root keeps the new copy on the same file system as dest, which
  // rename normally needs.
  auto staged = makeTempFolder(install_root, "." + name + ".installing-");
  if (!staged) return base::Fail(staged.error());
  TempFolder staging(*staged);
  if (auto r = copyTree(from, staging.path(), folder_perms); !r) return r;
  struct stat st;
  // mkdtemp left the staging folder at 0700, so its mode is set before the swap.
  if (::stat(from.c_str(), &st) == 0) ::chmod(staging.path().c_str(), folder_perms ? st.st_mode & 07777 : 0755);

  std::optional<TempFolder> old;
  // rename cannot replace a folder that has contents, so the installed copy is first moved into a
  // folder of its own. Links are not followed, so a linked dest is moved as a link and its target
  // stays as it is.
  if (internal::Kind(dest, false) != EntryKind::kMissing) {
    auto parked = makeTempFolder(install_root, "." + name + ".replaced-");
    if (!parked) return base::Fail(parked.error());
    std::string old_path = base::PathJoin({*parked, name});
    if (::rename(dest.c_str(), old_path.c_str()) != 0) {
      // Kept because the clean-up call may change errno.
      int err = errno;
      ::rmdir(parked->c_str());
      return base::Fail(base::Error::FromErrno(err, "rename", dest));
    }
    // From here the parked folder is removed when the function returns, along with what is in it.
    // That is why a failed swap tries to rename the old copy back before it returns.
    old.emplace(*parked);
    if (::rename(staging.path().c_str(), dest.c_str()) != 0) {
      int err = errno;
      ::rename(old_path.c_str(), dest.c_str());
      return base::Fail(base::Error::FromErrno(err, "rename", staging.path()));
    }
  } else if (::rename(staging.path().c_str(), dest.c_str()) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "rename", staging.path()));
  }
  // The staging path is gone after the rename, so the holder must let go of it.
  staging.Release();
  return {};
}

// Fetches only the newest commit of one branch. The empty credential.helper setting clears the
// helpers configured on the machine, and GIT_TERMINAL_PROMPT=0 makes git fail instead of waiting
// for a password.
base::Result<void> cloneRepo(const base::Context& ctx, const InstallSource& src,
                             const std::string& into, const InstallProgressFunc& progress) {
  base::ProcessSpec spec;
  spec.program = "git";
  // Only network transports: "ext::" would run a command and "file://" read
  // any folder of this machine.
  spec.args = {"-c", "protocol.allow=never",      "-c", "protocol.https.allow=always",
               "-c", "protocol.ssh.allow=always", "-c", "protocol.git.allow=always",
               "-c", "credential.helper=",        "clone", "--depth", "1", "--single-branch"};
  if (!base::TrimSpace(src.Ref).empty()) {
    spec.args.push_back("--branch");
    spec.args.push_back(src.Ref);
  }
  // --progress is needed because git otherwise reports progress only to a terminal. The two dashes
  // end the options, so the repository is not read as one.
  spec.args.insert(spec.args.end(), {"--progress", "--", src.Repository, into});
  spec.env_additions = {"GIT_TERMINAL_PROMPT=0"};
  ProgressWriter writer(progress);
  std::string tail;
  // Keeps the last 4096 bytes, since only the final line is used as the reason after a failure.
  spec.on_stderr = [&](std::string_view chunk) {
    writer.Write(chunk);
    tail.append(chunk);
    if (tail.size() > 4096) tail.erase(0, tail.size() - 4096);
  };
  auto ran = base::RunProcess(ctx, spec);
  if (!ran) return base::Fail(base::Error::Wrapped("git clone failed: " + ran.error().Message(), ran.error()));
  // Wraps the context's own error, so a cancelled run can be told from a failure of git.
  if (ran->cancelled) {
    base::Error cause = ctx.Err().value_or(base::kCanceled);
    return base::Fail(base::Error::Wrapped("git clone failed: " + cause.Message(), cause));
  }
  if (!ran->Succeeded()) {
    // git's last line says why ("fatal: repository ... not found").
    std::string why = base::TrimSpace(tail);
    if (size_t nl = why.find_last_of('\n'); nl != std::string::npos) why = base::TrimSpace(why.substr(nl + 1));
    std::string text = why.empty() ? ran->StatusText() : fmt::format("{}: {}", why, ran->StatusText());
    return base::Fail(base::Error("git clone failed: " + text));
  }
  return {};
}

}  // namespace

// Joins chunks into lines: Clon followed by ing, a newline and Done reports Cloning and holds Done
// for the next call. Blank lines are dropped, and text that no newline ends is not reported.
void ProgressWriter::Write(std::string_view chunk) {
  if (!step_) return;
  for (;;) {
    size_t nl = chunk.find('\n');
    if (nl == std::string_view::npos) {
      buffer_.append(chunk);
      return;
    }
    buffer_.append(chunk.substr(0, nl));
    std::string line = base::TrimSpace(buffer_);
    buffer_.clear();
    if (!line.empty()) step_(line);
    chunk.remove_prefix(nl + 1);
  }
}

// Accepts skills add with its arguments, with or without npx in front, or a single word that is
// the source itself. Several words in another form are an error.
base::Result<InstallCommand> ParseInstallCommand(std::string_view command) {
  std::string trimmed = base::TrimSpace(command);
  if (trimmed.empty()) return base::Fail(base::Error("empty install command"));
  std::vector<std::string> w = words(trimmed);
  size_t at = !w.empty() && w[0] == "npx" ? 1 : 0;
  if (w.size() >= at + 2 && w[at] == "skills" && w[at + 1] == "add") {
    return parsePastedCommand(w, at + 2);
  }
  if (w.size() == 1) return InstallCommand{w[0], {}, false, false};
  return base::Fail(base::Error("expected npx skills add ... format"));
}

base::Result<InstallSource> ParseSource(std::string_view source) {
  std::string s = base::TrimSpace(source);
  if (s.empty()) return base::Fail(base::Error("empty source"));
  // git would read a leading dash as one of its options.
  if (s.starts_with("-")) return base::Fail(base::Error::Format("invalid source: {}", s));
  InstallSource out;
  if (isLocalPath(s)) {
    out.Type = "local";
    out.LocalPath = internal::Absolute(s);
    return out;
  }
  out.Type = "git";
  const std::string host = buildsettings::CodeHostingHost();
  // Quoted so that a dot in the host matches only a dot.
  const std::string h = RE2::QuoteMeta(host);
  std::string owner, repo, ref, path;
  // The plain pattern also matches the longer addresses, so the order of the tests counts: with
  // plain first, an address ending in /tree/main/skills/x would lose its ref main and its sub-path
  // skills/x.
  const RE2 treePath(h + "/([^/]+)/([^/]+)/tree/([^/]+)/(.+)");
  const RE2 treeEnd(h + "/([^/]+)/([^/]+)/tree/([^/]+)$");
  const RE2 plain(h + "/([^/]+)/([^/]+)");
  if (RE2::PartialMatch(s, treePath, &owner, &repo, &ref, &path)) {
    out.Repository = httpsClone(host, owner, withoutGitSuffix(repo));
    out.Ref = ref;
    out.Subpath = path;
    return out;
  }
  if (RE2::PartialMatch(s, treeEnd, &owner, &repo, &ref)) {
    out.Repository = httpsClone(host, owner, withoutGitSuffix(repo));
    out.Ref = ref;
    return out;
  }
  if (RE2::PartialMatch(s, plain, &owner, &repo)) {
    out.Repository = httpsClone(host, owner, withoutGitSuffix(repo));
    return out;
  }
  // A colon marks a URL or an address such as git@host:owner/repo, which matches no shorthand and
  // is handed to git unchanged at the end.
  const bool shorthand = s.find(':') == std::string::npos && !s.starts_with(".") && !s.starts_with("/");
  // acme/tools@review gives the repository tools and the skill review. It is tried first because
  // the next pattern would take tools@review as the repository.
  static const RE2 withSkill("([^/]+)/([^/@]+)@(.+)");
  static const RE2 ownerRepo("([^/]+)/([^/]+)(?:/(.+))?");
  std::string skill;
  if (shorthand && RE2::FullMatch(s, withSkill, &owner, &repo, &skill)) {
    out.Repository = httpsClone(host, owner, repo);
    out.SkillName = skill;
    return out;
  }
  // acme/tools/skills/x gives the sub-path skills/x; without a third part the sub-path is empty.
  if (shorthand && RE2::FullMatch(s, ownerRepo, &owner, &repo, &path)) {
    out.Repository = httpsClone(host, owner, repo);
    out.Subpath = path;
    return out;
  }
  out.Repository = s;
  return out;
}

base::Result<std::vector<InstalledSkill>> InstallFromCommandWithProgress(
    const base::Context& ctx, std::string_view command, std::string_view base_folder,
    std::string_view scope, const InstallProgressFunc& progress) {
  return InstallFromCommand(ctx, command, base_folder, scope, true, progress);
}

base::Result<std::vector<InstalledSkill>> InstallFromCommand(
    const base::Context& ctx, std::string_view command, std::string_view base_folder,
    std::string_view scope, bool auto_yes, const InstallProgressFunc& progress) {
  auto step = [&](const std::string& line) {
    if (progress) progress(line);
  };
  step("Using internal installer...");
  step("Parsing install command...");
  auto cmd = ParseInstallCommand(command);
  if (!cmd) return base::Fail(cmd.error());

  std::string resolved_scope(scope);
  // A scope given by the caller wins over -g in the command.
  if (resolved_scope.empty()) resolved_scope = cmd->Global ? "global" : "local";
  step("Resolved scope: " + resolved_scope);

  step("Resolving source...");
  auto src = ParseSource(cmd->Source);
  if (!src) return base::Fail(src.error());
  // The skill of an owner/repo@skill source joins the --skill filters, so a match on either
  // selects.
  if (!src->SkillName.empty()) cmd->Filters.push_back(src->SkillName);
  step("Source type: " + src->Type);
  if (src->Type == "git") {
    step("Repository: " + src->Repository);
    if (!base::TrimSpace(src->Ref).empty()) step("Ref: " + src->Ref);
    if (!base::TrimSpace(src->Subpath).empty()) step("Subpath: " + src->Subpath);
  } else {
    step("Local path: " + src->LocalPath);
  }

  // Declared outside the branch because the clone must last until its skills are copied; leaving
  // the function then removes it.
  std::optional<TempFolder> clone;
  SourceTree tree;
  std::string shown_root;
  if (src->Type == "local") {
    step("Reading local source...");
    if (internal::Kind(src->LocalPath, true) != EntryKind::kFolder) {
      return base::Fail(base::Error::Format("invalid source directory: {}", src->LocalPath));
    }
    tree = {src->LocalPath, true, false};
    shown_root = src->LocalPath;
  } else {
    step("Cloning repository...");
    auto dir = makeTempFolder(base::TempDirectory(), "vorlan-skill-clone-");
    if (!dir) return base::Fail(base::Error::Wrapped("git clone failed: " + dir.error().Message(), dir.error()));
    clone.emplace(*dir);
    if (auto r = cloneRepo(ctx, *src, clone->path(), progress); !r) return base::Fail(r.error());
    // The sub-path is read inside the clone: ".." cannot climb out of it.
    std::string sub = base::PathClean("/" + src->Subpath).substr(1);
    // An empty sub-path, or one such as .. that cleans to the root, means the whole clone.
    // ../../etc becomes etc inside the clone.
    if (sub.empty()) sub = ".";
    shown_root = sub;
    std::string root = sub == "." ? clone->path() : base::PathJoin({clone->path(), sub});
    // Links are resolved on both sides, since the temporary folder may itself lie behind one. The
    // added slash keeps /tmp/ab from passing as a folder inside /tmp/a.
    auto real = internal::Resolve(root);
    auto clone_real = internal::Resolve(clone->path());
    bool inside = real && clone_real &&
                  (*real == *clone_real || real->starts_with(*clone_real + "/"));
    if (!inside || internal::Kind(*real, false) != EntryKind::kFolder) {
      return base::Fail(base::Error::Format("no skills found in {}", shown_root));
    }
    tree = {*real, false, true};
  }

  step("Discovering skills...");
  std::vector<FoundSkill> found = discoverSkills(tree);
  if (found.empty()) return base::Fail(base::Error::Format("no skills found in {}", shown_root));

  step("Selecting skills...");
  auto selected = selectSkills(found, cmd->Filters, auto_yes);
  if (!selected) return base::Fail(selected.error());

  step(fmt::format("Installing {} skill(s)...", selected->size()));
  auto install_root = installRootForScope(resolved_scope, base_folder);
  if (!install_root) return base::Fail(install_root.error());
  // Must exist before the loop, because installSkillFolder stages inside it.
  if (auto made = base::MkdirAll(*install_root, 0755); !made) return base::Fail(made.error());

  std::vector<InstalledSkill> installed;
  // Skills are installed one by one, and those finished before a failure stay in place.
  for (const FoundSkill& s : *selected) {
    step("Copying " + s.name + "...");
    if (!isSingleFolderName(s.name)) {
      return base::Fail(base::Error::Format(
          "invalid skill name {}: it must be a single folder name", base::GoQuote(s.name)));
    }
    std::string dest = base::PathJoin({*install_root, s.name});
    // Folders found in a clone are relative to the tree and are joined to its root first; local
    // ones already carry the root.
    std::string from = tree.relative_names ? tree.disk(s.dir) : s.dir;
    if (auto r = installSkillFolder(from, *install_root, dest, !tree.relative_names); !r) {
      return base::Fail(base::Error::Wrapped(fmt::format("copy {}: {}", s.name, r.error().Message()),
                                             r.error()));
    }
    installed.push_back({s.name, dest});
  }
  return installed;
}

}  // namespace vorlan::skills
