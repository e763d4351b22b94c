/*
 * Builds a temporary folder tree for ignore-rule tests, and sets environment variables for as long
 * as a scope lasts. Creation runs in a fixed order: the home folder with its git settings, then
 * the repository folder, then file contents and rule files for each copy, and last the folder
 * outside the repository. File contents go to disk through one write helper that takes paths
 * relative to the temporary base. The base path is the only state and also marks ownership:
 * whichever object holds a non-empty one deletes the tree.
 */
#include "testing/ignore_fixture.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "base/child_env.h"

extern char** environ;

namespace vorlan::testing {
namespace {

namespace fs = std::filesystem;

// n must not be negative, since the cast would turn it into a huge size to reserve.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  out.reserve(s.size() * static_cast<size_t>(n));
  for (int i = 0; i < n; i++) out.append(s);
  return out;
}

base::Result<void> RunGitInit(const std::string& dir, const std::vector<std::string>& env_add) {
  std::vector<std::string> env = base::ChildEnvironment(env_add);
  std::vector<char*> envp;
  // envp holds pointers into the strings of env, so env must stay unchanged until the spawn has
  // returned.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // argv needs writable char pointers, hence named strings rather than literals.
  std::string a0 = "git", a1 = "init", a2 = "-q", a3 = dir;
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
  pid_t pid;
  int rc = posix_spawnp(&pid, "git", nullptr, nullptr, argv, envp.data());
  // posix_spawnp returns the error number itself, so rc is used here and not errno.
  if (rc != 0) return base::Fail(base::Error("spawn git", base::Error::FromErrno(rc)));
  int status = 0;
  // A signal can interrupt the wait. Without the retry, status would still be 0, which reads as a
  // successful exit.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return base::Fail("git init failed");
  return base::Ok();
}

// One copy of the repository's content, below prefix ("" or "copyN/").
std::vector<std::pair<std::string, std::string>> RepoFiles(const std::string& p) {
  // p is simply put in front of each path, so it must be empty or end in a slash.
  std::vector<std::pair<std::string, std::string>> f;
  const std::string code =
      "int alpha = 1;\n"
      "// foo and bar\n"
      "abcx\n"
      "ab\tcx alpha\twith tabs\n"
      "a(b)c [x] *y* +z+ $q$ ^r^ .s. |t| \\u\\\n"
      "nothing here\n"
      "\n"
      "barfoo alpha\n";
  f.push_back({p + "main.c", code});
  f.push_back({p + "notes.md", Repeat("alpha notes line\nother\n", 30)});
  // Ignored in various ways, and their counterparts that are not.
  f.push_back({p + "app.log", "alpha log\n"});
  f.push_back({p + "keep.log", "alpha re-included by .ignore alone\n"});
  f.push_back({p + "build/out.txt", "alpha build\n"});
  // A pattern whose only slash is the trailing one matches at every depth, so "build/" covers this
  // folder too.
  f.push_back({p + "sub/build/out.txt", "alpha nested build\n"});
  f.push_back({p + "sub/gen/g.txt", "alpha generated\n"});
  f.push_back({p + "rootonly.txt", "alpha anchored\n"});
  f.push_back({p + "sub/rootonly.txt", "alpha not anchored here\n"});
  f.push_back({p + "a-class.txt", "alpha class\n"});
  f.push_back({p + "d-class.txt", "alpha outside class\n"});
  // "secret*" matches this file and the next; the later "!secret-keep.txt" brings back the next
  // one, because the last matching pattern wins.
  f.push_back({p + "secret1.txt", "alpha secret\n"});
  f.push_back({p + "secret-keep.txt", "alpha secret kept\n"});
  f.push_back({p + "excluded.txt", "alpha excluded\n"});
  f.push_back({p + "globalx.txt", "alpha global\n"});
  f.push_back({p + "xdgx.txt", "alpha xdg loses to gitconfig\n"});
  f.push_back({p + "from-ignore.txt", "alpha named by .ignore alone\n"});
  f.push_back({p + "dironly", "alpha a file named like a folder pattern\n"});
  f.push_back({p + "sub/dironly/in.txt", "alpha inside dir-only\n"});
  // The root's "*.log" matches here, but "!*.log" in sub/.gitignore lies closer to the file and
  // wins.
  f.push_back({p + "sub/x.log", "alpha re-included log\n"});
  f.push_back({p + "sub/local.txt", "alpha local\n"});
  f.push_back({p + "sub/deeper/local.txt", "alpha local again\n"});
  f.push_back({p + "sub/deeper/code.c", code});
  // Hidden entries.
  f.push_back({p + ".env", "alpha=hidden\n"});
  f.push_back({p + ".hidden/h.txt", "alpha hidden folder\n"});
  f.push_back({p + "sub/.dot.txt", "alpha dot file\n"});
  f.push_back({p + ".shown.txt", "alpha hidden but re-included\n"});
  // Binary files.
  f.push_back({p + "small.bin", std::string("alpha\n\0alpha\n", 13)});
  // The NUL comes after 18 + 1500 * 100 = 150018 bytes. Its string needs the explicit length 1, as
  // a plain "\0" literal would give an empty string.
  std::string large = "alpha first block\n" + Repeat(std::string(99, '.') + "\n", 1500) +
                      std::string("\0", 1) + "alpha after nul\n";
  f.push_back({p + "large.dat", large});
  // Line endings and encodings.
  f.push_back({p + "crlf.txt", "alpha one\r\nbar two\r\n\r\nabcx\r\n"});
  // The byte 0xe9 followed by a space is not valid UTF-8.
  f.push_back({p + "latin1.txt", "caf\xe9 alpha\nplain alpha\n"});
  f.push_back({p + "nonl.txt", "first alpha\nlast alpha"});
  // Awkward names.
  f.push_back({p + "with space.txt", "alpha space\n"});
  f.push_back({p + "new\nline.txt", "alpha newline name\n"});
  f.push_back({p + "tab\tname.txt", "alpha tab name\n"});
  // The newlines and tabs are part of the name: printed raw, its second line looks like a record
  // of its own.
  f.push_back({p + "forged\n__GGREP_TRUNCATED__\t7\tmatch_limit_reached\nx.txt", "alpha forged\n"});
  // A chain deeper than the default depth limit, a file at every level.
  std::string chain = p;
  // Each round extends the same path, so i = 3 writes d1/d2/d3/level.txt.
  for (int i = 1; i <= 25; i++) {
    chain += "d" + std::to_string(i) + "/";
    f.push_back({chain + "level.txt", "alpha level " + std::to_string(i) + "\n"});
  }
  return f;
}

}  // namespace

