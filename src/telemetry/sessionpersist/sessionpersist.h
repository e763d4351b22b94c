// Sessions on disk: the persistence engine that turns an agent's stream
// events into session files, and the operations that list, rename, delete
// and reload sessions.
//
// Layout under the agent home (agentfs::VorlanHome):
//   sessions.json                      the index, newest first
//   sessions/YYYY/MM/DD/<id>/          one folder per session
//     context.jsonl                    the saved window payload, a journal of saves
//     context.json                     the same, as sessions saved before the journal hold it
//     metadata.toml                    times, tokens and edit accounting
//     compaction_snapshots/snapshot_NNN_before.json   the window before each compaction
// Sessions can hold values the user typed into secret requests, so new
// folders are made 0700 and every file is written 0600. A save appends what
// changed in the window to the journal (internal.h has its records), so
// its cost follows the step, not the session's length; the journal is
// rewritten whole only when it has grown past twice its live content. Every
// other file is replaced whole (temporary file, flush, rename, flush of the
// folder), so a reader sees one complete version and a failed write leaves
// the old one; a reader of the journal skips a last record cut short.
//
// The index is read, changed and replaced under a process mutex plus an
// flock on "sessions.json.lock", so concurrent savers and renamers, in this
// process or another, never lose each other's entries. An index that does
// not parse is kept aside as "sessions.json.damaged-<unix seconds>" and
// rebuilt from the session folders' metadata.toml; entries and folders that
// do not decode are skipped and reported beside the list (SessionList::
// Skipped), never hiding the others.
//
// Every read-change-write of a metadata.toml (the engine's save, a title
// update, the desktop's UpdateMetadata) holds MetadataLock: a per-folder
// process mutex plus an flock on "metadata.toml.lock"; a rename takes it
// inside the index lock, never the other way round. UpdateMetadata and
// UpdateIndexEntry (shared_writes.cc) are the doors of the other writers of
// those files (the desktop).
//
// Where things are: the engine on the bus (engine.cc, engine_edits.cc for
// the edit accounting and line diffs, engine_hooks.cc), the journal
// (journal.cc), the index (index.cc), loading and reconstruction (load.cc),
// list, rename and delete (sessions.cc), compaction snapshots
// (snapshots.cc), the remote session (remote.cc), the artifact upload
// (artifacts.cc), and the debug-mode transcript.txt written with every
// forced save (debug_transcript.h).
//
// Engine threads: the bus calls the engine's listener on the emitting task
// (the agent's turn loop and its tool workers, in parallel); the desktop
// calls PersistNow and Close from its own tasks. One mutex guards the
// engine's counters and callbacks; a second serialises its saves. Files are
// written and the file callbacks called with no engine lock held. Every
// public operation is safe from any thread.
//
// With an account connection on the context the engine mirrors the session
// to the account service: registered once (one registration at a time), a
// checkpoint whenever the synced state changes, ended at Close; and uploads
// the artifacts the tools export, retrying every 3 s on the engine's clock
// while the service fails. Requests run on the calling task with no engine
// lock held; the account token is never logged.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/events/event_bus.h"
#include "agent/window/window_save_payload.h"
#include "base/clock.h"
#include "base/error.h"
#include "context/context.h"

namespace vorlan::telemetry::sessionpersist {

// One session of sessions.json; JSON keys in declaration order.
struct IndexEntry {
  std::string SessionID;  // "session_id"
  std::string Title;      // "title", left out when empty
  std::string CWD;        // "cwd"
  std::string Date;       // "date", YYYY-MM-DD in the start time's zone
  std::string Path;       // "path", the session folder
  int64_t EndUnix = 0;    // "end_unix", left out when 0
  std::string Branch;     // "branch", left out when empty
  std::string Submitter;  // "submitter", left out when empty

  bool operator==(const IndexEntry&) const = default;
};

// The index as ListSessions reads it: the entries in file order, and what
// could not be read (an entry of the wrong shape, a damaged index kept aside,
// a session folder the rebuild could not decode).
struct SessionList {
  std::vector<IndexEntry> Entries;
  std::vector<base::Error> Skipped;
};

// A time with the UTC offset it is written in.
struct ZonedTime {
  base::TimePoint At{};
  int32_t OffsetSeconds = 0;

