// Included only by the package's tests: recorders standing in for the engine,
// a fake nudge-interrupt provider and small process helpers. Header-only
// because every non-test source of the folder goes into the library.
#pragma once

#include <fcntl.h>

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"
#include "tools/terminal/terminal.h"

namespace vorlan::tools::terminal::terminal_testing {

using namespace std::chrono_literals;

// Records stream events; safe to call from the session threads.
class StreamRecorder {
 public:
  StreamCallback Callback() {
    return [this](const ToolStreamEvent& ev) {
      std::lock_guard lock(mu_);
      events_.push_back(ev);
      cv_.notify_all();
    };
  }
  std::vector<ToolStreamEvent> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::string Appended() const {
    std::lock_guard lock(mu_);
    return appendedLocked();
  }
  // Waits until the streamed output holds text, however it was split.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return appendedLocked().find(text) != std::string::npos; });
  }
  bool WaitFor(const std::string& type, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      for (const auto& ev : events_) {
        if (ev.Type == type) return true;
      }
      return false;
    });
  }

 private:
  std::string appendedLocked() const {
    std::string out;
    for (const auto& ev : events_) {
      if (ev.Type == kStreamEventTerminalAppend) out += ev.TerminalOutput;
    }
    return out;
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<ToolStreamEvent> events_;
};

// The engine's nudge-interrupt broadcaster in miniature: one pending mark,
// subscribers with room for one raise each.
class FakeNudgeProvider : public NudgeInterruptProvider {
 public:
  bool HasPendingNudge() override {
    std::lock_guard lock(mu_);
    return pending_;
  }
  NudgeInterruptSubscription SubscribeNudgeInterrupt() override {
    auto ch = std::make_shared<base::Channel<std::monostate>>(1);
    std::lock_guard lock(mu_);
    int64_t key = next_++;
    subs_.emplace_back(key, ch);
    NudgeInterruptSubscription sub;
    sub.signals = ch;
    sub.cancel = [this, key] {
      std::lock_guard lock(mu_);
      std::erase_if(subs_, [&](const auto& e) { return e.first == key; });
    };
    return sub;
  }
  void Notify() {
    std::lock_guard lock(mu_);
    pending_ = true;
    for (auto& [key, ch] : subs_) ch->TrySend(std::monostate{});
  }
  void ClearPending() {
    std::lock_guard lock(mu_);
    pending_ = false;
  }
  size_t Subscribers() const {
    std::lock_guard lock(mu_);
    return subs_.size();
  }

 private:
  mutable std::mutex mu_;
  bool pending_ = false;
  int64_t next_ = 0;
  std::vector<std::pair<int64_t, std::shared_ptr<base::Channel<std::monostate>>>> subs_;
};

// Records nudges; when given a provider, raises it as the engine's
// QueueNudge does.
class NudgeRecorder {
 public:
  explicit NudgeRecorder(std::shared_ptr<FakeNudgeProvider> raise = nullptr)
      : raise_(std::move(raise)) {}
  std::function<void(std::string)> Callback() {
    return [this](std::string text) {
      {
        std::lock_guard lock(mu_);
        if (nudges_.empty()) {
          first_ = std::chrono::duration_cast<std::chrono::milliseconds>(
              std::chrono::steady_clock::now() - born_);
        }
        nudges_.push_back(std::move(text));
        cv_.notify_all();
      }
      if (raise_) raise_->Notify();
    };
  }
  std::vector<std::string> Nudges() const {
    std::lock_guard lock(mu_);
    return nudges_;
  }
  bool WaitForCount(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return nudges_.size() >= n; });
  }
  // Real time from construction to the first nudge, or -1 ms.
  std::chrono::milliseconds FirstAfter() const {
    std::lock_guard lock(mu_);
    return first_;
  }

 private:
  std::shared_ptr<FakeNudgeProvider> raise_;
  std::chrono::steady_clock::time_point born_ = std::chrono::steady_clock::now();
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> nudges_;
  std::chrono::milliseconds first_{-1};
};

// A FakeClock that counts its readers, so a test can wait until a loop of
// the tool (the foreground wait, a session's supervisor) has looked at the
// time since it was moved, instead of sleeping through a few of its ticks.
// A read is counted before the time is taken: a read counted after Advance
// returned saw the advanced time.
class WatchedClock : public base::Clock {
 public:
  explicit WatchedClock(base::TimePoint start = base::TimePoint(std::chrono::hours(24 * 365 * 50)))
      : fake_(std::make_shared<base::FakeClock>(start)) {}

