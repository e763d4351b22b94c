// A temporary folder for the skills tests: files, folders and links written
// below it, removed with everything in it at the end.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/gostr.h"
#include "testing/temp_dir.h"

namespace vorlan::skills::testing {

class TestTree {
 public:
  TestTree() = default;
  TestTree(const TestTree&) = delete;
  TestTree& operator=(const TestTree&) = delete;

  const std::string& Root() const { return root_; }
  // rel below the root; an absolute path stays as it is.
  std::string Path(const std::string& rel) const {
    return base::PathIsAbs(rel) ? rel : base::PathJoin({root_, rel});
  }

  void Write(const std::string& rel, const std::string& content) const {
    std::string p = Path(rel);
    std::filesystem::create_directories(base::PathDir(p));
    std::ofstream(p, std::ios::binary) << content;
  }
  void Mkdir(const std::string& rel) const { std::filesystem::create_directories(Path(rel)); }
  void Link(const std::string& target, const std::string& rel) const {
    std::string p = Path(rel);
    std::filesystem::create_directories(base::PathDir(p));
    std::filesystem::create_symlink(target, p);
  }
  // A SKILL.md with this front matter and body.
  void Skill(const std::string& dir, const std::string& name, const std::string& description,
             const std::string& body = "Do the thing.\n") const {
    Write(dir + "/SKILL.md",
          "---\nname: " + name + "\ndescription: " + description + "\n---\n\n" + body);
  }

 private:
  vorlan::testing::TempDir tmp_{"skills"};
  const std::string root_ = tmp_.Str();
};

}  // namespace vorlan::skills::testing
