// Test-only helpers of the filesystem package: a temporary tree on the real
// disk and a temporary HOME, both removed or restored when they go.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/vfs.h"
#include "testing/temp_dir.h"

namespace vorlan::tools::filesystem::testing {

// The test's folder (testing/temp_dir.h) with the links and removals the
// tool tests make in it.
class TempTree {
 public:
  const std::string& path() const { return dir_.Str(); }
  std::string operator/(const std::string& rel) const { return dir_ / rel; }

  // Parents are created as needed.
  void Write(const std::string& rel, std::string_view data) const { dir_.Write(rel, data); }
  void Mkdir(const std::string& rel) const { dir_.Mkdir(rel); }
  void Link(const std::string& target, const std::string& rel) const {
    ASSERT_EQ(::symlink(target.c_str(), (*this / rel).c_str()), 0) << rel;
  }
  void Remove(const std::string& rel) const { ASSERT_TRUE(disk_->Remove(*this / rel)); }

 private:
  base::FileSystemPtr disk_ = base::NewOsFs();
  vorlan::testing::TempDir dir_{"fs"};
};

// HOME points at a folder for the life of the value.
class HomeOverride {
 public:
  explicit HomeOverride(const std::string& home) {
    if (const char* old = std::getenv("HOME")) old_ = old;
    ::setenv("HOME", home.c_str(), 1);
  }
  ~HomeOverride() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  HomeOverride(const HomeOverride&) = delete;
  HomeOverride& operator=(const HomeOverride&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace vorlan::tools::filesystem::testing
