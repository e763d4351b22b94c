// One headless Chromium for a benchmark program, started on first use by the
// program's own launcher with a profile folder of its own. It runs under a
// keeper and ends with the benchmark program; the folder goes at exit. port
// stays 0 when it did not come up.
#pragma once

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/context.h"
#include "browseruse/devtools_version.h"
#include "browseruse/managed_chrome.h"

namespace vorlan::bench {

struct HeadlessChromium {
  int port = 0;
  std::string dir;
  HeadlessChromium() {
    char tmpl[] = "/tmp/vorlan-bench-chromium-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    dir = tmpl;
    auto chrome = browseruse::ManagedChrome::Find(dir);
    if (!chrome) return;
    chrome->display = false;  // headless whatever the session has
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    auto url = browseruse::EnsureManagedChrome(ctx, *chrome, [&](const std::string& endpoint) {
      auto version = browseruse::GetDevToolsVersion(ctx, endpoint);
      return version && version->status == 200;
    });
    cancel();
    if (!url) return;
    const std::string_view digits = std::string_view(*url).substr(url->rfind(':') + 1);
    std::from_chars(digits.data(), digits.data() + digits.size(), port);
  }
  ~HeadlessChromium() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  HeadlessChromium(const HeadlessChromium&) = delete;
  HeadlessChromium& operator=(const HeadlessChromium&) = delete;
  std::string http() const { return "http://127.0.0.1:" + std::to_string(port); }
};

inline HeadlessChromium& TheBrowser() {
  static HeadlessChromium* b = new HeadlessChromium;  // its folder removed at exit by the atexit below
  static bool registered = [] {
    std::atexit([] { delete b; });
    return true;
  }();
  (void)registered;
  return *b;
}

}  // namespace vorlan::bench
