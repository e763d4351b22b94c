/*
 * Prepares the process environment of the desktop app and hands URLs to the system browser, with
 * two small helpers for the app's names and for filtering shell messages.
 * resolveUserShellEnvironment ties the environment steps together: it picks the login shell's
 * command, captures what that shell prints under a deadline, and merges selected variables into
 * this process. The environment is shared by the whole process, so children started afterwards
 * inherit the result, and openURLInBrowser searches the PATH that this step may have replaced. A
 * failed capture leaves the environment as it was.
 */
#include "desktop/app/lifecycle.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/gostr.h"
#include "base/json.h"

extern char** environ;

namespace vorlan::desktop::app {
namespace {

// A pipe's two ends, closed on scope exit.
struct Pipe {
  // -1 marks an end that is not open, so the destructor is harmless when pipe2 failed.
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
  void CloseEnd(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    // Resetting the slot keeps the destructor from closing the number again, which by then could
    // belong to another open file.
    fd[i] = -1;
  }
};

// The pointers lead into the strings' own buffers, so items must outlive the result and stay
// unchanged. The closing null is what exec and spawn use to find the end of the list.
std::vector<char*> CStrings(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The first of names that is an executable file in a PATH folder.
std::string FindOnPath(std::initializer_list<const char*> names) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return {};
  // The order of names beats the order of folders: an xdg-open in the last PATH folder wins over a
  // www-browser in the first.
  for (const char* name : names) {
    std::string_view rest = path;
    while (!rest.empty()) {
      size_t colon = rest.find(':');
      std::string_view dir = rest.substr(0, colon);
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      // Shells read an empty PATH entry as the current folder. Here it is skipped.
      if (dir.empty()) continue;
      std::string candidate = std::string(dir) + "/" + name;
      struct stat st {};
      // The regular-file test is needed because a folder can also pass the X_OK check.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
  }
  return {};
}

}  // namespace

// Every failure returns the untouched default value. The fields are collected in a second object,
// so a document whose second field has the wrong type does not leave the first one half applied. A
// valid object with just appName "Foo" gives the desktop name "Foo Desktop".
appVariantMetadata loadAppVariantMetadata(std::string_view document) {
  appVariantMetadata out;
  if (document.empty()) return out;
  auto parsed = base::ParseJSON(document);
  if (!parsed || !parsed->is_object()) return out;
  appVariantMetadata got;
  // Go's decoder: exact key, else case-insensitive; a wrong type fails.
  auto read = [&](const char* key, std::string& field) -> bool {
    const base::Json* v = nullptr;
    if (auto it = parsed->find(key); it != parsed->end()) {
      v = &*it;
    } else {
      for (auto it2 = parsed->begin(); it2 != parsed->end(); ++it2) {
        if (base::ToLowerASCII(it2.key()) == base::ToLowerASCII(key)) {
          v = &*it2;
          break;
        }
      }
    }
    // An absent key or a null leaves the field empty and counts as success, so the fallbacks below
    // fill it in.
    if (v == nullptr || v->is_null()) return true;
    if (!v->is_string()) return false;
    field = v->get<std::string>();
    return true;
  };
  if (!read("appName", got.AppName) || !read("desktopName", got.DesktopName)) return out;
  if (base::TrimSpace(got.AppName).empty()) got.AppName = std::string(kDefaultAppName);
  if (base::TrimSpace(got.DesktopName).empty()) got.DesktopName = got.AppName + " Desktop";
  return got;
}

bool shouldSuppressShellMessage(std::string_view message) {
  std::string m = base::TrimSpace(message);
  // The short form must be the whole trimmed message, while the longer one may stand anywhere
  // inside it.
  return m == "Unknown message from front end: runtime:ready" ||
         m.find("process message error: runtime:ready -> Unknown message from front end: runtime:ready") !=
             std::string::npos;
}

// The shell runs both as a login and as an interactive shell, so that both kinds of startup file
// take effect. env -0 ends each entry with a NUL, which keeps values containing newlines intact.
std::vector<std::string> loginShellCommand(const char* shell_env) {
  std::string shell = shell_env != nullptr && *shell_env != '\0' ? shell_env : "/bin/zsh";
  // Matches "fish" alone or as the last path component, so "/usr/bin/fish" matches and
  // "/opt/starfish" does not.
  if (shell == "fish" || shell.ends_with("/fish")) return {shell, "--interactive", "--login", "-c", "env -0"};
  return {shell, "-ilc", "env -0"};
}

// Returns the shell's standard output only if it exits with 0 in time. One deadline covers both
// the reading and the wait for the exit.
base::Result<std::string> captureLoginShellOutput(const std::vector<std::string>& argv,
                                                  std::chrono::milliseconds timeout) {
  if (argv.empty()) return base::Fail("no shell");
  Pipe out;
  if (::pipe2(out.fd, O_CLOEXEC) != 0) return std::unexpected(base::Error::FromErrno(errno, "pipe"));
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  env.emplace_back("PS1=");
  std::vector<std::string> args = argv;
  auto c_args = CStrings(args);
  auto c_env = CStrings(env);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With /dev/null as input, a startup file that asks a question reads end of file instead of
  // hanging.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of 0 makes the child the leader of a new process group whose id is its pid, which is
  // what lets the later kill address -pid.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, args[0].c_str(), &actions, &attr, c_args.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so rc is used here and not errno.
  if (rc != 0) return std::unexpected(base::Error::FromErrno(rc, "start", args[0]));
  // While this process held a write end open, the read loop would not see end of file.
  out.CloseEnd(1);

  // Read until end of output or the deadline; then the whole group goes.
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timed_out = false;
  for (;;) {
    // The remaining time is worked out anew each round, so interrupted calls and many small chunks
    // cannot stretch the limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{out.fd[0], POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Zero from poll means the time ran out. A negative result is an error that ends the reading
      // without counting as a timeout.
      timed_out = n == 0;
      break;
    }
    char buf[8192];
    ssize_t got = ::read(out.fd[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buf, static_cast<size_t>(got));
  }
  // Wait for the shell until the deadline; past it the whole group goes.
  int status = 0;
  bool reaped = false;
  // End of output does not mean the shell has exited, so it is polled without blocking until the
  // same deadline.
  while (!timed_out) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      reaped = true;
      break;
    }
    if (w < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      timed_out = true;
      break;
    }
    ::usleep(2000);
  }
  // Whatever the shell left behind in its group (a login script's
  // background jobs) ends with the capture; the group id stays ours while
  // any member lives.
  ::kill(-pid, SIGKILL);
  // The group has just been sent SIGKILL, so this blocking wait is short, and it keeps the shell
  // from staying behind as a zombie.
  if (!reaped) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (timed_out) return base::Fail("{}: timed out", args[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return base::Fail("{}: exit status {}", args[0], status);
  return text;
}

// PATH is always overwritten, the listed names are filled in only where this process has them
// unset or empty, and other variables are ignored.
void applyLoginShellEnvironment(std::string_view env0_output) {
  static constexpr std::string_view kFillOnly[] = {"GOPATH",     "GOROOT",     "NVM_DIR",    "JAVA_HOME",   "CARGO_HOME",
                                                   "PYENV_ROOT", "RBENV_ROOT", "VOLTA_HOME", "ANDROID_HOME"};
  size_t start = 0;
  while (start < env0_output.size()) {
    size_t end = env0_output.find('\0', start);
    // The last entry is accepted even without its closing NUL.
    if (end == std::string_view::npos) end = env0_output.size();
    std::string_view entry = env0_output.substr(start, end - start);
    start = end + 1;
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    // The split is at the first equals sign, so "GOPATH=/a=b" gives the value "/a=b".
    std::string name(entry.substr(0, eq)), value(entry.substr(eq + 1));
    if (name == "PATH") {
      ::setenv("PATH", value.c_str(), 1);
      continue;
    }
    for (std::string_view fill : kFillOnly) {
      if (name != fill) continue;
      const char* have = std::getenv(name.c_str());
      if (have == nullptr || *have == '\0') ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
}

void resolveUserShellEnvironment() {
  auto out = captureLoginShellOutput(loginShellCommand(std::getenv("SHELL")), std::chrono::seconds(5));
  // A failure is dropped on purpose of the type: the caller gets no error, and the app goes on
  // with the environment it was started with.
  if (out) applyLoginShellEnvironment(*out);
}

base::Result<void> openURLInBrowser(const std::string& url) {
  std::string opener = FindOnPath({"xdg-open", "x-www-browser", "www-browser"});
  if (opener.empty()) return base::Fail("no browser opener found");
  // The opener runs as a grandchild that nobody waits for, so a browser
  // that stays in the foreground neither blocks us nor becomes a zombie.
  std::vector<std::string> args = {opener, url};
  // The argument array is built before the fork, so that the children need only simple system
  // calls and allocate nothing.
  auto c_args = CStrings(args);
  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(base::Error::FromErrno(errno, "fork"));
  if (pid == 0) {
    if (::fork() == 0) {
      ::setsid();
      int null_fd = ::open("/dev/null", O_RDWR);
      if (null_fd >= 0) {
        ::dup2(null_fd, STDIN_FILENO);
        ::dup2(null_fd, STDOUT_FILENO);
        ::dup2(null_fd, STDERR_FILENO);
      }
      ::execve(c_args[0], c_args.data(), environ);
      ::_exit(127);
    }
    ::_exit(0);
  }
  // This waits for the intermediate child only, which exits at once. Success therefore means the
  // launch was handed off, not that the opener ran.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return base::Ok();
}

}  // namespace vorlan::desktop::app
