// The walk behind Walk and ListFiles: worker threads take folders from one
// shared stack; each reads its folder's entries once, builds the folder's
// frame (its .gitignore, its repository) and decides every entry with the
// rules described in ignorer.h.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "base/gostr.h"
#include "ignorer/ignorer.h"
#include "ignorer/pattern.h"
#include "ignorer/repo.h"

namespace vorlan::ignorer {
namespace {

// One repository, or the plain folder tree outside any.
struct Scope {
  std::optional<Repository> repo;
  Matcher exclude;  // .git/info/exclude
  Matcher global;   // the global excludes file

  // Loads the index on the first call only, so a walk that never has to ask about tracked paths
  // never reads it. call_once makes other workers of the same scope wait for that load; afterwards
  // the reference is to data that no longer changes. Without a repo the result stays empty.
  const TrackedFiles& Tracked() {
    std::call_once(once_, [this] {
      if (repo) tracked_ = TrackedFiles::Load(*repo);
    });
    return tracked_;
  }

 private:
  std::once_flag once_;
  TrackedFiles tracked_;
};
using ScopePtr = std::shared_ptr<Scope>;

struct Frame;
using FramePtr = std::shared_ptr<const Frame>;

// One folder of the walk, or one above its root.
struct Frame {
  // Null for the topmost frame. Each frame owns its parent, so a queued job holding one frame
  // keeps the whole chain above it alive, which the raw rules pointers depend on.
  FramePtr parent;
  ScopePtr scope;
  std::string rel;        // relative to the walk's root; "" for the root and above it
  std::string scope_rel;  // relative to the scope's top; "" at the top
  Matcher gitignore;
  bool tracked_only = false;        // git's rules exclude this folder: only tracked paths below it
  const Frame* rules = nullptr;     // nearest frame at or above, same scope, with a .gitignore
  const Frame* rules_up = nullptr;  // the same, strictly above

  static FramePtr Make(FramePtr parent, ScopePtr scope, std::string rel, std::string scope_rel,
                       Matcher gitignore, bool tracked_only) {
    auto f = std::make_shared<Frame>();
    f->parent = std::move(parent);
    f->scope = std::move(scope);
    f->rel = std::move(rel);
    f->scope_rel = std::move(scope_rel);
    f->gitignore = std::move(gitignore);
    f->tracked_only = tracked_only;
    // The link is made only within one scope, so a nested repository's lookup stops at its own top
    // and the outer repository's .gitignore files have no say in it.
    if (f->parent && f->parent->scope == f->scope) f->rules_up = f->parent->rules;
    // Frames without patterns are bypassed, so a lookup visits just the folders that have rules. A
    // frame pointing to itself is a raw pointer and so makes no ownership cycle.
    f->rules = f->gitignore.Empty() ? f->rules_up : f.get();
    return f;
  }
};

std::string Join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // An empty dir adds no slash, so Join("", "a") is "a" and stays relative; Join("/", "a") is
  // "/a".
  if (!out.empty() && out.back() != '/') out += '/';
  out.append(name);
  return out;
}

std::string TrimFolder(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The rel of path below dir (both absolute, cleaned); nullopt outside.
std::optional<std::string> Below(const std::string& dir, const std::string& path) {
  if (path == dir) return std::string();
  if (dir == "/") return path.substr(1);
  // The slash test keeps siblings apart: "/a/bc" starts with "/a/b" but does not lie below it.
  if (path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/') {
    return path.substr(dir.size() + 1);
  }
  return std::nullopt;
}

std::optional<std::string> ReadAt(int dirfd, const char* name) { return ReadFileAt(dirfd, name); }

// .vorlanignore: read as git reads an ignore file, each rule anchored at
// the file's folder and covering what lies beneath; a line over 65535
// bytes drops the whole file.
std::optional<Matcher> VorlanRules(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  Matcher m;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.size() > 65535) return std::nullopt;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    line = TrimPatternLine(line);
    const bool negated = line.starts_with('!');
    if (negated) line.remove_prefix(1);
    while (line.starts_with('/')) line.remove_prefix(1);
    while (line.ends_with('/')) line.remove_suffix(1);
    if (line.empty()) continue;
    const std::string rule = std::string(negated ? "!/" : "/") + std::string(line);
    m.AddPattern(rule);
    m.AddPattern(rule + "/**");
  }
  return m;
}

