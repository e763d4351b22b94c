// Test support: a throw-away git repository in a temporary folder, driven
// through real git, and the crash child run under a test's control. Only
// tests include this.
//
// GitTestEnvironment points GIT_CONFIG_GLOBAL (and, with setHome, HOME) at
// a temporary folder and sets GIT_CONFIG_NOSYSTEM, so no user or system
// configuration reaches the tests; call it before any thread starts (a
// static initialiser). Later calls change nothing.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/gostr.h"
#include "checkpoint/git.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace vorlan::checkpoint::testing {

inline void GitTestEnvironment(bool setHome = true) {
  static const bool done = [setHome] {
    // Removed at the program's end.
    static const vorlan::testing::TempDir folder("git-home");
    const std::string& home = folder.Str();
    std::ofstream(home + "/gitconfig") << "";
    if (setHome) ::setenv("HOME", home.c_str(), 1);
    ::setenv("GIT_CONFIG_GLOBAL", (home + "/gitconfig").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::unsetenv("GIT_DIR");
    ::unsetenv("GIT_INDEX_FILE");
    ::unsetenv("GIT_WORK_TREE");
    return true;
  }();
  (void)done;
}

class TempRepo {
 public:
  // git init in a fresh folder; with identity, a local user.name and
  // user.email.
  explicit TempRepo(bool identity = true) {
    GitTestEnvironment();
    dir_ = base_ + "/repo";
    std::filesystem::create_directories(dir_);
    Git({"init", "-q", "-b", "main"});
    // The identity goes straight into the new repository's config: a git
    // process per key costs more than the rest of a small test.
    if (identity) {
      std::ofstream(dir_ + "/.git/config", std::ios::app) << "[user]\n\tname = Test User\n\temail = user@example.com\n";
    }
  }
  TempRepo(const TempRepo&) = delete;
  TempRepo& operator=(const TempRepo&) = delete;

  const std::string& Dir() const { return dir_; }
  // A folder beside the repository (outside the work tree).
  const std::string& Base() const { return base_; }

  // git in the repository; a failure aborts the test with its text.
  std::string Git(std::vector<std::string> args,
                  std::optional<std::string> input = std::nullopt) const {
    auto out = RunGit(dir_, GitCommand{std::move(args), std::move(input), {}});
    if (!out) {
      ADD_FAILURE() << "git: " << out.error().Message();
      return "";
    }
    return *out;
  }
  base::Result<std::string> TryGit(std::vector<std::string> args) const {
    return RunGit(dir_, GitCommand{std::move(args), std::nullopt, {}});
  }
  std::string Head() const { return base::TrimSpace(Git({"rev-parse", "HEAD"})); }

  void Write(const std::string& rel, const std::string& content, mode_t mode = 0644) const {
    std::string path = dir_ + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    ::chmod(path.c_str(), mode);
  }
  std::string Read(const std::string& rel) const { return ReadFile(dir_ + "/" + rel); }

  // Adds everything and commits with the local identity.
  void Commit(const std::string& message) const {
    Git({"add", "-A"});
    Git({"commit", "-q", "-m", message});
  }

  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  vorlan::testing::TempDir tmp_{"repo"};
  const std::string base_ = tmp_.Str();
  std::string dir_;
};

// One file of the working tree as a person would compare it.
struct Entry {
  enum Kind { kFile, kLink } kind = kFile;
  std::string content;  // the bytes, or the link's target
  mode_t mode = 0;      // permission bits of a file
  bool operator==(const Entry&) const = default;
};
using Tree = std::map<std::string, Entry>;

inline void PrintTo(const Entry& e, std::ostream* os) {
  *os << (e.kind == Entry::kLink ? "link -> " : "file ") << std::oct << e.mode << std::dec << " "
      << ::testing::PrintToString(e.content);
}

// A short account of an entry: its kind, bits, size and first bytes.
inline std::string Describe(const std::optional<Entry>& e) {
  if (!e) return "absent";
  if (e->kind == Entry::kLink) return "link -> " + e->content;
  return fmt::format("file {:o} {} bytes {}", e->mode, e->content.size(),
                     ::testing::PrintToString(e->content.substr(0, 24)));
}

// The paths two trees disagree on, each with both versions; "" when equal.
inline std::string TreeDiff(const Tree& got, const Tree& want) {
  std::set<std::string> paths;
  for (const auto& [p, e] : got) paths.insert(p);
  for (const auto& [p, e] : want) paths.insert(p);
  std::string out;
  for (const auto& p : paths) {
    auto g = got.find(p), w = want.find(p);
    std::optional<Entry> ge = g == got.end() ? std::nullopt : std::optional<Entry>(g->second);
    std::optional<Entry> we = w == want.end() ? std::nullopt : std::optional<Entry>(w->second);
    if (ge != we) out += fmt::format("{}: {}, wanted {}\n", p, Describe(ge), Describe(we));
  }
  return out;
}

// Every file and link below dir, .git and the given folders left out.
inline Tree ReadTree(const std::string& dir) {
  Tree out;
  for (auto it = std::filesystem::recursive_directory_iterator(dir); it != std::filesystem::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(dir).string();
    if (rel == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    if (S_ISLNK(st.st_mode)) {
      out[rel] = Entry{Entry::kLink, std::filesystem::read_symlink(it->path()).string(), 0};
    } else if (S_ISREG(st.st_mode)) {
      out[rel] = Entry{Entry::kFile, TempRepo::ReadFile(it->path().string()), st.st_mode & 0777};
    }
  }
  return out;
}

// Waits until the clock is past the file's stamps, so that a reading taken
// from now on sees it as settled rather than changed in the reading's tick.
inline void SettlePast(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  for (;;) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_sec > st.st_ctim.tv_sec || (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec))
      return;
    ::sched_yield();
  }
}

