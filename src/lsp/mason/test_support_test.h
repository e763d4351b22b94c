// Fixtures of the installer's tests: files written with their folders, a
// registry clone laid out as package.yaml files, and small commands.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/command.h"

namespace vorlan::lsp::mason::testing {

inline void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

inline bool IsLink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

inline std::string LinkTarget(const std::string& path) {
  std::error_code ec;
  return std::filesystem::read_symlink(path, ec).string();
}

// Every path below dir (relative, sorted), links not followed.
inline std::vector<std::string> ListTree(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    out.push_back(it->path().lexically_relative(dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Runs a program to its end; its output, or a test failure.
inline std::string RunTool(const std::string& program, std::vector<std::string> args, const std::string& dir = "") {
  args.insert(args.begin(), program);
  auto r = vorlan::testing::RunArgv(args, {.dir = dir});
  EXPECT_TRUE(r.ok()) << program << ": " << r.Describe();
  return r.out;
}

// Runs a python3 program with arguments.
inline std::string Python(const std::string& code, std::vector<std::string> args = {}) {
  args.insert(args.begin(), {"-c", code});
  return RunTool("python3", std::move(args));
}

// A registry clone at root: packages/<folder>/package.yaml for each entry.
inline void WriteClone(const std::string& root, const std::vector<std::pair<std::string, std::string>>& packages) {
  std::filesystem::create_directories(root + "/packages");
  for (const auto& [folder, yaml] : packages) WriteFile(root + "/packages/" + folder + "/package.yaml", yaml);
}

// A package.yaml of category LSP with one github asset.
inline std::string GithubPackageYAML(const std::string& name, const std::string& id, const std::string& file,
                                     const std::string& bin, const std::string& command,
                                     const std::string& sha256 = "") {
  std::string y = "name: " + name + "\ndescription: " + name + " server\nhomepage: https://example.invalid/" + name +
                  "\nlanguages: [Python]\ncategories: [LSP]\nsource:\n  id: " + id +
                  "\n  asset:\n    - target: [linux_x64_gnu, linux_x64_musl]\n      file: " + file +
                  "\n      bin: " + bin + "\n";
  if (!sha256.empty()) y += "      sha256: " + sha256 + "\n";
  y += "bin:\n  " + command + ": \"{{source.asset.bin}}\"\n";
  return y;
}

}  // namespace vorlan::lsp::mason::testing