// ProductHides puts prefix before an entry's rel to get the path the rules expect. With the file
// in /p and the root at /p/out/x, prefix is "out/x/"; entry "a" is tested as "out/x/a", so a rule
// "out" hides it even though the walk began below out.
struct VorlanFile {
  std::string
      prefix;  // the walk root's path relative to the file's folder, with "/" ("" at the root)
  Matcher rules;
};

class ParallelWalk {
 public:
  ParallelWalk(const WalkOptions& o, const std::function<std::unique_ptr<Visitor>()>& make)
      : opt_(o), make_(make) {
    for (const std::string& r : o.product_rules) {
      if (!r.empty()) product_.AddPattern(r);
    }
  }

  // Settles the root, gathers what applies from above it, then seeds the stack with one job and
  // waits for the workers. A root that is not a folder gives empty stats without a visitor being
  // made. A stopped walk also returns normally, with the count reached so far.
  base::Result<WalkStats> Run() {
    root_ = TrimFolder(opt_.root.empty() ? "." : opt_.root);
    bool is_dir = false;
    if (opt_.fs) {
      auto info = opt_.fs->Stat(root_);
      if (!info) return base::Fail(info.error());
      is_dir = info->IsDir();
      abs_root_ = base::PathClean(root_);
    } else {
      struct stat st;
      if (::stat(root_.c_str(), &st) != 0) {
        return base::Fail(base::Error::FromErrno(errno, "lstat", root_));
      }
      is_dir = S_ISDIR(st.st_mode);
      char resolved[PATH_MAX];
      // Links are resolved because the root is compared as text with the repository's top and the
      // folders above it. When realpath fails, the cleaned spelling is used below.
      if (is_dir && ::realpath(root_.c_str(), resolved) != nullptr) abs_root_ = resolved;
    }
    if (!is_dir) return WalkStats{};
    if (abs_root_.empty()) abs_root_ = base::PathClean(root_);
    FramePtr parent = Parents();

    // No lock is needed yet, as no worker is running.
    jobs_.push_back({parent, "", root_, 0});
    size_t n = opt_.threads;
    // hardware_concurrency may return 0 when it cannot tell; the clamp turns that into one worker
    // and caps large machines at 12.
    if (n == 0) n = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 12);
    std::vector<std::thread> workers;
    workers.reserve(n);
    for (size_t i = 0; i < n; i++) workers.emplace_back([this] { Work(); });
    for (auto& w : workers) w.join();
    // An exception cannot leave a thread by itself, so the first one caught is raised here on the
    // caller's thread. After the joins nothing else touches fault_, so it is read without mu_.
    if (fault_) std::rethrow_exception(fault_);
    return WalkStats{tracked_left_out_.load()};
  }

 private:
  struct Job {
    FramePtr parent;  // the frame of the folder holding this one (or above the root)
    std::string rel;
    std::string path;
    int slashes;  // in the rel of this folder's entries
    bool tracked_only = false;
  };

  std::optional<std::string> ReadIgnoreFile(int dirfd, const std::string& dir,
                                            const char* name) const {
    if (opt_.fs) {
      auto text = base::ReadFile(*opt_.fs, Join(dir, name));
      if (!text) return std::nullopt;
      return *text;
    }
    return ReadAt(dirfd, name);
  }

  ScopePtr MakeScope(std::optional<Repository> repo) const {
    auto s = std::make_shared<Scope>();
    s->repo = std::move(repo);
    // With a custom filesystem or git rules off, the exclude and global matchers stay empty.
    // Otherwise the global file is read even outside a repository.
    if (!opt_.gitignore || opt_.fs) return s;
    if (s->repo) {
      if (auto t = ReadAt(AT_FDCWD, (s->repo->common_dir + "/info/exclude").c_str())) {
        s->exclude = Matcher::Parse(*t);
      }
    }
    std::string global = GlobalExcludesFile(s->repo ? s->repo->common_dir : "");
    if (!global.empty()) {
      if (auto t = ReadAt(AT_FDCWD, global.c_str())) s->global = Matcher::Parse(*t);
    }
    return s;
  }

  // The frames from the rule top down to the root's parent, and the
  // .vorlanignore files from the rule top down to the root.
  FramePtr Parents() {
    std::optional<Repository> repo;
    if (!opt_.fs && opt_.gitignore) repo = FindRepository(abs_root_);
    std::string top = abs_root_;
    if (repo) {
      top = repo->top;
    } else if (!opt_.top.empty()) {
      std::string t = base::PathIsAbs(opt_.top) ? base::PathClean(opt_.top) : "";
      if (t.empty() && !opt_.fs) {
        char resolved[PATH_MAX];
        if (::realpath(opt_.top.c_str(), resolved) != nullptr) t = resolved;
      }
      // A repository found on disk takes precedence over opt_.top. The option counts only when it
      // is at or above the root; otherwise the root is its own top.
      if (!t.empty() && Below(t, abs_root_)) top = t;
    }
    scope_ = MakeScope(std::move(repo));
    std::string root_in_scope = *Below(top, abs_root_);

    std::vector<std::string> folders;  // top first, the root last
    // Climbs one folder at a time until it meets top, so top must be abs_root_ or an ancestor of
    // it; the choices above guarantee that.
    for (std::string d = abs_root_;;) {
      folders.push_back(d);
      if (d == top) break;
      size_t slash = d.rfind('/');
      d = slash == 0 ? "/" : d.substr(0, slash);
    }
    std::reverse(folders.begin(), folders.end());
    FramePtr chain;
    for (const std::string& dir : folders) {
      int fd = -1;
      if (!opt_.fs) {
        fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // A folder that cannot be opened adds no frame and no rules; the next one down is linked
        // to the last frame that was made.
        if (fd < 0) continue;
      }
      if (opt_.vorlanignore) {
        if (auto text = ReadIgnoreFile(fd, dir, ".vorlanignore")) {
          if (auto rules = VorlanRules(*text); rules && !rules->Empty()) {
            std::string prefix = *Below(dir, abs_root_);
            if (!prefix.empty()) prefix += '/';
            vorlan_.push_back({std::move(prefix), std::move(*rules)});
          }
        }
      }
      // The root gets no frame here because Folder makes it after reading the root's entries. If
      // the root is also the top, the chain returned is null, and Folder therefore must not use
      // the parent of the root's job.
      if (dir != abs_root_) {
        Matcher gi;
        if (opt_.gitignore) {
          if (auto text = ReadIgnoreFile(fd, dir, ".gitignore")) gi = Matcher::Parse(*text);
        }
        chain = Frame::Make(chain, scope_, "", *Below(top, dir), std::move(gi), false);
      }
      if (fd >= 0) ::close(fd);
    }
    root_scope_rel_ = std::move(root_in_scope);
    return chain;
  }

  bool Stopped() const {
    return quit_.load(std::memory_order_relaxed) ||
           (opt_.stop != nullptr && opt_.stop->load(std::memory_order_relaxed));
  }

  void Quit() {
    // The flag is set before mu_ is taken. A worker that tested the wait condition too early holds
    // mu_ until it sleeps, so the notification cannot fall between its test and its sleep.
    quit_.store(true);
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }

  void Work() {
    try {
      std::unique_ptr<Visitor> visitor = make_();
      for (;;) {
        Job job;
        {
          std::unique_lock lock(mu_);
          // An empty stack alone does not end the walk, since a busy worker may still push
          // subfolders. The end is an empty stack with active_ at 0.
          cv_.wait(lock, [&] { return Stopped() || !jobs_.empty() || active_ == 0; });
          if (Stopped() || jobs_.empty()) {
            // Passes the wake-up on. The caller's stop flag notifies nobody, so sleeping workers
            // learn of it through a worker that returns here.
            cv_.notify_all();
            return;
          }
          job = std::move(jobs_.back());
          jobs_.pop_back();
          // Raised under the same lock as the pop, so no other worker can see an empty stack and
          // active_ at 0 while this job is in hand. Folder pushes its subfolders before the count
          // drops again, for the same reason.
          active_++;
        }
        Folder(job, *visitor);
        std::lock_guard lock(mu_);
        active_--;
        if (active_ == 0 && jobs_.empty()) cv_.notify_all();
      }
    } catch (...) {
      {
        std::lock_guard lock(mu_);
        if (!fault_) fault_ = std::current_exception();
      }
      // Quit locks mu_ itself, so the lock above has to be released first. active_ is not lowered
      // after a throw from Folder; quit_ is what lets the others leave.
      Quit();
    }
  }

  struct Child {
    std::string name;
    Kind kind;
  };

  // The folder's entries; false when it cannot be read.
  bool ReadEntries(const Job& job, int* fd, std::vector<Child>* out) const {
    if (opt_.fs) {
      auto entries = opt_.fs->ReadDir(job.path);
      if (!entries) return false;
      for (auto& e : *entries) {
        // The link test comes first so that a link is never classed as a folder and descended
        // into. Here everything else counts as a file; kOther arises only on the disk path.
        Kind k = e.info.IsSymlink() ? Kind::kLink : e.IsDir() ? Kind::kFolder : Kind::kFile;
        out->push_back({e.name, k});
      }
      return true;
    }
    *fd = ::open(job.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (*fd < 0) return false;
    // The entries straight from the kernel into a buffer of this thread:
    // no second descriptor and no DIR (with its own buffer) per folder. A
    // read error ends the listing where it stands, as readdir's would.
    thread_local std::vector<char> buf(32 << 10);
    for (;;) {
      const ssize_t n = ::getdents64(*fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* de = reinterpret_cast<const struct dirent64*>(buf.data() + at);
        // Advanced before the checks, so that each continue below moves on to the next record.
        at += de->d_reclen;
        const char* name = de->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        unsigned char type = de->d_type;
        // Some filesystems do not report a type, so it is asked for here, without following links.
        // DT_FIFO merely stands for all remaining types, which become kOther; an entry that has
        // vanished is dropped.
        if (type == DT_UNKNOWN) {
          struct stat st;
          if (::fstatat(*fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
          type = S_ISDIR(st.st_mode)   ? DT_DIR
                 : S_ISREG(st.st_mode) ? DT_REG
                 : S_ISLNK(st.st_mode) ? DT_LNK
                                       : DT_FIFO;
        }
        Kind k = type == DT_DIR   ? Kind::kFolder
                 : type == DT_REG ? Kind::kFile
                 : type == DT_LNK ? Kind::kLink
                                  : Kind::kOther;
        out->push_back({name, k});
      }
    }
    return true;
  }

  // One ignoring source is enough: a negated rule works within its own file but cannot undo what
  // another .vorlanignore or the product rules hide. The product rules see the path relative to
  // the walk's root, without a prefix.
  bool ProductHides(std::string_view rel, bool is_dir) const {
    for (const VorlanFile& v : vorlan_) {
      std::string path = v.prefix;
      path.append(rel);
      if (v.rules.Matched(path, is_dir) == Match::kIgnore) return true;
    }
    return !product_.Empty() && product_.Matched(rel, is_dir) == Match::kIgnore;
  }

  // The first source with an opinion decides, ignore or whitelist alike: the nearest .gitignore,
  // then those above it in the scope, then info/exclude, then the global file. entry is relative
  // to the scope's top.
  Match GitDecision(const Frame& folder, std::string_view entry, bool is_dir) const {
    for (const Frame* f = folder.rules; f != nullptr; f = f->rules_up) {
      // Each .gitignore matches relative to its own folder: with scope_rel "src/lib", entry
      // "src/lib/a.c" is cut at 8 to "a.c".
      std::string_view sub = f->scope_rel.empty() ? entry : entry.substr(f->scope_rel.size() + 1);
      Match m = f->gitignore.Matched(sub, is_dir);
      if (m != Match::kNone) return m;
    }
    const Scope& s = *folder.scope;
    if (!s.exclude.Empty()) {
      if (Match m = s.exclude.Matched(entry, is_dir); m != Match::kNone) return m;
    }
    return s.global.Empty() ? Match::kNone : s.global.Matched(entry, is_dir);
  }

  // Only the path is lowered, so an ending must be given in lower case to match.
  bool Kept(std::string_view rel) const {
    if (opt_.keep_endings.empty()) return false;
    std::string lower(rel);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const std::string& e : opt_.keep_endings) {
      if (lower.ends_with(e)) return true;
    }
    return false;
  }

  void Folder(const Job& job, Visitor& visitor) {
    int fd = -1;
    std::vector<Child> children;
    const bool readable = ReadEntries(job, &fd, &children);
    // The descriptor stays open until Folder returns, because reading .gitignore and the entries
    // handed to the visitor both use it. The visitor may rely on it only during its call.
    struct Closer {
      int fd;
      ~Closer() {
        if (fd >= 0) ::close(fd);
      }
    } closer{fd};
    if (!readable) return;  // an unreadable folder is skipped

    bool has_git = false, has_gitignore = false;
    for (const Child& c : children) {
      has_git = has_git || c.name == ".git";
      has_gitignore = has_gitignore || c.name == ".gitignore";
    }
    const bool is_root = job.rel.empty();
    // A folder below the root holding its own .git starts a repository of
    // its own (the root's was looked for above it).
    ScopePtr nested;
    // Below a folder git excludes, only the outer repository's tracked paths matter, so a .git
    // found there does not start a new scope.
    if (!is_root && has_git && !opt_.fs && !job.tracked_only) {
      if (auto repo = RepositoryAt(Join(abs_root_, job.rel))) nested = MakeScope(std::move(repo));
    }
    ScopePtr scope = is_root ? scope_ : nested ? nested : job.parent->scope;
    std::string scope_rel;
    if (is_root) {
      scope_rel = root_scope_rel_;
    } else if (!nested) {
      // The last component is added to the parent's path: rel "a/b" gives "b", and for "a" rfind's
      // npos plus 1 wraps to 0 and gives all of it. A nested repository keeps "", being at its own
      // top.
      scope_rel = Join(job.parent->scope_rel, job.rel.substr(job.rel.rfind('/') + 1));
    }
    Matcher gi;
    if (opt_.gitignore && !job.tracked_only && has_gitignore) {
      if (auto text = ReadIgnoreFile(fd, job.path, ".gitignore")) gi = Matcher::Parse(*text);
    }
    FramePtr frame =
        Frame::Make(job.parent, scope, job.rel, scope_rel, std::move(gi), job.tracked_only);

    std::string rel = job.rel, path = job.path, in_scope = frame->scope_rel;
    if (!rel.empty()) rel += '/';
    if (path.empty() || path.back() != '/') path += '/';
    if (!in_scope.empty()) in_scope += '/';
    // The three strings serve as buffers for all entries: each is cut back to its folder part and
    // the next name appended, so "src/" stays and "a.c" is replaced.
    const size_t rel_len = rel.size(), path_len = path.size(), scope_len = in_scope.size();
    std::vector<Job> found;
    for (const Child& c : children) {
      if (Stopped()) break;
      if (c.name == ".git") continue;
      const bool is_dir = c.kind == Kind::kFolder;
      rel.resize(rel_len);
      rel += c.name;
      path.resize(path_len);
      path += c.name;
      in_scope.resize(scope_len);
      in_scope += c.name;
      // Applies to non-folders only, so a kept ending does not open up a left-out folder. It
      // overrides product rules, git patterns and the hidden-name check, but not the tracked-only
      // test.
      const bool kept = !is_dir && Kept(rel);
      LeftOut out = LeftOut::kNo;
      bool tracked = false;
      bool tracked_only = false;
      Match m = Match::kNone;
      if (!kept && (!vorlan_.empty() || !product_.Empty()) && ProductHides(rel, is_dir)) {
        out = LeftOut::kProduct;
        if (frame->scope->repo) {
          const TrackedFiles& t = frame->scope->Tracked();
          // A hidden folder is not descended into, so all its tracked paths are counted at once
          // and none is counted again later.
          tracked_left_out_ += is_dir ? t.CountBelow(in_scope) : t.Has(in_scope) ? 1 : 0;
        }
      } else if (frame->tracked_only) {
        const TrackedFiles& t = frame->scope->Tracked();
        tracked = is_dir ? t.HasBelow(in_scope) : t.Has(in_scope);
        tracked_only = true;
        if (!tracked) out = LeftOut::kGit;
      } else if (opt_.gitignore && !kept) {
        m = GitDecision(*frame, in_scope, is_dir);
        if (m == Match::kIgnore) {
          if (frame->scope->repo) {
            // Git's ignore rules do not affect tracked paths. If vendor is ignored but vendor/a.c
            // is tracked, vendor is entered with tracked_only set; inside, a.c passes and an
            // untracked b.c is left out.
            const TrackedFiles& t = frame->scope->Tracked();
            tracked = is_dir ? t.HasBelow(in_scope) : t.Has(in_scope);
          }
          if (!tracked) out = LeftOut::kGit;
          tracked_only = true;
        }
      }
      // An explicit whitelist match, such as a "!.github" rule, rescues a dot name. Being tracked
      // does not.
      if (out == LeftOut::kNo && opt_.skip_hidden && c.name[0] == '.' && m != Match::kWhitelist &&
          !kept) {
        out = LeftOut::kHiddenName;
      }
      if (out != LeftOut::kNo && !(is_dir && opt_.visit_left_out_folders)) continue;
      Entry e{path, rel, c.name, fd, c.kind, tracked, out};
      Next next = visitor.Visit(e);
      if (next == Next::kStop) {
        Quit();
        break;
      }
      // Left-out folders may be shown to the visitor but are never entered, whatever it answers.
      // Links are not entered either, as is_dir is false for them.
      if (!is_dir || out != LeftOut::kNo || next == Next::kSkip) continue;
      // The root's entries have 0 slashes, so max_depth 1 lists them and enters nothing, and 2
      // goes one folder further. 0 means no limit.
      if (opt_.max_depth > 0 && job.slashes + 1 >= opt_.max_depth) continue;
      found.push_back({frame, rel, path, job.slashes + 1, tracked_only});
    }
    // Subfolders are collected first and pushed under one lock, so mu_ is taken once rather than
    // per subfolder. After a stop they are simply dropped.
    if (!found.empty() && !Stopped()) {
      std::lock_guard lock(mu_);
      for (auto& j : found) jobs_.push_back(std::move(j));
      cv_.notify_all();
    }
  }

  const WalkOptions& opt_;
  const std::function<std::unique_ptr<Visitor>()>& make_;
  Matcher product_;
  std::vector<VorlanFile> vorlan_;  // set before the workers start
  std::string root_;                // the root as the caller spells it
  std::string abs_root_;
  std::string root_scope_rel_;
  ScopePtr scope_;
  std::atomic<bool> quit_{false};
  std::atomic<size_t> tracked_left_out_{0};

  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_:
  std::vector<Job> jobs_;
  size_t active_ = 0;
  std::exception_ptr fault_;
};

}  // namespace

