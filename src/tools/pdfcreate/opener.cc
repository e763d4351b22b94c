// Opening the finished PDF in the desktop's browser, and the system's MIME
// table.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/child_env.h"
#include "base/gostr.h"
#include "tools/pdfcreate/pdfcreate.h"

namespace vorlan::tools::pdfcreate {
namespace {

constexpr auto kOpenerWait = std::chrono::seconds(2);

std::string findOpener() {
  const char* path = std::getenv("PATH");
  if (!path) return "";
  for (const char* name : {"xdg-open", "x-www-browser", "www-browser"}) {
    std::string_view rest(path);
    while (true) {
      size_t colon = rest.find(':');
      std::string dir(rest.substr(0, colon));
      if (dir.empty()) dir = ".";
      std::string candidate = dir + "/" + name;
      struct stat st {};
      if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
        return candidate;
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return "";
}

bool keptInURLPath(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '/': case '$': case '&': case '+':
    case ',': case ':': case ';': case '=': case '@': return true;
    default: return false;
  }
}

}  // namespace

std::string fileURL(std::string_view absPath) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : absPath) {
    if (keptInURLPath(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool openGeneratedPDF(const std::string& url) {
  std::string opener = findOpener();
  if (opener.empty()) return false;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);

  std::vector<std::string> env = base::ChildEnvironment();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = opener, arg1 = url;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};

  pid_t pid = -1;
  int rc = posix_spawn(&pid, opener.c_str(), &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return false;

  const auto deadline = std::chrono::steady_clock::now() + kOpenerWait;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (got < 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Still running: a browser that stays open. Reaped when it ends.
  std::thread([pid] {
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
  return true;
}

std::string mimeTypeByExtension(std::string_view filename) {
  static const std::map<std::string, std::string> table = [] {
    std::map<std::string, std::string> t;
    std::ifstream in("/etc/mime.types");
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream fields(line);
      std::string type, ext;
      if (!(fields >> type)) continue;
      while (fields >> ext) t.emplace(base::ToLowerASCII(ext), type);
    }
    return t;
  }();
  size_t dot = filename.rfind('.');
  if (dot == std::string_view::npos) return "";
  auto it = table.find(base::ToLowerASCII(filename.substr(dot + 1)));
  return it == table.end() ? "" : it->second;
}

}  // namespace vorlan::tools::pdfcreate
