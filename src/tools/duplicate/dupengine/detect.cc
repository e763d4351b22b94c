/*
 * Turns a stream of hashed token frames into clones, reported as line ranges in two sources. Each
 * walk looks a frame up, lets IsMatch reject a frame that only meets its own line, and feeds the
 * result to a CloneRun, which joins neighbouring matches and drops runs that are too short. The
 * walks differ in where partners come from: a shared index, a batch of look-ups made beforehand,
 * or an index private to one snippet or text. Clones inside one text are then compared line by
 * line, and small helpers map snippet names and paths onto real files.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/gostr.h"
#include "base/path_rel.h"
#include "tools/duplicate/dupengine/internal.h"

namespace vorlan::tools::duplicate::dupengine {
namespace {

// The clone being grown during one walk.
struct ActiveClone {
  TokenLoc startA, endA, startB, endB;
  SourceId srcA = kNoSource;
  SourceId srcB = kNoSource;
};

// Grows and closes candidates over a walk's frames.
class CloneRun {
 public:
  CloneRun(std::string format, int min_lines) : format_(std::move(format)), min_lines_(min_lines) {}

  void Matched(const MapFrame& f, const MapFrame& g) {
    // Only the pair of sources decides whether a run goes on; the first frames fix the starts and
    // each later match moves both ends. With partners b, b, c the third match closes the clone
    // against b and opens one against c.
    if (active_ && active_->srcA == f.Source && active_->srcB == g.Source) {
      active_->endA = f.End;
      active_->endB = g.End;
      return;
    }
    Close();
    active_ = ActiveClone{f.Start, f.End, g.Start, g.End, f.Source, g.Source};
  }

  void Close() {
    if (!active_) return;
    const ActiveClone& a = *active_;
    const int lines = std::max(a.endA.Line - a.startA.Line + 1, a.endB.Line - a.startB.Line + 1);
    if (lines >= min_lines_) {
      out_.push_back({format_,
                      lines,
                      "",
                      {SourceName(a.srcA), a.startA.Line, a.endA.Line},
                      {SourceName(a.srcB), a.startB.Line, a.endB.Line}});
    }
    active_.reset();
  }

  std::vector<Clone> Take() {
    // A run that reaches the last frame has no mismatch after it to close it, so it is closed
    // here. Call Take once, at the end, since it moves the results out.
    Close();
    return std::move(out_);
  }

 private:
  std::string format_;
  int min_lines_;
  std::optional<ActiveClone> active_;
  std::vector<Clone> out_;
};

// A partner in the same source that starts on the same line is no match. Without this, a line of
// repeated tokens would be reported as a clone of itself.
bool IsMatch(const std::optional<MapFrame>& g, const MapFrame& f) {
  return g && (g->Source != f.Source || g->Start.Line != f.Start.Line);
}

int OrDefault(int v, int d) { return v <= 0 ? d : v; }

}  // namespace

std::vector<Clone> Detect(TokensMap& map, Index& index, std::string_view format, int min_lines,
                          bool store, SourceId skip) {
  CloneRun run{std::string(format), min_lines};
  MapFrame f;
  while (map.Next(&f)) {
    const std::optional<MapFrame> g =
        skip != kNoSource ? index.GetExcludingSource(format, f.ID, skip) : index.Get(format, f.ID);
    if (IsMatch(g, f)) {
      run.Matched(f, *g);
    } else {
      run.Close();
    }
    // Storing comes after the look-up, so a frame cannot find itself, yet later frames of the same
    // map can find it. That is how repeats inside one source are detected.
    if (store) index.Set(format, f.ID, f);
  }
  return run.Take();
}

std::vector<MapFrame> drainFrames(TokensMap& map) {
  std::vector<MapFrame> out;
  const size_t tokens = map.Tokens().size();
  const size_t window = static_cast<size_t>(std::max(map.Window(), 1));
  // The test keeps the unsigned subtraction from wrapping when there are fewer tokens than the
  // window. Ten tokens with a window of 4 reserve 7 frames.
  if (tokens >= window) out.reserve(tokens - window + 1);
  MapFrame f;
  while (map.Next(&f)) out.push_back(f);
  return out;
}

// The same walk as Detect with the look-ups already done: found[i] is the partner of frames[i], so
// found must be at least as long as frames. A source of kNoSource marks a frame without a partner.
std::vector<Clone> scanClones(const std::vector<ScanFrame>& frames, SourceId source,
                              const std::vector<FirstSeen::Frame>& found, std::string_view format, int min_lines) {
  CloneRun run{std::string(format), min_lines};
  for (size_t i = 0; i < frames.size(); i++) {
    const ScanFrame& f = frames[i];
    const FirstSeen::Frame& g = found[i];
    if (g.source != kNoSource && (g.source != source || g.startLine != f.startLine)) {
      // The id and columns are left blank because CloneRun reads only sources and lines.
      run.Matched(MapFrame{{}, source, {f.startLine, 0}, {f.endLine, 0}},
                  MapFrame{{}, g.source, {g.startLine, 0}, {g.endLine, 0}});
    } else {
      run.Close();
    }
  }
  return run.Take();
}

std::vector<Clone> DetectInFiles(std::vector<TokensMap>& maps, Index& index, int min_lines) {
  std::vector<Clone> out;
  for (TokensMap& map : maps) {
    // Order matters: each map is matched against the maps before it and its own earlier frames, so
    // the later copy becomes the First side.
    std::vector<Clone> clones = Detect(map, index, AsciiLower(map.Format()), min_lines, true);
    out.insert(out.end(), std::make_move_iterator(clones.begin()),
               std::make_move_iterator(clones.end()));
  }
  return out;
}

std::vector<Clone> DetectSnippetExcluding(std::string_view text, std::string_view format,
                                          std::string_view snippet_id, const Index& index,
                                          std::string_view skip, const Options& options) {
  Options o = options;
  o.MinTokens = OrDefault(o.MinTokens, 50);
  o.MinLines = OrDefault(o.MinLines, 5);
  if (o.Mode.empty()) o.Mode = "mild";
  std::optional<TokensMap> map = PrepareTokensMap(snippet_id, text, format, o);
  if (!map) return {};
  const std::string fmt = AsciiLower(format);
  const SourceId skip_id = skip.empty() ? kNoSource : InternSource(skip);
  Index own;  // the snippet's own frames; the engine's index is only read
  auto get = [&](const FrameId& id) -> std::optional<MapFrame> {
    if (auto g = own.Get(fmt, id)) return g;
    return skip_id != kNoSource ? index.GetExcludingSource(fmt, id, skip_id) : index.Get(fmt, id);
  };
  CloneRun run{fmt, o.MinLines};
  MapFrame f;
  while (map->Next(&f)) {
    const std::optional<MapFrame> g = get(f.ID);
    if (IsMatch(g, f)) {
      run.Matched(f, *g);
    } else {
      run.Close();
    }
    // Only frames without a partner are kept, so the first place in the snippet stays the partner
    // for every later repeat.
    if (!g) own.Set(fmt, f.ID, f);
  }
  std::vector<Clone> clones = run.Take();
  std::erase_if(clones, [&](const Clone& c) {
    return c.First.Name != snippet_id && c.Second.Name != snippet_id;
  });
  return clones;
}

std::vector<Clone> detectSelfClones(std::string_view path, std::string_view text,
                                    std::string_view format, const Options& options) {
  Options o = options;
  o.MinTokens = OrDefault(o.MinTokens, 50);
  o.MinLines = OrDefault(o.MinLines, 5);
  if (o.Mode.empty()) o.Mode = "mild";
  std::optional<TokensMap> map = PrepareTokensMap(path, text, format, o);
  if (!map) return {};
  // A fresh index limits partners to this text.
  Index index;
  const std::vector<Clone> raw = Detect(*map, index, AsciiLower(format), o.MinLines, true);
  return refineSelfClones(path, text, raw, o.MinLines);
}

std::vector<Clone> refineSelfClones(std::string_view path, std::string_view text,
                                    const std::vector<Clone>& clones, int min_lines) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::vector<std::string_view> lines;  // lines[k] is line k + 1
  for (size_t i = 0;;) {
    const size_t nl = text.find('\n', i);
    lines.push_back(text.substr(i, nl == std::string_view::npos ? nl : nl - i));
    if (nl == std::string_view::npos) break;
    i = nl + 1;
  }
  const int count = static_cast<int>(lines.size());
  std::set<std::string> seen;
  std::vector<Clone> out;
  for (const Clone& c : clones) {
    if (c.First.Name != path || c.Second.Name != path) continue;
    // Detection puts the later copy first, so the sides are ordered here by start line. The same
    // pair reported both ways then yields the same key below.
    const bool second_later = c.Second.StartLine >= c.First.StartLine;
    const CloneFile& early = second_later ? c.First : c.Second;
    const CloneFile& late = second_later ? c.Second : c.First;
    const int distance = late.StartLine - early.StartLine;
    if (distance <= 0) continue;
    const int from = std::max(early.StartLine, 1);
    // The last early line whose partner lies in both the clone and the text. For 1-10 against
    // 11-20 in a text of 16 lines, the distance is 10 and this is min(10, 10, 6) = 6, which keeps
    // the look-ups below in range.
    const int to = std::min({early.EndLine, late.EndLine - distance, count - distance});
    if (from > to) continue;
    auto close = [&](int s, int e) {
      const int n = e - s + 1;
      // A run longer than the distance would overlap its own copy: 1-5 against 4-8 has 5 lines at
      // distance 3 and is dropped whole.
      if (n < min_lines || n > distance) return;
      std::string key = fmt::format("{}:{}:{}:{}:{}", path, s, e, s + distance, e + distance);
      if (!seen.insert(std::move(key)).second) return;
      out.push_back({c.Format,
                     n,
                     "",
                     {std::string(path), s, e},
                     {std::string(path), s + distance, e + distance}});
    };
    int open = 0;  // first line of the open run, 0 when none
    for (int line = from; line <= to; line++) {
      const bool equal = lines[line - 1] == lines[line - 1 + distance];
      if (equal && open == 0) open = line;
      if (!equal && open != 0) {
        close(open, line - 1);
        open = 0;
      }
    }
    if (open != 0) close(open, to);
  }
  return out;
}

std::optional<Clone> mapSnippetCloneToFile(std::string_view folder, std::string_view snippet_id,
                                           std::string_view path, const Clone& clone) {
  Clone c = clone;
  bool took = false;
  if (c.First.Name == snippet_id) {
    c.First.Name = std::string(path);
    took = true;
  }
  if (c.Second.Name == snippet_id) {
    c.Second.Name = std::string(path);
    took = true;
  }
  const bool first_is = sameClonePath(folder, c.First.Name, path);
  const bool second_is = sameClonePath(folder, c.Second.Name, path);
  if (!took || (!first_is && !second_is)) return std::nullopt;
  // Callers get the edited file as First. When both sides are that file, the order is left as it
  // was.
  if (second_is && !first_is) std::swap(c.First, c.Second);
  return c;
}

bool sameClonePath(std::string_view folder, std::string_view a, std::string_view b) {
  if (a == b) return true;
  std::string ca = base::PathClean(a);
  std::string cb = base::PathClean(b);
  if (ca == cb) return true;
  if (folder.empty()) return false;
  const std::string root = base::PathClean(folder);
  auto relate = [&](std::string& name) {
    // Only an absolute name under an absolute folder can be made relative; other names keep their
    // cleaned form. With folder /w, /w/a/b becomes a/b and equals a/./b.
    if (name.empty() || name.front() != '/' || root.front() != '/') return;
    if (auto rel = base::PathRel(root, name)) name = *rel;
  };
  relate(ca);
  relate(cb);
  return ca == cb;
}

}  // namespace vorlan::tools::duplicate::dupengine
