// The desktop window against a browser showing the same page: time from
// process start until the front end's script has run, and the memory of
// the whole process tree (the program with WebKit's web and network
// processes; chromium with its zygote, renderer and GPU processes) once it
// has. Peer: Debian's chromium --app= on the same page from a loopback
// server, on the same Xvfb display, in the same run.
//
// "Script has run" is the same moment for both: the program's front end
// logs "[fe] front end loaded" through the local API as app.js starts; the
// browser's copy of the page ends with a module script after app.js that
// fetches /__loaded from the server. Memory is the sum of PSS (proportional set
// size, so shared pages are not counted twice) over the tree, in MiB.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "checked_run.h"
#include "desktop/shell/assets.h"
#include "testing/http_server.h"

extern char** environ;

namespace vorlan::desktop {
const shell::Bundle& FrontendBundle();
}

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool OnPath(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

pid_t Spawn(std::vector<std::string> args, const std::vector<std::string>& extra_env, const fs::path& err_file,
            const fs::path& cwd) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const auto& x : extra_env) env.push_back(x);
  std::vector<char*> c_args, c_env;
  for (auto& a : args) c_args.push_back(a.data());
  c_args.push_back(nullptr);
  for (auto& e : env) c_env.push_back(e.data());
  c_env.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, c_args[0], &fa, &attr, c_args.data(), c_env.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return pid;
}

// Every descendant of root, root included.
std::vector<pid_t> Tree(pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = Slurp(e.path() / "stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent[std::stoi(name)] = ppid;
  }
  std::vector<pid_t> out = {root};
  for (size_t i = 0; i < out.size(); ++i) {
    for (const auto& [pid, pp] : parent) {
      if (pp == out[i]) out.push_back(pid);
    }
  }
  return out;
}

double TreePssMiB(pid_t root) {
  double kib = 0;
  for (pid_t p : Tree(root)) {
    std::istringstream in(Slurp(fs::path("/proc") / std::to_string(p) / "smaps_rollup"));
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("Pss:", 0) == 0) kib += std::atof(line.c_str() + 4);
    }
  }
  return kib / 1024.0;
}

void EndGroup(pid_t pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, WNOHANG);
}

// An Xvfb display for the whole run.
class Display {
 public:
  Display() {
    if (!OnPath("Xvfb")) return;
    for (int n = 90 + ::getpid() % 50; n < 200 && name_.empty(); ++n) {
      if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n))) continue;
      std::vector<std::string> args = {"Xvfb", ":" + std::to_string(n), "-screen", "0", "1920x1080x24", "-nolisten",
                                       "tcp"};
      pid_ = Spawn(args, {}, "/dev/null", {});
      for (int i = 0; i < 100 && !fs::exists("/tmp/.X11-unix/X" + std::to_string(n)); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n))) name_ = ":" + std::to_string(n);
    }
  }
  ~Display() { EndGroup(pid_); }
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

Display& TheDisplay() {
  static Display d;
  return d;
}

// Polls until done or the limit; false on time-out.
template <class F>
bool WaitUntil(F done, std::chrono::seconds limit) {
  auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void BM_VorlanWindowFirstScript(benchmark::State& state) {
  if (TheDisplay().name().empty()) return vorlan::bench::SkipUnavailable(state, "Xvfb is not installed");
  fs::path base = fs::temp_directory_path() / ("vorlan_window_bench_" + std::to_string(::getpid()));
  double pss = 0;
  for (auto _ : state) {
    fs::remove_all(base);
    fs::create_directories(base / "home");
    fs::create_directories(base / "work");
    auto start = Clock::now();
    pid_t pid = Spawn({VORLAN_PROGRAM},
                      {"DISPLAY=" + TheDisplay().name(), "HOME=" + (base / "home").string(),
                       "VORLAN_DESKTOP_DATA_DIR=" + (base / "data").string(), "SHELL=/bin/true"},
                      base / "stderr", base / "work");
    bool ok = WaitUntil([&] { return Slurp(base / "stderr").find("[fe] front end loaded") != std::string::npos; },
                        std::chrono::seconds(30));
    auto took = Clock::now() - start;
    if (ok) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));  // settled
      pss = TreePssMiB(pid);
    }
    EndGroup(pid);
    if (!ok) return state.SkipWithError("the program did not load its page");
    state.SetIterationTime(std::chrono::duration<double>(took).count());
  }
  state.counters["pss_mib"] = pss;
  fs::remove_all(base);
}
BENCHMARK(BM_VorlanWindowFirstScript)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

size_t Loaded(const vorlan::testing::HttpServer& server) {
  size_t n = 0;
  for (const auto& r : server.Requests()) {
    if (r.path == "/__loaded") ++n;
  }
  return n;
}

void BM_ChromiumAppFirstScript(benchmark::State& state) {
  if (TheDisplay().name().empty()) return vorlan::bench::SkipUnavailable(state, "Xvfb is not installed");
  if (!OnPath("chromium")) return vorlan::bench::SkipUnavailable(state, "chromium is not installed");
  const auto& bundle = vorlan::desktop::FrontendBundle();
  // The page's policy allows scripts of its own origin only, so the mark is
  // a module script after app.js (modules run in document order).
  std::string index(bundle.at("index.html"));
  index.replace(index.rfind("</body>"), 7, "<script type=\"module\" src=\"/__mark.js\"></script></body>");
  vorlan::testing::HttpServer server;
  if (!server.Start()) return state.SkipWithError("no loopback server");
  server.Route("GET", "/").Always(
      vorlan::testing::Reply::Text(200, index).WithHeader("Content-Type", "text/html; charset=utf-8"));
  for (const auto& [name, bytes] : bundle) {
    if (name == "index.html") continue;
    server.Route("GET", "/" + name)
        .Always(vorlan::testing::Reply::Text(200, std::string(bytes))
                    .WithHeader("Content-Type", vorlan::desktop::shell::ContentTypeFor(name)));
  }
  server.Route("GET", "/__mark.js")
      .Always(vorlan::testing::Reply::Text(200, "fetch('/__loaded');")
                  .WithHeader("Content-Type", "text/javascript; charset=utf-8"));
  server.Route("GET", "/__loaded").Always(vorlan::testing::Reply::Text(200, "ok"));
  server.Route("GET", "/favicon.ico").Always(vorlan::testing::Reply::Status(404));
  fs::path base = fs::temp_directory_path() / ("vorlan_chromium_bench_" + std::to_string(::getpid()));
  double pss = 0;
  for (auto _ : state) {
    fs::remove_all(base);
    fs::create_directories(base);
    size_t before = Loaded(server);
    auto start = Clock::now();
    pid_t pid = Spawn({"chromium", "--app=" + server.url() + "/", "--user-data-dir=" + (base / "profile").string(),
                       "--no-first-run", "--no-default-browser-check", "--no-sandbox", "--window-size=1280,860",
                       "--disable-background-networking"},
                      // Its singleton socket and scratch files go with base.
                      {"DISPLAY=" + TheDisplay().name(), "TMPDIR=" + base.string()}, base / "stderr", {});
    bool ok = WaitUntil([&] { return Loaded(server) > before; },
                        std::chrono::seconds(60));
    auto took = Clock::now() - start;
    if (ok) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      pss = TreePssMiB(pid);
    }
    EndGroup(pid);
    if (!ok) return state.SkipWithError("chromium did not load the page");
    state.SetIterationTime(std::chrono::duration<double>(took).count());
  }
  state.counters["pss_mib"] = pss;
  fs::remove_all(base);
}
BENCHMARK(BM_ChromiumAppFirstScript)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
