/*
 * Turns a ProjectState into a JSON object and JSON text back into a ProjectState. Encoding adds
 * keys one at a time and leaves out those whose field holds nothing. Decoding parses the text,
 * checks that it is an object and lets a Reader fill the fields of a default state; list items and
 * cache entries get a Reader of their own, and the first error ends the decode. The key strings
 * are written out in both directions, so a new or renamed key has to change in both places.
 */
#include "base/gostr.h"
#include "base/record_codec.h"
#include "projectstate/projectstate.h"

namespace vorlan::projectstate {
namespace {

using base::Json;

// The key is the bare member name, not a path: a text max_depth inside a cache entry is reported
// as max_depth, without the entry's own key. A bad list item is reported under the list's key.
base::Error WrongType(std::string_view key, const Json& v, std::string_view want) {
  return base::Error::Format("decode project state: {}: cannot use {} as {}", key, base::GoJSONKind(v),
                             want);
}

// Each reader leaves out (and out unchanged) a missing or null member.
class Reader {
 public:
  // Keeps a reference, so the JSON value must outlive the Reader. Callers check that it is an
  // object first.
  explicit Reader(const Json& obj) : obj_(obj) {}

  // Treating null like a missing member here lets the typed readers handle both with one nullptr
  // test. The pointer leads into the document and is good only while that lives.
  const Json* Member(std::string_view key) const {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }

  Result<void> Str(std::string_view key, std::string& out) const {
    const Json* v = Member(key);
    if (v == nullptr) return base::Ok();
    if (!v->is_string()) return base::Fail(WrongType(key, *v, "string"));
    out = v->get<std::string>();
    return base::Ok();
  }

  Result<void> Bool(std::string_view key, bool& out) const {
    const Json* v = Member(key);
    if (v == nullptr) return base::Ok();
    if (!v->is_boolean()) return base::Fail(WrongType(key, *v, "bool"));
    out = v->get<bool>();
    return base::Ok();
  }

  Result<void> Int(std::string_view key, int64_t& out) const {
    const Json* v = Member(key);
    if (v == nullptr) return base::Ok();
    // is_number_integer is also true for unsigned values, so these are sent to the range check
    // below. -5 is taken here; 18446744073709551615 is unsigned and above INT64_MAX, so it fails
    // instead of wrapping to -1; 1.5 is neither and fails too.
    if (v->is_number_integer() && !v->is_number_unsigned()) {
      out = v->get<int64_t>();
    } else if (v->is_number_unsigned() && v->get<uint64_t>() <= uint64_t(INT64_MAX)) {
      out = static_cast<int64_t>(v->get<uint64_t>());
    } else {
      return base::Fail(WrongType(key, *v, "int64"));
    }
    return base::Ok();
  }

  Result<void> Time(std::string_view key, std::optional<TimePoint>& out) const {
    const Json* v = Member(key);
    if (v == nullptr) return base::Ok();
    if (!v->is_string()) return base::Fail(WrongType(key, *v, "time"));
    auto t = base::ParseRFC3339(v->get<std::string>());
    // The parse error is kept as the cause, with the key added so that the message tells which
    // time was bad.
    if (!t) return base::Fail(base::Error(fmt::format("decode project state: {}", key), t.error()));
    out = *t;
    return base::Ok();
  }

  Result<void> Strings(std::string_view key, std::vector<std::string>& out) const {
    const Json* v = Member(key);
    if (v == nullptr) return base::Ok();
    if (!v->is_array()) return base::Fail(WrongType(key, *v, "list"));
    // Cleared only once the member is known to be a list, so a null or missing one keeps what out
    // held. A bad item further on leaves out partly filled, which is harmless because DecodeState
    // drops the whole state on error.
    out.clear();
    for (const auto& item : *v) {
      if (item.is_null()) {
        // A null item becomes an empty string rather than being skipped, so the items after it
        // keep their positions.
        out.emplace_back();
      } else if (!item.is_string()) {
        return base::Fail(WrongType(key, item, "string"));
      } else {
        out.push_back(item.get<std::string>());
      }
    }
    return base::Ok();
  }

