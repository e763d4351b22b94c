// Small file helpers shared by the manager's files. Private to
// src/checkpoint; safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "checkpoint/manager.h"

namespace vorlan::checkpoint {

// Creates or truncates path and writes data; the mode is perm exactly.
base::Result<void> writeFile(const std::string& path, std::string_view data, uint32_t perm);

// What CreateCheckpoint fails with when there is nothing to commit.
extern const base::Error kNoDiff;
extern const base::Error kNoChanges;
// What publish fails with when HEAD left the parent before the ref moved.
extern const base::Error kHeadMoved;

// The process exists (this one always does).
bool processAlive(long pid);

// The lines of a journal's header (text without its final blank line).
std::vector<std::string_view> headerLines(std::string_view header);

// A journal file at path whose writer in this process is at work (live)
// or done with it; and whether the owner a journal names (pid and /proc
// start time, "" for unknown) is at work: another live process with that
// start time, or this one while it marks the path live.
void markLiveJournal(const std::string& path, bool live);
bool journalOwnerAlive(const std::string& path, long pid, const std::string& start);

// Frees value on a thread of its own: a large tree's reading takes a while
// to free, and no one waits for it. Freed here when no thread can start.
template <typename T>
void freeOffThread(T&& value) {
  auto held = std::make_unique<std::decay_t<T>>(std::forward<T>(value));
  try {
    std::thread([held = std::move(held)]() mutable { held.reset(); }).detach();
  } catch (const std::system_error&) {
    // Freed with held, then.
  }
}

// Holds a Manager's run gate (when one is installed) for one undo, redo or
// squash; held() is false while a run holds it.
class Manager::gateHold {
 public:
  explicit gateHold(std::shared_ptr<RunGate> g) : gate_(std::move(g)) {
    held_ = !gate_ || gate_->TryHoldForCheckpoints();
  }
  ~gateHold() {
    if (gate_ && held_) gate_->ReleaseForCheckpoints();
  }
  gateHold(const gateHold&) = delete;
  gateHold& operator=(const gateHold&) = delete;
  bool held() const { return held_; }

 private:
  std::shared_ptr<RunGate> gate_;
  bool held_ = false;
};

// Serialises the checkpoint commits of every Manager of one work tree
// (concurrent_runs.cc); nothing is locked without a git folder.
class Manager::commitLock {
 public:
  explicit commitLock(const std::string& gitDir);
  ~commitLock();
  commitLock(const commitLock&) = delete;
  commitLock& operator=(const commitLock&) = delete;

 private:
  std::unique_lock<std::mutex> process_;
  int fd_ = -1;
};

}  // namespace vorlan::checkpoint
