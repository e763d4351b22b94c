// Test helpers shared by the repoconfig and projectstate tests: files with
// their parents, git commands and python's tomllib.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/gostr.h"
#include "base/json.h"
#include "base/vfs.h"
#include "testing/command.h"

namespace vorlan::repoconfig::testfixture {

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

// Runs a command line that must succeed (git with a fixed identity, no user
// configuration).
inline void MustRun(const std::string& cmd) {
  auto r =
      vorlan::testing::Sh(cmd, {.merge_stderr = true,
                                .env = {"GIT_CONFIG_GLOBAL=/dev/null", "GIT_CONFIG_NOSYSTEM=1", "GIT_AUTHOR_NAME=t",
                                        "GIT_AUTHOR_EMAIL=t@t", "GIT_COMMITTER_NAME=t", "GIT_COMMITTER_EMAIL=t@t"}});
  ASSERT_TRUE(r.ok()) << cmd << "\n" << r.Describe();
}

// Each file as python's tomllib reads it (as JSON), in one python run;
// a file tomllib rejects maps to {"error": text}.
inline base::Json ReadWithTomllib(const std::vector<std::string>& files) {
  std::vector<std::string> argv = {"python3", "-c",
                                   "import json, sys, tomllib\n"
                                   "out = {}\n"
                                   "for f in sys.argv[1:]:\n"
                                   "    try:\n"
                                   "        out[f] = tomllib.load(open(f, \"rb\"))\n"
                                   "    except Exception as e:\n"
                                   "        out[f] = {\"error\": str(e)}\n"
                                   "print(json.dumps(out))\n"};
  argv.insert(argv.end(), files.begin(), files.end());
  auto r = vorlan::testing::RunArgv(argv, {.merge_stderr = true});
  EXPECT_TRUE(r.ok()) << r.Describe();
  auto json = base::ParseJSON(r.out);
  EXPECT_TRUE(json.has_value()) << r.out;
  return json ? *json : base::Json();
}

}  // namespace vorlan::repoconfig::testfixture
