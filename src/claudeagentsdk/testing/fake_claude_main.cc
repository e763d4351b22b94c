// fake-claude: stands in for the Claude Code command-line agent in tests.
//
// Writes {"argv":[...],"cwd":...,"env":[...],"pid":n} to the file named by
// FAKE_CLAUDE_RECORD (when set), appends every standard-input line it reads
// to the file named by FAKE_CLAUDE_STDIN_LOG (when set), then plays the
// script named by
// FAKE_CLAUDE_SCRIPT: one JSON object a line, each one step:
//   {"expect": {...}, "capture": "v"}  read a stdin line whose keys match
//                                      (objects match as subsets, arrays
//                                      element by element); its
//                                      request_id is kept as variable v
//   {"expect_set": [{"match": {...}, "capture": "v"}, ...]}
//                                      as many stdin lines, in any order,
//                                      each matching one unmatched item
//   {"expect_eof": true}               read stdin to its end
//   {"send": "text" | {...}}           a stdout line; {{v}} is replaced
//   {"send": ..., "repeat": n}         the same line n times
//   {"raw": "bytes"}                   stdout bytes without a newline
//   {"big_line": n}                    one line of exactly n bytes: {"a":"xx..."}
//   {"stderr": "text"}                 standard-error bytes
//   {"sleep_ms": n}
//   {"close_stdout": true}
//   {"spawn_holder": ms}               a grandchild that keeps stderr open for ms
//   {"exit": code}
//   {"kill_self": signal}
//   {"play_file": path}                copy a file to stdout
//   {"write_file": {"path": p, "content": c}}  write a file, as the agent's
//                                      own tools do
// A failed expectation writes "fake-claude: ..." on stderr and exits 3.
// At the end of the script the program exits 0.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "base/file_io.h"
#include "base/json.h"

extern char** environ;

namespace {

using vorlan::base::Json;

void writeAll(int fd, std::string_view s) {
  if (!vorlan::base::WriteAll(fd, s)) std::exit(4);
}

[[noreturn]] void fail(const std::string& why) {
  writeAll(2, "fake-claude: " + why + "\n");
  std::exit(3);
}

bool matches(const Json& want, const Json& got) {
  if (want.is_object()) {
    if (!got.is_object()) return false;
    for (const auto& [k, v] : want.items()) {
      if (!got.contains(k) || !matches(v, got[k])) return false;
    }
    return true;
  }
  if (want.is_array()) {
    if (!got.is_array() || got.size() != want.size()) return false;
    for (size_t i = 0; i < want.size(); ++i) {
      if (!matches(want[i], got[i])) return false;
    }
    return true;
  }
  return want == got;
}

std::string substitute(std::string text, const std::map<std::string, std::string>& vars) {
  for (const auto& [k, v] : vars) {
    const std::string key = "{{" + k + "}}";
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + v.size())) {
      text.replace(at, key.size(), v);
    }
  }
  return text;
}

void logLine(const std::string& line) {
  static const char* path = std::getenv("FAKE_CLAUDE_STDIN_LOG");
  if (path == nullptr || line.empty()) return;
  std::ofstream(path, std::ios::app) << line << "\n";
}