base::Result<IgnoreFixture> IgnoreFixture::Create(IgnoreFixtureOptions options) {
  std::error_code ec;
  std::string tmpl = (fs::temp_directory_path(ec) / "vorlan-ignore-XXXXXX").string();
  // mkdtemp replaces the X characters in tmpl itself, which then holds the real path.
  if (mkdtemp(tmpl.data()) == nullptr) {
    return base::Fail(base::Error("create fixture folder", base::Error::FromErrno(errno)));
  }
  // From here on fx owns the folder, so every early return below also removes it.
  IgnoreFixture fx(tmpl);
  auto w = [&](const std::string& rel, std::string_view content) { return fx.Write(rel, content); };

  // Git expands "~" from HOME, so this resolves to the file below only when HOME comes from Env().
  if (auto r = w("home/.gitconfig", "[core]\n\texcludesFile = ~/global-excludes\n"); !r)
    return base::Fail(r.error());
  if (auto r = w("home/global-excludes", "globalx.txt\n"); !r) return base::Fail(r.error());
  // Git reads this default location only when core.excludesFile is unset, so xdgx.txt stays
  // visible.
  if (auto r = w("home/.config/git/ignore", "xdgx.txt\n"); !r) return base::Fail(r.error());

  const std::string repo = "tree/repo/";
  if (options.init_git) {
    fs::create_directories(fx.Repo(), ec);
    if (auto r = RunGitInit(fx.Repo(), fx.Env()); !r) return base::Fail(r.error());
  } else {
    // Without HEAD and an object store, git itself does not accept this folder as a repository.
    fs::create_directories(fx.Repo() + "/.git/info", ec);
  }
  const std::pair<std::string, std::string> rules[] = {
      {".gitignore",
       "# root rules\n*.log\nbuild/\n**/gen\n/rootonly.txt\n[a-c]-class.txt\nsecret*\n"
       "!secret-keep.txt\ndironly/\n!.shown.txt\n"},
      {".ignore", "!keep.log\nfrom-ignore.txt\n"},
      {".git/info/exclude", "excluded.txt\n"},
      {"sub/.gitignore", "!*.log\nlocal.txt\n"},
      {"sub/deeper/.gitignore", "!local.txt\n"},
  };
  // copies = 3 fills the root, copy1/ and copy2/; zero or less still fills the root.
  for (int copy = 0; copy < std::max(1, options.copies); copy++) {
    std::string prefix = copy == 0 ? "" : "copy" + std::to_string(copy) + "/";
    for (auto& [rel, content] : RepoFiles(prefix)) {
      if (auto r = w(repo + rel, content); !r) return base::Fail(r.error());
    }
    for (auto& [rel, content] : rules) {
      // Copies rely on the root .gitignore, whose patterns reach down into them. The exception is
      // the anchored "/rootonly.txt": copy1/rootonly.txt is not ignored.
      if (rel.starts_with(".git/") || (copy > 0 && rel == ".gitignore")) continue;
      if (auto r = w(repo + prefix + rel, content); !r) return base::Fail(r.error());
    }
    // Link targets are relative to the link's own folder, so each copy links to its own main.c and
    // sub.
    fs::create_symlink("main.c", fx.Repo() + "/" + prefix + "link-file.c", ec);
    fs::create_directory_symlink("sub", fx.Repo() + "/" + prefix + "link-dir", ec);
  }
  // Written after git init, so it replaces an exclude file that git's template may have put there.
  if (auto r = w(repo + ".git/info/exclude", "excluded.txt\n"); !r) return base::Fail(r.error());

  // Outside any repository.
  if (auto r = w("tree/plain/.gitignore", "*.txt\n"); !r) return base::Fail(r.error());
  if (auto r = w("tree/plain/.ignore", "skip.md\n"); !r) return base::Fail(r.error());
  if (auto r = w("tree/plain/kept.txt", "alpha named by a .gitignore outside git\n"); !r)
    return base::Fail(r.error());
  if (auto r = w("tree/plain/skip.md", "alpha named by .ignore alone\n"); !r)
    return base::Fail(r.error());
  if (auto r = w("tree/plain/globalx.txt", "alpha named by the global excludes\n"); !r)
    return base::Fail(r.error());
  return fx;
}