base::Result<WalkStats> Walk(const WalkOptions& options,
                             const std::function<std::unique_ptr<Visitor>()>& make_visitor) {
  // The walk holds references to both arguments; that works because Run joins its workers before
  // returning.
  return ParallelWalk(options, make_visitor).Run();
}

base::Result<FileList> ListFiles(const WalkOptions& options) {
  auto gathered =
      Gather<std::string>(options, [](const Entry& e, std::vector<std::string>& files) {
        // Folders and special files are not listed, yet the answer is kContinue for them too, so
        // folders are still entered.
        if (e.kind == Kind::kFile || e.kind == Kind::kLink) files.emplace_back(e.rel);
        return Next::kContinue;
      });
  if (!gathered) return base::Fail(gathered.error());
  return FileList{std::move(gathered->items), gathered->stats};
}

// Orders paths component by component, ignoring one trailing slash. Plain text order would put
// "a-b" before "a/b", as '-' sorts below '/'; here "a" is compared with "a-b", so all of a's
// content comes first.
bool DepthFirstLess(std::string_view x, std::string_view y) {
  if (x.ends_with('/')) x.remove_suffix(1);
  if (y.ends_with('/')) y.remove_suffix(1);
  for (;;) {
    const size_t i = x.find('/'), j = y.find('/');
    const std::string_view xe = x.substr(0, i), ye = y.substr(0, j);
    if (xe != ye) return xe < ye;
    if (i == std::string_view::npos || j == std::string_view::npos) {
      // All components so far are equal. The path that ends first sorts first, so "a" precedes
      // "a/b"; when both end they are equal and the result is false, as a sort's ordering
      // requires.
      return i == std::string_view::npos && j != std::string_view::npos;
    }
    x.remove_prefix(i + 1);
    y.remove_prefix(j + 1);
  }
}

}  // namespace vorlan::ignorer
