/*
 * Finds a Chromium on PATH, builds its switches and hands out the DevTools URL of one browser per
 * profile folder. EnsureManagedChrome first tries the port file already in the profile; if nothing
 * answers there, it removes that file, sets up the watch, the log and the scratch folder, and
 * starts the browser. It then loops between reading the port file and polling three events: a
 * change in the folder, the end of the context and the end of the keeper. The order of these steps
 * matters, as the file's appearance is the signal that the browser listens.
 */
#include "browseruse/managed_chrome.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/child_env.h"
#include "base/gostr.h"
#include "base/look_path.h"
#include "base/kept.h"
#include "base/vfs.h"

namespace vorlan::browseruse {
namespace {

constexpr const char* kPortFile = "DevToolsActivePort";
constexpr const char* kLogFile = "vorlan-chrome.log";
// What a failed start quotes of the browser's output.
constexpr size_t kOutputTail = 2000;

// Owns one descriptor and closes it at scope end, so the early returns of a launch leak nothing;
// -1 means none. Copying is barred because two owners would close the same number twice. get()
// only lends it.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A missing or unreadable file reads as "", which portIn turns into 0 and lastOutput into "(no
// output)".
std::string readText(const std::string& path) { return base::ReadRegularFileOrErrno(path).value_or(""); }

int portIn(const std::string& profile) {
  return DevToolsActivePortIn(readText((std::filesystem::path(profile) / kPortFile).string()));
}

std::string lastOutput(const std::string& profile) {
  std::string text = readText((std::filesystem::path(profile) / kLogFile).string());
  // Cut by bytes from the end, before trimming, since the reason for a failure tends to come last.
  if (text.size() > kOutputTail) text = text.substr(text.size() - kOutputTail);
  text = base::TrimSpace(text);
  return text.empty() ? "(no output)" : text;
}

// Takes a raw waitpid status, not an exit code: a browser that called exit(1) gives "exit status
// 1", one killed gives the signal's name.
std::string exitText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", ::strsignal(WTERMSIG(status)));
  return "ended";
}

std::string urlOf(int port) { return fmt::format("http://127.0.0.1:{}", port); }

}  // namespace

const std::vector<std::string>& ManagedChromePrograms() {
  static const std::vector<std::string> p = {"google-chrome", "google-chrome-stable", "chromium", "chromium-browser"};
  return p;
}

base::Result<ManagedChrome> ManagedChrome::Find(std::string profile) {
  ManagedChrome c;
  for (const std::string& name : ManagedChromePrograms()) {
    if (auto found = base::LookPath(name)) {
      c.program = std::move(*found);
      break;
    }
  }
  if (c.program.empty()) {
    return base::Fail("no Chrome found on PATH (google-chrome, google-chrome-stable, chromium, chromium-browser)");
  }
  c.profile = std::move(profile);
  // The effective user counts, as it is the one the browser will run as.
  c.root = ::geteuid() == 0;
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
  };
  c.display = set("DISPLAY") || set("WAYLAND_DISPLAY");
  return c;
}

std::vector<std::string> ManagedChromeArgs(const ManagedChrome& c) {
  // Port 0 lets the system pick a free port, so the port file is the way to learn which one it
  // was.
  std::vector<std::string> args = {"--remote-debugging-port=0",
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--disable-sync",
                                   "--disable-component-update",
                                   "--disable-signin-promo",
                                   "--disable-features=EnablePromoCards,PromotionalTabs",
                                   "--user-data-dir=" + c.profile};
  if (c.root) args.push_back("--no-sandbox");
  if (!c.display) args.push_back("--headless=new");
  if (!c.url.empty()) args.push_back(c.url);
  return args;
}

std::string ManagedChromeTmp(const ManagedChrome& c) {
  if (!c.tmp.empty()) return c.tmp;
  std::string own = (std::filesystem::path(c.profile) / "tmp").string();
  // The browser makes <TMPDIR>/<its scratch folder>/SingletonSocket, whose
  // path must fit a socket address (Chromium's folder has the longest name).
  constexpr size_t kScratch = sizeof("/org.chromium.Chromium.XXXXXX/SingletonSocket");
  // sizeof counts the ending NUL, so kScratch is 46. With Linux's 108-byte sun_path, own may have
  // up to 62 characters; a longer one gives "", and the launch then sets no TMPDIR of its own. A
  // tmp given by the caller is returned above unmeasured.
  if (own.size() + kScratch > sizeof(sockaddr_un::sun_path)) return "";
  return own;
}

int DevToolsActivePortIn(const std::string& text) {
  // "<port>\n<browser path>\n"; a line not yet ended may still be written.
  const size_t eol = text.find('\n');
  if (eol == std::string::npos) return 0;
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + eol, port);
  // The number must fill the whole line and be a valid port: "9222\n" gives 9222, while "9222x\n",
  // "0\n" and "70000\n" give 0.
  if (ec != std::errc() || end != text.data() + eol || port <= 0 || port > 65535) return 0;
  return port;
}