  bool operator==(const ZonedTime&) const = default;
};

// The time in this process's local zone.
ZonedTime LocalTime(base::TimePoint t);

// metadata.toml; keys in declaration order, the optional ones left out when
// empty.
struct Metadata {
  std::string SessionID;
  std::string Title;  // optional
  std::string CWD;
  std::optional<ZonedTime> TimeStarted;
  std::optional<ZonedTime> TimeEnded;
  int64_t DurationSeconds = 0;
  int64_t AgentActiveSeconds = 0;
  int64_t HumanActiveSeconds = 0;
  int64_t IdleSeconds = 0;
  std::string Duration;                  // Go duration text
  std::vector<std::string> FilesEdited;  // optional
  int64_t LinesAdded = 0;
  int64_t LinesRemoved = 0;
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t TotalTokens = 0;
  std::string Model;                 // optional
  std::string OrchestrationAgentID;  // optional
  std::string SystemPromptID;        // "systempromptid", optional
  std::string ReasoningLevel;        // optional
  std::string Mode;                  // optional
  std::string LaunchLocation;        // optional
  std::string LaunchBaseBranch;      // optional
  std::string LaunchBranch;          // optional
  std::string LaunchEnvironment;     // optional
  std::string LaunchRuntimeID;       // optional
  std::string WorkspaceRoot;         // optional

  bool operator==(const Metadata&) const = default;
};

// ---- the session store ----

// A missing index is an empty list. Fails with "vorlan home not found" when
// the home folder is blank, and with the read error of an index that exists
// but cannot be read.
base::Result<SessionList> ListSessions();
// The trimmed path of the first entry whose trimmed id is the trimmed id;
// empty when unknown or unreadable.
std::string LookupSessionDir(std::string_view sessionID);
base::Result<Metadata> LoadMetadata(std::string_view sessionDir);
// Sets the title in metadata.toml and the index; returns the trimmed title.
base::Result<std::string> UpdateSessionTitle(std::string_view sessionID, std::string_view title);
// Reads <sessionDir>/metadata.toml (none when missing or undecodable),
// lets change edit a copy (stored is the record read, or null) and writes
// the result, all under the folder's metadata lock; the folder is made
// when missing. Writers that own different fields keep each other's this way.
base::Result<void> UpdateMetadata(std::string_view sessionDir,
                                  const std::function<void(Metadata& m, const Metadata* stored)>& change);
// Replaces the index entry whose trimmed id is the trimmed sessionID with
// build's answer (stored is the entry found, or null: the answer is then
// appended), sorts and writes, under the index lock. A missing index starts
// empty; one that does not parse is kept aside and rebuilt first; any other
// read error writes nothing and is returned.
base::Result<void> UpdateIndexEntry(std::string_view sessionID,
                                    const std::function<IndexEntry(const IndexEntry* stored)>& build);
// Removes the session's folder and its index entry. Refuses ("refusing to
// delete %s: not a session folder") a path that does not resolve strictly
// inside <home>/sessions/ or whose last component is not the id.
base::Result<void> DeleteSession(std::string_view sessionID);

// ---- loading ----

// The payload saved in <sessionDir>: its journal, or context.json for a
// session saved before the journal (no loaded tool names).
base::Result<agent::WindowSavePayload> LoadContext(std::string_view sessionDir);
// The file of sessionDir that holds its saved window: the journal, or
// context.json for a session saved before it (a quick search reads its text).
std::string SavedWindowFile(std::string_view sessionDir);
// The live window of the session whose id is exactly sessionID.
base::Result<agent::WindowSavePayload> LoadSession(std::string_view sessionID);
// The payload with the whole conversation (the snapshots stitched to the
// live window) as its window; the saved window when reconstruction fails.
base::Result<agent::WindowSavePayload> LoadFullSession(std::string_view sessionID);

struct FullWindow {
  agent::Window Items;
  int Snapshots = 0;  // snapshots used
};
base::Result<FullWindow> ReconstructFullWindow(std::string_view sessionDir);

// ---- the persistence engine ----

// The file callbacks hear what the edit tools left on disk: each written
// file with its content (read back when on-save hooks ran after the write;
// a file a hook removed is a deletion), each removed file, and for a move
// the source as removed and the destination with its content (for a folder,
// every regular file under it, the source side of each as removed). Relative
// paths stay as the tools reported them; the engine reads them from the
// context's working folder.
using FileChangeFunc =
    std::function<void(const std::string& path, const std::string& content, bool created)>;
// The same, with the file's content before the edit when the tool reported
// it (an undo of a file the user had not committed needs it back).
using FileChangeWithBeforeFunc =
    std::function<void(const std::string& path, const std::string& content, bool created,
                       const std::optional<std::string>& before)>;
using FileDeletionFunc = std::function<void(const std::string& path)>;

class Engine;
struct JournalState;
struct TranscriptFile;
// Tests reach the engine's fields through a specialisation of their own.
template <typename Tag>
struct EngineAccess;

// A new engine listening on bus under the key "session-persist". Without a
// context or a bus the engine listens to nothing and saves nothing. The
// clock (the real one when null) gives the save times.
std::shared_ptr<Engine> New(context::AppContextPtr ctx, std::shared_ptr<agent::EventBus> bus,
                            std::shared_ptr<base::Clock> clock = nullptr);

class Engine {
 public:
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void SetSubmitter(std::string name);
  void SetFileChangeCallback(FileChangeFunc callback);
  void SetFileChangeCallback(FileChangeWithBeforeFunc callback);
  void SetFileDeletionCallback(FileDeletionFunc callback);

