// The duplicate-code detector's engine parts: source text becomes typed
// tokens (through langmap's scanners), the tokens are thinned by a detection
// mode and hashed, and every run of a fixed number of tokens (a frame) is
// hashed again from the token hashes. Frames are kept in an Index, persisted
// as a snapshot file, and walked against the index to find clones.
//
// Memory layout: a frame id is 10 raw bytes (the first 20 hex digits of an
// MD5), written as hex only at the snapshot and report edges; a source (a
// path or snippet id) is interned once per process and carried as a 32-bit
// SourceId; an index stores a frame as {source, start, end} under its id.
//
// Threads: nothing here starts a thread but WalkFiles, which joins the
// walker's threads before it returns. Tokenising, hashing and the ignore
// rules are pure or read-only and run on any number of threads; a TokensMap
// belongs to one thread at a time; Index guards itself with reader-writer
// locks, one per format and shard of frame ids (an operation on one id is
// atomic; Store and RemoveSource take the shards one at a time, and a
// sequence of operations is not atomic). The source interner is safe from
// any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace vorlan::tools::duplicate::dupengine {

// ---- Tokens ----------------------------------------------------------------

enum class Kind : uint8_t {
  kKeyword,
  kName,
  kString,
  kNumber,
  kOperator,
  kPunctuation,
  kComment,
  kText,
  kEmpty,
  kNewLine
};

// "keyword", "name", ..., "empty", "new_line".
std::string_view KindName(Kind kind);

// The kind of a dotted token type of the taxonomy ("Literal.String.Double"):
// the table's entry, else the entry of its top-level group, else text.
Kind KindOfTokenType(std::string_view type);

struct Token {
  Kind Type = Kind::kText;
  std::string Value;  // never a line break, except "\n" of a new_line token
  int Line = 0;       // 1-based
  int Col = 0;        // 1-based, in bytes

  bool operator==(const Token&) const = default;
};

// The tokens of content in a format (a lexer name, alias or file extension,
// any case); a format without a tokenising lexer is plain text split at line
// breaks.
base::Result<std::vector<Token>> Tokenize(std::string_view content, std::string_view format);

// The mode filter: "strict" keeps all; "weak" drops comment, empty and
// new_line tokens; anything else ("mild" included) drops empty and new_line.
std::vector<Token> FilterTokens(std::vector<Token> tokens, std::string_view mode);

// The lower-cased name of the lexer whose file patterns match path, or "".
std::string FormatFromPath(std::string_view path);

// Lower-case extension -> format, over the lexers that tokenise, the first
// lexer in name order keeping an extension. Built anew on every call.
std::map<std::string, std::string> SupportedExtensions();

// ---- Hashes and frames -------------------------------------------------------

using FrameId = std::array<uint8_t, 10>;

struct FrameIdHash {
  size_t operator()(const FrameId& id) const noexcept;
};

// 20 lower-case hex digits, and back (false for anything else).
std::string FrameIdHex(const FrameId& id);
bool ParseFrameIdHex(std::string_view hex, FrameId* out);

// First 20 hex digits of MD5(letter + value): "L" for number and string, "C"
// for comment, "P" for operator and punctuation, "W" for the rest.
std::string TokenHash(Kind kind, std::string_view value);
// First 20 hex digits of MD5(text).
std::string FrameHash(std::string_view text);
// The same as a frame id.
FrameId FrameHashId(std::string_view text);

// "<snippet>/snippet_" + the first 20 hex digits of MD5(text).
std::string SnippetID(std::string_view text);

// One integer per path or snippet id for the life of the process.
using SourceId = uint32_t;
inline constexpr SourceId kNoSource = UINT32_MAX;
SourceId InternSource(std::string_view name);
// The name of an interned id; "" for kNoSource. The reference stays valid.
const std::string& SourceName(SourceId id);

// A position. Offsets are never set by any producer, so none is kept.
struct TokenLoc {
  int32_t Line = 0;
  int32_t Column = 0;
  bool operator==(const TokenLoc&) const = default;
};

struct MapFrame {
  FrameId ID{};
  SourceId Source = kNoSource;
  TokenLoc Start;
  TokenLoc End;  // the start of the frame's last token
  bool operator==(const MapFrame&) const = default;
};

