// Private to the package (and its tests): the steps behind the public
// functions of dupengine.h that the engine composes itself.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

// Every frame of map, in order (the frame ids made on the caller's thread).
std::vector<MapFrame> drainFrames(TokensMap& map);
// Detect over frames drained from a map, nothing skipped: the same look-ups
// and stores in the same order.
std::vector<Clone> detectFrames(const std::vector<MapFrame>& frames, Index& index, std::string_view format,
                                int min_lines, bool store);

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
