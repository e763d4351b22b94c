// One headless Chromium for a benchmark program, started on first use by the
// program's own launcher with a folder of its own under TMPDIR: the profile
// (profile/) and the browser's own TMPDIR (the folder itself, kept short:
// Chromium's singleton socket must fit a socket address), so whatever it
// makes lands there. It runs under a keeper; at exit the browser is asked to
// end (SIGTERM: Chromium's own orderly shutdown), the keeper is waited for,
// and only then is the folder removed, so no process of the browser writes
// into it afterwards. port stays 0 when it did not come up, and error says
// why.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/context.h"
#include "browseruse/devtools_version.h"
#include "browseruse/managed_chrome.h"
#include "temp_dir.h"

namespace vorlan::bench {

struct HeadlessChromium {
  int port = 0;
  std::string error;
  std::string dir;
  browseruse::StartedChrome started;
  HeadlessChromium() {
    dir = NewTempDir("chromium");
    if (dir.empty()) {
      error = "chromium did not start: no folder for it in TMPDIR";
      return;
    }
    auto chrome = browseruse::ManagedChrome::Find(dir + "/profile");
    if (!chrome) {
      error = "chromium did not start: " + chrome.error().Message();
      return;
    }
    chrome->display = false;  // headless whatever the session has
    chrome->tmp = dir;
    // Not the browser's start page: Debian's loads a search engine's over
    // the network, and a peer's connect waits for that page to settle (a
    // name that never resolves held it for seconds, past its limit at times).
    chrome->url = "about:blank";
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    auto url = browseruse::EnsureManagedChrome(
        ctx, *chrome,
        [&](const std::string& endpoint) {
          auto version = browseruse::GetDevToolsVersion(ctx, endpoint);
          return version && version->status == 200;
        },
        &started);
    cancel();
    if (!url) {
      error = "chromium did not start: " + url.error().Message();
      return;
    }
    const std::string_view digits = std::string_view(*url).substr(url->rfind(':') + 1);
    std::from_chars(digits.data(), digits.data() + digits.size(), port);
  }
  ~HeadlessChromium() {
    End();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  HeadlessChromium(const HeadlessChromium&) = delete;
  HeadlessChromium& operator=(const HeadlessChromium&) = delete;
  std::string http() const { return "http://127.0.0.1:" + std::to_string(port); }

 private:
  // Waits up to ms for the process behind fd to end.
  static bool Ended(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
  }

  void End() {
    if (started.keeper <= 0) return;
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, started.keeper, 0));
    if (fd < 0) return;  // already gone (and reaped)
    ::kill(started.browser, SIGTERM);
    if (!Ended(fd, 10000)) {
      ::kill(started.keeper, SIGTERM);  // the keeper ends all of it
      (void)Ended(fd, 10000);
    }
    ::close(fd);
  }
};

inline HeadlessChromium& TheBrowser() {
  static HeadlessChromium* b = new HeadlessChromium;  // ended and its folder removed at exit by the atexit below
  static bool registered = [] {
    std::atexit([] { delete b; });
    return true;
  }();
  (void)registered;
  return *b;
}

}  // namespace vorlan::bench
