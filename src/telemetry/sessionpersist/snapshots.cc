// Compaction snapshots: writing the window as it stood before each
// compaction, and stitching the snapshots and the live window back into the
// whole conversation.
#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/file_io.h"
#include "base/gostr.h"
#include "telemetry/sessionpersist/internal.h"

namespace vorlan::telemetry::sessionpersist {

using base::Error;
using base::Fail;
using base::Result;

namespace {

constexpr std::string_view kNoticeText =
    "[Context Compaction Notice]\n\nContext was compacted at this point in the conversation.";

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The number of a "snapshot_<n>_before.json" name, or 0.
int64_t snapshotNumber(std::string_view name) {
  constexpr std::string_view kPrefix = "snapshot_", kSuffix = "_before.json";
  if (name.size() <= kPrefix.size() + kSuffix.size() || !startsWith(name, kPrefix) ||
      name.substr(name.size() - kSuffix.size()) != kSuffix) {
    return 0;
  }
  std::string_view digits = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  if (digits.size() > 15) return 0;
  int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

bool isCompactionArtifact(const agent::WindowItem& item) {
  if (agent::getItemTypeInfo(item).Type == "compaction") return true;
  std::string text = sessionpersist::messageContentFromItem(item);
  return startsWith(text, "[COMPACTION_SUMMARY_INTERNAL]") || startsWith(text, "[Context Compaction Notice]");
}

bool isAssistantPlaceholder(const agent::WindowItem& item) {
  return item.Role() == "assistant" && isPlainMessage(item) && startsWith(sessionpersist::messageContentFromItem(item), "Understood.");
}

agent::Window extractPostCompactionItems(const agent::Window& window) {
  size_t last = window.size();
  for (size_t i = window.size(); i-- > 0;) {
    if (isCompactionArtifact(window[i])) {
      last = i;
      break;
    }
  }
  if (last == window.size()) return window;
  size_t from = last + 1;
  if (from < window.size() && isAssistantPlaceholder(window[from])) ++from;
  return agent::Window(window.begin() + static_cast<std::ptrdiff_t>(from), window.end());
}

namespace {

// A snapshot after the first is read back only from its last compaction
// artifact on (reconstructFullWindow): what stands before that is the part
// an earlier compaction kept, which the snapshot before holds already.
// Writing it again would make every snapshot a copy of most of the last.
agent::WindowSavePayload fromLastArtifact(const agent::WindowSavePayload& payload) {
  agent::WindowSavePayload out = payload;
  for (size_t i = out.Window.size(); i-- > 0;) {
    if (!isCompactionArtifact(out.Window[i])) continue;
    out.Window.erase(out.Window.begin(), out.Window.begin() + static_cast<std::ptrdiff_t>(i));
    break;
  }
  return out;
}

bool isSnapshotFile(const std::filesystem::directory_entry& e) {
  std::error_code ec;
  const std::string name = e.path().filename().string();
  return !e.is_directory(ec) && name.size() >= 5 && name.substr(name.size() - 5) == ".json";
}

}  // namespace

Result<std::string> writeCompactionSnapshot(const std::string& sessionDir, const agent::WindowSavePayload& payload) {
  const std::string dir = base::PathJoin({sessionDir, kSnapshotsDir});
  if (auto r = base::MkdirAll(dir, kDirMode); !r) return Fail(r.error());
  // One past both the entry count and the highest number taken, so a removed
  // entry never makes the next name collide with a kept snapshot; the
  // exclusive create settles a race with another writer.
  int64_t count = 0, highest = 0;
  std::string firstSnapshot;  // the name reconstruction reads whole, when there is one
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    ++count;
    const std::string name = it->path().filename().string();
    highest = std::max(highest, snapshotNumber(name));
    if (isSnapshotFile(*it) && (firstSnapshot.empty() || name < firstSnapshot)) firstSnapshot = name;
  }
  std::string whole, trimmed;
  for (int64_t n = 1 + std::max(count, highest), tries = 0; tries < 100; ++n, ++tries) {
    const std::string name = fmt::format("snapshot_{:03d}_before.json", n);
    const bool later = !firstSnapshot.empty() && firstSnapshot < name;
    std::string& data = later ? trimmed : whole;
    if (data.empty()) data = later ? fromLastArtifact(payload).MarshalJSON() : payload.MarshalJSON();
    std::string path = base::PathJoin({dir, name});
    auto w = writeFileAtomic(path, data, kFileMode, true);
    if (w) return path;
    if (!w.error().Is(base::kExist)) return Fail(w.error());
  }
  return Fail("write compaction snapshot: no free name in {}", dir);
}

Result<FullWindow> ReconstructFullWindow(std::string_view sessionDir) {
  const std::string dir = base::TrimSpace(sessionDir);
  if (dir.empty()) return Fail("session dir is empty");
  auto live = LoadContext(dir);
  if (!live) return Fail(Error::Wrapped("load live context: " + live.error().Message(), live.error()));
  return reconstructFullWindow(dir, live->Window);
}

Result<FullWindow> reconstructFullWindow(const std::string& dir, const agent::Window& live) {
  std::vector<std::string> names;
  std::error_code ec;
  const std::string snapDir = base::PathJoin({dir, kSnapshotsDir});
  for (std::filesystem::directory_iterator it(snapDir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code dirEc;
    if (it->is_directory(dirEc) || name.size() < 5 || name.substr(name.size() - 5) != ".json") continue;
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  std::vector<agent::WindowSavePayload> snapshots;
  for (const auto& name : names) {
    auto snap = loadWindowPayload(base::PathJoin({snapDir, name}));
    if (!snap) return Fail(Error::Wrapped(fmt::format("load snapshot {}: {}", name, snap.error().Message()), snap.error()));
    snapshots.push_back(std::move(*snap));
  }
  if (snapshots.empty()) return FullWindow{live, 0};

  const agent::WindowItem notice = agent::buildUserMessageItem(kNoticeText, {}, {});
  FullWindow full;
  full.Items = snapshots.front().Window;
  auto appendAfterNotice = [&](const agent::Window& window) {
    full.Items.push_back(notice);
    agent::Window post = extractPostCompactionItems(window);
    full.Items.insert(full.Items.end(), post.begin(), post.end());
  };
  for (size_t i = 1; i < snapshots.size(); ++i) appendAfterNotice(snapshots[i].Window);
  appendAfterNotice(live);
  full.Snapshots = static_cast<int>(snapshots.size());
  return full;
}

}  // namespace vorlan::telemetry::sessionpersist
