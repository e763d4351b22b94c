#include <algorithm>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "tools/duplicate/dupengine/dupengine.h"

namespace vorlan::tools::duplicate::dupengine {

std::optional<MapFrame> Index::Get(std::string_view format, const FrameId& id) const {
  return GetExcludingSource(format, id, kNoSource);
}

std::optional<MapFrame> Index::GetExcludingSource(std::string_view format, const FrameId& id,
                                                  SourceId skip) const {
  std::shared_lock lock(mu_);
  auto f = formats_.find(format);
  if (f == formats_.end()) return std::nullopt;
  auto it = f->second.frames.find(id);
  if (it == f->second.frames.end()) return std::nullopt;
  for (const Stored& s : it->second) {
    if (skip != kNoSource && s.source == skip) continue;
    return MapFrame{id, s.source, s.start, s.end};
  }
  return std::nullopt;
}

void Index::Set(std::string_view format, const FrameId& id, const MapFrame& frame) {
  std::unique_lock lock(mu_);
  auto f = formats_.find(format);
  if (f == formats_.end()) f = formats_.emplace(std::string(format), FormatFrames{}).first;
  std::vector<Stored>& list = f->second.frames[id];
  bool source_listed = false;
  for (const Stored& s : list) {
    if (s.source != frame.Source) continue;
    if (s.start == frame.Start && s.end == frame.End) return;
    source_listed = true;
  }
  if (!source_listed) f->second.by_source[frame.Source].push_back(id);
  list.push_back({frame.Source, frame.Start, frame.End});
}

void Index::RemoveSource(SourceId source) {
  std::unique_lock lock(mu_);
  for (auto& [format, ff] : formats_) {
    auto src = ff.by_source.find(source);
    if (src == ff.by_source.end()) continue;
    for (const FrameId& id : src->second) {
      auto it = ff.frames.find(id);
      if (it == ff.frames.end()) continue;
      std::erase_if(it->second, [&](const Stored& s) { return s.source == source; });
      if (it->second.empty()) ff.frames.erase(it);
    }
    ff.by_source.erase(src);
  }
}

size_t Index::FrameCount() const {
  std::shared_lock lock(mu_);
  size_t n = 0;
  for (const auto& [format, ff] : formats_) {
    for (const auto& [id, list] : ff.frames) n += list.size();
  }
  return n;
}

IndexSnapshot Index::Snapshot(int min_tokens, std::string mode,
                              std::map<std::string, FileEntry> files) const {
  IndexSnapshot snap;
  snap.Version = 1;
  snap.MinTokens = min_tokens;
  snap.Mode = std::move(mode);
  snap.FileEntries = std::move(files);
  std::shared_lock lock(mu_);
  for (const auto& [format, ff] : formats_) {
    auto& out = snap.Frames[format];
    for (const auto& [id, list] : ff.frames) {
      auto& frames = out[id];
      frames.reserve(list.size());
      for (const Stored& s : list) {
        frames.push_back(
            {SourceName(s.source), s.start.Line, s.start.Column, s.end.Line, s.end.Column});
      }
    }
  }
  return snap;
}

std::unique_ptr<Index> LoadIndex(const IndexSnapshot& snapshot) {
  auto index = std::make_unique<Index>();
  for (const auto& [format, frames] : snapshot.Frames) {
    auto& ff = index->formats_[format];
    ff.frames.reserve(frames.size());
    for (const auto& [id, list] : frames) {
      auto& stored = ff.frames[id];
      for (const SerializedFrame& s : list) {
        const SourceId source = InternSource(s.SourceID);
        if (std::none_of(stored.begin(), stored.end(),
                         [&](const Index::Stored& x) { return x.source == source; })) {
          ff.by_source[source].push_back(id);
        }
        stored.push_back({source, {s.StartLine, s.StartCol}, {s.EndLine, s.EndCol}});
      }
      if (stored.empty()) ff.frames.erase(id);
    }
  }
  return index;
}

}  // namespace vorlan::tools::duplicate::dupengine
