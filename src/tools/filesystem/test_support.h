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

namespace vorlan::tools::filesystem::testing {

class TempTree {
 public:
  TempTree() {
    char tmpl[] = "/tmp/vorlan-fs-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    // The real path, so expectations need not care how /tmp is reached.
    char* real = ::realpath(tmpl, nullptr);
    path_ = real ? real : tmpl;
    std::free(real);
  }
  ~TempTree() { (void)disk_->RemoveAll(path_); }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

  // Parents are created as needed.
  void Write(const std::string& rel, std::string_view data) const {
    std::string full = *this / rel;
    auto slash = full.rfind('/');
    ASSERT_TRUE(disk_->MkdirAll(full.substr(0, slash), 0755));
    ASSERT_TRUE(base::WriteFile(*disk_, full, data, 0644)) << full;
  }
  void Mkdir(const std::string& rel) const { ASSERT_TRUE(disk_->MkdirAll(*this / rel, 0755)); }
  void Link(const std::string& target, const std::string& rel) const {
    ASSERT_EQ(::symlink(target.c_str(), (*this / rel).c_str()), 0) << rel;
  }
  void Remove(const std::string& rel) const { ASSERT_TRUE(disk_->Remove(*this / rel)); }

 private:
  base::FileSystemPtr disk_ = base::NewOsFs();
  std::string path_;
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
