// An in-memory tree. Nodes live in one ordered map keyed by the cleaned
// absolute path, so a directory's children are a contiguous key range and a
// listing comes out sorted. One mutex guards the map and every node,
// including the contents open files read and write; no call does I/O while
// holding it, so the critical sections stay short.
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>

#include "base/gostr.h"
#include "base/vfs.h"

namespace vorlan::base {
namespace {

// A node does not know its own path; that is only the map key. Rename can therefore move a node by
// re-keying its pointer. A mode without kind bits means a regular file.
struct Node {
  uint32_t mode = 0;
  TimePoint mod_time;
  std::string data;
  bool IsDir() const { return (mode & kModeDir) != 0; }
};

// Shared by the file system and each file opened from it, so the mutex and the nodes outlive the
// MemMapFs while a file is still open.
struct State {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Node>> nodes;  // guarded by mu
};

// Every key has this form: absolute, cleaned, and without a trailing slash except for "/" itself.
// "a/../b" gives "/b" and an empty path gives "/". The lookups below depend on it.
std::string Norm(const std::string& path) {
  if (!path.empty() && path[0] == '/') return PathClean(path);
  return PathClean("/" + path);
}

// Keys below dir (exclusive) start with this prefix.
std::string ChildPrefix(const std::string& norm) { return norm == "/" ? "/" : norm + "/"; }

TimePoint Now() { return std::chrono::system_clock::now(); }

FileInfo InfoOf(const std::string& norm, const Node& node) {
  FileInfo info;
  info.name = PathBase(norm);
  info.size = node.IsDir() ? 0 : static_cast<int64_t>(node.data.size());
  info.mode = node.mode;
  info.mod_time = node.mod_time;
  return info;
}

Error Errno(int e, std::string_view op, const std::string& path) {
  return Error::FromErrno(e, op, path);
}

// Caller holds mu. ENOENT or ENOTDIR when an ancestor of norm is missing or
// is no directory; 0 when all ancestors are directories.
int CheckAncestors(const State& st, const std::string& norm) {
  if (norm == "/") return 0;
  size_t pos = 0;
  // The search starts after the leading slash and stops before the last element. For "/a/b/c" it
  // checks "/a" and "/a/b", leaving "/a/b/c" to the caller.
  while ((pos = norm.find('/', pos + 1)) != std::string::npos) {
    auto it = st.nodes.find(norm.substr(0, pos));
    if (it == st.nodes.end()) return ENOENT;
    if (!it->second->IsDir()) return ENOTDIR;
  }
  return 0;
}

// Caller holds mu. Looks norm up, reporting a missing or non-directory
// ancestor as the operating system would.
std::shared_ptr<Node> Find(const State& st, const std::string& norm, int* err) {
  // *err is written only when null is returned.
  if (int e = CheckAncestors(st, norm)) {
    *err = e;
    return nullptr;
  }
  auto it = st.nodes.find(norm);
  if (it == st.nodes.end()) {
    *err = ENOENT;
    return nullptr;
  }
  return it->second;
}

// Caller holds mu. Adding or removing an entry counts as a change to its directory, so each such
// operation ends here.
void TouchParent(State& st, const std::string& norm, TimePoint when) {
  if (norm == "/") return;
  auto it = st.nodes.find(PathDir(norm));
  if (it != st.nodes.end()) it->second->mod_time = when;
}

// The first key strictly below norm. Not upper_bound(norm): "/a-b" and
// "/a.x" sort between "/a" and "/a/...".
template <typename Map>
auto SubtreeBegin(Map& nodes, const std::string& norm) {
  // '-' and '.' sort just before '/', so searching for "/a/" passes "/a-b" and "/a.x". The result
  // may be end() or a key outside the subtree; callers must test the prefix before using it.
  auto it = nodes.lower_bound(ChildPrefix(norm));
  if (it != nodes.end() && it->first == norm) ++it;  // the root is its own prefix
  return it;
}

bool HasChildren(const State& st, const std::string& norm) {
  std::string prefix = ChildPrefix(norm);
  auto it = SubtreeBegin(st.nodes, norm);
  // Keys below norm are contiguous, so looking at the first candidate is enough.
  return it != st.nodes.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

// An open file holds its node, not a lookup by path. After Remove or Rename it goes on reading and
// writing the same contents. Each public method takes state_->mu; the private helpers expect it to
// be held, as the mutex is not recursive.
class MemFile final : public File {
 public:
  MemFile(std::shared_ptr<State> state, std::shared_ptr<Node> node, std::string path,
          std::string norm, int flags)
      : state_(std::move(state)),
        node_(std::move(node)),
        path_(std::move(path)),
        norm_(std::move(norm)),
        flags_(flags) {}

  Result<size_t> Read(char* buf, size_t n) override {
    std::lock_guard lock(state_->mu);
    if (auto e = Check("read", false)) return Fail(*e);
    size_t got = CopyOut(buf, n, offset_);
    offset_ += static_cast<int64_t>(got);
    return got;
  }

  Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override {
    std::lock_guard lock(state_->mu);
    if (auto e = Check("read", false)) return Fail(*e);
    // This must come before CopyOut, which converts the offset to size_t and would turn a negative
    // one into a huge position.
    if (off < 0) return Fail(Error::Format("readat {}: negative offset", path_));
    return CopyOut(buf, n, off);
  }

  Result<size_t> Write(std::string_view data) override {
    std::lock_guard lock(state_->mu);
    if (auto e = Check("write", true)) return Fail(*e);
    std::string& content = node_->data;
    // The end is looked up again at each write, under the lock, so two appending files do not
    // overwrite each other's data.
    if (flags_ & kOpenAppend) offset_ = static_cast<int64_t>(content.size());
    size_t at = static_cast<size_t>(offset_);
    // Fills the gap left by a seek past the end. With content "ab", offset 5 and data "xy", the
    // string grows to 7 bytes, 2 to 4 being zero, and "xy" lands at 5. It also keeps the position
    // within the string, without which replace would throw.
    if (content.size() < at + data.size()) content.resize(at + data.size(), '\0');
    content.replace(at, data.size(), data);
    offset_ += static_cast<int64_t>(data.size());
    node_->mod_time = Now();
    return data.size();
  }

  Result<int64_t> Seek(int64_t off, int whence) override {
    std::lock_guard lock(state_->mu);
    if (closed_) return Fail(Closed("seek"));
    int64_t base = 0;
    switch (whence) {
      case SEEK_SET: break;
      case SEEK_CUR: base = offset_; break;
      case SEEK_END: base = static_cast<int64_t>(node_->data.size()); break;
      default: return Fail(Errno(EINVAL, "seek", path_));
    }
    // A refused seek leaves offset_ where it was. Positions past the end are accepted: a read
    // there returns 0 bytes.
    if (base + off < 0) return Fail(Errno(EINVAL, "seek", path_));
    offset_ = base + off;
    return offset_;
  }

  Result<FileInfo> Stat() override {
    std::lock_guard lock(state_->mu);
    if (closed_) return Fail(Closed("stat"));
    // The name comes from the path used at open, so it stays the same after a rename, while size,
    // mode and time are current.
    return InfoOf(norm_, *node_);
  }

  Result<void> Sync() override {
    std::lock_guard lock(state_->mu);
    if (closed_) return Fail(Closed("sync"));
    return Ok();
  }

  Result<void> Close() override {
    std::lock_guard lock(state_->mu);
    if (closed_) return Fail(Closed("close"));
    // Only this handle is marked; other files open on the same node carry on.
    closed_ = true;
    return Ok();
  }

 private:
  Error Closed(std::string_view op) const {
    return Error(fmt::format("{} {}: file already closed", op, path_));
  }

  // Caller holds mu.
  std::optional<Error> Check(std::string_view op, bool writing) const {
    // A closed file is reported first, whatever its node or flags.
    if (closed_) return Closed(op);
    if (node_->IsDir()) return Errno(EISDIR, op, path_);
    // kOpenReadWrite (3) serves as the mask of both access bits. Reading is refused only when they
    // are exactly kOpenWrite (2), so a file opened with neither bit can be read.
    bool allowed = writing ? (flags_ & kOpenWrite) != 0
                           : (flags_ & kOpenReadWrite) != kOpenWrite;
    if (!allowed) return Errno(EBADF, op, path_);
    return std::nullopt;
  }

  // Caller holds mu.
  size_t CopyOut(char* buf, size_t n, int64_t off) const {
    const std::string& content = node_->data;
    // Besides reporting end of file, this keeps the subtraction below from wrapping around.
    if (off >= static_cast<int64_t>(content.size())) return 0;
    // With 10 bytes of content, off 6 and n 8, this gives 4.
    size_t got = std::min(n, content.size() - static_cast<size_t>(off));
    content.copy(buf, got, static_cast<size_t>(off));
    return got;
  }

  std::shared_ptr<State> state_;
  // Keeps the contents alive after the map entry is gone.
  std::shared_ptr<Node> node_;  // contents guarded by state_->mu
  const std::string path_;
  const std::string norm_;
  const int flags_;
  int64_t offset_ = 0;  // guarded by state_->mu
  bool closed_ = false;  // guarded by state_->mu
};

class MemMapFs final : public FileSystem {
 public:
  // The tree holds "/" from the start and does not lose it: Remove and Rename refuse it as a
  // source, and RemoveAll keeps its node. As a rename target it always has a child, the source or
  // one of its ancestors, so it is not replaced either.
  MemMapFs() : state_(std::make_shared<State>()) {
    auto root = std::make_shared<Node>();
    root->mode = kModeDir | 0755;
    root->mod_time = Now();
    state_->nodes.emplace("/", std::move(root));
  }

  std::string Name() const override { return "MemMapFs"; }

  Result<FileInfo> Stat(const std::string& path) override { return StatAs("stat", path); }
  Result<FileInfo> Lstat(const std::string& path) override { return StatAs("lstat", path); }

  Result<std::vector<DirEntry>> ReadDir(const std::string& path) override {
    std::string norm = Norm(path);
    std::lock_guard lock(state_->mu);
    int err = 0;
    auto node = Find(*state_, norm, &err);
    if (!node) return Fail(Errno(err, "open", path));
    if (!node->IsDir()) return Fail(Errno(ENOTDIR, "readdirent", path));
    std::vector<DirEntry> out;
    std::string prefix = ChildPrefix(norm);
    // Walks the whole subtree, so the cost grows with all descendants, not just the direct
    // children.
    for (auto it = SubtreeBegin(state_->nodes, norm);
         it != state_->nodes.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
      std::string_view rest = std::string_view(it->first).substr(prefix.size());
      // Listing "/a", the key "/a/b" leaves "b" and is kept; "/a/b/c" leaves "b/c" and is skipped.
      if (rest.find('/') != std::string_view::npos) continue;  // deeper descendant
      out.push_back(DirEntry{std::string(rest), InfoOf(it->first, *it->second)});
    }
    return out;
  }

  Result<std::unique_ptr<File>> OpenFile(const std::string& path, int flags,
                                         uint32_t perm) override {
    std::string norm = Norm(path);
    std::lock_guard lock(state_->mu);
    // The lock is held from this check to the insertion, so of two threads creating the same path
    // exclusively only one succeeds.
    if (int e = CheckAncestors(*state_, norm)) return Fail(Errno(e, "open", path));
    auto it = state_->nodes.find(norm);
    std::shared_ptr<Node> node;
    bool writing = (flags & kOpenWrite) != 0;
    if (it == state_->nodes.end()) {
      if (!(flags & kOpenCreate)) return Fail(Errno(ENOENT, "open", path));
      node = std::make_shared<Node>();
      // The mask drops kind bits passed in perm, so the new node is a regular file.
      node->mode = perm & kModePerm;
      node->mod_time = Now();
      state_->nodes.emplace(norm, node);
      TouchParent(*state_, norm, node->mod_time);
    } else {
      node = it->second;
      if ((flags & kOpenCreate) && (flags & kOpenExclusive)) {
        return Fail(Errno(EEXIST, "open", path));
      }
      // A directory may be opened for reading, which allows Stat on it; Read then fails with
      // EISDIR in Check.
      if (node->IsDir() && (writing || (flags & kOpenTruncate))) {
        return Fail(Errno(EISDIR, "open", path));
      }
      // A file that is already empty keeps its modification time.
      if ((flags & kOpenTruncate) && writing && !node->data.empty()) {
        node->data.clear();
        node->mod_time = Now();
      }
    }
    return std::unique_ptr<File>(
        std::make_unique<MemFile>(state_, std::move(node), path, std::move(norm), flags));
  }

  Result<void> Mkdir(const std::string& path, uint32_t perm) override {
    std::string norm = Norm(path);
    std::lock_guard lock(state_->mu);
    // The work sits in MkdirLocked because MkdirAll needs it while already holding the mutex.
    return MkdirLocked(norm, path, perm);
  }

  Result<void> MkdirAll(const std::string& path, uint32_t perm) override {
    std::string norm = Norm(path);
    std::lock_guard lock(state_->mu);
    // Walk down from the top, making each missing directory.
    size_t pos = 0;
    for (;;) {
      pos = norm.find('/', pos + 1);
      // For "/a/b" the prefixes are "/a" and then, once no slash is left, the whole path. For "/"
      // the first prefix is "/" itself, which exists, so the call succeeds at once.
      std::string prefix = pos == std::string::npos ? norm : norm.substr(0, pos);
      auto it = state_->nodes.find(prefix);
      if (it == state_->nodes.end()) {
        // MkdirLocked would name the prefix in its error; it is rebuilt here with the path the
        // caller asked for.
        if (auto r = MkdirLocked(prefix, prefix, perm); !r) return Fail(Errno(
            r.error().Errno() ? r.error().Errno() : EIO, "mkdir", path));
      } else if (!it->second->IsDir()) {
        return Fail(Errno(ENOTDIR, "mkdir", path));
      }
      if (pos == std::string::npos) return Ok();
    }
  }

  Result<void> Remove(const std::string& path) override {
    std::string norm = Norm(path);
    std::lock_guard lock(state_->mu);
    int err = 0;
    auto node = Find(*state_, norm, &err);
    if (!node) return Fail(Errno(err, "remove", path));
    if (norm == "/") return Fail(Errno(EBUSY, "remove", path));
    if (node->IsDir() && HasChildren(*state_, norm)) {
      return Fail(Errno(ENOTEMPTY, "remove", path));
    }
    // Only the map entry goes; files still open on the node keep it.
    state_->nodes.erase(norm);
    TouchParent(*state_, norm, Now());
    return Ok();
  }

  Result<void> RemoveAll(const std::string& path) override {
    std::string norm = Norm(path);
    std::lock_guard lock(state_->mu);
    int err = 0;
    auto node = Find(*state_, norm, &err);
    if (!node) {
      // A missing ancestor also counts as already removed, but an ancestor that is a file is still
      // reported as ENOTDIR.
      if (err == ENOENT) return Ok();
      return Fail(Errno(err, "unlinkat", path));
    }
    EraseSubtree(norm, /*keep_top=*/norm == "/");
    TouchParent(*state_, norm, Now());
    return Ok();
  }

  Result<void> Rename(const std::string& from, const std::string& to) override {
    std::string src = Norm(from), dst = Norm(to);
    std::string label = from + " " + to;
    std::lock_guard lock(state_->mu);
    int err = 0;
    auto node = Find(*state_, src, &err);
    if (!node) return Fail(Errno(err, "rename", label));
    // All checks come before the first erase, so a refused rename leaves the tree as it was.
    if (int e = CheckAncestors(*state_, dst)) return Fail(Errno(e, "rename", label));
    // Must precede the target checks: a non-empty directory renamed to itself would otherwise fail
    // with ENOTEMPTY.
    if (src == dst) return Ok();
    // A directory cannot move into its own subtree: "/a" to "/a/b" is refused, while "/a" to "/ab"
    // is allowed because "/ab" does not start with "/a/".
    if (src == "/" || dst.compare(0, ChildPrefix(src).size(), ChildPrefix(src)) == 0) {
      return Fail(Errno(EINVAL, "rename", label));
    }
    if (auto it = state_->nodes.find(dst); it != state_->nodes.end()) {
      const Node& target = *it->second;
      if (node->IsDir() && !target.IsDir()) return Fail(Errno(ENOTDIR, "rename", label));
      if (!node->IsDir() && target.IsDir()) return Fail(Errno(EISDIR, "rename", label));
      if (target.IsDir() && HasChildren(*state_, dst)) {
        return Fail(Errno(ENOTEMPTY, "rename", label));
      }
      // The old target has to go first, since emplace further down does not overwrite an existing
      // key.
      state_->nodes.erase(it);
    }
    // Move the node and, for a directory, every key below it.
    std::vector<std::pair<std::string, std::shared_ptr<Node>>> moved;
    std::string prefix = ChildPrefix(src);
    moved.emplace_back(dst, node);
    state_->nodes.erase(src);
    auto it = SubtreeBegin(state_->nodes, src);
    while (it != state_->nodes.end() && it->first.compare(0, prefix.size(), prefix) == 0) {
      // Swaps the leading path: moving "/a" to "/x" turns "/a/b/c" into "/x" + "/b/c".
      moved.emplace_back(dst + it->first.substr(src.size()), it->second);
      it = state_->nodes.erase(it);
    }
    for (auto& [key, n] : moved) state_->nodes.emplace(std::move(key), std::move(n));
    TimePoint now = Now();
    // Both directories changed and get the same time; when they are one directory the second call
    // changes nothing.
    TouchParent(*state_, src, now);
    TouchParent(*state_, dst, now);
    return Ok();
  }

  Result<void> Chmod(const std::string& path, uint32_t perm) override {
    std::string norm = Norm(path);
    std::lock_guard lock(state_->mu);
    int err = 0;
    auto node = Find(*state_, norm, &err);
    if (!node) return Fail(Errno(err, "chmod", path));
    // The kind bits are kept, so a directory stays a directory whatever perm holds.
    node->mode = (node->mode & ~kModePerm) | (perm & kModePerm);
    return Ok();
  }

  Result<void> Chtimes(const std::string& path, TimePoint atime, TimePoint mtime) override {
    std::string norm = Norm(path);
    std::lock_guard lock(state_->mu);
    int err = 0;
    auto node = Find(*state_, norm, &err);
    if (!node) return Fail(Errno(err, "chtimes", path));
    // Node and FileInfo have no access time, so atime is not stored.
    node->mod_time = mtime;
    return Ok();
  }

 private:
  Result<FileInfo> StatAs(std::string_view op, const std::string& path) {
    std::string norm = Norm(path);
    std::lock_guard lock(state_->mu);
    int err = 0;
    auto node = Find(*state_, norm, &err);
    if (!node) return Fail(Errno(err, op, path));
    return InfoOf(norm, *node);
  }

  // Caller holds mu.
  Result<void> MkdirLocked(const std::string& norm, const std::string& path, uint32_t perm) {
    if (int e = CheckAncestors(*state_, norm)) return Fail(Errno(e, "mkdir", path));
    // Any existing node counts, file or directory; MkdirAll avoids this error by looking the
    // prefix up first.
    if (state_->nodes.count(norm)) return Fail(Errno(EEXIST, "mkdir", path));
    auto node = std::make_shared<Node>();
    node->mode = kModeDir | (perm & kModePerm);
    node->mod_time = Now();
    state_->nodes.emplace(norm, node);
    TouchParent(*state_, norm, node->mod_time);
    return Ok();
  }

  // Caller holds mu.
  void EraseSubtree(const std::string& norm, bool keep_top) {
    std::string prefix = ChildPrefix(norm);
    // The top is erased by its own key because SubtreeBegin starts strictly below it.
    if (!keep_top) state_->nodes.erase(norm);
    auto it = SubtreeBegin(state_->nodes, norm);
    while (it != state_->nodes.end() && it->first.compare(0, prefix.size(), prefix) == 0) {
      // Erasing invalidates the iterator, so the walk goes on from the one erase returns.
      it = state_->nodes.erase(it);
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace

FileSystemPtr NewMemMapFs() { return std::make_shared<MemMapFs>(); }

}  // namespace vorlan::base