  // The edited paths, ascending by bytes.
  std::vector<std::string> EditedFiles() const;
  // Saves the payload now, also when its turn was saved already.
  void PersistNow(const agent::Shared<agent::WindowSavePayload>& payload);
  // The remote session's id and whether there is one; registers it first
  // when the context carries none yet.
  std::pair<std::string, bool> EnsureRemoteSession();
  // Told of every uploaded artifact (its record), on a thread of its own.
  void SetOnArtifactPersisted(std::function<void(const base::Json&)> callback);
  // Stops listening and ends the remote session; saves nothing. Safe to call
  // more than once.
  void Close();

 private:
  friend std::shared_ptr<Engine> New(context::AppContextPtr ctx, std::shared_ptr<agent::EventBus> bus,
                                     std::shared_ptr<base::Clock> clock);
  template <typename Tag>
  friend struct EngineAccess;

  struct Metrics {
    base::Duration agent{};
    base::Duration human{};
    int64_t promptTokens = 0;
    int64_t completionTokens = 0;
  };

  explicit Engine(std::shared_ptr<base::Clock> clock);

  void onEvent(const agent::Event& ev);
  void persistWindowPayload(const agent::Shared<agent::WindowSavePayload>& payload, bool forced);
  void handleCompactionSnapshot(const agent::Shared<agent::WindowSavePayload>& payload);
  void apiRequestStarted(base::TimePoint t);
  void turnComplete(base::TimePoint t);
  void finishActiveTurnLocked(base::TimePoint t);
  Metrics sessionMetricsLocked(base::TimePoint now) const;
  // The session id (trimmed), start and folder of a save; nullopt when the
  // id is blank or not one path component, or the folder unknown.
  struct SessionPlace {
    std::string id;
    base::TimePoint start;
    std::string dir;
  };
  std::optional<SessionPlace> sessionPlace(base::TimePoint now) const;

  // Edit accounting of "tool_result" events.
  void handleToolResult(const agent::StreamEvent& se);
  // A plan edit's arguments from its start event, kept by call id until
  // its result comes.
  void rememberPlanEditArgs(const agent::StreamEvent& se);
  // One result by its tool name and the call's arguments (null when not
  // known); a script's nested calls one by one.
  void routeToolResult(const std::string& toolName, const base::Json& data, const base::Json& args);
  void handleCodeEditResult(const base::Json& data);
  void handleApplyPatchResult(const base::Json& files, bool hooksRan);
  void handleDeleteFileResult(const base::Json& data);
  void handleMoveFileResult(const base::Json& data);
  void handleFindReplaceResult(const base::Json& data);
  void handleWrittenFileResult(const std::string& file);
  // A plan edit names its files only in its arguments; those inside the
  // session's working folder are recorded as they are on disk now.
  void handlePlanEditResult(const base::Json& data, const base::Json& args);
  void handlePlanFiles(const std::vector<std::string>& files);
  // One file callback to make: a deletion, or a change with the content the
  // tool reported, or (reReadFromDisk) the content on disk now, a missing
  // file being a deletion.
  struct EditRecord {
    std::string path;
    std::optional<std::string> content;
    bool created = false;
    bool deleted = false;
    bool reReadFromDisk = false;
    std::optional<std::string> before;  // the content before the edit, as reported
  };
  // Calls the callbacks for records in order, with no lock held.
  void deliverEdits(const std::vector<EditRecord>& records);
  // A reported path on disk: relative ones are taken from the working folder.
  std::string onDiskPath(const std::string& reported) const;

