// Test helpers shared by the repoconfig and projectstate tests: temporary
// folders, files with their parents, shell commands and python's tomllib.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/gostr.h"
#include "base/json.h"
#include "base/vfs.h"

namespace vorlan::repoconfig::testfixture {

// A fresh folder under /tmp, removed with everything in it at the end. The
// path is the real path, so results compare without link surprises.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = "/tmp/vorlan-rc-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    char buf[4096];
    path_ = ::realpath(tmpl.c_str(), buf) ? buf : tmpl;
  }
  ~TempDir() { base::NewOsFs()->RemoveAll(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return base::PathJoin({path_, rel}); }

 private:
  std::string path_;
};

inline void PutFile(base::FileSystem& fs, const std::string& path, std::string_view text) {
  ASSERT_TRUE(fs.MkdirAll(base::PathDir(path), 0755).has_value()) << path;
  ASSERT_TRUE(base::WriteFile(fs, path, text, 0644).has_value()) << path;
}

inline void PutFile(const std::string& path, std::string_view text) {
  auto disk = base::NewOsFs();
  PutFile(*disk, path, text);
}

inline std::string ReadDisk(const std::string& path) {
  auto disk = base::NewOsFs();
  auto text = base::ReadFile(*disk, path);
  return text ? *text : "<" + text.error().Message() + ">";
}

inline std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Runs a shell command; its standard output and error, and the exit status.
inline std::pair<std::string, int> Run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return {"popen failed", -1};
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Runs a command that must succeed (git with a fixed identity, no user
// configuration).
inline void MustRun(const std::string& cmd) {
  auto [out, rc] =
      Run("env GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 "
          "GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@t GIT_COMMITTER_NAME=t "
          "GIT_COMMITTER_EMAIL=t@t " +
          cmd);
  ASSERT_EQ(rc, 0) << cmd << "\n" << out;
}

// Each file as python's tomllib reads it (as JSON), in one python run;
// a file tomllib rejects maps to {"error": text}.
inline base::Json ReadWithTomllib(const std::vector<std::string>& files) {
  std::string cmd =
      "python3 -c 'import json, sys, tomllib\n"
      "out = {}\n"
      "for f in sys.argv[1:]:\n"
      "    try:\n"
      "        out[f] = tomllib.load(open(f, \"rb\"))\n"
      "    except Exception as e:\n"
      "        out[f] = {\"error\": str(e)}\n"
      "print(json.dumps(out))\n'";
  for (const auto& f : files) cmd += " " + ShellQuote(f);
  auto [out, rc] = Run(cmd);
  EXPECT_EQ(rc, 0) << out;
  auto json = base::ParseJSON(out);
  EXPECT_TRUE(json.has_value()) << out;
  return json ? *json : base::Json();
}

}  // namespace vorlan::repoconfig::testfixture
