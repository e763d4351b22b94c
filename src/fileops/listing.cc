// The parallel walk behind ListFilesOnlyMaxDepth: worker threads take
// folders from one queue, read them and queue the sub-folders they keep.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/gostr.h"
#include "fileops/fileops.h"
#include "llog/llog.h"

namespace vorlan::fileops {
namespace {

struct Job {
  std::string rel;  // "" for the listed folder
  int slashes;      // of rel's children: the depth of what this folder holds
};

class Walk {
 public:
  Walk(const FileOps& ops, int maxDepth) : ops_(ops), maxDepth_(maxDepth) {
    std::string dir = base::PathClean(ops.CheckoutDir);
    prefix_ = dir == "." ? "" : dir == "/" ? "/" : dir + "/";
    disk_ = dir;
  }

  std::vector<std::string> Run() {
    jobs_.push_back({"", 0});
    pending_ = 1;
    unsigned n = std::clamp(std::thread::hardware_concurrency(), 4u, 32u);
    std::vector<std::thread> workers;
    workers.reserve(n);
    for (unsigned i = 0; i < n; ++i) workers.emplace_back([this] { Work(); });
    for (auto& t : workers) t.join();
    return std::move(files_);
  }

 private:
  void Work() {
    std::vector<std::string> found;
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !jobs_.empty() || pending_ == 0; });
        if (jobs_.empty()) break;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      std::vector<Job> subdirs;
      ReadFolder(job, &found, &subdirs);
      std::lock_guard lock(mu_);
      for (auto& f : found) files_.push_back(std::move(f));
      found.clear();
      for (auto& d : subdirs) jobs_.push_back(std::move(d));
      pending_ += subdirs.size();
      --pending_;
      if (pending_ == 0 || !subdirs.empty()) cv_.notify_all();
    }
  }

  // Keeps or drops one entry of a folder being read.
  void Take(const Job& job, std::string_view name, bool isDir, std::vector<std::string>* found,
            std::vector<Job>* subdirs) {
    std::string rel = job.rel.empty() ? std::string(name) : job.rel + "/" + std::string(name);
    auto drop = ops_.RemoveIgnoredPaths(prefix_ + rel, isDir);
    if (!drop) {
      ops_.log("Error checking ignored path: " + drop.error().Message());
      return;
    }
    if (*drop) return;
    if (isDir) {
      subdirs->push_back({std::move(rel), job.slashes + 1});
    } else {
      found->push_back(std::move(rel));
    }
  }

  // The same walk through the listing's file system.
  void ReadFolderThrough(base::FileSystem& fs, const Job& job, std::vector<std::string>* found,
                         std::vector<Job>* subdirs) {
    std::string folder = job.rel.empty() ? disk_ : prefix_ + job.rel;
    auto entries = fs.ReadDir(folder);
    if (!entries) {
      llog::CaptureError(entries.error());
      return;
    }
    if (maxDepth_ > 0 && job.slashes >= maxDepth_) return;
    for (const auto& e : *entries) Take(job, e.name, e.IsDir() && !e.info.IsSymlink(), found, subdirs);
  }

  void ReadFolder(const Job& job, std::vector<std::string>* found, std::vector<Job>* subdirs) {
    if (ops_.listingFs) return ReadFolderThrough(*ops_.listingFs, job, found, subdirs);
    std::string folder = job.rel.empty() ? disk_ : prefix_ + job.rel;
    DIR* d = ::opendir(folder.c_str());
    if (d == nullptr) {
      llog::CaptureError(base::Error::FromErrno(errno, "open", folder));
      return;
    }
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (maxDepth_ > 0 && job.slashes >= maxDepth_) continue;
      bool isDir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st;
        std::string full = prefix_ + (job.rel.empty() ? std::string(name) : job.rel + "/" + std::string(name));
        if (::lstat(full.c_str(), &st) != 0) {
          llog::CaptureError(base::Error::FromErrno(errno, "lstat", full));
          continue;
        }
        isDir = S_ISDIR(st.st_mode);
      }
      Take(job, name, isDir, found, subdirs);
    }
    ::closedir(d);
  }

  const FileOps& ops_;
  const int maxDepth_;
  std::string prefix_;  // CheckoutDir as the walk spells paths below it
  std::string disk_;    // CheckoutDir cleaned

  std::mutex mu_;  // guards jobs_, pending_ and files_
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  size_t pending_ = 0;  // folders queued or being read
  std::vector<std::string> files_;
};

}  // namespace

base::Result<std::vector<std::string>> FileOps::ListFilesOnlyMaxDepth(int maxDepth) const {
  std::string dir = base::PathClean(CheckoutDir.empty() ? "." : CheckoutDir);
  if (listingFs) {
    auto info = listingFs->Stat(dir);
    if (!info) {
      llog::CaptureError(info.error());
      return base::Fail(info.error());
    }
    if (!info->IsDir()) return std::vector<std::string>{};
    Walk walk(*this, maxDepth);
    return walk.Run();
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    base::Error err = base::Error::FromErrno(errno, "lstat", dir);
    llog::CaptureError(err);
    return base::Fail(err);
  }
  if (!S_ISDIR(st.st_mode)) return std::vector<std::string>{};
  Walk walk(*this, maxDepth);
  return walk.Run();
}

}  // namespace vorlan::fileops