class TokensMap {
 public:
  TokensMap(SourceId source, std::vector<Token> tokens, std::string format, int window);

  // The next frame, or false when none is left.
  bool Next(MapFrame* frame);

  SourceId Source() const { return source_; }
  const std::string& Format() const { return format_; }
  const std::vector<Token>& Tokens() const { return tokens_; }
  int Window() const { return window_; }

 private:
  SourceId source_;
  std::string format_;
  std::string hash_map_;  // 20 hex digits per token, in token order
  std::vector<Token> tokens_;
  int window_;
  size_t pos_ = 0;
  // Frame ids are made a batch at a time: those of frames batch_begin_ to
  // batch_begin_ + batch_count_ - 1.
  std::array<FrameId, 16> batch_{};
  size_t batch_begin_ = 0;
  size_t batch_count_ = 0;
};

TokensMap NewTokensMap(std::string_view source_id, std::vector<Token> tokens, std::string format,
                       int window);

// ---- Options -----------------------------------------------------------------

struct Options {
  int MinTokens = 0;        // <= 0 means 50
  int MinLines = 0;         // <= 0 means 5
  int64_t MaxFileSize = 0;  // bytes; the engine's default is 102400
  int MaxLines = 0;         // the engine's default is 1000
  std::string Mode;         // "strict", "mild" or "weak"; empty means "mild"
  bool UseGitignore = false;
  bool IgnoreTests = false;
  std::vector<std::string> ExtraIgnore;
  int Workers = 0;  // the engine's default is half the processors, at least 1

  // floor(0.7 * MinTokens (50 when <= 0)), at least 1.
  int EffectiveMinTokens() const;
};

// Every default applied: 50 tokens, 5 lines, 102400 bytes, 1000 lines,
// "mild", half the processors (at least 1).
Options WithDefaults(Options options);

// Tokenise, filter by the options' mode and make a map with the effective
// window; nothing when the text cannot be tokenised or has too few tokens.
std::optional<TokensMap> PrepareTokensMap(std::string_view source_id, std::string_view content,
                                          std::string_view format, const Options& options);

// ---- Index and snapshot --------------------------------------------------------

struct FileEntry {
  std::string ContentHash;  // SHA-256, 64 lower-case hex digits
  int64_t ModTimeUnix = 0;
  std::string Format;
  bool operator==(const FileEntry&) const = default;
};

struct SerializedFrame {
  std::string SourceID;
  int StartLine = 0;
  int StartCol = 0;
  int EndLine = 0;
  int EndCol = 0;
  bool operator==(const SerializedFrame&) const = default;
};

struct IndexSnapshot {
  int Version = 1;
  int MinTokens = 0;
  std::string Mode;
  std::map<std::string, FileEntry> FileEntries;
  std::map<std::string, std::map<FrameId, std::vector<SerializedFrame>>> Frames;
  bool operator==(const IndexSnapshot&) const = default;
};

class Index {
 public:
  Index() = default;
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  // The first frame stored under format and id.
  std::optional<MapFrame> Get(std::string_view format, const FrameId& id) const;
  // The first frame under them whose source is not skip.
  std::optional<MapFrame> GetExcludingSource(std::string_view format, const FrameId& id,
                                             SourceId skip) const;
  // Stores frame under format and id, once per (source, start, end).
  void Set(std::string_view format, const FrameId& id, const MapFrame& frame);
  // Drops every frame of source in every format.
  void RemoveSource(SourceId source);
  // Set for each frame (under its own ID) in order, taking each shard's
  // lock once, with the table's memory fetched a few frames ahead.
  void Store(std::string_view format, const std::vector<MapFrame>& frames);
  IndexSnapshot Snapshot(int min_tokens, std::string mode,
                         std::map<std::string, FileEntry> files) const;

  // Frames held, in all formats.
  size_t FrameCount() const;

 private:
  friend std::unique_ptr<Index> LoadIndex(const IndexSnapshot& snapshot);

