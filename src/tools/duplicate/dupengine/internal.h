// Private to the package (and its tests): the steps behind the public
// functions of dupengine.h that the engine composes itself.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "tools/duplicate/dupengine/dupengine.h"

namespace vorlan::tools::duplicate::dupengine {

// ASCII lower case (formats, extensions and file names compare so).
inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// TokenHash's letter of a kind: "L", "C", "P" or "W".
char hashLetter(Kind kind);

// The tokens of content kept by the options' mode, when at least a window
// of them is left (PrepareTokensMap's first steps).
std::optional<std::vector<Token>> prepareTokens(std::string_view content, std::string_view format,
                                                const Options& options);

// ---- Whole-folder scans ----
//
// A scan's index is dropped when the scan ends and no frame id leaves it,
// so its frames are keyed by a rolling hash instead of FrameHash: two
// polynomial hashes modulo 2^61 - 1, with bases drawn for each scan, over
// each token's XXH3-128 seeded with its hash letter. Equal token runs get
// equal keys; two different runs share a key (61 bits of the first hash and
// 32 of the second) with a chance below 2^-80.
struct ScanFrame {
  uint64_t key1 = 0;
  uint32_t key2 = 0;
  int32_t startLine = 0;
  int32_t endLine = 0;  // the line of the frame's last token
  bool operator==(const ScanFrame&) const = default;
};

class ScanKeys {
 public:
  ScanKeys();                        // bases drawn at random
  explicit ScanKeys(uint64_t seed);  // bases drawn from seed

  // The frames of tokens, one starting at every token as TokensMap::Next
  // gives them.
  std::vector<ScanFrame> Frames(const std::vector<Token>& tokens, int window) const;

 private:
  uint64_t b1_ = 0, b2_ = 0;
};

// The first frame stored under each key, for one format of a scan: all that
// Index::Get answers when frames are only ever added. One thread at a time.
class FirstSeen {
 public:
  struct Frame {
    SourceId source = kNoSource;
    int32_t startLine = 0;
    int32_t endLine = 0;
    bool operator==(const Frame&) const = default;
  };
  // The first frame under f's key; nothing when there was none, and then
  // f (of source) becomes the key's first.
  std::optional<Frame> FindOrAdd(const ScanFrame& f, SourceId source);
  // Fetch the memory of f's probe ahead of its FindOrAdd: its first slot,
  // then (once that is at hand) the entry it names when that may be f's.
  void PrefetchSlot(const ScanFrame& f) const;
  void PrefetchEntry(const ScanFrame& f) const;
  size_t Size() const { return entries_; }

 private:
  static constexpr uint32_t kChunkBits = 14;
  struct Entry {
    uint32_t key1[2];  // 4-byte parts, so that an entry takes 20 bytes
    Frame frame;
    uint64_t Key1() const {
      uint64_t k;
      std::memcpy(&k, key1, sizeof k);
      return k;
    }
  };
  Entry& entryAt(uint32_t e) const { return chunks_[e >> kChunkBits][e & ((1u << kChunkBits) - 1)]; }

  std::vector<uint64_t> slots_;  // (entry + 1) << 32 | key2; 0 for empty; linear probes
  std::vector<std::unique_ptr<Entry[]>> chunks_;
  uint32_t entries_ = 0;
};

// The clones of a scan's frames of source, given for each frame the first
// frame seen under its key before it (source kNoSource for none): Detect's
// growing and closing of candidates.
std::vector<Clone> scanClones(const std::vector<ScanFrame>& frames, SourceId source,
                              const std::vector<FirstSeen::Frame>& found, std::string_view format, int min_lines);

// One format of a scan, looked up by shards threads side by side: each owns
// the keys of its shard (a FirstSeen of its own) and goes through the files
// in the order they are added, so that every key meets its frames in the
// order one walk would. The thread that finishes a file last makes its
// clones and hands them to done. Add waits while a few dozen files are
// not finished, so that frames never pile up. With no shards there are no
// threads: Add looks the file up and hands its clones over itself.
class ScanLane {
 public:
  using Done = std::function<void(size_t file, std::vector<Clone> clones)>;
  ScanLane(size_t shards, std::string format, int min_lines, Done done);
  // Finish.
  ~ScanLane();
  ScanLane(const ScanLane&) = delete;
  ScanLane& operator=(const ScanLane&) = delete;

  // The next file of the format (file is the caller's number for it).
  void Add(size_t file, std::vector<ScanFrame> frames, SourceId source);
  // Waits until every file added is done and the threads have ended.
  void Finish();

 private:
  struct Work;
  void run(size_t shard);

  const std::string format_;
  const int min_lines_;
  const Done done_;
  std::mutex mu_;
  std::condition_variable more_;  // a file added, or finishing
  std::condition_variable room_;  // a file done
  std::deque<std::unique_ptr<Work>> queue_;  // files front_ to added_ - 1; guarded by mu_
  size_t front_ = 0;                         // guarded by mu_
  size_t added_ = 0;                         // guarded by mu_
  bool closed_ = false;                      // guarded by mu_
  std::vector<size_t> cursor_;               // each shard's next file; guarded by mu_
  std::vector<FirstSeen> seen_;              // each shard's, used by its thread only
  std::vector<std::thread> threads_;
};

// Every frame of map, in order (the frame ids made on the caller's thread).
std::vector<MapFrame> drainFrames(TokensMap& map);

// Clones inside one file: Detect against a fresh index, then refined line by
// line.
std::vector<Clone> detectSelfClones(std::string_view path, std::string_view text,
                                    std::string_view format, const Options& options);

// Re-derives raw self-clones of path from the text's lines: exact line
// equality at the clone's distance, no overlap, one clone per run.
std::vector<Clone> refineSelfClones(std::string_view path, std::string_view text,
                                    const std::vector<Clone>& clones, int min_lines);

// The clone with the snippet's side named path and put first; nothing when
// the clone does not concern path.
std::optional<Clone> mapSnippetCloneToFile(std::string_view folder, std::string_view snippet_id,
                                           std::string_view path, const Clone& clone);

// Whether two names (relative to folder, or absolute) are the same file.
bool sameClonePath(std::string_view folder, std::string_view a, std::string_view b);

// Line breaks of the file, counted in 32 KiB blocks and stopping after the
// block that reaches limit; the open error when it cannot be opened.
base::Result<int64_t> quickLineCount(const std::string& path, int64_t limit);

// SaveSnapshot with the encoded bytes written by write (a seam for tests).
using SnapshotWriter = std::function<base::Result<void>(int fd, std::string_view bytes)>;
base::Result<void> saveSnapshotWith(const std::string& path, const IndexSnapshot& snapshot,
                                    const SnapshotWriter& write);

// The snapshot file's bytes, and back.
std::string encodeSnapshot(const IndexSnapshot& snapshot);
base::Result<IndexSnapshot> decodeSnapshot(std::string_view bytes);

}  // namespace vorlan::tools::duplicate::dupengine
