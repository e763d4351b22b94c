// Test support: the test folder that checks the PDFs left in it, files,
// and the output of a command.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "testing/command.h"
#include "testing/temp_dir.h"

namespace vorlan::tools::pdfcreate::testsupport {

// stdout of a shell command; *status gets its exit status.
inline std::string run(const std::string& cmd, int* status = nullptr) {
  auto r = vorlan::testing::Sh(cmd);
  if (status) *status = r.exit_code;
  return std::move(r.out);
}

// A PDF the writer made must satisfy qpdf's structural check and let
// poppler extract its text without a single warning (poppler reports a
// malformed font map, cross-reference table or stream on stderr and carries
// on, so a clean exit status alone says little).
inline void expectWellFormedPDF(const std::string& path) {
  const std::string quoted = "'" + path + "'";
  int status = -1;
  std::string check = run("qpdf --check " + quoted + " 2>&1", &status);
  EXPECT_EQ(status, 0) << path << ": qpdf --check:\n" << check;
  std::string warnings = run("pdftotext " + quoted + " /dev/null 2>&1", &status);
  EXPECT_EQ(status, 0) << path;
  EXPECT_EQ(warnings, "") << path << ": pdftotext";
}

// The test's folder (testing/temp_dir.h), whose PDFs are checked: every PDF
// left in it when it goes (a file that begins "%PDF-") is checked with
// expectWellFormedPDF, so each document a test makes is checked whatever the
// test asserts itself; a file a test damages or encrypts on purpose is named
// with Unchecked.
class TempDir {
 public:
  ~TempDir() {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(path(), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file(ec) || unchecked_.count(it->path().string())) continue;
      char head[5] = {};
      std::ifstream(it->path(), std::ios::binary).read(head, sizeof head);
      if (std::string(head, sizeof head) == "%PDF-") expectWellFormedPDF(it->path().string());
    }
  }
  const std::string& path() const { return dir_.Str(); }
  std::string operator/(const std::string& name) const { return dir_ / name; }
  // A file (named inside the folder) that is not a whole PDF of the writer's.
  void Unchecked(const std::string& name) { unchecked_.insert(*this / name); }

 private:
  vorlan::testing::TempDir dir_{"pdfcreate"};
  std::set<std::string> unchecked_;
};

inline void writeBytes(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

inline std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace vorlan::tools::pdfcreate::testsupport
