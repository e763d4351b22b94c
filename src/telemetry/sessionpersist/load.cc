// Reading context.json and snapshot files back into payloads. Window items
// keep their stored bytes (numbers such as 1e5 and escapes such as "\/"
// survive), so the elements of "window" are cut out of the file's text
// rather than re-encoded from a parsed tree.
#include <sys/stat.h>

#include "agent/window/window_decode.h"
#include "base/file_io.h"
#include "base/gostr.h"
#include "base/json_string_scan.h"
#include "base/record_codec.h"
#include "telemetry/sessionpersist/internal.h"

namespace vorlan::telemetry::sessionpersist {

using base::Error;
using base::Fail;
using base::Json;
using base::Result;

namespace {

// A scanner over text already known to be valid JSON.
class Spans {
 public:
  explicit Spans(std::string_view text) : t_(text) {}

  // The elements of the last top-level "window" array.
  std::vector<std::string_view> WindowElements() { return ArrayElements("window"); }

  // The elements of the last top-level array named key.
  std::vector<std::string_view> ArrayElements(std::string_view key) {
    auto at = Member(key);
    if (!at || t_[*at] != '[') return {};
    return arrayElements(*at);
  }

  // Where the value of the last top-level member named key starts.
  std::optional<size_t> Member(std::string_view key) {
    std::optional<size_t> found;
    size_t i = ws(0);
    if (i >= t_.size() || t_[i] != '{') return found;
    i = ws(i + 1);
    while (i < t_.size() && t_[i] != '}') {
      size_t keyEnd = value(i);
      std::string_view rawKey = t_.substr(i, keyEnd - i);
      i = ws(keyEnd);
      i = ws(i + 1);  // ':'
      size_t end = value(i);
      if (keyName(rawKey) == key) found = i;
      i = ws(end);
      if (i < t_.size() && t_[i] == ',') i = ws(i + 1);
    }
    return found;
  }

  // The text of the value starting at i.
  std::string_view ValueAt(size_t i) const { return t_.substr(i, value(i) - i); }

 private:
  size_t ws(size_t i) const { return base::SkipJSONSpace(t_, i); }

  // The end of the value starting at i.
  size_t value(size_t i) const { return base::SkipJSONValue(t_, i) ? i : t_.size(); }

  std::string keyName(std::string_view raw) const {
    if (raw.find('\\') == std::string_view::npos) return std::string(raw.substr(1, raw.size() - 2));
    auto decoded = base::ParseJSON(raw);
    return decoded && decoded->is_string() ? decoded->get<std::string>() : "";
  }

  std::vector<std::string_view> arrayElements(size_t i) const {
    std::vector<std::string_view> out;
    i = ws(i + 1);
    while (i < t_.size() && t_[i] != ']') {
      size_t end = value(i);
      out.push_back(t_.substr(i, end - i));
      i = ws(end);
      if (i < t_.size() && t_[i] == ',') i = ws(i + 1);
    }
    return out;
  }

