// The window journal, context.jsonl (internal.h describes the records).
#include <fmt/format.h>

#include "agent/window/window_decode.h"
#include "base/file_io.h"
#include "llog/llog.h"
#include "telemetry/sessionpersist/internal.h"

namespace vorlan::telemetry::sessionpersist {

using base::Error;
using base::Fail;
using base::Result;

namespace {

// What a journal may hold beyond twice its live content before a save
// replaces it whole: small sessions are never rewritten for it.
constexpr int64_t kRewriteSlack = 1 << 20;

// The item's bytes on one line.
void appendOnOneLine(std::string& out, const std::string& json) {
  // Each CR and each LF turns into one space, so a CRLF gives two and the item keeps its length. A
  // raw line feed left in would end the record early for decodeJournal, which splits on it.
  size_t from = 0;
  for (size_t at = json.find_first_of("\r\n"); at != std::string::npos; at = json.find_first_of("\r\n", from)) {
    out.append(json, from, at - from);
    out += ' ';
    from = at + 1;
  }
  out.append(json, from, std::string::npos);
}

// Writes what turns the previous window into this one: the reader keeps the first `keep` items and
// appends the rest. With three items and keep 2 the record is {"keep":2,"items":[third]}. A null
// state leaves the member out, and the reader then holds on to the state it has. The state is
// copied as it is, so it must already be on one line.
std::string encodeRecord(size_t keep, const agent::Window& window, const std::string* state) {
  std::string out = fmt::format("{{\"keep\":{},\"items\":[", keep);
  for (size_t i = keep; i < window.size(); ++i) {
    if (i > keep) out += ',';
    appendOnOneLine(out, window[i].JSON());
  }
  out += ']';
  if (state != nullptr) {
    out += ",\"state\":";
    out += *state;
  }
  out += "}\n";
  return out;
}

// Estimates the journal's size if written whole now. The 40 covers the 31 bytes of framing around
// a record with keep 0, and each item adds one for its comma.
int64_t liveRecordBytes(const agent::Window& window, const std::string& state) {
  int64_t n = static_cast<int64_t>(state.size()) + 40;
  for (const auto& item : window) n += static_cast<int64_t>(item.ByteLength()) + 1;
  return n;
}

// The lengths are compared first, so items of different length are told apart without comparing
// their text.
bool sameItem(const agent::WindowItem& a, const agent::WindowItem& b) {
  return a.SameAs(b) || (a.ByteLength() == b.ByteLength() && a.JSON() == b.JSON());
}

// One record over window and state.
Result<void> applyRecord(std::string_view record, agent::Window& window, agent::WindowSavePayload& state) {
  auto doc = base::ParseJSON(record);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail("not an object");
  auto keep = doc->find("keep");
  if (keep == doc->end() || !keep->is_number_unsigned()) return Fail("\"keep\" is not a count");
  // Without this bound the resize below could grow the window with items no record holds.
  if (keep->get<uint64_t>() > window.size()) {
    return Fail("keeps {} items of a window of {}", keep->get<uint64_t>(), window.size());
  }
  auto items = doc->find("items");
  if (items == doc->end() || !items->is_array()) return Fail("\"items\" is not an array");
  // These are slices of the record's own text, paired by index with the parsed items below, so
  // both must have the same count.
  const std::vector<std::string_view> elements = topLevelArrayElements(record, "items");
  if (elements.size() != items->size()) return Fail("\"items\" is not the record's last items member");
  agent::Window added;
  added.reserve(elements.size());
  for (size_t i = 0; i < elements.size(); ++i) {
    // Each item keeps its own bytes; its value is the one the record's parse holds.
    auto item = agent::DecodeWindowItem(elements[i], (*items)[i]);
    if (!item) return Fail(Error::Wrapped(fmt::format("item {}: {}", i, item.error().Message()), item.error()));
    added.push_back(std::move(item->item));
  }
  std::optional<agent::WindowSavePayload> next;
  // A missing or null state leaves `next` empty, and the state from earlier records stands.
  if (auto s = doc->find("state"); s != doc->end() && !s->is_null()) {
    if (!s->is_object()) return Fail("\"state\" is not an object");
    auto text = topLevelMember(record, "state");
    if (!text) return Fail("\"state\" not found");
    auto decoded = decodePersistedContext(*text);
    if (!decoded) return Fail(Error::Wrapped("state: " + decoded.error().Message(), decoded.error()));
    next = std::move(*decoded);
  }
  // Nothing is changed before this point, so a record that fails leaves window and state as the
  // records before it built them. decodeJournal relies on that when it stops at a damaged record.
  window.resize(keep->get<uint64_t>());
  window.insert(window.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
  if (next) {
    next->Window.clear();
    state = std::move(*next);
  }
  return base::Ok();
}

}  // namespace

// Appends the difference from the last save when j describes this path, and otherwise writes one
// whole record. j mirrors what the file holds, so it is updated only after a write succeeds.
Result<JournalWrite> saveJournal(JournalState& j, const std::string& path, const agent::WindowSavePayload& payload) {
  std::string state = payload.MarshalStateJSON();
  const agent::Window& window = payload.Window;
  const int64_t live = liveRecordBytes(window, state);
  if (j.size >= 0 && j.path == path) {
    // Counts the leading items both windows share: going from A, B, C to A, B, D gives 2, and only
    // D is written.
    size_t keep = 0;
    const size_t common = std::min(j.window.size(), window.size());
    while (keep < common && sameItem(j.window[keep], window[keep])) ++keep;
    const bool stateChanged = state != j.state;
    // Both sizes must match: a window that only lost its tail still needs a record, with a smaller
    // keep and no items.
    if (keep == j.window.size() && keep == window.size() && !stateChanged) return JournalWrite{};
    const std::string record = encodeRecord(keep, window, stateChanged ? &state : nullptr);
    const int64_t grown = j.size + static_cast<int64_t>(record.size());
    // With 100,000 live bytes the journal may grow to 200,000 + 1,048,576 = 1,248,576 bytes; an
    // append that would pass that becomes a rewrite.
    if (grown <= 2 * live + kRewriteSlack) {
      // j.size is the length the file should have before the append. A failure here doesn't fail
      // the save, as control falls through to the whole write with `state` not yet moved.
      if (auto w = appendFileSynced(path, record, j.size); w) {
        j.size = grown;
        j.window = window;
        j.state = std::move(state);
        j.liveBytes = live;
        return JournalWrite{false, static_cast<int64_t>(record.size())};
      } else {
        llog::Infof("[sessionpersist] append to {} failed, writing it whole: {}", path, w.error().Message());
      }
    }
  }
  // Keep 0 and a state that is always present make this record readable with nothing before it.
  const std::string record = encodeRecord(0, window, &state);
  if (auto w = writeFileAtomic(path, record, kFileMode); !w) {
    // Drops the mirror, so a later save doesn't append on the strength of a write that failed.
    j = JournalState{};
    return Fail(w.error());
  }
  j.path = path;
  j.size = static_cast<int64_t>(record.size());
  j.window = window;
  j.state = std::move(state);
  j.liveBytes = live;
  return JournalWrite{true, j.size};
}

// Replays the records in order, each on the window the ones before it left.
Result<agent::WindowSavePayload> decodeJournal(std::string_view text) {
  agent::WindowSavePayload out;
  agent::Window window;
  int records = 0;
  for (size_t at = 0;;) {
    const size_t end = text.find('\n', at);
    // No line feed: the last write was cut short.
    if (end == std::string_view::npos) break;
    const std::string_view record = text.substr(at, end - at);
    at = end + 1;
    if (auto applied = applyRecord(record, window, out); !applied) {
      const std::string why = fmt::format("record {}: {}", records + 1, applied.error().Message());
      if (records == 0) return Fail(Error::Wrapped(why, applied.error()));
      // Only damage makes a complete record unreadable; what the records
      // before it built is a save that was made.
      llog::Infof("[sessionpersist] the journal is read up to its {}", why);
      break;
    }
    ++records;
  }
  // Reached with empty text or a first line that has no line feed.
  if (records == 0) return Fail("the journal holds no complete save");
  out.Window = std::move(window);
  return out;
}

// A read error is passed on as it is, so a caller can still tell a missing file; a decode error
// gains the path and keeps its cause.
Result<agent::WindowSavePayload> loadJournal(const std::string& path) {
  auto text = base::ReadWholeFile(path);
  if (!text) return Fail(text.error());
  auto out = decodeJournal(*text);
  if (!out) return Fail(Error::Wrapped(fmt::format("{}: {}", path, out.error().Message()), out.error()));
  return out;
}

}  // namespace vorlan::telemetry::sessionpersist
