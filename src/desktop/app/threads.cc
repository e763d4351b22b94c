// Threads: every listing is built afresh from the session index, the
// sessions' metadata and the live runtime table; opening makes a saved
// thread's workspace and run settings current; renaming, deleting, a new
// draft, switching the active thread, the saved-session list and search.
#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>

#include "base/file_io.h"
#include "base/gostr.h"
#include "base/utf8.h"
#include "desktop/app/app.h"
#include "desktop/app/envelope.h"
#include "desktop/records/timeline.h"
#include "telemetry/sessionpersist/sessionpersist.h"

namespace vorlan::desktop::app {

namespace sp = telemetry::sessionpersist;

namespace {

// Lists, searches and switches conversations by joining three sources: the session index on disk,
// each session's metadata, and the runtimes held in memory. The listing and search paths copy what
// they need out of the shared state under stateMu, release it, and only then read files, so slow
// disk work does not hold the lock. Rows are built in a fixed order: live values first, then
// metadata for the gaps, then the workspace name. The methods that change state first make sure it
// is loaded, then edit the active ids and runtime table under the exclusive lock and call
// syncActiveRuntimeLocked before letting go.
struct runtimeSnapshot {
  bool Running = false;
  bool HasActiveAgent = false;
  std::string Mode, Model, ReasoningEffort, WorkspaceID;
  DesktopLaunchConfig LaunchConfig;
  std::string LaunchRuntimeID;
};

// Both callers hold stateMu while this walks the table. The result holds plain copies, so rows can
// be filled after the lock is released. An absent table gives an empty map, and a null runtime
// gets no entry, so its thread is listed like one that has no runtime.
std::map<std::string, runtimeSnapshot> SnapshotRuntimesLocked(
    const std::optional<std::map<std::string, std::shared_ptr<threadRuntime>>>& table) {
  std::map<std::string, runtimeSnapshot> out;
  if (!table) return out;
  for (const auto& [id, rt] : *table) {
    if (!rt) continue;
    runtimeSnapshot s;
    // A runtime without a runner counts as not running, yet it still has an active agent.
    s.Running = rt->runner && rt->runner->IsRunning();
    s.HasActiveAgent = true;
    s.Mode = rt->profile.Mode;
    s.ReasoningEffort = rt->profile.ReasoningEffort;
    s.Model = base::TrimSpace(rt->profile.Model);
    s.WorkspaceID = base::TrimSpace(rt->workspaceID);
    s.LaunchRuntimeID = base::TrimSpace(rt->launchRuntimeID);
    s.LaunchConfig = normalizeLaunchConfig(rt->profile.LaunchConfig);
    out[id] = std::move(s);
  }
  return out;
}

// The index's entries; a missing index is none.
// The index most recent activity first, as the session store sorts it when
// it writes, made a total order here: an index another writer left in some
// other order, or entries of the same second and day, list the same way on
// every start.
base::Result<std::vector<sp::IndexEntry>> ReadIndex() {
  auto list = sp::ListSessions();
  if (!list) return std::unexpected(list.error());
  std::vector<sp::IndexEntry> entries = std::move(list->Entries);
  // The order must be total because pages are cut by position: if ties could swap between two
  // calls, a row might show on both pages or on neither. EndUnix decides first, then Date, both
  // newest first; SessionID ascending settles what is left.
  std::stable_sort(entries.begin(), entries.end(), [](const sp::IndexEntry& a, const sp::IndexEntry& b) {
    if (a.EndUnix != b.EndUnix) return a.EndUnix > b.EndUnix;
    if (a.Date != b.Date) return a.Date > b.Date;
    return a.SessionID < b.SessionID;
  });
  return entries;
}

// Takes the vector by value and moves the chosen range out. With 10 items, limit 4 and offset 8,
// start is 8 and end stays 10, so two items come back; offset 12 is clamped to 10 and gives an
// empty page. A negative offset counts as 0, and a limit of 0 or less means everything from start
// on.
template <class T>
std::vector<T> PageOf(std::vector<T> all, int limit, int offset) {
  const size_t start = offset <= 0 ? 0 : std::min<size_t>(static_cast<size_t>(offset), all.size());
  size_t end = all.size();
  if (limit > 0 && start + static_cast<size_t>(limit) < end) end = start + limit;
  return std::vector<T>(std::make_move_iterator(all.begin() + start), std::make_move_iterator(all.begin() + end));
}

// A blank path and a failed load both give no value, so one unreadable session costs its row some
// details but does not fail the whole listing.
std::optional<sp::Metadata> MetadataOf(const sp::IndexEntry& e) {
  if (base::TrimSpace(e.Path).empty()) return std::nullopt;
  auto m = sp::LoadMetadata(e.Path);
  if (!m) return std::nullopt;
  return std::move(*m);
}

int64_t DurationSecondsOf(const sp::Metadata& m) { return m.DurationSeconds; }

// Fills a row from the index entry and lays the live runtime's values over it. Fields the runtime
// leaves empty stay empty, which is what lets FillFromMetadata complete them afterwards.
ThreadEntry RowOf(const sp::IndexEntry& e, const std::string& workspace_id, const std::string& active,
                  const std::map<std::string, runtimeSnapshot>& snaps, bool with_launch) {
  ThreadEntry t;
  t.SessionID = e.SessionID;
  t.Title = e.Title;
  t.CWD = e.CWD;
  t.Date = e.Date;
  t.Branch = e.Branch;
  t.EndUnix = e.EndUnix;
  t.WorkspaceID = workspace_id;
  // The blank test matters when no thread is active: active is then empty, and an entry with an
  // empty id would otherwise compare equal to it.
  t.IsActive = !base::TrimSpace(e.SessionID).empty() && e.SessionID == active;
  if (auto it = snaps.find(e.SessionID); it != snaps.end()) {
    const auto& s = it->second;
    if (!base::TrimSpace(e.SessionID).empty()) {
      t.IsRunning = s.Running;
      t.HasActiveAgent = s.HasActiveAgent;
    }
    t.Mode = s.Mode;
    t.Model = s.Model;
    t.ReasoningEffort = s.ReasoningEffort;
    if (with_launch) t.LaunchConfig = s.LaunchConfig;
    t.LaunchRuntimeID = s.LaunchRuntimeID;
    // The workspace passed in may be the "__all__" marker or merely the one being browsed, so a
    // runtime that knows its own workspace overrides it.
    if (!s.WorkspaceID.empty()) t.WorkspaceID = s.WorkspaceID;
  }
  return t;
}

// Must run after RowOf: the text fields are set only where still empty, so a live runtime's mode
// or model wins over the saved one. The duration is taken from the metadata in every case.
void FillFromMetadata(ThreadEntry& t, const sp::Metadata& m) {
  if (t.Mode.empty()) t.Mode = m.Mode;
  if (t.Model.empty()) t.Model = m.Model;
  if (t.ReasoningEffort.empty()) t.ReasoningEffort = m.ReasoningLevel;
  if (t.LaunchRuntimeID.empty()) t.LaunchRuntimeID = base::TrimSpace(m.LaunchRuntimeID);
  t.DurationSec = DurationSecondsOf(m);
  // A start time equal to the default time point counts as not set and leaves StartedUnix alone.
  // Otherwise fractions are floored, so 1.9 seconds after the epoch gives 1.
  if (m.TimeStarted && m.TimeStarted->At != base::TimePoint{}) {
    t.StartedUnix = std::chrono::floor<std::chrono::seconds>(m.TimeStarted->At.time_since_epoch()).count();
  }
}

// The name of the workspace the row's folder is (or lies in), the deepest
// when several hold it, so rows of one title in two projects read apart.
void NameWorkspace(ThreadEntry& t, const std::vector<WorkspaceEntry>& workspaces) {
  // Path length stands in for depth. For a row in /w/app/src with workspaces /w and /w/app, best
  // goes from 2 to 6 and the second name stays; in the reverse order /w is skipped because 2 is
  // less than 6. Of two matching paths of equal length, the later one wins.
  size_t best = 0;
  for (const auto& w : workspaces) {
    const std::string path = base::TrimSpace(w.Path);
    if (path.empty() || path.size() < best) continue;
    if (samePath(t.CWD, path) || isPathWithinRoot(t.CWD, path)) {
      t.WorkspaceName = w.Name;
      best = path.size();
    }
  }
}

bool IsCutSpace(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// The simple case fold of each code point, for matching.
char32_t FoldRune(char32_t r) { return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))); }