  std::string_view t_;
};

Error mismatch(const char* key, const Json& v, const char* want) {
  return base::UnmarshalError(base::GoJSONKind(v), fmt::format("context field {} of type {}", key, want));
}

Result<void> readString(const Json& doc, const char* key, std::string& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return base::Ok();
  if (!it->is_string()) return Fail(mismatch(key, *it, "string"));
  out = it->get<std::string>();
  return base::Ok();
}

Result<void> readInt(const Json& doc, const char* key, int64_t& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return base::Ok();
  if (it->is_number_integer()) {
    out = it->get<int64_t>();
    return base::Ok();
  }
  if (it->is_number_unsigned() && it->get<uint64_t>() <= uint64_t(INT64_MAX)) {
    out = static_cast<int64_t>(it->get<uint64_t>());
    return base::Ok();
  }
  return Fail(mismatch(key, *it, "int64"));
}

}  // namespace

std::vector<std::string_view> topLevelArrayElements(std::string_view text, std::string_view key) {
  return Spans(text).ArrayElements(key);
}

std::optional<std::string_view> topLevelMember(std::string_view text, std::string_view key) {
  Spans spans(text);
  auto at = spans.Member(key);
  if (!at) return std::nullopt;
  return spans.ValueAt(*at);
}

Result<agent::WindowSavePayload> decodePersistedContext(std::string_view text) {
  auto doc = base::ParseJSON(text);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail(base::UnmarshalError(base::GoJSONKind(*doc), "the saved context"));
  agent::WindowSavePayload p;
  const std::pair<const char*, int64_t*> ints[] = {
      {"turn", &p.Turn},
      {"turns_since_compaction", &p.TurnsSinceCompaction},
      {"server_synced_window_size", &p.ServerSyncedWindowSize},
      {"context_tokens", &p.ContextTokens},
  };
  for (const auto& [key, field] : ints) {
    if (auto r = readInt(*doc, key, *field); !r) return Fail(r.error());
  }
  const std::pair<const char*, std::string*> strings[] = {
      {"model", &p.Model},
      {"model_selection_id", &p.ModelSelectionID},
      {"systemPromptID", &p.SystemPromptID},
      {"sessionTitle", &p.SessionTitle},
      {"planContent", &p.PlanContent},
      {"currentPlanFile", &p.CurrentPlanFile},
      {"previous_response_id", &p.PreviousResponseID},
      {"previous_response_id_before_snapshot", &p.PreviousResponseIDBeforeSnapshot},
  };
  for (const auto& [key, field] : strings) {
    if (auto r = readString(*doc, key, *field); !r) return Fail(r.error());
  }
  if (auto it = doc->find("inPlanMode"); it != doc->end() && !it->is_null()) {
    if (!it->is_boolean()) return Fail(mismatch("inPlanMode", *it, "bool"));
    p.InPlanMode = it->get<bool>();
  }
  auto window = doc->find("window");
  if (window != doc->end() && !window->is_null()) {
    if (!window->is_array()) return Fail(mismatch("window", *window, "array"));
    std::vector<std::string_view> elements = Spans(text).WindowElements();
    // Each item keeps its own stored bytes; its value is the one the whole
    // document's parse already holds, when the two agree on the items.
    const bool parsedItems = elements.size() == window->size();
    for (size_t i = 0; i < elements.size(); ++i) {
      auto item = parsedItems ? agent::DecodeWindowItem(elements[i], (*window)[i])
                              : agent::DecodeWindowItem(elements[i]);
      if (!item) {
        return Fail(Error::Wrapped(fmt::format("decode window item {}: {}", i, item.error().Message()), item.error()));
      }
      p.Window.push_back(std::move(item->item));
    }
  }
  p.SessionTitle = base::TrimSpace(p.SessionTitle);
  return p;
}

namespace {

const Error kLoadHomeNotFound("vorlan home not found");

// The folder of the entry whose id is exactly id, read under the index lock.
Result<std::string> entryPath(std::string_view id) {
  const std::string home = homeDir();
  if (home.empty()) return Fail(kLoadHomeNotFound);
  IndexLock lock(home);
  auto index = readIndexLocked(home);
  if (!index) return Fail(index.error());
  for (const auto& e : index->entries) {
    if (e.SessionID == id) return e.Path;
  }
  return Fail("session not found: {}", id);
}

}  // namespace

Result<agent::WindowSavePayload> loadWindowPayload(const std::string& path) {
  auto text = base::ReadWholeFile(path);
  if (!text) return Fail(text.error());
  return decodePersistedContext(*text);
}

Result<agent::WindowSavePayload> LoadContext(std::string_view sessionDir) {
  // A session this program saved keeps its journal; one saved before the
  // journal holds context.json alone.
  auto journal = loadJournal(base::PathJoin({sessionDir, kJournalFile}));
  if (journal || !journal.error().Is(base::kNotExist)) return journal;
  return loadWindowPayload(base::PathJoin({sessionDir, kContextFile}));
}

std::string SavedWindowFile(std::string_view sessionDir) {
  const std::string journal = base::PathJoin({sessionDir, kJournalFile});
  struct stat st;
  if (::stat(journal.c_str(), &st) == 0) return journal;
  return base::PathJoin({sessionDir, kContextFile});
}

Result<agent::WindowSavePayload> LoadSession(std::string_view sessionID) {
  auto path = entryPath(sessionID);
  if (!path) return Fail(path.error());
  return LoadContext(*path);
}

Result<agent::WindowSavePayload> LoadFullSession(std::string_view sessionID) {
  const std::string id = base::TrimSpace(sessionID);
  if (id.empty()) return Fail("session id is required");
  auto path = entryPath(id);
  if (!path) return Fail(path.error());
  auto payload = LoadContext(*path);
  if (!payload) return payload;
  // Reconstruction only adds history; the saved window stands when it fails.
  if (auto full = reconstructFullWindow(base::TrimSpace(*path), payload->Window); full) {
    payload->Window = std::move(full->Items);
  }
  return payload;
}

}  // namespace vorlan::telemetry::sessionpersist
