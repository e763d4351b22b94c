// Test helpers: a private Xvfb (with openbox as the window manager) on a
// display number the server picks itself, so tests running side by side
// never share one, and child programs whose output lines a test reads.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/subprocess.h"

extern char** environ;

namespace vorlan::glimt::testdisplay {

// A child process with its standard output on a pipe (and, when asked, its
// standard input on another); killed on destruction. A child kept for the
// whole test program (a display) can be told to drop its standard error:
// if the program dies it outlives it, and the test's own standard error held
// open would keep the test's runner waiting for it.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {},
        bool pipe_input = false, bool discard_errors = false) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    int in_fds[2] = {-1, -1};
    if (pipe_input && pipe2(in_fds, O_CLOEXEC) != 0) {
      close(fds[0]);
      close(fds[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    if (pipe_input) posix_spawn_file_actions_adddup2(&actions, in_fds[0], 0);
    if (discard_errors) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // An extra entry replaces the process's own of that name: the first of
    // two would win, and a DISPLAY inherited from the program's runner would
    // send the child to another server.
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      const std::string name = entry.substr(0, entry.find('=') + 1);
      bool replaced = false;
      for (const auto& x : extra_env) replaced = replaced || x.rfind(name, 0) == 0;
      if (!replaced) env_strings.push_back(entry);
    }
    for (const auto& e : extra_env) env_strings.push_back(e);
    std::vector<char*> env;
    for (auto& e : env_strings) env.push_back(e.data());
    env.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    if (posix_spawnp(&pid_, cargs[0], &actions, nullptr, cargs.data(), env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fds[0];
    if (pipe_input) {
      close(in_fds[0]);
      in_ = in_fds[1];
    }
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) close(out_);
    if (in_ >= 0) close(in_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Running() const { return pid_ > 0; }

  // Writes text whole to the child's standard input; false without one or
  // when the child has gone.
  bool Write(const std::string& text) {
    if (in_ < 0) return false;
    for (size_t done = 0; done < text.size();) {
      const ssize_t n = write(in_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // The next whole line of output, or "" after the time-out or at the end.
  std::string ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char chunk[4096];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  std::string buffer_;
};

// Xvfb on a free display number, optionally with openbox running on it.
class Server {
 public:
  explicit Server(const std::string& screen = "1920x1080x24", bool window_manager = true) {
    // Xvfb's own choice (-displayfd) looks only at lock files, and a display
    // whose abstract socket another server holds (one in another container)
    // would send our clients there; so the number is picked here, among the
    // ones free of both, from a random start so parallel tests rarely meet.
    // -noreset: by default the server resets when its last client leaves,
    // and a client connecting during the reset is dropped ("Can't open
    // display"). A desktop always has clients; a test display often has
    // none between two short-lived programs (a clipboard paste probe, say).
    std::string number;
    unsigned seed = static_cast<unsigned>(getpid()) * 2654435761u ^
                    static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (int attempt = 0; attempt < 8 && number.empty(); ++attempt) {
      const int n = FreeDisplayNumber(100 + static_cast<int>((seed >> 4) % 800));
      seed = seed * 1103515245u + 12345u;
      xvfb_ = std::make_unique<Child>(std::vector<std::string>{
          "Xvfb", ":" + std::to_string(n), "-displayfd", "1", "-noreset", "-screen", "0", screen,
          "-nolisten", "tcp"},
          std::vector<std::string>{}, false, true);
      number = xvfb_->ReadLine(std::chrono::seconds(20));
    }
    if (number.empty()) return;
    name_ = ":" + number;
    // Taken as ready once a client gets an answer from it. The caps only
    // bound a server that never comes up; a loaded machine may take seconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Run({"xdotool", "getmouselocation"}).find("x:") == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) {
        // Never answered: reported as not started rather than handed out.
        xvfb_.reset();
        name_.clear();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (window_manager) {
      wm_ = std::make_unique<Child>(std::vector<std::string>{"openbox"},
                                    std::vector<std::string>{"DISPLAY=" + name_});
      // Ready once the manager announces itself on the root window.
      deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (Run({"wmctrl", "-m"}).find("Name:") == std::string::npos &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
    }
  }

  // ":N", or "" when the server did not start.
  const std::string& Name() const { return name_; }

  // Whether a window of probe_program (which prints "ready <id>" once its
  // window is mapped) gets shown within a few tries: one mapped while the
  // window manager is still starting is never shown, so windows that must
  // be seen wait for this first.
  bool AwaitMappedWindows(const std::string& probe_program) const {
    for (int i = 0; i < 20 && !name_.empty(); ++i) {
      Child probe({probe_program, "probe"}, {"DISPLAY=" + name_});
      if (probe.ReadLine(std::chrono::milliseconds(500)).rfind("ready ", 0) == 0) return true;
    }
    return false;
  }

  // A program's standard output, run against this display.
  std::string Run(const std::vector<std::string>& argv) const {
    base::ProcessSpec spec;
    spec.program = argv[0];
    spec.args.assign(argv.begin() + 1, argv.end());
    spec.env_additions = {"DISPLAY=" + name_};
    auto out = base::RunProcess(base::Context::Background(), spec);
    return out ? out->out : std::string();
  }

 private:
  static int FreeDisplayNumber(int from) {
    std::string sockets;
    if (FILE* f = fopen("/proc/net/unix", "r")) {
      char chunk[4096];
      for (size_t n; (n = fread(chunk, 1, sizeof chunk, f)) > 0;) sockets.append(chunk, n);
      fclose(f);
    }
    for (int n = from; n < from + 1000; ++n) {
      const std::string num = std::to_string(n);
      if (access(("/tmp/.X" + num + "-lock").c_str(), F_OK) == 0) continue;
      if (sockets.find("X11-unix/X" + num + "\n") != std::string::npos) continue;
      return n;
    }
    return from;
  }

  std::unique_ptr<Child> xvfb_;
  std::unique_ptr<Child> wm_;
  std::string name_;
};

}  // namespace vorlan::glimt::testdisplay
