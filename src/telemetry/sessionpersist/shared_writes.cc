// The writes other writers share with the engine: one index entry changed
// under the index lock, and metadata.toml read, changed and replaced under
// its folder's lock, so two writers that each own some of the fields never
// drop the other's.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include "base/file_io.h"
#include "base/gostr.h"
#include "telemetry/sessionpersist/internal.h"

namespace vorlan::telemetry::sessionpersist {

using base::Fail;
using base::Result;

namespace {

// One mutex per session folder for the writers of this process, plus an
// flock on "metadata.toml.lock" for other processes.
std::shared_ptr<std::mutex> folderMutex(const std::string& dir) {
  static std::mutex tableMu;
  static std::map<std::string, std::weak_ptr<std::mutex>> table;
  std::lock_guard lock(tableMu);
  auto& slot = table[dir];
  auto mu = slot.lock();
  if (!mu) {
    mu = std::make_shared<std::mutex>();
    slot = mu;
  }
  return mu;
}

}  // namespace

MetadataLock::MetadataLock(const std::string& sessionDir) : mu_(folderMutex(sessionDir)) {
  mu_->lock();
  const std::string path = base::PathJoin({sessionDir, std::string(kMetadataFile) + ".lock"});
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode);
  if (fd_ >= 0) {
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
}

MetadataLock::~MetadataLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
  mu_->unlock();
}

Result<void> UpdateMetadata(std::string_view sessionDir,
                            const std::function<void(Metadata& m, const Metadata* stored)>& change) {
  const std::string dir = base::TrimSpace(sessionDir);
  if (dir.empty()) return Fail("session dir is empty");
  if (auto r = base::MkdirAll(dir, kDirMode); !r) return Fail(r.error());
  MetadataLock lock(dir);
  std::optional<Metadata> stored;
  if (auto m = LoadMetadata(dir); m) stored = std::move(*m);
  Metadata next = stored.value_or(Metadata{});
  change(next, stored ? &*stored : nullptr);
  return replaceFileUnlessSame(base::PathJoin({dir, kMetadataFile}), encodeMetadata(next), kFileMode);
}

Result<void> UpdateIndexEntry(std::string_view sessionID,
                              const std::function<IndexEntry(const IndexEntry* stored)>& build) {
  const std::string id = base::TrimSpace(sessionID);
  if (id.empty()) return Fail("session id is required");
  const std::string home = homeDir();
  if (home.empty()) return Fail("vorlan home not found");
  IndexLock lock(home);
  IndexFile index;
  if (auto read = readIndexLocked(home); read) {
    index = std::move(*read);
  } else if (!read.error().Is(base::kNotExist)) {
    return Fail(read.error());
  }
  auto it = std::find_if(index.entries.begin(), index.entries.end(),
                         [&](const IndexEntry& e) { return base::TrimSpace(e.SessionID) == id; });
  if (it != index.entries.end()) {
    *it = build(&*it);
  } else {
    index.entries.push_back(build(nullptr));
  }
  return writeIndexLocked(home, std::move(index), true);
}

}  // namespace vorlan::telemetry::sessionpersist