  struct Stored {
    SourceId source;
    TokenLoc start;
    TokenLoc end;
  };
  // One frame id and its frames in insertion order: the first inline, the
  // rest in a ring of overflow nodes (most ids have one frame). The entry
  // names the ring's last node, whose next is the first, so appending needs
  // no second link in every entry (an index holds millions of them).
  struct Entry {
    FrameId id;
    Stored first;   // source kNoSource when the list is empty
    uint32_t last;  // the ring's last node + 1, 0 for none
  };
  struct Node {
    Stored s;
    uint32_t next;  // the ring's next node + 1 (on the free list: the next free, 0 for none)
  };
  // An open-addressing table of entry numbers over entries kept in chunks
  // (no reallocation copies a large block); entries are never dropped, only
  // emptied, so the table needs no tombstones. A format's frames lie in
  // kShards such tables by their ids, each with its own lock, so that files
  // are stored side by side.
  struct FormatFrames {
    static constexpr uint32_t kChunkBits = 12;
    mutable std::shared_mutex mu;  // guards everything below
    std::vector<uint32_t> slots;  // entry + 1, 0 for empty; linear probes from the id's home
    // Beside each slot, one byte of its entry's id that the home does not
    // depend on: a probe reads an entry only when this matches.
    std::vector<uint8_t> tags;
    std::vector<std::unique_ptr<Entry[]>> chunks;
    uint32_t entries = 0;
    std::vector<std::unique_ptr<Node[]>> node_chunks;
    uint32_t node_count = 0;
    uint32_t free_nodes = 0;  // node + 1 of the first free node, 0 for none
    size_t frames = 0;
    std::unordered_map<SourceId, std::vector<uint32_t>> by_source;  // entry numbers

    Entry& At(uint32_t e) { return chunks[e >> kChunkBits][e & ((1u << kChunkBits) - 1)]; }
    Node& NodeAt(uint32_t n) { return node_chunks[n >> kChunkBits][n & ((1u << kChunkBits) - 1)]; }
    const Node& NodeAt(uint32_t n) const { return node_chunks[n >> kChunkBits][n & ((1u << kChunkBits) - 1)]; }
    // A new node holding s, its number + 1.
    uint32_t NewNode(const Stored& s);
    const Entry& At(uint32_t e) const { return chunks[e >> kChunkBits][e & ((1u << kChunkBits) - 1)]; }
    // The entry number of id, or UINT32_MAX.
    uint32_t Find(const FrameId& id) const;
    // The entry number of id, made when missing.
    uint32_t FindOrAdd(const FrameId& id);
    // Appends s to the entry's list; false when dedup finds it as the
    // list's first or last frame (a place stored again at once; the engine
    // drops a file's frames before it stores them anew). listed_source
    // tells whether the first or last frame has the same source.
    bool Append(uint32_t e, const Stored& s, bool dedup, bool* listed_source);
    void RemoveSourceFrom(uint32_t e, SourceId source);
    // The ring's nodes after the first frame, in order, while f returns
    // true (a void f sees them all).
    template <class F>
    void ForEachNode(const Entry& en, F&& f) const {
      if (en.last == 0) return;
      for (uint32_t n = NodeAt(en.last - 1).next;; n = NodeAt(n - 1).next) {
        if constexpr (std::is_void_v<decltype(f(NodeAt(n - 1).s))>) {
          f(NodeAt(n - 1).s);
        } else if (!f(NodeAt(n - 1).s)) {
          return;
        }
        if (n == en.last) return;
      }
    }
    template <class F>
    void ForEach(uint32_t e, F&& f) const {
      const Entry& en = At(e);
      if (en.first.source == kNoSource) return;
      f(en.first);
      ForEachNode(en, f);
    }
  };

  static constexpr size_t kShards = 16;
  static constexpr size_t kTagByte = 8;  // of an id: neither the home's bytes nor the shard's
  using Shards = std::array<FormatFrames, kShards>;
  // The shard of an id: bits that the table's probe (from the first eight
  // bytes) does not use.
  static size_t shardOf(const FrameId& id) { return id[9] & (kShards - 1); }

  // The format's shards, made when missing; nothing when missing and !make.
  // They are never dropped, so a pointer stays valid for the index's life.
  Shards* formatFor(std::string_view format, bool make) const;

  // Guards the map of formats; each table has its own lock, so work on one
  // format or shard runs beside work on another.
  mutable std::shared_mutex mu_;
  mutable std::map<std::string, std::unique_ptr<Shards>, std::less<>> formats_;  // guarded by mu_
};

// A new index holding the snapshot's frames, lists in their saved order.
std::unique_ptr<Index> LoadIndex(const IndexSnapshot& snapshot);

