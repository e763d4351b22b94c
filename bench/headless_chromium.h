// One headless Chromium for a benchmark program, started on first use with a
// profile folder of its own and killed (with its process group) at exit.
// port stays 0 when it did not come up.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace vorlan::bench {

struct HeadlessChromium {
  pid_t pid = -1;
  int port = 0;
  std::string dir;
  HeadlessChromium() {
    char tmpl[] = "/tmp/vorlan-bench-chromium-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    dir = tmpl;
    std::vector<std::string> args = {"chromium", "--headless=new", "--no-sandbox", "--disable-gpu",
                                     "--no-first-run", "--remote-debugging-port=0",
                                     "--user-data-dir=" + dir, "about:blank"};
    pid = ::fork();
    if (pid == 0) {
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::setpgid(0, 0);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("chromium", argv.data());
      ::_exit(127);
    }
    for (int i = 0; i < 600 && port == 0; ++i) {
      std::ifstream in(dir + "/DevToolsActivePort");
      if (!(in >> port)) port = 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~HeadlessChromium() {
    if (pid > 0) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  HeadlessChromium(const HeadlessChromium&) = delete;
  HeadlessChromium& operator=(const HeadlessChromium&) = delete;
  std::string http() const { return "http://127.0.0.1:" + std::to_string(port); }
};

inline HeadlessChromium& TheBrowser() {
  static HeadlessChromium* b = new HeadlessChromium;  // killed at exit by the atexit below
  static bool registered = [] {
    std::atexit([] { delete b; });
    return true;
  }();
  (void)registered;
  return *b;
}

}  // namespace vorlan::bench