// Decodes and folds the code point at byte i, which must lie inside text, and puts its byte length
// in n. ASCII skips the decoder: 'K' is 75, and 75 + 32 gives 107, 'k'.
char32_t FoldAt(std::string_view text, size_t i, size_t* n) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) {
    *n = 1;
    return (c >= 'A' && c <= 'Z') ? char32_t(c + 32) : char32_t(c);
  }
  char32_t r = base::DecodeRuneUTF8(text, i, n);
  // A length of zero would leave the callers' loops standing still, so at least one byte is
  // consumed.
  if (*n == 0) *n = 1;
  return FoldRune(r);
}

// Where the query (already folded) first matches text, compared code point
// by code point with each of text's folded; the byte range in text.
std::optional<std::pair<size_t, size_t>> FindFolded(std::string_view text, const std::u32string& query) {
  // An empty query matches nothing rather than everything.
  if (query.empty()) return std::nullopt;
  // Only two code points outside ASCII fold into it (U+0130 to "i", U+212A
  // to "k"); for any other ASCII first character the candidates are its two
  // cases, found with memchr.
  const char32_t q0 = query[0];
  // The memchr path may be used only when no character outside ASCII can fold to the first query
  // character; otherwise it would step over such a match.
  if (q0 < 0x80 && q0 != 'i' && q0 != 'k') {
    const char lo = static_cast<char>(q0);
    const char up = (q0 >= 'a' && q0 <= 'z') ? static_cast<char>(q0 - 32) : lo;
    // The text's size serves as "not found". As it is larger than any real position, std::min
    // picks the other case's candidate, and the search ends once both have run out.
    const size_t none = text.size();
    auto next = [&](char ch, size_t from) {
      if (from >= text.size()) return none;
      const void* at = std::memchr(text.data() + from, ch, text.size() - from);
      return at ? static_cast<size_t>(static_cast<const char*>(at) - text.data()) : none;
    };
    // Each case's next position is looked up again only once passed.
    size_t next_lo = next(lo, 0), next_up = up == lo ? none : next(up, 0);
    while (true) {
      const size_t i = std::min(next_lo, next_up);
      if (i == none) return std::nullopt;
      if (i == next_lo) next_lo = next(lo, i + 1);
      if (i == next_up) next_up = next(up, i + 1);
      // The first character is one ASCII byte here, so comparison resumes at i + 1. From there on
      // text may hold longer sequences, and j moves by each one's byte length while k counts code
      // points.
      size_t j = i + 1, k = 1;
      while (k < query.size() && j < text.size()) {
        size_t m = 1;
        if (FoldAt(text, j, &m) != query[k]) break;
        j += m;
        ++k;
      }
      // The end is j and not i plus the query's length, because a folded character can differ in
      // size from its source: U+212A takes three bytes in text but matches the one-byte "k".
      if (k == query.size()) return std::make_pair(i, j);
    }
  }
  // The general scan, for queries that start with "i", "k" or a character outside ASCII. It folds
  // every code point in turn, so it finds U+0130 for "i" at the cost of decoding the text.
  for (size_t i = 0; i < text.size();) {
    size_t n = 1;
    const char32_t first = FoldAt(text, i, &n);
    if (first == query[0]) {
      size_t j = i + n, k = 1;
      while (k < query.size() && j < text.size()) {
        size_t m = 1;
        if (FoldAt(text, j, &m) != query[k]) break;
        j += m;
        ++k;
      }
      if (k == query.size()) return std::make_pair(i, j);
    }
    i += n;
  }
  return std::nullopt;
}

