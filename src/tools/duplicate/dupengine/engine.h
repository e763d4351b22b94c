// The duplicate-code engine: one frame index over every eligible file of a
// folder, kept across runs in a snapshot file under the user's home
// (~/.vorlan/projects/<key>/dupindex) so that a later run re-reads only the
// files whose content changed, and checks of single files or loose snippets
// against that index.
//
// Threads: IndexDirectory and ScanAll start up to Options::Workers reader
// threads for their own run (the calling thread one of IndexDirectory's)
// and join them before returning. IndexDirectory's readers store their
// files' frames into the index themselves (it guards itself, shard by
// shard) and write the file table under its lock. ScanAll also starts, for each format, up to eight threads that
// look its frames up in the scan's own tables, split by key (Workers /
// formats when that is two or more, else none), joined before it returns.
// IsReady, FilesRead and the file-table readers may be called from any
// thread. IndexDirectory and ScanAll set the root (and IndexDirectory may
// replace the index) without a lock: run no other operation on the same
// engine while either runs. The other operations may run on any thread, one
// sequence at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tools/duplicate/dupengine/dupengine.h"

namespace vorlan::tools::duplicate::dupengine {

class Engine {
 public:
  explicit Engine(Options options);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Whether the last indexing run has finished.
  bool IsReady() const { return ready_.load(); }

  // Walks folder and brings the index up to date with it, reusing the
  // folder's snapshot when it was made with the same MinTokens and Mode.
  // A cancelled context starts no further reads; the files already read are
  // merged and the engine becomes ready with what it has. Errors: "walk
  // files: ..." (the engine stays not ready).
  base::Result<void> IndexDirectory(const base::Context& ctx, const std::string& folder);

  // Re-indexes one file (path relative to the root) from bytes; an unknown
  // extension leaves it out. The entry's modification time is 0.
  base::Result<void> IndexFile(const base::Context& ctx, const std::string& path,
                               std::string_view bytes);
  void RemoveFile(const std::string& path);

  // Clones of a text against the index; the index is not changed.
  std::vector<Clone> CheckSnippet(std::string_view text, std::string_view format) const;
  // Clones of a file's new text: repetitions inside it first (the path on
  // both sides), then clones with other files (the path first). The file is
  // re-indexed with the text. A blank path is CheckSnippet.
  std::vector<Clone> CheckFile(const std::string& path, std::string_view text,
                               std::string_view format);

  // Every clone of folder, found from scratch in a fresh index; the
  // engine's index, file table and readiness are left as they were.
  base::Result<std::vector<Clone>> ScanAll(const base::Context& ctx, const std::string& folder);

  // Writes the snapshot of the index and file table; nothing for an engine
  // without root or snapshot path.
  base::Result<void> SaveSnapshot();
  // SaveSnapshot; the engine stays usable.
  base::Result<void> Close();

  // ~/.vorlan/projects/<16 hex of sha256(root)>/dupindex, creating the key
  // folder; "" without root or home.
  std::string SnapshotPath() const;

  // The files of the list that need reading, after dropping what the list
  // no longer names; unchanged content only takes the new time.
  std::vector<WalkFile> FilterStaleFiles(const std::string& folder,
                                         const std::vector<WalkFile>& files);

  const Options& Opts() const { return opts_; }
  const std::string& Root() const { return root_; }
  // Files read for their content since the engine was made (reader tasks
  // and the stale filter's hash checks).
  uint64_t FilesRead() const { return files_read_.load(); }
  std::optional<FileEntry> Entry(const std::string& path) const;
  size_t FileCount() const;
  // Frames held; only between operations.
  size_t FrameCount() const { return idx_->FrameCount(); }
  const Index& GetIndex() const { return *idx_; }

 private:
  Options opts_;
  std::string root_;
  std::unique_ptr<Index> idx_;
  std::atomic<bool> ready_{false};
  std::atomic<uint64_t> files_read_{0};
  mutable std::mutex files_mu_;
  std::map<std::string, FileEntry> file_entries_;  // guarded by files_mu_
};

// A new engine with every default applied (WithDefaults): empty, not ready.
std::unique_ptr<Engine> New(Options options);

// The snapshot folder key of a root: the first 8 bytes of SHA-256 of the
// text exactly as given, in lower-case hex.
std::string SnapshotKey(std::string_view root);

// SHA-256 of bytes as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view bytes);

}  // namespace vorlan::tools::duplicate::dupengine