  // The points where the debug transcript (engine_hooks.cc), the remote
  // session sync (remote.cc) and the exported-artifact upload (artifacts.cc)
  // join the engine.
  void writeDebugTranscript(const std::string& sessionDir, const agent::WindowSavePayload& payload);
  void syncRemotePersist(const agent::Shared<agent::WindowSavePayload>& payload, const std::string& submitter,
                         int64_t editedFiles, int64_t linesAdded, int64_t linesRemoved);
  void syncAPISessionProgress(const agent::Shared<agent::WindowSavePayload>& payload);
  void syncRemoteCheckpoint(const agent::Shared<agent::WindowSavePayload>& payload, bool compactionBoundary);
  void syncRemoteEnd();
  void queueExportedArtifact(const context::ExportedArtifact& artifact);
  void flushPendingExportedArtifacts();

  // Remote session registration (remote.cc): one at a time per engine.
  struct RemoteSession {
    std::string id;
    bool createdNow = false;
    bool ok = false;
  };
  struct CreateSignal;
  RemoteSession ensureRemoteSessionWithPayload();
  std::optional<std::string> createRemoteSession(const agent::Shared<agent::WindowSavePayload>& payload,
                                                 const std::string& submitter, int64_t editedFiles,
                                                 int64_t linesAdded, int64_t linesRemoved);
  // Artifact upload (artifacts.cc).
  void scheduleExportedArtifactRetry();
  base::Result<void> uploadExportedArtifact(const std::string& remoteSessionID,
                                            const context::ExportedArtifact& artifact);

  // Set by New before the engine is shared; read without mu.
  std::shared_ptr<agent::EventBus> bus;
  context::AppContextPtr appContext;
  std::shared_ptr<base::Clock> clock_;
  std::weak_ptr<Engine> weakSelf;  // for the retry timer

  // Held for a whole save or snapshot, so one engine's files are written in
  // the order its saves took their turn. Taken before mu, never inside it.
  std::mutex saveMu;
  // ---- guarded by saveMu ----
  // What the engine last wrote to the session's journal.
  std::unique_ptr<JournalState> journal;
  // What the engine last wrote to the session's debug transcript.
  std::unique_ptr<TranscriptFile> transcript;
  // Told each step of a save as it begins ("journal", "metadata", "index")
  // and "saved" at its end; a kill test stops the process at one of them.
  std::function<void(std::string_view)> saveStep;
  void step(std::string_view name);

  mutable std::mutex mu;
  // ---- guarded by mu ----
  std::function<void()> unsubscribe;
  base::TimePoint activeTurnStartedAt{};  // zero while the agent is idle
  base::TimePoint lastTurnCompletedAt{};  // zero before the first turn end
  base::Duration agentActiveDuration{};
  std::set<std::string> filesEdited;
  std::map<std::string, base::Json> planEditArgs;  // call id -> arguments of a running edit_plan
  base::Duration humanActiveDuration{};
  int64_t linesAdded = 0;
  int64_t linesRemoved = 0;
  int64_t lastSavedTurn = -1;
  int64_t lastSavedWindowSize = -1;  // the window's length in that save
  // When the conversation last changed: a run's own save, or a forced one
  // that added to what this engine last saved. Zero while nothing changed
  // since the engine began: a forced save then (a thread closed or
  // snapshotted, a quit) keeps the session's stored times.
  base::TimePoint lastActivity{};
  agent::Shared<agent::WindowSavePayload> lastPayload;
  std::string lastRemoteSync;
  std::shared_ptr<CreateSignal> remoteSessionCreateWait;  // a registration under way
  std::vector<context::ExportedArtifact> pendingExportedArtifacts;
  bool flushingExportedArtifacts = false;
  std::shared_ptr<base::TimerHandle> exportedArtifactRetryTimer;
  bool closed = false;
  std::function<void()> artifactHandlerCleanup;
  FileChangeWithBeforeFunc onFileChange;
  FileDeletionFunc onFileDeletion;
  std::function<void(const base::Json&)> onArtifactPersisted;
  int64_t promptTokens = 0;
  int64_t completionTokens = 0;
  std::string submitter;
};

}  // namespace vorlan::telemetry::sessionpersist