// Writes the snapshot to a unique temporary file beside path, syncs it and
// renames it over path. On failure no temporary file is left and an older
// file at path is untouched. Errors: "create snapshot dir: ...", "create
// snapshot file: ...", "encode snapshot: ...", "close snapshot file: ...",
// "rename snapshot: ...".
base::Result<void> SaveSnapshot(const std::string& path, const IndexSnapshot& snapshot);

// The open error itself when path cannot be opened; "decode snapshot: ..."
// when the file is not a snapshot of this layout (callers rebuild).
base::Result<IndexSnapshot> LoadSnapshot(const std::string& path);

// ---- Ignore rules and walk ----------------------------------------------------------

// What the engine leaves out. The walk is the file tools' one walk
// (ignorer.h); these are the engine's own rules on top of it:
//  - with use_gitignore, git's ignore rules as git reads them (every
//    .gitignore from the repository's top down, .git/info/exclude, the
//    global excludes file; a tracked file is never hidden by them) and the
//    workspace's .vorlanignore files;
//  - extra patterns: gitignore patterns relative to the walked folder that
//    hide files whether git tracks them or not;
//  - the default names (generated, dependency and tool folders, and a few
//    files), compared exactly against every path element;
//  - with ignore_tests, test folders (the element lower-cased) and test
//    files (the name lower-cased holds "_test.", ".test." or ".spec.", or
//    begins with "test_").
class IgnoreRules {
 public:
  IgnoreRules(std::string root, std::vector<std::string> extra_patterns, bool use_gitignore,
              bool ignore_tests);

  // Whether a folder (or any path element) of that name is skipped.
  bool ShouldIgnoreDir(std::string_view name) const;
  // Whether a file of that name is skipped by the tables above.
  bool ShouldIgnoreFile(std::string_view name) const;

  const std::string& Root() const { return root_; }
  const std::vector<std::string>& ExtraPatterns() const { return extra_; }
  bool UseGitignore() const { return use_gitignore_; }

 private:
  std::string root_;
  std::vector<std::string> extra_;
  bool use_gitignore_;
  bool ignore_tests_;
};

IgnoreRules NewIgnoreRules(std::string root, std::vector<std::string> extra_patterns,
                           bool use_gitignore, bool ignore_tests);

struct WalkFile {
  std::string RelPath;  // "/"-separated, relative to the walked folder
  std::string Format;
  bool operator==(const WalkFile&) const = default;
};

// The regular files worth indexing below root (links are never followed
// nor listed): kept by rules, of a format the lexers know by its
// extension, at most max_size bytes and max_lines line breaks (0: no
// limit), in the order of a depth-first walk reading each folder in byte
// order. The walk runs on the walker's own threads, joined before this
// returns. Entries that cannot be read are passed over; the error is the
// walk's own (root missing or not a folder).
base::Result<std::vector<WalkFile>> WalkFiles(const std::string& root, const IgnoreRules& rules,
                                              int64_t max_size, int max_lines);

// ---- Detection -------------------------------------------------------------------

struct CloneFile {
  std::string Name;
  int StartLine = 0;
  int EndLine = 0;
  bool operator==(const CloneFile&) const = default;
};

struct Clone {
  std::string Format;
  int Lines = 0;
  std::string Fragment;  // left empty
  CloneFile First;       // the side whose frames were walked
  CloneFile Second;      // where the partner frames were found
  bool operator==(const Clone&) const = default;
};

// Walks map's frames against index (format lower-case); runs of matched
// frames with one partner source become clones of at least min_lines lines.
// With store, every frame is stored after its look-up; skip (or kNoSource)
// names a source whose frames are not partners.
std::vector<Clone> Detect(TokensMap& map, Index& index, std::string_view format, int min_lines,
                          bool store, SourceId skip = kNoSource);

// Detect over each map in order, storing, nothing skipped.
std::vector<Clone> DetectInFiles(std::vector<TokensMap>& maps, Index& index, int min_lines);

// Clones of a text that is not indexed against index, which is only read.
std::vector<Clone> DetectSnippetExcluding(std::string_view text, std::string_view format,
                                          std::string_view snippet_id, const Index& index,
                                          std::string_view skip, const Options& options);

}  // namespace vorlan::tools::duplicate::dupengine