std::string readLine(bool* eof) {
  std::string line;
  char c;
  for (;;) {
    ssize_t n = ::read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *eof = true;
      logLine(line);
      return line;
    }
    if (c == '\n') {
      logLine(line);
      return line;
    }
    line.push_back(c);
  }
}


}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_DFL);
  if (const char* path = std::getenv("FAKE_CLAUDE_RECORD")) {
    Json doc = Json::object();
    Json args = Json::array();
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    doc["argv"] = args;
    char cwd[4096] = "";
    if (::getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = 0;
    doc["cwd"] = cwd;
    Json env = Json::array();
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    doc["env"] = env;
    doc["pid"] = static_cast<long long>(::getpid());
    std::ofstream(path) << vorlan::base::DumpJSON(doc);
  }
  const char* script_path = std::getenv("FAKE_CLAUDE_SCRIPT");
  if (script_path == nullptr) return 0;
  std::ifstream script(script_path);
  std::map<std::string, std::string> vars;
  std::string step_text;
  while (std::getline(script, step_text)) {
    if (step_text.empty()) continue;
    auto parsed = vorlan::base::ParseJSON(step_text);
    if (!parsed || !parsed->is_object()) fail("bad script line: " + step_text);
    const Json& step = *parsed;
    if (step.contains("expect")) {
      bool eof = false;
      std::string line = readLine(&eof);
      if (eof && line.empty()) fail("stdin ended before " + step_text);
      auto got = vorlan::base::ParseJSON(line);
      if (!got || !matches(step["expect"], *got)) fail("unexpected line: " + line);
      if (step.contains("capture")) {
        const Json& id = (*got)["request_id"];
        vars[step["capture"].get<std::string>()] = id.is_string() ? id.get<std::string>() : id.dump();
      }
    } else if (step.contains("expect_set")) {
      Json items = step["expect_set"];
      std::vector<bool> used(items.size(), false);
      for (size_t n = 0; n < items.size(); ++n) {
        bool eof = false;
        std::string line = readLine(&eof);
        if (eof && line.empty()) fail("stdin ended before " + step_text);
        auto got = vorlan::base::ParseJSON(line);
        if (!got) fail("unparsable line: " + line);
        size_t k = 0;
        while (k < items.size() && (used[k] || !matches(items[k]["match"], *got))) ++k;
        if (k == items.size()) fail("unexpected line: " + line);
        used[k] = true;
        if (items[k].contains("capture")) {
          const Json& id = (*got)["request_id"];
          vars[items[k]["capture"].get<std::string>()] = id.is_string() ? id.get<std::string>() : id.dump();
        }
      }
    } else if (step.contains("expect_eof")) {
      bool eof = false;
      while (!eof) (void)readLine(&eof);
    } else if (step.contains("send")) {
      const Json& s = step["send"];
      std::string line = substitute(s.is_string() ? s.get<std::string>() : vorlan::base::DumpJSON(s), vars) + "\n";
      int repeat = step.value("repeat", 1);
      for (int i = 0; i < repeat; ++i) writeAll(1, line);
    } else if (step.contains("raw")) {
      writeAll(1, substitute(step["raw"].get<std::string>(), vars));
    } else if (step.contains("big_line")) {
      long long n = step["big_line"].get<long long>();
      writeAll(1, "{\"a\":\"");
      std::string chunk(1 << 16, 'x');
      long long body = n - 8;
      while (body > 0) {
        long long k = std::min<long long>(body, static_cast<long long>(chunk.size()));
        writeAll(1, std::string_view(chunk.data(), static_cast<size_t>(k)));
        body -= k;
      }
      writeAll(1, "\"}\n");
    } else if (step.contains("stderr")) {
      writeAll(2, step["stderr"].get<std::string>());
    } else if (step.contains("sleep_ms")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(step["sleep_ms"].get<int>()));
    } else if (step.contains("close_stdout")) {
      ::close(1);
    } else if (step.contains("spawn_holder")) {
      int ms = step["spawn_holder"].get<int>();
      pid_t pid = ::fork();
      if (pid == 0) {
        int null_fd = ::open("/dev/null", O_RDWR);
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        ::_exit(0);
      }
    } else if (step.contains("exit")) {
      std::exit(step["exit"].get<int>());
    } else if (step.contains("kill_self")) {
      ::kill(::getpid(), step["kill_self"].get<int>());
      ::pause();
    } else if (step.contains("write_file")) {
      const Json& w = step["write_file"];
      std::ofstream(w["path"].get<std::string>(), std::ios::binary) << w["content"].get<std::string>();
    } else if (step.contains("play_file")) {
      int fd = ::open(step["play_file"].get<std::string>().c_str(), O_RDONLY);
      if (fd < 0) fail("cannot open " + step_text);
      char buf[1 << 16];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        writeAll(1, std::string_view(buf, static_cast<size_t>(n)));
      }
      ::close(fd);
    } else {
      fail("unknown step: " + step_text);
    }
  }
  return 0;
}