// Folds with the same FoldRune that FoldAt uses for text; the two must agree, since FindFolded
// compares their results directly and does not fold the query again.
std::u32string FoldQuery(std::string_view q) {
  std::u32string out;
  for (size_t i = 0; i < q.size();) {
    size_t n = 1;
    char32_t r = base::DecodeRuneUTF8(q, i, &n);
    out.push_back(FoldRune(r));
    i += n == 0 ? 1 : n;
  }
  return out;
}

// The nearest code-point start at or before i.
size_t RuneStartAtOrBefore(std::string_view s, size_t i) {
  // Bytes of the form 10xxxxxx continue a UTF-8 sequence, so stepping back over them reaches its
  // first byte. In "aé" (bytes 61 C3 A9) index 2 moves back to 1, while RuneStartAtOrAfter moves
  // it on to 3.
  if (i >= s.size()) return s.size();
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}
// The nearest code-point start at or after i.
size_t RuneStartAtOrAfter(std::string_view s, size_t i) {
  while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  return std::min(i, s.size());
}

// Turns each run of white space into one blank, drops it at the start and keeps one at the end: "
// a \n b " becomes "a b ". The blank is written only when the next visible character arrives,
// which is how leading space disappears.
std::string CollapseSpace(std::string_view s) {
  std::string out;
  bool in_space = false;
  for (size_t i = 0; i < s.size();) {
    size_t n = 1;
    char32_t r = base::DecodeRuneUTF8(s, i, &n);
    if (n == 0) n = 1;
    if (base::IsSpaceRune(r)) {
      in_space = true;
    } else {
      if (in_space && !out.empty()) out += ' ';
      in_space = false;
      out.append(s.substr(i, n));
    }
    i += n;
  }
  if (in_space && !out.empty()) out += ' ';
  return out;
}

}  // namespace

