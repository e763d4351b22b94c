// The mechanisms behind the session store, private to this folder: the
// atomic write, the locked index, the metadata codec, titles, the branch
// probe and the line diff. Everything here is safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/window/window_items.h"
#include "agent/window/window_save_payload.h"
#include "base/error.h"
#include "agentfs/agentfs.h"
#include "base/json.h"
#include "context/context.h"
#include "http/records.h"
#include "telemetry/sessionpersist/sessionpersist.h"

namespace vorlan::telemetry::sessionpersist {

// Session files hold what the user typed into secret requests.
inline constexpr uint32_t kFileMode = 0600;
inline constexpr uint32_t kDirMode = 0700;

inline constexpr std::string_view kIndexFile = "sessions.json";
inline constexpr std::string_view kContextFile = "context.json";
inline constexpr std::string_view kJournalFile = "context.jsonl";
inline constexpr std::string_view kMetadataFile = "metadata.toml";
inline constexpr std::string_view kSnapshotsDir = "compaction_snapshots";

// ---- files ----

// Replaces path whole: an exclusively created ".tmp-<random>" file in the
// same folder gets mode and the bytes, is flushed and renamed over path,
// then the folder is flushed. Any failure removes the temporary file and
// leaves path as it was. With exclusive, an existing path is never replaced
// (the error matches kExist).
base::Result<void> writeFileAtomic(const std::string& path, std::string_view data, uint32_t mode,
                                   bool exclusive = false);
// The same for a text handed over piece by piece (agentfs::PieceProducer):
// its error, or the writer's, leaves path as it was.
using agentfs::PieceWriter;
base::Result<void> writeFileAtomicFrom(const std::string& path, uint32_t mode, const agentfs::PieceProducer& produce,
                                       bool exclusive = false);

// A save's folder flushes, held to its end. While one is open on a thread,
// that thread's atomic writes leave the flush of their folder to it, and
// Flush (or the end of its scope) flushes each folder once: a first save
// that places the journal and the metadata in one folder flushes it once.
// What was placed is durable only after Flush, so a save flushes before it
// writes anything that names those files (the index) and before it returns.
class FolderFlushes {
 public:
  FolderFlushes();
  ~FolderFlushes();
  FolderFlushes(const FolderFlushes&) = delete;
  FolderFlushes& operator=(const FolderFlushes&) = delete;
  void Flush();

 private:
  friend void flushFolder(const std::string& dir);
  FolderFlushes* outer_;
  std::vector<std::string> dirs_;
};

// Flushes dir now, or at the end of this thread's open FolderFlushes.
void flushFolder(const std::string& dir);
// Tests: called with each folder as it is flushed (null: none).
void setFolderFlushObserver(std::function<void(const std::string&)> observer);

// writeFileAtomic, unless path is already a regular file of that mode
// holding exactly data (a save that changes nothing then costs no write and
// no flush).
base::Result<void> replaceFileUnlessSame(const std::string& path, std::string_view data, uint32_t mode);

// Appends data to the regular file at path, whose length must be size
// (else nothing is written), and flushes it to the disk; a write that fails
// part way is cut back to size.
base::Result<void> appendFileSynced(const std::string& path, std::string_view data, int64_t size);

// A session id usable as one folder name: not blank, not "." or "..", no
// "/" and no NUL.
bool isOnePathComponent(std::string_view id);

// The trimmed home folder, empty when blank.
std::string homeDir();

// ---- the index ----

// Sorted by end_unix, then date, both descending; stable.
void sortIndexEntries(std::vector<IndexEntry>& entries);
std::string encodeIndex(const std::vector<IndexEntry>& entries, const std::vector<std::string>& kept);

// The index as read under its lock. Elements that are not entries are kept
// (their JSON text) so that rewriting the index never drops them.
struct IndexFile {
  std::vector<IndexEntry> entries;
  std::vector<std::string> undecodable;
  std::vector<base::Error> skipped;
};

// Holds the process mutex and the flock on "sessions.json.lock" in home.
class IndexLock {
 public:
  explicit IndexLock(const std::string& home);
  ~IndexLock();
  IndexLock(const IndexLock&) = delete;
  IndexLock& operator=(const IndexLock&) = delete;

