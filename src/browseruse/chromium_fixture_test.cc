// Test-only support (built into the test program): see chromium_fixture.h.
#include "browseruse/chromium_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "browseruse/cdp.h"

namespace vorlan::browseruse::testfixture {

namespace {

// Enough of the browser's own words to say why it did not start.
constexpr size_t kOutputTail = 8192;
constexpr std::string_view kListening = "DevTools listening on ";
constexpr auto kFirstCheckLife = std::chrono::seconds(2);

std::string describeStatus(int status) {
  if (WIFEXITED(status)) return "chromium exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "chromium was ended by signal " + std::to_string(WTERMSIG(status));
  return "chromium ended (wait status " + std::to_string(status) + ")";
}

}  // namespace

bool ChromiumInstalled() { return ::access(kChromiumPath, X_OK) == 0; }

Chromium::Chromium(std::vector<std::string> extraArgs) {
  // --no-sandbox: CI runs the tests as root, where Chromium refuses its
  // sandbox. --disable-dev-shm-usage: a container's /dev/shm can be too small
  // for several browsers at once. No back-forward cache: a document the page
  // leaves is destroyed rather than frozen, which ends an evaluation waiting
  // in it (WaitForPage counts on that).
  std::vector<std::string> args = {kChromiumPath,
                                   "--headless=new",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--disable-dev-shm-usage",
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--disable-features=BackForwardCache",
                                   "--remote-debugging-port=0",
                                   "--user-data-dir=" + dir_.Str()};
  for (auto& a : extraArgs) args.push_back(std::move(a));
  args.push_back("about:blank");

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(stopFds_, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  // Everything the child needs is made before the fork: after it, only
  // calls that take no lock of another thread's are safe.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The browser's scratch folder (its singleton socket) goes in the
  // fixture's own folder: a browser ended by SIGKILL leaves it behind, and
  // in TMPDIR that would be one left per test program.
  const std::string tmp = dir_.Str() + "/tmp";
  std::filesystem::create_directories(tmp);
  std::vector<std::string> envText = {"TMPDIR=" + tmp};
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("TMPDIR=")) envText.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  static constexpr char kExecFailed[] = "exec /usr/bin/chromium failed\n";
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::setpgid(0, 0);
    // A test program that dies without its tear-down (a crash, a closed
    // output pipe, a harness's kill) takes the browser with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::execve(kChromiumPath, argv.data(), envp.data());
    (void)!::write(2, kExecFailed, sizeof kExecFailed - 1);
    ::_exit(127);
  }
  ::close(out[1]);
  outFd_ = out[0];
  if (pid_ < 0) {
    error_ = std::string("fork: ") + std::strerror(errno);
    return;
  }
  reader_ = std::thread([this] { readOutput(); });

  std::unique_lock lock(mu_);
  const bool settled =
      cv_.wait_for(lock, kChromiumStartLimit, [&] { return !readyLine_.empty() || eof_; });
  const std::string line = readyLine_;
  lock.unlock();

  // "DevTools listening on ws://127.0.0.1:PORT/devtools/browser/ID"
  if (!line.empty()) {
    const std::string host = "ws://127.0.0.1:";
    const size_t at = line.find(host);
    if (at != std::string::npos) {
      const size_t digits = at + host.size();
      const size_t slash = line.find('/', digits);
      if (slash != std::string::npos) {
        port_ = std::atoi(line.substr(digits, slash - digits).c_str());
        wsPath_ = line.substr(slash);
      }
    }
    if (port_ > 0) {
      auto live = firstPageAnswers();
      if (live) return;
      error_ = "chromium's first page did not answer: " + live.error().Message();
      port_ = 0;
    } else {
      error_ = "chromium's DevTools line names no loopback port: " + line;
    }
  } else if (settled) {
    // Its output closed: it has ended (or is ending) without listening.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    error_ = describeStatus(status) + " before listening";
  } else {
    error_ = "chromium printed no DevTools address within " + std::to_string(kChromiumStartLimit.count()) + " s";
  }
  Kill();
  const std::string printed = Output();
  error_ += printed.empty() ? "; it printed nothing" : "; it printed:\n" + printed;
}

