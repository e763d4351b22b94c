// Test-only: a headless Chromium on a free loopback DevTools port, in a
// user-data folder of its own, killed by its pid on destruction.
//
// The browser is ready when it prints its "DevTools listening on ws://..."
// line on standard error and its first tab answers a script; the constructor
// waits for those (or for the browser to exit) and nothing else, with a cap
// that only bounds a hang. What
// the browser printed is kept, so a browser that did not start fails the test
// with its own words rather than a connect time-out further on.
//
// Set-up (scripts/setup) installs /usr/bin/chromium: a test skips only when
// that file is missing (ChromiumInstalled), and fails when it is there but
// does not start (VORLAN_REQUIRE_CHROMIUM).
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "browseruse/page.h"
#include "testing/temp_dir.h"

namespace vorlan::browseruse::testfixture {

inline constexpr const char* kChromiumPath = "/usr/bin/chromium";

// A loaded machine can take many times the usual second to bring a browser
// up; this only bounds a browser that hangs.
inline constexpr std::chrono::seconds kChromiumStartLimit{60};

bool ChromiumInstalled();

class Chromium {
 public:
  // Extra switches go after the fixture's own.
  explicit Chromium(std::vector<std::string> extraArgs = {});
  ~Chromium();
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  bool ok() const { return port_ > 0; }
  // Why the browser is not there: its exit status or the wait that ran out,
  // then the last of what it printed.
  const std::string& error() const { return error_; }
  // The last few kilobytes the browser printed on standard error so far.
  std::string Output() const;
  int port() const { return port_; }
  std::string httpURL() const;  // "http://127.0.0.1:P"
  std::string wsURL() const;    // the browser's WebSocket URL
  // Ends the browser and its helpers and reaps it; the error text afterwards
  // says how it ended when it had not been started.
  void Kill();

 private:
  void readOutput();
  void stopReader();
  base::Result<void> firstPageAnswers();

  pid_t pid_ = -1;
  int port_ = 0;
  std::string wsPath_;
  vorlan::testing::TempDir dir_{"chromium"};
  std::string error_;
  int outFd_ = -1;
  int stopFds_[2] = {-1, -1};
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string output_;   // guarded by mu_: the tail of standard error
  bool eof_ = false;     // guarded by mu_
  std::string readyLine_;  // guarded by mu_
};

// Waits until predicate (a script expression) holds in a finished document
// of the page. Each check runs inside the page: it waits for the document's
// load event, and in a document where the predicate does not hold it stays
// pending until the page leaves that document, which ends its script
// context (the fixture's browser keeps no back-forward cache), and the next
// check runs in the new document. A check also ends after a while (two
// seconds, doubled after each check cut off), for the evaluation a
// committing navigation leaves unanswered. So the wait follows the
// page's own events, and the cap only bounds a page that never gets there.
bool WaitForPage(Page& page, const std::string& predicate, std::chrono::seconds timeout = kChromiumStartLimit);

// Waits until the page's document is the finished one at url. A new tab
// starts on a finished about:blank, and a loaded machine can take longer
// than the page's own navigation wait, so tests wait here instead.
bool WaitForDocumentAt(Page& page, const std::string& url, std::chrono::seconds timeout = kChromiumStartLimit);

}  // namespace vorlan::browseruse::testfixture

// In a test (or its SetUp): skips when set-up did not install Chromium, and
// fails with the browser's own error when it is installed but did not start.
#define VORLAN_REQUIRE_CHROMIUM(browser)                                                       \
  do {                                                                                         \
    if (!::vorlan::browseruse::testfixture::ChromiumInstalled()) {                             \
      GTEST_SKIP() << ::vorlan::browseruse::testfixture::kChromiumPath << " is not installed"; \
    }                                                                                          \
    ASSERT_TRUE((browser).ok()) << "chromium did not start: " << (browser).error();            \
  } while (0)