 private:
  int fd_ = -1;
};

// Reads home's index; call with the IndexLock held. A missing file fails
// with a kNotExist error; one that does not parse is kept aside, rebuilt
// from the session folders and written back.
base::Result<IndexFile> readIndexLocked(const std::string& home);
// Writes the entries (sorted when asked) and the kept elements.
base::Result<void> writeIndexLocked(const std::string& home, IndexFile index, bool sort);

// Puts the entry (matched by exact id) into the index file at indexPath,
// replacing the old one in place or appending, then sorts and writes.
base::Result<void> updateIndex(const std::string& indexPath, const IndexEntry& entry);

// ---- metadata ----

// Holds the process's mutex of one session folder and the flock on its
// "metadata.toml.lock": every read-modify-write of metadata.toml takes it.
class MetadataLock {
 public:
  explicit MetadataLock(const std::string& sessionDir);
  ~MetadataLock();
  MetadataLock(const MetadataLock&) = delete;
  MetadataLock& operator=(const MetadataLock&) = delete;

 private:
  std::shared_ptr<std::mutex> mu_;
  int fd_ = -1;
};

// RFC 3339 in the time's own offset, up to nine fraction digits, no
// trailing zeros.
std::string formatZonedTime(const ZonedTime& t);
// "YYYY-MM-DD" in the time's offset.
std::string zonedDate(const ZonedTime& t);
std::string encodeMetadata(const Metadata& m);
base::Result<Metadata> decodeMetadata(std::string_view text, std::string_view source);

// ---- titles and branch ----

// "content" of a raw item: a string as it is; the "text" of the "text" and
// "input_text" parts of a list, concatenated.
std::string messageContentFromRaw(const base::Json& content);
std::string messageContentFromItem(const agent::WindowItem& item);
// A message held in the easy input form: a role and a content that is not
// an assistant output list.
bool isPlainMessage(const agent::WindowItem& item);
std::string firstUserMessage(const agent::Window& window);
// The payload's title, trimmed, else the first user message cut to 64.
std::string sessionTitle(const agent::WindowSavePayload& payload);
std::string detectBranch(std::string_view folder);
// The branch (empty for a detached HEAD) and HEAD's commit id of the
// repository holding folder, linked worktrees included; both empty when
// folder is blank, outside a repository or git fails.
struct GitState {
  std::string branch;
  std::string sha;
};
GitState detectGitState(std::string_view folder);

// ---- remote session sync (remote.cc) ----

// On only with a context that has an HTTP client, the API-sessions switch
// unset or on, and a non-blank endpoint, token and team id.
bool remoteResumeEnabled(const context::AppContextPtr& ctx);
// "remote resume disabled (httpClient=..., ...)" for the log; never the token.
std::string remoteResumeDisabledReason(const context::AppContext& ctx);
// RFC 3339 in UTC at whole seconds, ending in "Z".
std::string remoteTimestamp(base::TimePoint t);
// The version the build recorded, trimmed; empty without one.
std::string cliVersion();
http::SessionClientMeta remoteClientMeta();
std::optional<http::SessionPlanState> remotePlanState(const agent::WindowSavePayload& payload);
// What a registration or an end request reports of the session.
struct RemoteCounts {
  std::string submitter;
  int64_t editedFiles = 0;
  int64_t linesAdded = 0;
  int64_t linesRemoved = 0;
};
// payload may be null (no save yet).
http::CreateSessionRequest remoteCreateSessionRequest(const context::AppContext& ctx,
                                                      const agent::WindowSavePayload* payload,
                                                      const RemoteCounts& counts, base::TimePoint now);
http::EndSessionRequest remoteEndSessionRequest(const context::AppContext& ctx, const agent::WindowSavePayload* payload,
                                                const RemoteCounts& counts, base::TimePoint now);
http::CreateSessionCheckpointRequest remoteCheckpointRequest(const agent::WindowSavePayload& payload,
                                                             const std::string& responseID, bool boundary);

// ---- exported artifacts (artifacts.cc) ----

std::string exportedArtifactKind(std::string_view mimeType, std::string_view filename,
                                 const context::ExportedArtifact& artifact);
bool isMarkdownArtifact(std::string_view mimeType, std::string_view filename);
// The content as text when the kind is "plan" or the artifact is Markdown and
// the bytes are valid UTF-8.
std::optional<std::string> exportedArtifactInlineContent(std::string_view kind, std::string_view mimeType,
                                                         std::string_view filename, std::string_view content);

// ---- the window journal (journal.cc) ----
//
// context.jsonl holds the saved payload as one record a line, each a JSON
// object: "keep", the number of leading items of the window the records
// before it left that stay; "items", the items that follow them; "state",
// every key of context.json but the window, present when it changed. A save
// appends what it changed, so its cost follows the step's new items, not the
// window's length; a journal grown past twice its live content (plus a
// slack) is replaced whole by one record, as is the first save of an
// engine. A last line without its line feed is a write cut short (a kill)
// and is not read, so the file always loads to one of the saves made.
// Items are written as their own bytes; a raw line break, which valid JSON
// holds only between tokens, is written as a space.

// What the writer knows of the journal it last wrote; empty (size -1) until
// the first save, and after a failed write.
struct JournalState {
  std::string path;
  int64_t size = -1;
  agent::Window window;
  std::string state;
  int64_t liveBytes = 0;  // the record a rewrite would write now
};

// What one save wrote.
struct JournalWrite {
  bool rewritten = false;
  int64_t bytes = 0;
};

// Brings the journal at path up to payload, appending or rewriting as said
// above; j is updated to match. A journal that is not as j describes (another
// writer, a file removed or cut) is rewritten.
base::Result<JournalWrite> saveJournal(JournalState& j, const std::string& path,
                                       const agent::WindowSavePayload& payload);
// The payload the journal's complete records build. Fails with the read
// error (kNotExist for a missing file) and when no record is complete; a
// record that does not decode ends the reading there (logged).
base::Result<agent::WindowSavePayload> loadJournal(const std::string& path);
// The encoded text of the records, for tests and the fuzzer.
base::Result<agent::WindowSavePayload> decodeJournal(std::string_view text);

// ---- loading and snapshots ----

// In text, known to be valid JSON: the elements of the last top-level array
// member named key (none when absent or not an array), and the text of the
// last top-level member named key.
std::vector<std::string_view> topLevelArrayElements(std::string_view text, std::string_view key);
std::optional<std::string_view> topLevelMember(std::string_view text, std::string_view key);

base::Result<agent::WindowSavePayload> loadWindowPayload(const std::string& path);
// context.json's text as stored: every key optional, "loaded_tool_names"
// ignored, the window elements kept as their stored text.
base::Result<agent::WindowSavePayload> decodePersistedContext(std::string_view text);
// Writes the payload as the next "snapshot_%03d_before.json" of the
// session's compaction_snapshots; returns its path.
base::Result<std::string> writeCompactionSnapshot(const std::string& sessionDir,
                                                  const agent::WindowSavePayload& payload);
// ReconstructFullWindow for a caller that has read the live context already.
base::Result<FullWindow> reconstructFullWindow(const std::string& sessionDir, const agent::Window& live);
bool isCompactionArtifact(const agent::WindowItem& item);
bool isAssistantPlaceholder(const agent::WindowItem& item);
agent::Window extractPostCompactionItems(const agent::Window& window);

// ---- line counts ----

struct LineDiff {
  int64_t added = 0;
  int64_t removed = 0;
};
// A minimal line diff; past the deadline what is not yet matched counts as
// removed and added whole.
LineDiff computeLineDiff(std::string_view before, std::string_view after,
                         std::chrono::steady_clock::duration deadline = std::chrono::seconds(1));
int64_t countLines(std::string_view text);

// Whether an edit result with this operation word made a new file.
bool codeEditResultCreatesNewFile(std::string_view operation, bool hasBefore);

}  // namespace vorlan::telemetry::sessionpersist
