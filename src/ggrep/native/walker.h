// The parallel folder walk of the native library.
//
// Folders are jobs on one shared stack; each worker opens a folder, reads its
// ignore files once into a frame, lists it with d_type (a stat only where the
// file system gives no type) and hands every regular file it keeps to its own
// visitor while the folder is open, so files are opened with openat. Hidden
// entries are skipped unless an ignore file re-includes them, ".git" is
// dropped, links are not followed, and entries whose path would hold a
// newline or a tab are never yielded, since such a name could forge output
// records. The root is level 0; entries deeper than max_depth are not
// yielded. A root that is a file is visited as given.
//
// Threads: Walk runs `threads` workers and joins them before it returns. A
// fault inside a worker stops the walk and is thrown again on the caller's
// thread once every worker has ended.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vorlan::ggrep::native {

class FileVisitor {
 public:
  virtual ~FileVisitor() = default;
  // dirfd is the folder holding the file (AT_FDCWD for a file root, where
  // name is the path). False ends the walk.
  virtual bool Visit(int dirfd, const char* name, const std::string& path) = 0;
};

struct WalkOptions {
  std::string root;
  uint64_t max_depth = 20;
  size_t threads = 0;                 // 0: the walker's own choice
  std::atomic<bool>* stop = nullptr;  // set: workers quit at their next entry
};

void Walk(const WalkOptions& options, const std::function<std::unique_ptr<FileVisitor>()>& make);

}  // namespace vorlan::ggrep::native
