// Test and benchmark helper: a large generated tree with nested .gitignore
// files and no name from the built-in ignore tables, so that what a listing
// keeps is exactly what git reports as untracked and not ignored.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace vorlan::fileops::testing {

// Writes about `files` files under root (which must exist). Returns the
// number written.
inline int WriteGeneratedTree(const std::string& root, int files) {
  namespace stdfs = std::filesystem;
  auto put = [](const std::string& path, const char* content) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ssize_t n = ::write(fd, content, std::char_traits<char>::length(content));
    ::close(fd);
    return n >= 0;
  };
  put(root + "/.gitignore", "*.tmp\n!keep.tmp\nscratch/\n/top-only.c\n");
  int written = 0;
  // A chain deep enough to cross the listing's depth limit of 20.
  std::string chain = root;
  for (int d = 0; d < 24; ++d) {
    chain += "/c" + std::to_string(d);
    stdfs::create_directories(chain);
    put(chain + "/at.c", "x\n");
    ++written;
  }
  const char* names[] = {"a.c", "b.h", "c.tmp", "keep.tmp", "top-only.c", "d.md", "e.go", "f.py"};
  int dir = 0;
  while (written < files) {
    std::string a = root + "/p" + std::to_string(dir / 40);
    std::string b = a + "/q" + std::to_string(dir % 40);
    std::string folder = b + ((dir % 7 == 0) ? "/scratch" : (dir % 5 == 0) ? "/r/s" : "");
    stdfs::create_directories(folder);
    if (dir % 3 == 0) put(b + "/.gitignore", "*.md\n!d.md\ne.*\n");
    if (dir % 11 == 0) put(b + "/.gitignore", "!*.tmp\nsub-ignored/\n");
    for (int i = 0; i < 24 && written < files; ++i) {
      std::string name = std::to_string(i) + "-" + names[i % 8];
      put(folder + "/" + name, "x\n");
      ++written;
    }
    ++dir;
  }
  return written;
}

}  // namespace vorlan::fileops::testing
