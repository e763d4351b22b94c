/*
 * Walks a folder tree with several threads that both take folders from and add folders to one
 * stack guarded by a mutex. A worker pops a folder, lists it, passes kept files to its own visitor
 * and pushes the subfolders for whichever worker is free next. The walk ends when the stack is
 * empty and no worker is inside a folder, or earlier through the caller's stop flag, a visitor
 * returning false or an exception. Run joins the workers before it looks at a stored fault.
 */
#include "ggrep/native/walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ggrep/native/ignore_rules.h"

namespace vorlan::ggrep::native {
namespace {

using gitignore::FramePtr;
using gitignore::Match;

struct FolderJob {
  FramePtr parent;
  std::string path;
  uint64_t depth;
};

bool Forging(std::string_view s) {
  return s.find('\n') != std::string_view::npos || s.find('\t') != std::string_view::npos;
}

class ParallelWalk {
 public:
  ParallelWalk(const WalkOptions& o, const std::function<std::unique_ptr<FileVisitor>()>& make)
      : opt_(o), make_(make), rules_(o.root) {}

  void Run() {
    struct stat st;
    // The root is checked whole here; below it Folder needs to check only each new name, since the
    // path in front has already passed.
    if (Forging(opt_.root) || ::stat(opt_.root.c_str(), &st) != 0) return;
    if (S_ISREG(st.st_mode)) {
      auto visitor = make_();
      visitor->Visit(AT_FDCWD, opt_.root.c_str(), opt_.root);
      return;
    }
    if (!S_ISDIR(st.st_mode) || opt_.max_depth == 0) return;
    jobs_.push_back({rules_.Parents(), TrimFolder(opt_.root), 0});

    size_t n = opt_.threads;
    // hardware_concurrency may return 0 when the count is unknown, and the clamp turns that into
    // one worker.
    if (n == 0) n = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 12);
    std::vector<std::thread> workers;
    workers.reserve(n);
    for (size_t i = 0; i < n; i++) workers.emplace_back([this] { Work(); });
    for (auto& w : workers) w.join();
    if (fault_) throw std::runtime_error(*fault_);
  }

 private:
  bool Stopped() const {
    return quit_.load(std::memory_order_relaxed) ||
           (opt_.stop != nullptr && opt_.stop->load(std::memory_order_relaxed));
  }

  void Quit() {
    quit_.store(true);
    // Taking mu_ after setting the flag closes a gap: a worker that has just found nothing to do
    // is either already asleep or will see quit_, so it cannot miss the wakeup.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }

  void Work() {
    std::unique_ptr<FileVisitor> visitor;
    try {
      visitor = make_();
      for (;;) {
        FolderJob job;
        {
          std::unique_lock lock(mu_);
          // An empty stack alone is not the end. While one worker lists the root, jobs_ is empty
          // but active_ is 1, so the others wait for its subfolders.
          cv_.wait(lock, [&] { return Stopped() || !jobs_.empty() || active_ == 0; });
          if (Stopped() || jobs_.empty()) {
            // Setting opt_.stop wakes nobody, so the worker that notices it passes the news to
            // those still asleep.
            cv_.notify_all();
            return;
          }
          job = std::move(jobs_.back());
          jobs_.pop_back();
          active_++;
        }
        Folder(job, *visitor);
        std::lock_guard lock(mu_);
        // Folder has pushed its subfolders by now; lowering active_ before that would let the
        // others leave early.
        active_--;
        if (active_ == 0 && jobs_.empty()) cv_.notify_all();
      }
    } catch (const std::exception& e) {
      Fault(e.what());
    } catch (...) {
      Fault("unknown panic payload");
    }
  }

  void Fault(std::string what) {
    {
      std::lock_guard lock(mu_);
      if (!fault_) fault_ = std::move(what);
    }
    Quit();
  }

  void Folder(const FolderJob& job, FileVisitor& visitor) {
    int fd = ::open(job.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;  // an unreadable folder is skipped
    FramePtr frame = rules_.FolderFrame(fd, job.parent, job.path);
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      return;
    }
    // From here the DIR owns fd, so closedir alone closes it, also when Visit throws.
    struct Closer {
      DIR* d;
      ~Closer() { ::closedir(d); }
    } closer{dir};

    const uint64_t depth = job.depth + 1;
    std::string child = job.path;
    if (child.empty() || child.back() != '/') child += '/';
    const size_t base_len = child.size();
    std::vector<FolderJob> found;
    while (struct dirent* de = ::readdir(dir)) {
      if (Stopped()) break;
      const char* name = de->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      if (strcmp(name, ".git") == 0) continue;
      if (strpbrk(name, "\n\t") != nullptr) continue;
      unsigned char type = de->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // DT_LNK stands for whatever is neither folder nor file, so that the next check drops it.
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      if (type != DT_DIR && type != DT_REG) continue;  // links, devices, pipes
      const bool is_dir = type == DT_DIR;
      child.resize(base_len);
      child.append(name);
      Match m = rules_.Decide(*frame, child, is_dir);
      if (m == Match::kIgnore) continue;
      if (m == Match::kNone && name[0] == '.') continue;
      if (is_dir) {
        // With max_depth 1 the root's files have depth 1 and are visited, but its subfolders are
        // not queued.
        if (depth < opt_.max_depth) found.push_back({frame, child, depth});
        continue;
      }
      if (!visitor.Visit(fd, name, child)) {
        Quit();
        break;
      }
    }
    if (!found.empty() && !Stopped()) {
      std::lock_guard lock(mu_);
      for (auto& j : found) jobs_.push_back(std::move(j));
      cv_.notify_all();
    }
  }

  const WalkOptions& opt_;
  const std::function<std::unique_ptr<FileVisitor>()>& make_;
  const IgnoreRules rules_;
  std::atomic<bool> quit_{false};

  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_:
  std::vector<FolderJob> jobs_;
  size_t active_ = 0;
  std::optional<std::string> fault_;
};

}  // namespace

void Walk(const WalkOptions& options, const std::function<std::unique_ptr<FileVisitor>()>& make) {
  ParallelWalk(options, make).Run();
}

}  // namespace vorlan::ggrep::native