  base::TimePoint Now() const override {
    {
      std::lock_guard lock(mu_);
      reads_[std::this_thread::get_id()]++;
    }
    cv_.notify_all();
    return fake_->Now();
  }
  std::shared_ptr<base::TimerHandle> AfterFunc(base::Duration d, std::function<void()> fn) override {
    return fake_->AfterFunc(d, std::move(fn));
  }
  void Advance(base::Duration d) { fake_->Advance(d); }

  // Reads so far by thread (or, with others, by every thread but thread and
  // the test's own).
  size_t Reads(std::thread::id thread, bool others = false) const {
    std::lock_guard lock(mu_);
    return countLocked(thread, others);
  }
  // Waits (30 s at most) until the count passes n.
  bool WaitForReads(std::thread::id thread, size_t n, bool others = false) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return countLocked(thread, others) > n; });
  }

 private:
  size_t countLocked(std::thread::id thread, bool others) const {
    if (!others) {
      auto it = reads_.find(thread);
      return it == reads_.end() ? 0 : it->second;
    }
    size_t n = 0;
    for (const auto& [id, count] : reads_) {
      if (id != thread && id != test_) n += count;
    }
    return n;
  }

  std::shared_ptr<base::FakeClock> fake_;
  std::thread::id test_ = std::this_thread::get_id();
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::map<std::thread::id, size_t> reads_;
};

// Moves the clock an hour on the way out of a test, however the test ends,
// so a call still waiting on it returns and its thread can be joined.
// Declared after that thread, so it runs first.
struct AdvanceOnExit {
  std::shared_ptr<WatchedClock> clock;
  ~AdvanceOnExit() { clock->Advance(std::chrono::hours(1)); }
};

inline base::Result<Json> TryCall(Tool& tool, const std::string& name, Json args) {
  return tool.Exec(name, std::move(args));
}

// The call's result; a failure fails the test and answers null.
inline Json Call(Tool& tool, const std::string& name, Json args) {
  auto r = tool.Exec(name, std::move(args));
  EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error().Message());
  return r ? *r : Json();
}

inline bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(10ms);
  }
}

// pids whose session id (field 6 of /proc/<pid>/stat) is sid; with
// A file's bytes, or what was read before an error: a /proc file of a
// process that exits mid-read fails with ESRCH, which a stream reports by
// throwing.
inline std::string readWhole(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// liveOnly, zombies (dead, waiting for their parent to reap them) are left out.
inline std::vector<pid_t> ProcessesInSession(pid_t sid, bool liveOnly = false) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0') continue;
    std::string stat = readWhole("/proc/" + std::string(e->d_name) + "/stat");
    auto fields = procStatFieldsAfterComm(stat);
    // After the name: state, ppid, pgrp, session.
    if (fields.size() <= 3 || fields[3] != std::to_string(sid)) continue;
    if (liveOnly && fields[0] == "Z") continue;
    out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(d);
  return out;
}

inline std::vector<pid_t> LiveProcessesInSession(pid_t sid) { return ProcessesInSession(sid, true); }

// The id of the session's terminal session and process group (its
// keeper's pid).
inline pid_t SessionPid(Tool& tool, const std::string& id) {
  auto s = tool.lookupSession(id);
  if (!s) return 0;
  std::lock_guard lock(s->mu);
  return s->cmd ? s->cmd->GroupID() : 0;
}

// The pid of the session's shell.
inline pid_t ShellPid(Tool& tool, const std::string& id) {
  auto s = tool.lookupSession(id);
  if (!s) return 0;
  std::lock_guard lock(s->mu);
  return s->cmd ? s->cmd->Pid() : 0;
}

inline std::string ReadProcFile(pid_t pid, const char* name) {
  return readWhole("/proc/" + std::to_string(pid) + "/" + name);
}

// Every test process runs its shells with HOME at an empty folder, so login
// profiles of the machine's user play no part, and with a credential in the
// environment that no child may see.
using vorlan::testing::TempDir;

class ShellTestEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("HOME", home_.emplace("home").Str().c_str(), 1);
    ::setenv("VORLAN_AUTH_TOKEN", "test-secret-token", 1);
  }
  void TearDown() override { home_.reset(); }

 private:
  std::optional<TempDir> home_;
};

inline ::testing::Environment* const kShellTestEnvironment =
    ::testing::AddGlobalTestEnvironment(new ShellTestEnvironment);

}  // namespace vorlan::tools::terminal::terminal_testing