  // A list whose items are objects (null reads as an empty one), each read
  // into a fresh T by fill(reader, item).
  template <class T, class Fill>
  Result<void> Objects(std::string_view key, std::vector<T>& out, Fill fill) const {
    const Json* v = Member(key);
    if (v == nullptr) return base::Ok();
    if (!v->is_array()) return base::Fail(WrongType(key, *v, "list"));
    out.clear();
    for (const auto& item : *v) {
      T t;
      if (!item.is_null()) {
        if (!item.is_object()) return base::Fail(WrongType(key, item, "object"));
        // The error goes up unchanged, since the inner reader has already named the member that
        // failed.
        if (auto e = fill(Reader(item), t); !e) return e;
      }
      // Reached for null items too: [null] gives one default T, not an empty list.
      out.push_back(std::move(t));
    }
    return base::Ok();
  }

  Result<void> Tasks(std::string_view key, std::vector<SuggestedTask>& out) const {
    return Objects(key, out, [](const Reader& r, SuggestedTask& t) -> Result<void> {
      if (auto e = r.Str("title", t.Title); !e) return e;
      if (auto e = r.Str("prompt", t.Prompt); !e) return e;
      return r.Str("icon", t.Icon);
    });
  }

  // The cache is an object keyed by name, not a list, so it can't go through Objects, but it keeps
  // the same rules: a null entry is stored with default values, and any other non-object fails.
  Result<void> MarkerCache(std::string_view key,
                           std::map<std::string, LSPMarkerCacheEntry>& out) const {
    const Json* v = Member(key);
    if (v == nullptr) return base::Ok();
    if (!v->is_object()) return base::Fail(WrongType(key, *v, "object"));
    out.clear();
    for (const auto& [k, item] : v->items()) {
      LSPMarkerCacheEntry e;
      if (!item.is_null()) {
        if (!item.is_object()) return base::Fail(WrongType(key, item, "object"));
        Reader r(item);
        if (auto x = r.Str("start_root", e.StartRoot); !x) return x;
        if (auto x = r.Str("markers_key", e.MarkersKey); !x) return x;
        if (auto x = r.Str("resolved_root", e.ResolvedRoot); !x) return x;
        if (auto x = r.Int("max_depth", e.MaxDepth); !x) return x;
        if (auto x = r.Time("updated_at", e.UpdatedAt); !x) return x;
      }
      out[k] = std::move(e);
    }
    return base::Ok();
  }

  Result<void> AllowedServers(std::string_view key, std::vector<LSPAllowedServer>& out) const {
    return Objects(key, out, [](const Reader& r, LSPAllowedServer& e) -> Result<void> {
      if (auto x = r.Str("server", e.Server); !x) return x;
      if (auto x = r.Str("command", e.Command); !x) return x;
      return r.Time("allowed_at", e.AllowedAt);
    });
  }