// The snippet of the first message of the conversation in folder that
// holds query; none without such a message.
std::optional<std::string> searchMessageText(const std::string& folder, const std::string& query) {
  auto payload = sp::LoadContext(folder);
  if (!payload) return std::nullopt;
  // The query is folded once here, so callers pass it as typed.
  const std::u32string q = FoldQuery(query);
  for (const auto& item : windowPayloadToTimeline(&*payload, 0)) {
    if (item.Kind != "message" || item.Text.empty()) continue;
    auto hit = FindFolded(item.Text, q);
    if (!hit) continue;
    const std::string_view text = item.Text;
    const size_t L = text.size();
    const size_t p = hit->first, n = hit->second - hit->first;
    // About 120 bytes of context are kept on each side, widened outwards to whole code points. In
    // a plain ASCII text of 1000 bytes, a 5-byte hit at 300 gives the range 180 to 425. The
    // comparison with 120 comes first because p is unsigned and the subtraction would wrap near
    // the start.
    size_t from = RuneStartAtOrBefore(text, p > 120 ? p - 120 : 0);
    size_t to = RuneStartAtOrAfter(text, std::min(p + n + 120, L));
    std::string cut(text.substr(from, to - from));
    if (from > 0) {
      const size_t sp_at = cut.find_first_of(" \t\n");
      // Drops the word that was probably cut in half at the front, but only if a blank comes
      // within the first 60 bytes; a long unbroken run is kept as it is. The match begins at least
      // 120 bytes into the cut here, so this cannot reach it.
      if (sp_at != std::string::npos && sp_at < 60) cut.erase(0, sp_at + 1);
      cut = "…" + base::TrimSpace(cut);
    }
    if (to < L) {
      const size_t sp_at = cut.find_last_of(" \t\n");
      // The same at the tail: the last blank is used only when it lies within the final 60 bytes,
      // so text without blanks does not lose most of its context.
      if (sp_at != std::string::npos && cut.size() - sp_at <= 60) cut.resize(sp_at);
      cut = base::TrimSpace(cut) + "…";
    }
    return CollapseSpace(cut);
  }
  return std::nullopt;
}

// Works in two passes: the first picks the sessions that belong to the workspace, the second
// builds rows for the requested page only. Metadata is therefore read for a session outside the
// page only when its folder alone could not settle the filter.
base::Result<std::vector<ThreadEntry>> App::listThreadsInner(const std::string& workspace_id, int limit, int offset) {
  if (auto r = ensureStateLoaded(); !r) return std::unexpected(r.error());
  std::string chosen, filter, active;
  std::map<std::string, runtimeSnapshot> snaps;
  std::vector<WorkspaceEntry> known;
  {
    std::shared_lock lock(stateMu);
    // A blank id means the active workspace. An id that matches no known workspace, such as
    // "__all__", leaves the filter empty and lets every session through.
    chosen = base::TrimSpace(workspace_id).empty() ? activeWorkspaceID : workspace_id;
    for (const auto& w : workspaces) {
      if (w.ID == chosen) filter = w.Path;
    }
    active = activeThreadID;
    snaps = SnapshotRuntimesLocked(runtimes);
    known = workspaces;
  }
  auto index = ReadIndex();
  if (!index) return std::unexpected(index.error());
  struct Kept {
    sp::IndexEntry entry;
    std::optional<sp::Metadata> meta;
    // Kept apart from meta because an empty meta has two meanings: not tried yet, or tried and
    // failed. Without the flag a failed load would be repeated in the second pass.
    bool meta_read = false;
  };
  std::vector<Kept> kept;
  for (auto& e : *index) {
    std::optional<sp::Metadata> meta;
    bool meta_read = false;
    if (!base::TrimSpace(filter).empty()) {
      // The cheap path test goes first. Only if it fails is the metadata opened, since the
      // workspace root recorded there can place a session in this workspace although its folder
      // lies elsewhere.
      bool in = isPathWithinRoot(e.CWD, filter);
      if (!in) {
        meta = MetadataOf(e);
        meta_read = true;
        in = meta && samePath(workspaceRootFromMetadata(&*meta, e.CWD), filter);
      }
      if (!in) continue;
    }
    kept.push_back({std::move(e), std::move(meta), meta_read});
  }
  std::vector<ThreadEntry> out;
  // Paging comes after filtering, so limit and offset count sessions of this workspace, not
  // entries of the whole index.
  for (auto& k : PageOf(std::move(kept), limit, offset)) {
    if (!k.meta_read) k.meta = MetadataOf(k.entry);
    ThreadEntry t = RowOf(k.entry, chosen, active, snaps, true);
    if (k.meta) {
      const sp::Metadata& m = *k.meta;
      FillFromMetadata(t, m);
      // Unlike the fields FillFromMetadata completes, the saved launch settings, root and branch
      // replace what RowOf set. CWD has to be final before NameWorkspace runs, because the name is
      // looked up from it.
      t.LaunchConfig = launchConfigFromMetadata(&m);
      if (auto root_dir = base::TrimSpace(m.WorkspaceRoot); !root_dir.empty()) t.CWD = root_dir;
      if (auto b = base::TrimSpace(m.LaunchBranch); !b.empty()) t.Branch = b;
    }
    NameWorkspace(t, known);
    out.push_back(std::move(t));
  }
  return out;
}