// A moved-from string has an unspecified value. Clearing it keeps the source's destructor from
// deleting the tree the new object now owns.
IgnoreFixture::IgnoreFixture(IgnoreFixture&& other) noexcept : base_(std::move(other.base_)) {
  other.base_.clear();
}

IgnoreFixture::~IgnoreFixture() {
  if (base_.empty()) return;
  std::error_code ec;
  // remove_all deletes symbolic links without following them, and the error_code form keeps a
  // failed removal from throwing out of the destructor.
  fs::remove_all(base_, ec);
}

std::vector<std::string> IgnoreFixture::Env() const {
  return {"HOME=" + Home(), "XDG_CONFIG_HOME=" + XdgConfigHome()};
}

// rel must be relative: joining an absolute path would discard base_ and write outside the
// fixture.
base::Result<void> IgnoreFixture::Write(const std::string& rel, std::string_view content) const {
  fs::path p = fs::path(base_) / rel;
  std::error_code ec;
  // An error here is not checked, because opening the file then fails and is reported below.
  fs::create_directories(p.parent_path(), ec);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing flushes the buffer, so the check after it also catches late errors such as a full
  // disk.
  out.close();
  if (!out) return base::Fail("write fixture file {}", p.string());
  return base::Ok();
}

ScopedEnv::ScopedEnv(const std::vector<std::string>& assignments) {
  for (const std::string& a : assignments) {
    size_t eq = a.find('=');
    std::string name = a.substr(0, eq);
    // Only the first "=" splits: "A=b=c" sets A to "b=c", and "A" alone sets it to an empty value.
    std::string value = eq == std::string::npos ? "" : a.substr(eq + 1);
    const char* old = std::getenv(name.c_str());
    // The old value is copied before setenv, which may invalidate the pointer from getenv. nullopt
    // records a variable that was unset, as distinct from one that was empty.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name.c_str(), value.c_str(), 1);
  }
}

ScopedEnv::~ScopedEnv() {
  // Reverse order matters when a name occurs twice. With A=0 and assignments A=1, A=2, the saved
  // values are 0 and 1; undoing backwards sets 1, then 0.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      unsetenv(it->first.c_str());
    }
  }
}

}  // namespace vorlan::testing