 private:
  const Json& obj_;
};

Json Tasks(const std::vector<SuggestedTask>& tasks) {
  Json arr = Json::array();
  for (const auto& t : tasks) {
    // Since arr is an array, the braced pairs are appended as one object. All three keys are
    // written even when empty, so a blank task still reads back as a task.
    arr.push_back({{"title", t.Title}, {"prompt", t.Prompt}, {"icon", t.Icon}});
  }
  return arr;
}

std::string Time(TimePoint t) { return base::FormatRFC3339Nano(t); }

}  // namespace

// Leaving a key out has an effect beyond a smaller file: Save erases the keys it owns when they
// are missing here. Emptying LinkedProjects thus removes linked_projects from disk, while an empty
// PreviousSuggestedTasks leaves the stored history alone.
Json EncodeState(const ProjectState& s) {
  Json out = Json::object();
  out["indexing_status"] = s.IndexingStatus;
  if (s.IndexingPrompted) out["indexing_prompted"] = true;
  if (!s.IndexingSessionID.empty()) out["indexing_session_id"] = s.IndexingSessionID;
  if (s.IndexingStartedAt) out["indexing_started_at"] = Time(*s.IndexingStartedAt);
  if (!s.LinkedProjects.empty()) out["linked_projects"] = s.LinkedProjects;
  if (!s.SuggestedTasks.empty()) out["suggested_tasks"] = Tasks(s.SuggestedTasks);
  // Only 0 counts as unset; a negative value such as -5 is written.
  if (s.SuggestedTasksLastEndUnix != 0) {
    out["suggested_tasks_last_end_unix"] = s.SuggestedTasksLastEndUnix;
  }
  if (s.SuggestedTasksGeneratedAt) {
    out["suggested_tasks_generated_at"] = Time(*s.SuggestedTasksGeneratedAt);
  }
  if (!s.PreviousSuggestedTasks.empty()) {
    out["previous_suggested_tasks"] = Tasks(s.PreviousSuggestedTasks);
  }
  if (!s.ReviewInstructions.empty()) out["review_instructions"] = s.ReviewInstructions;
  if (s.ReviewInstructionsPrompted) out["review_instructions_prompted"] = true;
  if (!s.LSPMarkerCache.empty()) {
    Json cache = Json::object();
    for (const auto& [k, e] : s.LSPMarkerCache) {
      // Inside an entry the texts and max_depth are written even when empty or 0; only the time is
      // optional.
      Json entry = {{"start_root", e.StartRoot},
                    {"markers_key", e.MarkersKey},
                    {"resolved_root", e.ResolvedRoot},
                    {"max_depth", e.MaxDepth}};
      if (e.UpdatedAt) entry["updated_at"] = Time(*e.UpdatedAt);
      cache[k] = std::move(entry);
    }
    out["lsp_marker_cache"] = std::move(cache);
  }
  if (!s.LSPAllowedServers.empty()) {
    Json list = Json::array();
    for (const auto& e : s.LSPAllowedServers) {
      Json entry = {{"server", e.Server}, {"command", e.Command}};
      if (e.AllowedAt) entry["allowed_at"] = Time(*e.AllowedAt);
      list.push_back(std::move(entry));
    }
    out["lsp_allowed_servers"] = std::move(list);
  }
  return out;
}

Result<ProjectState> DecodeState(std::string_view text) {
  auto doc = base::ParseJSON(text);
  if (!doc) return base::Fail(base::Error("decode project state", doc.error()));
  ProjectState s;
  // The text null is a valid, empty state, in line with how null members are read.
  if (doc->is_null()) return s;
  if (!doc->is_object()) return base::Fail(WrongType("document", *doc, "object"));
  Reader r(*doc);
  // The braced list runs all the readers, in the order written, before the loop looks at any
  // result. If several members are bad, the error returned is that of the first one listed here,
  // not the first in the text.
  for (auto step : {
           r.Str("indexing_status", s.IndexingStatus),
           r.Bool("indexing_prompted", s.IndexingPrompted),
           r.Str("indexing_session_id", s.IndexingSessionID),
           r.Time("indexing_started_at", s.IndexingStartedAt),
           r.Strings("linked_projects", s.LinkedProjects),
           r.Tasks("suggested_tasks", s.SuggestedTasks),
           r.Int("suggested_tasks_last_end_unix", s.SuggestedTasksLastEndUnix),
           r.Time("suggested_tasks_generated_at", s.SuggestedTasksGeneratedAt),
           r.Tasks("previous_suggested_tasks", s.PreviousSuggestedTasks),
           r.Str("review_instructions", s.ReviewInstructions),
           r.Bool("review_instructions_prompted", s.ReviewInstructionsPrompted),
           r.MarkerCache("lsp_marker_cache", s.LSPMarkerCache),
           r.AllowedServers("lsp_allowed_servers", s.LSPAllowedServers),
       }) {
    if (!step) return base::Fail(step.error());
  }
  return s;
}

}  // namespace vorlan::projectstate