base::Result<std::vector<ThreadEntry>> App::ListThreads(const std::string& workspace_id, int limit, int offset) {
  auto got = listThreadsInner(workspace_id, limit, offset);
  if (got) {
    base::OrderedJson arr = base::OrderedJson::array();
    for (const auto& t : *got) arr.push_back(ToJSON(t));
    emitCallResult("ListThreads", arr, nullptr);
  } else {
    emitCallResult("ListThreads", nullptr, &got.error());
  }
  return got;
}

// Takes stateMu twice: once to activate the workspace, then to adopt the thread's profile. No
// runtime is created here; without one in the table, the profile is only stored for later use and
// the final log line says deferred_runtime.
base::Result<void> App::openThreadInnerImpl(const std::string& session_id) {
  const std::string id = base::TrimSpace(session_id);
  if (id.empty()) return base::Fail("session id is required");
  const auto started = std::chrono::steady_clock::now();
  auto ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  };
  auto fail = [&](const char* stage, const base::Error& err) {
    logWithLevel("error",
                 fmt::format("[desktop-ui] open-thread:error session_id={} stage={} err={}", id, stage, err.Message()));
    return base::Result<void>(std::unexpected(err));
  };
  logWithLevel("info", fmt::format("[desktop-ui] open-thread:start session_id={}", id));
  if (auto r = ensureStateLoaded(); !r) return fail("ensure_state", r.error());
  auto index = ReadIndex();
  if (!index) return fail("list_sessions", index.error());
  auto it = std::find_if(index->begin(), index->end(), [&](const sp::IndexEntry& e) { return e.SessionID == id; });
  if (it == index->end()) {
    logWithLevel("error",
                 fmt::format("[desktop-ui] open-thread:error session_id={} stage=find_session err=session not found", id));
    return base::Fail("session not found: {}", id);
  }
  const sp::IndexEntry entry = *it;
  logWithLevel("info", fmt::format("[desktop-ui] open-thread:session-found session_id={} cwd={}", id, entry.CWD));
  std::optional<sp::Metadata> meta = MetadataOf(entry);
  auto ws = ensureWorkspaceForPath(workspaceRootFromMetadata(meta ? &*meta : nullptr, entry.CWD));
  if (!ws) return fail("ensure_workspace", ws.error());
  logWithLevel("info", fmt::format("[desktop-ui] open-thread:workspace-ready session_id={} workspace_id={}", id, ws->ID));
  {
    std::unique_lock lock(stateMu);
    for (auto& w : workspaces) {
      if (w.ID == ws->ID) w.LastUsedUnix = nowUnix();
    }
    activeWorkspaceID = ws->ID;
    // The previous thread is cleared before this first save, so the stored state does not pair the
    // new workspace with a thread of the old one if a later step fails.
    activeThreadID.clear();
    root = base::TrimSpace(ws->Path);
    syncActiveRuntimeLocked();
    if (auto s = saveWorkspaceStateLocked(); !s) {
      // The lock is released before fail, which writes to the log.
      lock.unlock();
      return fail("activate_workspace", s.error());
    }
  }
  logWithLevel("info",
               fmt::format("[desktop-ui] open-thread:workspace-activated session_id={} duration_ms={}", id, ms()));
  std::unique_lock lock(stateMu);
  std::shared_ptr<threadRuntime> rt;
  if (runtimes) {
    if (auto f = runtimes->find(id); f != runtimes->end()) rt = f->second;
  }
  threadProfile profile;
  std::string agent_error;  // logged once the lock is released
  const bool existing = rt != nullptr;
  if (rt) {
    // The runtime's relay task reads these without the state lock while a
    // run goes on; they are written only when they change, which a live
    // runtime's never do (it was found by this id in this workspace).
    if (rt->threadID != id) rt->threadID = id;
    if (rt->workspaceID != ws->ID) rt->workspaceID = ws->ID;
    if (rt->workspaceRoot != ws->Path) rt->workspaceRoot = ws->Path;
    if (rt->runner) {
      rt->runner->SetThreadID(id);
      rt->runner->SetWorkspaceID(ws->ID);
    }
    profile = rt->profile;
  } else {
    // The last used profile is the starting point, so a value that is missing from the metadata or
    // cannot be parsed keeps the last one used.
    profile = lastProfile;
    if (meta) {
      if (auto m = parseMode(meta->Mode)) profile.Mode = *m;
      if (auto e = parseReasoningEffort(meta->ReasoningLevel)) profile.ReasoningEffort = *e;
      if (auto m = base::TrimSpace(meta->Model); !m.empty()) profile.Model = m;
      // The saved thread's agent, or none: nothing of another agent's
      // settings (name, prompt override, limits, tool guard) is carried over.
      profile.OrchestrationAgentID.clear();
      profile.OrchestrationAgentName.clear();
      profile.SystemPromptOverride.clear();
      profile.MaxTurns = 0;
      profile.MaxContextTokens = 0;
      profile.BeforeToolExec = nullptr;
      const std::string agent_id = base::TrimSpace(meta->OrchestrationAgentID);
      if (!agent_id.empty()) {
        profile.OrchestrationAgentID = agent_id;
        // An agent that cannot be resolved does not stop the thread from opening. Its id stays in
        // the profile and the message is kept for a warning further down.
        if (auto r = resolveOrchestrationAgent(profile, agent_id); !r) agent_error = r.error().Message();
      }
      profile.LaunchConfig = launchConfigFromMetadata(&*meta);
    }
  }
  activeThreadID = id;
  // The opened thread's values become the defaults for what comes next: lastProfile seeds the next
  // thread opened without a runtime, and the settings saved below take the same values.
  lastProfile = profile;
  lastProfile.LaunchConfig = normalizeLaunchConfig(profile.LaunchConfig);
  settings.Mode = profile.Mode;
  settings.Model = base::TrimSpace(profile.Model);
  settings.OrchestrationAgentID = base::TrimSpace(profile.OrchestrationAgentID);
  settings.OrchestrationAgentName = base::TrimSpace(profile.OrchestrationAgentName);
  settings.SystemPromptID = base::TrimSpace(profile.SystemPromptID);
  settings.ReasoningEffort = profile.ReasoningEffort;
  syncActiveRuntimeLocked();
  if (auto s = saveWorkspaceStateLocked(); !s) return s;
  if (auto s = saveSettingsLocked(); !s) return s;
  lock.unlock();
  if (!agent_error.empty()) {
    logWithLevel("warn",
                 fmt::format("[desktop-ui] open-thread:orchestration-agent session_id={} err={}", id, agent_error));
  }
  logWithLevel("info", fmt::format("[desktop-ui] open-thread:done session_id={} mode={} duration_ms={}", id,
                                   existing ? "existing_runtime" : "deferred_runtime", ms()));
  return base::Ok();
}