// The browser listens before its first tab's renderer runs; on a loaded
// machine that renderer can take longer to come up than a session's attach
// waits allow. A script evaluated in the tab says it is there.
base::Result<void> Chromium::firstPageAnswers() {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kChromiumStartLimit);
  CDPClient client(wsURL(), {});
  auto done = [&](base::Result<void> r) {
    (void)client.Stop();
    cancel();
    return r;
  };
  if (auto started = client.Start(ctx); !started) return done(started);
  auto targets = client.Send(ctx, "Target.getTargets", std::nullopt, "");
  if (!targets) return done(base::Fail(targets.error()));
  std::string page;
  for (const auto& t : targets->value("targetInfos", base::Json::array())) {
    if (t.value("type", "") == "page") page = t.value("targetId", "");
  }
  if (page.empty()) return done(base::Fail("no page target"));
  auto attached = client.Send(ctx, "Target.attachToTarget", base::Json{{"targetId", page}, {"flatten", true}}, "");
  if (!attached) return done(base::Fail(attached.error()));
  const std::string session = attached->value("sessionId", "");
  auto evaluated = client.Send(ctx, "Runtime.evaluate", base::Json{{"expression", "1"}}, session);
  if (!evaluated) return done(base::Fail(evaluated.error()));
  (void)client.Send(ctx, "Target.detachFromTarget", base::Json{{"sessionId", session}}, "");
  return done(base::Ok());
}

void Chromium::readOutput() {
  std::string pending;  // a line not yet ended
  char buf[4096];
  for (;;) {
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {stopFds_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    const ssize_t n = ::read(outFd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    output_.append(buf, static_cast<size_t>(n));
    if (output_.size() > kOutputTail) output_.erase(0, output_.size() - kOutputTail);
    if (readyLine_.empty()) {
      pending.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
        std::string_view l(pending.data(), nl);
        if (const size_t at = l.find(kListening); at != std::string_view::npos) {
          readyLine_ = std::string(l.substr(at));
          cv_.notify_all();
          break;
        }
      }
      if (!readyLine_.empty() || pending.size() > kOutputTail) pending.clear();
    }
  }
  std::lock_guard lock(mu_);
  eof_ = true;
  cv_.notify_all();
}

void Chromium::stopReader() {
  if (reader_.joinable()) {
    if (stopFds_[1] >= 0) (void)!::write(stopFds_[1], "x", 1);
    reader_.join();
  }
  for (int* fd : {&outFd_, &stopFds_[0], &stopFds_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

Chromium::~Chromium() {
  Kill();
  stopReader();
}

void Chromium::Kill() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);  // the browser and its helpers (own process group)
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string Chromium::Output() const {
  std::lock_guard lock(mu_);
  return output_;
}

std::string Chromium::httpURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string Chromium::wsURL() const { return "ws://127.0.0.1:" + std::to_string(port_) + wsPath_; }

bool WaitForPage(Page& page, const std::string& predicate, std::chrono::seconds timeout) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
  const std::string check = "new Promise((resolve) => {"
                            "  if (!(" + predicate + ")) return;"
                            "  if (document.readyState === 'complete') return resolve(true);"
                            "  window.addEventListener('load', () => resolve(true), {once: true});"
                            "})";
  // An evaluation that reaches the old document while a navigation commits
  // can be left unanswered rather than failed; each check therefore ends
  // after a while, and the next one runs in whichever document is there.
  // Each cut-off check doubles the next one's life, so that a machine too
  // loaded to answer within it still gets there.
  base::Duration life = kFirstCheckLife;
  while (!ctx.IsDone()) {
    auto [checkCtx, endCheck] = base::WithTimeout(ctx, life);
    auto held = page.Evaluate(checkCtx, check);
    const bool cutOff = checkCtx.IsDone() && !ctx.IsDone();
    endCheck();
    if (cutOff) life *= 2;
    if (held && *held == "true") {
      cancel();
      return true;
    }
  }
  cancel();
  return false;
}

bool WaitForDocumentAt(Page& page, const std::string& url, std::chrono::seconds timeout) {
  return WaitForPage(page, "location.href === " + base::DumpJSON(base::Json(url)), timeout);
}

}  // namespace vorlan::browseruse::testfixture
