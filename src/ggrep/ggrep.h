// Streaming search over the native search library (ggrep/native).
//
// SearchStream and SearchStreamFixed run one native search (regular
// expression or literal string) of a file or folder tree and hand each match
// to a callback as it arrives. The native side writes records into a pipe on a
// background thread; this side reads them on the calling thread, so the
// callback runs there, one match at a time, in stream order. A callback error
// closes the read end, which makes the native side stop at its next write, and
// is returned unchanged. A native match limit that cut the search short gives
// kErrTruncated after every match was delivered.
//
// Paths handed to the callback are relative to the searched folder (to the
// folder of a searched file, so a file shows its base name). Last, when the
// workspace's .vorlanignore hid files that git tracks, the callback gets one
// "summary" message with their number, as rg's stream ends with one.
//
// top is where ignore files count from outside a repository (the
// workspace's root when path lies below it); empty: path itself.
//
// Threads: each search starts one background thread for the native call
// (which runs its own workers) and returns once the native call has ended, or
// after 5 minutes of waiting for it; the thread then finishes on its own. The
// first search makes the process ignore SIGPIPE for good. Searches may be
// started from any thread, but the native library does not serialise them;
// callers that want one at a time hold a lock (filesystem::GGrepService).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorlan::ggrep {

struct RipgrepMatch {
  struct Text {
    std::string text;
  };
  struct Data {
    Text path;
    Text lines;
    int64_t line_number = 0;
  };
  struct Stats {
    uint64_t tracked_left_out = 0;  // files git tracks that .vorlanignore hid
  };
  std::string type;  // "match", or "summary" (only stats set)
  Data data;
  Stats stats;
};

using MatchCallback = std::function<base::Result<void>(const RipgrepMatch&)>;

// "ggrep results truncated due to match limit"
extern const base::Error kErrTruncated;

base::Result<void> SearchStream(std::string_view pattern, std::string_view path,
                                const MatchCallback& callback, std::string_view top = {});
base::Result<void> SearchStreamFixed(std::string_view pattern, std::string_view path,
                                     const MatchCallback& callback, std::string_view top = {});

// ---- the pieces below, for tests ----

// The native entry points' signature.
using NativeEntry = int (*)(const char* pattern, const char* path, const char* top, int fd,
                            char** error_text);

// SearchStream over any entry point, waiting at most wait_limit for it once
// reading has ended.
base::Result<void> searchWith(NativeEntry entry, std::string_view entry_name,
                              std::string_view pattern, std::string_view path,
                              std::string_view top, const MatchCallback& callback,
                              std::chrono::milliseconds wait_limit = std::chrono::minutes(5));

void ignoreSIGPIPE();
// Takes ownership of error_text (freed with ggrep_wrapper_string_free).
base::Error ggrepStatusError(std::string_view entry_name, int status, char* error_text);
std::string matchPathBase(std::string_view path);
std::string relativeMatchPath(std::string_view base, std::string_view match_path);

}  // namespace vorlan::ggrep