base::Result<void> App::OpenThread(const std::string& session_id) {
  // When openThreadInner is set, it replaces the built-in steps entirely; the result is reported
  // the same way in both cases.
  auto r = openThreadInner ? openThreadInner(session_id) : openThreadInnerImpl(session_id);
  emitCallResult("OpenThread", nullptr, r ? nullptr : &r.error());
  return r;
}

base::Result<ThreadEntry> App::RenameThread(const std::string& session_id, const std::string& title) {
  if (auto r = ensureStateLoaded(); !r) return std::unexpected(r.error());
  const std::string id = base::TrimSpace(session_id);
  const std::string t = base::TrimSpace(title);
  if (id.empty()) return base::Fail("session id is required");
  if (t.empty()) return base::Fail("title cannot be empty");
  // The title that comes back, not the one passed in, goes to the runner, the window and the
  // returned row, so they all agree with the store.
  auto stored = sp::UpdateSessionTitle(id, t);
  if (!stored) return std::unexpected(stored.error());
  // The shared pointer is copied under the lock and used after it is released. It keeps the runner
  // alive even if the thread leaves the table in between.
  std::shared_ptr<desktopRunner> runner;
  {
    std::shared_lock lock(stateMu);
    if (runtimes) {
      if (auto f = runtimes->find(id); f != runtimes->end() && f->second) runner = f->second->runner;
    }
  }
  if (runner) runner->SetSessionTitle(*stored);
  if (auto windowManager = detachedWindows_->manager) {
    std::shared_ptr<shell::Shell> sh;
    {
      std::shared_lock lock(stateMu);
      sh = shellApp;
    }
    // The callback holds its own copy of sh, so the shell outlives this call for as long as the
    // callback is kept.
    if (sh) windowManager->setTitle(id, *stored, [sh](std::function<void()> fn) { sh->InvokeSync(std::move(fn)); });
  }
  // Reads the row back through the normal listing, so the caller gets the same fields as in the
  // list. Only the 200 most recent sessions are looked at; for an older one, or if the listing
  // fails, the row below carries just the id and the title.
  if (auto rows = listThreadsInner("__all__", 200, 0); rows) {
    for (auto& row : *rows) {
      if (base::TrimSpace(row.SessionID) == id) return row;
    }
  }
  ThreadEntry fallback;
  fallback.SessionID = id;
  fallback.Title = *stored;
  return fallback;
}