// A pid that no process has any more: a child that exited and was reaped.
inline pid_t GonePid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// A pipe pair whose ends sit above the standard descriptors, close-on-exec.
struct CrashPipe {
  CrashPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    read = ::fcntl(fds[0], F_DUPFD_CLOEXEC, 10);
    write = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
    ::close(fds[0]);
    ::close(fds[1]);
  }
  ~CrashPipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  CrashPipe(const CrashPipe&) = delete;
  CrashPipe& operator=(const CrashPipe&) = delete;
  int read = -1, write = -1;
};

// Runs the crash child (crash_child_main.cc; args[0] is its path), lets it
// past each step it reports, and kills it with SIGKILL once it reports
// killAt, after atKill ran; an empty killAt lets it finish. The steps it
// reported.
inline std::vector<std::string> RunCrashChild(std::vector<std::string> args, const std::string& killAt,
                                              const std::function<void()>& atKill = nullptr) {
  CrashPipe steps, go;
  posix_spawn_file_actions_t fa;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawn_file_actions_adddup2(&fa, steps.write, 3);
  ::posix_spawn_file_actions_adddup2(&fa, go.read, 4);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&fa);
  EXPECT_EQ(rc, 0);
  if (rc != 0) return {};
  ::close(steps.write);
  steps.write = -1;
  ::close(go.read);
  go.read = -1;

  std::vector<std::string> seen;
  std::string buffer;
  char c;
  while (::read(steps.read, &c, 1) == 1) {
    if (c != '\n') {
      buffer.push_back(c);
      continue;
    }
    seen.push_back(buffer);
    if (buffer == killAt) {
      if (atKill) atKill();
      ::kill(pid, SIGKILL);
      break;
    }
    buffer.clear();
    EXPECT_EQ(::write(go.write, "g", 1), 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (killAt.empty()) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  } else {
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "killed at " << killAt;
  }
  return seen;
}

}  // namespace vorlan::checkpoint::testing
