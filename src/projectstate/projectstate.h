// Project state: a small JSON document per project (state.json in the
// project's folder under the home folder) shared by several writers: the
// suggested tasks and their history, linked projects, the language-server
// root-marker cache, the language servers of the workspace itself that the
// user allowed to run, and older indexing and review fields.
//
// Saving merges into what is on disk: top-level keys this record does not
// know are kept, known keys are replaced whole or removed when the state
// leaves them out (previous_suggested_tasks is only ever replaced). A save
// holds an advisory lock (state.json.lock beside the file) across its read,
// merge and write, and replaces the file atomically, so concurrent savers
// in any process keep each other's unknown keys and readers never see a
// partial document.
//
// Task worktrees under <repo>/.vorlan/worktrees/ share their repository's
// state. A repository's older .vorlan/state.json is copied over on first
// load, without its linked_projects and lsp_allowed_servers: they widen what
// a session may touch or run, and a cloned repository must not grant that.
//
// Instructions: LoadNearestAgentsContext gives the topmost repository
// configuration's extra-context file when it has text, else the nearest
// agents.md.
//
// Threads: nothing is cached; every function may run on any thread at once.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/vfs.h"

namespace vorlan::projectstate {

using base::Error;
using base::Result;
using base::TimePoint;

// The IndexingStatus a state has when its file holds none.
inline constexpr const char* kIndexingStatusNone = "none";

struct SuggestedTask {
  std::string Title;   // title
  std::string Prompt;  // prompt
  std::string Icon;    // icon
};

struct LSPMarkerCacheEntry {
  std::string StartRoot;               // start_root
  std::string MarkersKey;              // markers_key
  std::string ResolvedRoot;            // resolved_root
  int64_t MaxDepth = 0;                // max_depth
  std::optional<TimePoint> UpdatedAt;  // updated_at, left out when absent
};

// A language server found inside the workspace (a node_modules/.bin
// program) that the user allowed to run: the server's name and the
// program's absolute path, both compared exactly.
struct LSPAllowedServer {
  std::string Server;                  // server
  std::string Command;                 // command
  std::optional<TimePoint> AllowedAt;  // allowed_at, left out when absent
};

// Fields in file order; each is left out of the file when empty, false, 0 or
// absent, except indexing_status, which is always written.
struct ProjectState {
  std::string IndexingStatus;                                 // indexing_status
  bool IndexingPrompted = false;                              // indexing_prompted
  std::string IndexingSessionID;                              // indexing_session_id
  std::optional<TimePoint> IndexingStartedAt;                 // indexing_started_at
  std::vector<std::string> LinkedProjects;                    // linked_projects
  std::vector<SuggestedTask> SuggestedTasks;                  // suggested_tasks
  int64_t SuggestedTasksLastEndUnix = 0;                      // suggested_tasks_last_end_unix
  std::optional<TimePoint> SuggestedTasksGeneratedAt;         // suggested_tasks_generated_at
  std::vector<SuggestedTask> PreviousSuggestedTasks;          // previous_suggested_tasks
  std::string ReviewInstructions;                             // review_instructions
  bool ReviewInstructionsPrompted = false;                    // review_instructions_prompted
  std::map<std::string, LSPMarkerCacheEntry> LSPMarkerCache;  // lsp_marker_cache
  std::vector<LSPAllowedServer> LSPAllowedServers;            // lsp_allowed_servers
};

// The state as a JSON object (times as RFC 3339 with nanoseconds, UTC).
base::Json EncodeState(const ProjectState& state);
// A JSON document as a state; unknown keys are ignored, null leaves a field
// empty, a value of the wrong type fails. An empty IndexingStatus stays
// empty here (Load fills in "none").
Result<ProjectState> DecodeState(std::string_view text);

// The project a path belongs to: the path made absolute and cleaned, cut
// before the first "/.vorlan/worktrees/" ("/" when that is at the start).
// A blank path is returned as given.
std::string ResolveStateRoot(std::string_view path);
// ProjectDir(state root)/state.json.
std::string StatePath(std::string_view path);

Result<ProjectState> Load(std::string_view path);
Result<void> Save(std::string_view path, const ProjectState& state);

// Trimmed and cleaned; blank gives empty text.
std::string NormalizeLinkedProjectPath(std::string_view path);
// Appends the normalised path unless it is blank or already listed; true
// when it was added. The caller saves.
bool AddLinkedProject(ProjectState* state, std::string_view path);

// The nearest file named exactly agents.md at or above path; empty text
// when there is none.
Result<std::string> FindNearestAgentsPath(std::string_view path);

struct AgentsContext {
  std::string Content;  // as read, untrimmed
  std::string Path;     // the file it came from (or was looked for)
  std::optional<Error> Err;
};
// Missing files are no instructions, not errors.
AgentsContext LoadNearestAgentsContext(std::string_view path);

}  // namespace vorlan::projectstate