// The order matters: the runtime leaves the table under the lock so that no new lookup finds it,
// is closed outside the lock, and only after that is the stored session deleted.
base::Result<void> App::DeleteThread(const std::string& session_id) {
  if (auto r = ensureStateLoaded(); !r) return r;
  const std::string id = base::TrimSpace(session_id);
  if (id.empty()) return base::Fail("session id is required");
  std::shared_ptr<threadRuntime> rt;
  base::Result<void> saved = base::Ok();
  {
    std::unique_lock lock(stateMu);
    if (runtimes) {
      if (auto f = runtimes->find(id); f != runtimes->end()) {
        rt = f->second;
        runtimes->erase(f);
      }
    }
    if (activeThreadID == id) {
      activeThreadID.clear();
      syncActiveRuntimeLocked();
      saved = saveWorkspaceStateLocked();
    }
  }
  // Out of the table it is closed also when the save failed.
  if (rt) closeThreadRuntime(rt);
  notifyOnTheGoSessionsChangedIfNeeded();
  // A detached window of the thread would go on showing a deleted thread.
  detachedWindows_->CloseWindow(id);
  // A failed state save is reported only now, after the runtime and window are closed, and it
  // leaves the stored session in place.
  if (!saved) return saved;
  return sp::DeleteSession(id);
}

base::Result<void> App::NewThread(const std::string& workspace_id, const DesktopLaunchConfig* launch) {
  if (auto r = ensureStateLoaded(); !r) return r;
  if (!base::TrimSpace(workspace_id).empty()) {
    if (auto r = SetActiveWorkspace(workspace_id); !r) return r;
  }
  std::unique_lock lock(stateMu);
  // The flag stays set while the active thread is being replaced. Both ways out of the function
  // from here on have to clear it.
  threadSwitching = true;
  // An active workspace counts only if it is known and has a path; otherwise the stateless
  // workspace is set up, so that the draft has somewhere to run.
  bool found = false;
  for (const auto& w : workspaces) {
    if (w.ID == activeWorkspaceID && !base::TrimSpace(w.Path).empty()) found = true;
  }
  if (!found) {
    if (auto s = ensureStatelessWorkspaceLocked(); !s) {
      threadSwitching = false;
      return base::Fail(base::Error::Wrapped("stateless workspace: " + s.error().Message(), s.error()));
    }
  }
  // A draft is the state with no active thread id. Its launch settings go both into
  // pendingLaunchConfig and into lastProfile, so the two agree.
  activeThreadID.clear();
  pendingLaunchConfig = normalizeLaunchConfig(launch);
  lastProfile.LaunchConfig = pendingLaunchConfig;
  syncActiveRuntimeLocked();
  auto saved = saveWorkspaceStateLocked();
  if (saved) {
    lock.unlock();
    lock.lock();
  }
  threadSwitching = false;
  return saved;
}

