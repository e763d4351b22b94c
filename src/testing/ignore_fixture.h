// A generated folder tree that exercises ignore rules and search edge cases.
//
// IgnoreFixture writes, under a fresh temporary folder:
//   home/                  a HOME whose .gitconfig names a global excludes
//                          file ("~/global-excludes": globalx.txt), and an
//   home/.config/          XDG_CONFIG_HOME whose git/ignore (xdgx.txt) must
//                          lose to it;
//   tree/repo/             a real git repository: nested .gitignore files with
//                          negations, "build/", "**/gen", "/rootonly.txt",
//                          classes, a ".ignore" (ripgrep's file, which the
//                          file tools do not read), ".git/info/exclude", hidden
//                          files and folders, links to a file and a folder, a
//                          small file with a NUL, a large file whose NUL lies
//                          far past its last earlier match, CRLF lines, a
//                          Latin-1 line, a last line without a newline, a
//                          25-deep chain, names with a space, a newline and a
//                          tab;
//   tree/plain/            a folder outside any repository, with a .gitignore
//                          and a .ignore.
// Most text lines hold the word "alpha"; some hold "foo", "bar", "abcx".
// copies > 1 repeats repo's content in numbered sub-folders (a larger tree
// for benchmarks).
//
// Env() gives HOME and XDG_CONFIG_HOME for searches that must see the
// fixture's global git settings; ScopedEnv sets them in this process.
//
// Only tests and benchmarks use this. Not thread-safe: build fixtures before
// starting threads that read the environment.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vorlan::testing {

struct IgnoreFixtureOptions {
  int copies = 1;
  bool init_git = true;  // run `git init` in repo
};

class IgnoreFixture {
 public:
  static base::Result<IgnoreFixture> Create(IgnoreFixtureOptions options = {});
  IgnoreFixture(IgnoreFixture&& other) noexcept;
  IgnoreFixture& operator=(IgnoreFixture&&) = delete;
  ~IgnoreFixture();

  const std::string& Base() const { return base_; }  // the temporary folder
  std::string Tree() const { return base_ + "/tree"; }
  std::string Repo() const { return base_ + "/tree/repo"; }
  std::string Plain() const { return base_ + "/tree/plain"; }
  std::string Home() const { return base_ + "/home"; }
  std::string XdgConfigHome() const { return base_ + "/home/.config"; }
  std::vector<std::string> Env() const;

  // Writes a file below the fixture's base folder, making its folders.
  base::Result<void> Write(const std::string& rel, std::string_view content) const;

 private:
  explicit IgnoreFixture(std::string base) : base_(std::move(base)) {}
  std::string base_;
};

// Sets environment variables for its lifetime and restores them after.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::vector<std::string>& assignments);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace vorlan::testing
