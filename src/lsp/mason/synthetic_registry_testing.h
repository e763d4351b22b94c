// A synthetic package-registry clone for tests and the benchmark: count
// package folders under <root>/packages, most of them linters and formatters,
// every tenth a language server with one npm command.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

namespace vorlan::lsp::mason::testing {

inline void WriteSyntheticRegistry(const std::string& root, int count) {
  for (int i = 0; i < count; ++i) {
    const std::string name = fmt::format("pkg-{:04d}", i);
    const bool lsp = i % 10 == 0;
    const std::string dir = root + "/packages/" + name;
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/package.yaml") << fmt::format(
        R"(---
name: {0}
description: |
  Synthetic package number {1}, a {2} for tests.
homepage: https://example.invalid/{0}
licenses:
  - MIT
languages:
  - Lang{3}
  - Other
categories:
  - {2}
source:
  id: pkg:npm/{0}@1.{1}.0
  extra_packages:
    - helper-{0}
  asset:
    - target: [linux_x64_gnu, darwin_arm64]
      file: {0}-{{{{version}}}}.tar.gz
      bin: {0}/bin/{0}
    - target: win_x64
      file: {0}.zip
bin:
  {0}: npm:{0}
share:
  {0}/: lib/
schemas:
  lsp: vscode:https://example.invalid/{0}/schema.json
)",
        name, i, lsp ? "LSP" : (i % 2 ? "Linter" : "Formatter"), i % 7);
  }
}

}  // namespace vorlan::lsp::mason::testing