// A lighter switch than OpenThread: the id is not looked up in the index, and workspace, profile
// and settings are left as they are. The method itself saves nothing.
base::Result<void> App::SetActiveThread(const std::string& session_id) {
  const std::string id = base::TrimSpace(session_id);
  if (id.empty()) return base::Fail("session id is required");
  if (auto r = ensureStateLoaded(); !r) return r;
  {
    std::unique_lock lock(stateMu);
    threadSwitching = true;
    activeThreadID = id;
    syncActiveRuntimeLocked();
    threadSwitching = false;
  }
  emitCallResult("SetActiveThread", nullptr, nullptr);
  return base::Ok();
}

// Covers the whole index without a workspace filter and uses no live runtime data, so it takes no
// lock. Metadata is read only for the entries on the page.
base::Result<std::vector<SessionEntry>> App::ListSessions(int limit, int offset) {
  auto index = ReadIndex();
  if (!index) return std::unexpected(index.error());
  std::vector<SessionEntry> out;
  for (const auto& e : PageOf(std::move(*index), limit, offset)) {
    SessionEntry s{e.SessionID, e.Title, e.CWD, e.Date, e.Branch, e.EndUnix};
    if (auto m = MetadataOf(e)) {
      s.Mode = m->Mode;
      s.Model = m->Model;
      s.DurationSec = DurationSecondsOf(*m);
    }
    out.push_back(std::move(s));
  }
  return out;
}

base::Result<std::vector<ThreadEntry>> App::SearchThreads(const std::string& query, const std::string& workspace_id) {
  // Every return goes through finish, so each search reports one result, including the empty list
  // for a blank query.
  auto finish = [this](base::Result<std::vector<ThreadEntry>> r) {
    if (r) {
      base::OrderedJson arr = base::OrderedJson::array();
      for (const auto& t : *r) arr.push_back(ToJSON(t));
      emitCallResult("SearchThreads", arr, nullptr);
    } else {
      emitCallResult("SearchThreads", nullptr, &r.error());
    }
    return r;
  };
  const std::string q = base::TrimSpace(query);
  if (q.empty()) return finish(std::vector<ThreadEntry>{});
  const std::u32string folded = FoldQuery(q);
  if (auto r = ensureStateLoaded(); !r) return finish(std::unexpected(r.error()));
  std::string chosen, filter, active;
  std::map<std::string, runtimeSnapshot> snaps;
  std::vector<WorkspaceEntry> known;
  {
    std::shared_lock lock(stateMu);
    chosen = base::TrimSpace(workspace_id).empty() ? activeWorkspaceID : workspace_id;
    // The marker is tested explicitly, so a search over all workspaces never picks up a path to
    // filter by.
    if (chosen != "__all__") {
      for (const auto& w : workspaces) {
        if (w.ID == chosen) filter = w.Path;
      }
    }
    active = activeThreadID;
    snaps = SnapshotRuntimesLocked(runtimes);
    known = workspaces;
  }
  auto index = ReadIndex();
  if (!index) return finish(std::unexpected(index.error()));
  std::vector<ThreadEntry> title_hits, message_hits;
  for (const auto& e : *index) {
    if (!base::TrimSpace(filter).empty() && !isPathWithinRoot(e.CWD, filter)) continue;
    const bool title_match = FindFolded(e.Title, folded).has_value();
    std::optional<std::string> snippet;
    if (!base::TrimSpace(e.Path).empty()) {
      auto saved = base::ReadWholeFile(sp::SavedWindowFile(e.Path));
      // Scanning the raw file is cheaper than loading the conversation, so it goes first. A hit
      // there may lie in a field name or in an item that is not a message, so searchMessageText
      // makes the final decision and may still return nothing.
      if (saved && FindFolded(*saved, folded)) snippet = searchMessageText(e.Path, q);
    }
    if (!title_match && !snippet) continue;
    ThreadEntry t = RowOf(e, chosen, active, snaps, false);
    if (auto m = MetadataOf(e)) FillFromMetadata(t, *m);
    if (snippet) t.Snippet = *snippet;
    // A thread that matches by title and by text is listed once, among the title hits, and still
    // carries its snippet.
    NameWorkspace(t, known);
    (title_match ? title_hits : message_hits).push_back(std::move(t));
  }
  std::vector<ThreadEntry> out = std::move(title_hits);
  for (auto& t : message_hits) out.push_back(std::move(t));
  // The cut comes after joining, so title hits take the places first: with 30 title hits and 40
  // message hits, the 20 most recent message hits remain. Within each group the index order is
  // kept.
  if (out.size() > 50) out.resize(50);
  return finish(std::move(out));
}

}  // namespace vorlan::desktop::app