base::Result<std::string> EnsureManagedChrome(const base::Context& ctx, const ManagedChrome& c,
                                              const std::function<bool(const std::string&)>& answers,
                                              StartedChrome* startedOut) {
  if (startedOut) *startedOut = StartedChrome{};
  // Held until the return, the wait for the port included, so a second caller finds the first
  // one's browser instead of launching another on the same profile.
  static std::mutex launching;
  std::lock_guard lock(launching);
  // The file may outlive its browser, so its port counts only once answers confirms it.
  if (int port = portIn(c.profile); port > 0 && answers(urlOf(port))) return urlOf(port);

  std::error_code ec;
  std::filesystem::create_directories(c.profile, ec);
  if (ec) return base::Fail(base::Error(fmt::format("mkdir {}: {}", c.profile, ec.message())));
  // A file a browser that is gone left would name its dead port.
  const std::string portPath = (std::filesystem::path(c.profile) / kPortFile).string();
  // Must come before the launch: the loop below takes whatever port the file names without asking
  // answers.
  std::filesystem::remove(portPath, ec);
  Fd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  // Watching starts before the browser does, so a port file written early still leaves an event
  // queued. The two masks cover a file written in place and one renamed into place.
  if (watch.get() < 0 || ::inotify_add_watch(watch.get(), c.profile.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
    return base::Fail(base::Error::FromErrno(errno, "inotify", c.profile));
  }
  const std::string logPath = (std::filesystem::path(c.profile) / kLogFile).string();
  // Truncated, so that lastOutput quotes this launch and no earlier one.
  Fd log(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (log.get() < 0) return base::Fail(base::Error::FromErrno(errno, "open", logPath));

  const std::string tmp = ManagedChromeTmp(c);
  // Only the default folder is emptied; one the caller named is left as it is.
  if (!tmp.empty() && c.tmp.empty()) {
    // What a browser ended by a signal left behind goes now.
    std::filesystem::remove_all(tmp, ec);
    std::filesystem::create_directories(tmp, ec);
    if (ec) return base::Fail(base::Error(fmt::format("mkdir {}: {}", tmp, ec.message())));
  }
  base::KeptSpec spec;
  spec.path = c.program;
  spec.args = ManagedChromeArgs(c);
  spec.env = tmp.empty() ? base::ChildEnvironment() : base::ChildEnvironment({"TMPDIR=" + tmp});
  spec.stdio[1] = spec.stdio[2] = log.get();
  // Under a keeper: the browser and every process it starts (zygotes,
  // renderers, the crash handler) end with the engine, however it ends.
  auto started = base::StartKept(spec);
  if (!started) return base::Fail(started.error());
  const pid_t keeper = started->keeper;
  // A pidfd turns readable when the keeper ends, so poll can wait for it. It is -1 where the
  // kernel has no such call.
  Fd exited(static_cast<int>(::syscall(SYS_pidfd_open, keeper, 0)));

  // The keeper is this process's child and would stay a zombie if nobody waited for it. As this
  // thread takes its status, a caller given the pid can't rely on waitpid for it.
  auto reapInBackground = [keeper] {
    // The browser outlives the tool; this thread only collects its exit status.
    std::thread([keeper] {
      while (::waitpid(keeper, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  };
  for (;;) {
    if (int port = portIn(c.profile); port > 0) {
      if (startedOut) *startedOut = StartedChrome{keeper, started->child};
      reapInBackground();
      return urlOf(port);
    }
    // Rebuilt with zero revents each turn, so after an EINTR no check below acts on old results.
    // The keeper's entry is last so that n = 2 can drop it.
    pollfd fds[3] = {{watch.get(), POLLIN, 0}, {ctx.DoneFd(), POLLIN, 0}, {exited.get(), POLLIN, 0}};
    const nfds_t n = exited.get() >= 0 ? 3 : 2;
    // Without a process descriptor the keeper is looked at every 100 ms.
    if (::poll(fds, n, exited.get() >= 0 ? -1 : 100) < 0 && errno != EINTR) {
      ::kill(keeper, SIGTERM);
      reapInBackground();
      return base::Fail(base::Error::FromErrno(errno, "poll"));
    }
    if (fds[0].revents != 0) {
      char events[4096];
      // Drains the queue until the non-blocking read fails; otherwise poll would return at once
      // each turn. The events' content doesn't matter, since the port file is read again anyway.
      while (::read(watch.get(), events, sizeof events) > 0) {
      }
    }
    int status = 0;
    // The pidfd only tells that the keeper ended, so its status is collected below. The WNOHANG
    // call has already collected it, and a second wait would fail.
    const bool gone = exited.get() >= 0 ? fds[2].revents != 0 : ::waitpid(keeper, &status, WNOHANG) == keeper;
    if (gone) {
      if (exited.get() >= 0) {
        while (::waitpid(keeper, &status, 0) < 0 && errno == EINTR) {
        }
      }
      return base::Fail(base::Error(fmt::format("{} exited at start ({}): {}", c.program, exitText(status),
                                                 lastOutput(c.profile))));
    }
    // Looked at after the exit, so when both happen together the browser's own failure is
    // reported.
    if (fds[1].revents != 0) {
      ::kill(keeper, SIGTERM);
      reapInBackground();
      return base::Fail(base::Error(fmt::format("{} did not listen for DevTools: {}: {}", c.program,
                                                 ctx.Err() ? ctx.Err()->Message() : "cancelled",
                                                 lastOutput(c.profile))));
    }
  }
}

}  // namespace vorlan::browseruse
