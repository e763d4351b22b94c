/*
 * Keeps code frames by format and id and answers where a given id was seen first. A format is
 * split by id into shards, each with its own lock, a probing table from id to entry number, and
 * entries holding their first frame inline and later ones in a ring of nodes. mu_ guards only the
 * map of formats and is taken before a shard's lock wherever both are held. by_source notes the
 * entries a source appears in, so RemoveSource need not search the tables. Snapshot flattens the
 * index into ordered maps, and LoadIndex rebuilds it from them.
 */
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "tools/duplicate/dupengine/dupengine.h"

namespace vorlan::tools::duplicate::dupengine {

namespace {
constexpr uint32_t kNoEntry = UINT32_MAX;

// Compares all 10 bytes of the id: eight as one integer, then the last two.
inline bool sameId(const FrameId& a, const FrameId& b) {
  uint64_t x, y;
  std::memcpy(&x, a.data(), 8);
  std::memcpy(&y, b.data(), 8);
  return x == y && a[8] == b[8] && a[9] == b[9];
}

// The slot where id's probe starts in a table of size slots: the hash
// scattered (ids made by hand share their high bytes) and scaled to the
// size, which need not be a power of two.
size_t homeSlot(const FrameId& id, size_t size) {
  const uint64_t x = static_cast<uint64_t>(FrameIdHash{}(id)) * 0x9e3779b97f4a7c15ull;
  // The high half of the product maps the 64-bit hash evenly onto 0 to size - 1 without a
  // division: a hash of 2^63 with 1024 slots gives 512.
  return static_cast<size_t>((static_cast<unsigned __int128>(x) * size) >> 64);
}

size_t nextSlot(size_t i, size_t size) { return i + 1 == size ? 0 : i + 1; }

}  // namespace

uint32_t Index::FormatFrames::Find(const FrameId& id) const {
  // An empty table has no slot to start from, so the loop below must not be entered.
  if (slots.empty()) return kNoEntry;
  const size_t size = slots.size();
  for (size_t i = homeSlot(id, size);; i = nextSlot(i, size)) {
    const uint32_t s = slots[i];
    // Slots hold the entry number plus one, so 0 means empty. The probe is sure to meet an empty
    // slot because FindOrAdd keeps the load at or below 0.7.
    if (s == 0) return kNoEntry;
    // The tag is a copy of one id byte kept beside the slot, so a different id is mostly rejected
    // without fetching its entry from memory.
    if (tags[i] == id[kTagByte] && sameId(At(s - 1).id, id)) return s - 1;
  }
}

uint32_t Index::FormatFrames::FindOrAdd(const FrameId& id) {
  // Grow by half at a load of 0.7, rehashing the entry numbers only: by
  // half, not double, as a table of millions of ids is a large part of
  // what the engine holds.
  if (slots.empty() || (static_cast<size_t>(entries) + 1) * 10 > slots.size() * 7) {
    const size_t size = slots.empty() ? 1024 : slots.size() + slots.size() / 2;
    std::vector<uint32_t> grown(size, 0);
    std::vector<uint8_t> grownTags(size, 0);
    // The ids in the table are distinct, so each goes into the first free slot without being
    // compared.
    for (uint32_t e = 0; e < entries; e++) {
      const FrameId& at = At(e).id;
      size_t i = homeSlot(at, size);
      while (grown[i] != 0) i = nextSlot(i, size);
      grown[i] = e + 1;
      grownTags[i] = at[kTagByte];
    }
    slots = std::move(grown);
    tags = std::move(grownTags);
  }
  const size_t size = slots.size();
  size_t i = homeSlot(id, size);
  for (;; i = nextSlot(i, size)) {
    const uint32_t s = slots[i];
    // The probe ends at the free slot that the new entry takes below, so i must keep its value.
    if (s == 0) break;
    if (tags[i] == id[kTagByte] && sameId(At(s - 1).id, id)) return s - 1;
  }
  const uint32_t e = entries++;
  // Entries live in chunks of fixed size, so adding one never moves those already there.
  if ((e >> kChunkBits) >= chunks.size()) chunks.emplace_back(new Entry[size_t{1} << kChunkBits]);
  Entry& en = At(e);
  en.id = id;
  // kNoSource in the first frame marks an entry that has no frames.
  en.first = Stored{kNoSource, {}, {}};
  en.last = 0;
  slots[i] = e + 1;
  tags[i] = id[kTagByte];
  return e;
}

// Returns the node's number plus one, which leaves 0 free to mean no node. Released nodes are
// linked through next and are used before new ones.
uint32_t Index::FormatFrames::NewNode(const Stored& s) {
  if (free_nodes != 0) {
    const uint32_t n = free_nodes;
    free_nodes = NodeAt(n - 1).next;
    NodeAt(n - 1) = Node{s, 0};
    return n;
  }
  const uint32_t n = node_count++;
  if ((n >> kChunkBits) >= node_chunks.size()) node_chunks.emplace_back(new Node[size_t{1} << kChunkBits]);
  NodeAt(n) = Node{s, 0};
  return n + 1;
}

// Returns false for a duplicate and then leaves *listed_source alone, so callers may read it only
// after true.
bool Index::FormatFrames::Append(uint32_t e, const Stored& s, bool dedup, bool* listed_source) {
  Entry& en = At(e);
  auto same = [&](const Stored& x) { return x.source == s.source && x.start == s.start && x.end == s.end; };
  bool listed = false;
  if (en.first.source != kNoSource) {
    const Stored& last = en.last != 0 ? NodeAt(en.last - 1).s : en.first;
    // Only the first and the latest frame are compared, so the cost stays the same however long
    // the list is.
    if (dedup && (same(en.first) || same(last))) return false;
    // Looks at the same two frames. A source lying only between them is reported as not listed, so
    // by_source may name an entry twice.
    listed = en.first.source == s.source || last.source == s.source;
  }
  *listed_source = listed;
  frames++;
  if (en.first.source == kNoSource) {
    en.first = s;
    return true;
  }
  const uint32_t n = NewNode(s);
  if (en.last == 0) {
    // A lone node points to itself, which closes the ring.
    NodeAt(n - 1).next = n;
  } else {
    // The latest node's next is the ring's first node. The new node takes over that link, so
    // en.last alone reaches both ends.
    NodeAt(n - 1).next = NodeAt(en.last - 1).next;
    NodeAt(en.last - 1).next = n;
  }
  en.last = n;
  return true;
}

// Removes the frames of source and keeps the order of the rest. Calling it twice for one entry is
// harmless, as the second call finds nothing; by_source can cause that.
void Index::FormatFrames::RemoveSourceFrom(uint32_t e, SourceId source) {
  Entry& en = At(e);
  if (en.first.source == kNoSource) return;
  auto release = [&](uint32_t n) {
    NodeAt(n - 1).next = free_nodes;
    free_nodes = n;
  };
  // The ring first, keeping its order: the nodes kept are linked anew.
  uint32_t head = 0, tail = 0;
  if (en.last != 0) {
    for (uint32_t n = NodeAt(en.last - 1).next;;) {
      // Read before the node is released, because release reuses next for the free list.
      const uint32_t next = NodeAt(n - 1).next;
      const bool end = n == en.last;
      if (NodeAt(n - 1).s.source == source) {
        release(n);
        frames--;
      } else {
        if (tail == 0) {
          head = n;
        } else {
          NodeAt(tail - 1).next = n;
        }
        tail = n;
      }
      if (end) break;
      n = next;
    }
    if (tail != 0) NodeAt(tail - 1).next = head;
  }
  // tail is 0 when no node was kept, which leaves the entry without a ring.
  en.last = tail;
  if (en.first.source == source) {
    frames--;
    if (en.last != 0) {
      const uint32_t n = NodeAt(en.last - 1).next;  // the ring's first node
      // The ring has already been cleared of source, so the frame moved up belongs to another one
      // and is the oldest left.
      en.first = NodeAt(n - 1).s;
      if (n == en.last) {
        en.last = 0;
      } else {
        NodeAt(en.last - 1).next = NodeAt(n - 1).next;
      }
      release(n);
    } else {
      // The entry keeps its id and its slot, so probes that pass over it still work and the same
      // id can fill it again.
      en.first.source = kNoSource;
    }
  }
}

// Existing formats are found under the shared lock. The pointer stays good after the lock is
// released, because the shards sit behind a unique_ptr and formats are not erased here.
Index::Shards* Index::formatFor(std::string_view format, bool make) const {
  {
    std::shared_lock lock(mu_);
    auto f = formats_.find(format);
    if (f != formats_.end()) return f->second.get();
    if (!make) return nullptr;
  }
  std::unique_lock lock(mu_);
  // Searched again, since another thread may have added the format between the two locks.
  auto f = formats_.find(format);
  if (f == formats_.end()) f = formats_.emplace(std::string(format), std::make_unique<Shards>()).first;
  return f->second.get();
}

std::optional<MapFrame> Index::Get(std::string_view format, const FrameId& id) const {
  return GetExcludingSource(format, id, kNoSource);
}

std::optional<MapFrame> Index::GetExcludingSource(std::string_view format, const FrameId& id,
                                                  SourceId skip) const {
  const Shards* shards = formatFor(format, false);
  if (shards == nullptr) return std::nullopt;
  const FormatFrames& ff = (*shards)[shardOf(id)];
  std::shared_lock lock(ff.mu);
  const uint32_t e = ff.Find(id);
  if (e == kNoEntry) return std::nullopt;
  const Entry& en = ff.At(e);
  if (en.first.source == kNoSource) return std::nullopt;
  // The inline frame answers at once unless it belongs to skip; only then is the ring looked at.
  if (skip == kNoSource || en.first.source != skip) return MapFrame{id, en.first.source, en.first.start, en.first.end};
  std::optional<MapFrame> found;
  ff.ForEachNode(en, [&](const Stored& s) {
    if (s.source != skip) found = MapFrame{id, s.source, s.start, s.end};
    // False once a frame has been found, true while the search has to go on.
    return !found;
  });
  return found;
}

void Index::Set(std::string_view format, const FrameId& id, const MapFrame& frame) {
  FormatFrames& ff = (*formatFor(format, true))[shardOf(id)];
  std::unique_lock lock(ff.mu);
  const uint32_t e = ff.FindOrAdd(id);
  bool listed = false;
  if (!ff.Append(e, Stored{frame.Source, frame.Start, frame.End}, true, &listed)) return;
  // The entry is noted under its source so that RemoveSource can find it again.
  if (!listed) ff.by_source[frame.Source].push_back(e);
}

void Index::Store(std::string_view format, const std::vector<MapFrame>& frames) {
  if (frames.empty()) return;
  Shards& shards = *formatFor(format, true);
  // The frames' numbers by shard, each shard's in order.
  std::array<uint32_t, kShards + 1> start{};
  // A counting sort by shard: counts go one place up, and the running sum turns them into starts.
  // Counts of 2, 0 and 3 give starts 0, 2, 2 and the end 5.
  for (const MapFrame& fr : frames) start[shardOf(fr.ID) + 1]++;
  for (size_t k = 0; k < kShards; k++) start[k + 1] += start[k];
  std::vector<uint32_t> order(frames.size());
  {
    std::array<uint32_t, kShards> at{};
    for (size_t k = 0; k < kShards; k++) at[k] = start[k];
    // Frames of a shard keep their order, which matters because the first frame stored for an id
    // is the one Get returns.
    for (size_t i = 0; i < frames.size(); i++) order[at[shardOf(frames[i].ID)]++] = static_cast<uint32_t>(i);
  }
  constexpr size_t kSlotAhead = 16, kEntryAhead = 8;
  auto storeShard = [&](size_t k) {
    FormatFrames& ff = shards[k];
    SourceId listed_for = kNoSource;
    std::vector<uint32_t>* listed = nullptr;
    const size_t end = start[k + 1];
    for (size_t j = start[k]; j < end; j++) {
      if (!ff.slots.empty()) {
        // Taken anew on each round, since FindOrAdd may have grown the table in the round before.
        const size_t size = ff.slots.size();
        if (j + kSlotAhead < end) {
          const size_t home = homeSlot(frames[order[j + kSlotAhead]].ID, size);
          __builtin_prefetch(&ff.slots[home]);
          __builtin_prefetch(&ff.tags[home]);
        }
        if (j + kEntryAhead < end) {
          const FrameId& ahead = frames[order[j + kEntryAhead]].ID;
          const size_t home = homeSlot(ahead, size);
          // This slot was prefetched eight rounds earlier. The entry is only guessed from the home
          // slot, and a wrong guess costs time but not correctness.
          const uint32_t s = ff.slots[home];
          if (s != 0 && ff.tags[home] == ahead[kTagByte]) __builtin_prefetch(&ff.At(s - 1));
        }
      }
      const MapFrame& fr = frames[order[j]];
      const uint32_t e = ff.FindOrAdd(fr.ID);
      bool was_listed = false;
      if (!ff.Append(e, Stored{fr.Source, fr.Start, fr.End}, true, &was_listed) || was_listed) continue;
      // Neighbouring frames mostly share a source, so the list is looked up again only when the
      // source changes.
      if (listed == nullptr || listed_for != fr.Source) {
        listed = &ff.by_source[fr.Source];
        listed_for = fr.Source;
      }
      listed->push_back(e);
    }
  };
  // Threads storing side by side would queue behind each other if each took
  // the shards in the same order: each starts at a shard of its own, takes
  // whatever shard is free, and waits only when every shard left is busy.
  std::array<size_t, kShards> left;
  size_t n = 0;
  const size_t first = static_cast<size_t>(frames.front().Source);
  for (size_t k = 0; k < kShards; k++) {
    const size_t shard = (first + k) % kShards;
    // Shards that get no frames are left out, so their locks are not taken.
    if (start[shard] != start[shard + 1]) left[n++] = shard;
  }
  while (n > 0) {
    size_t kept = 0;
    for (size_t i = 0; i < n; i++) {
      std::unique_lock lock(shards[left[i]].mu, std::try_to_lock);
      if (lock.owns_lock()) {
        storeShard(left[i]);
      } else {
        // kept never passes i, so the shards still busy are packed to the front without
        // overwriting one not yet tried.
        left[kept++] = left[i];
      }
    }
    // A whole round without a free shard: waiting for one lock replaces spinning. Only one shard
    // lock is held at a time, so two storing threads cannot block each other for good.
    if (kept == n) {
      std::unique_lock lock(shards[left[0]].mu);
      storeShard(left[0]);
      std::copy(left.begin() + 1, left.begin() + n, left.begin());
      kept--;
    }
    n = kept;
  }
}

void Index::RemoveSource(SourceId source) {
  std::vector<Shards*> formats;
  {
    std::shared_lock lock(mu_);
    // The pointers are copied so that mu_ need not be held while the shards are cleaned.
    for (auto& [format, shards] : formats_) formats.push_back(shards.get());
  }
  for (Shards* shards : formats) {
    for (FormatFrames& ff : *shards) {
      // Shards are cleaned one after another, so a reader can still find the source in a shard not
      // yet reached.
      std::unique_lock lock(ff.mu);
      auto src = ff.by_source.find(source);
      if (src == ff.by_source.end()) continue;
      for (const uint32_t e : src->second) ff.RemoveSourceFrom(e, source);
      ff.by_source.erase(src);
    }
  }
}

size_t Index::FrameCount() const {
  std::shared_lock lock(mu_);
  size_t n = 0;
  for (const auto& [format, shards] : formats_) {
    for (const FormatFrames& ff : *shards) {
      // Each shard is locked only while it is read, so during concurrent storing the sum need not
      // match any single moment.
      std::shared_lock table(ff.mu);
      n += ff.frames;
    }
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
  for (const auto& [format, shards] : formats_) {
    auto& out = snap.Frames[format];
    // The entries of every shard in id order, so that each goes in at the
    // map's end.
    std::vector<std::shared_lock<std::shared_mutex>> locks;
    struct Ref {
      uint64_t head;  // the first 8 id bytes, big-endian
      const FormatFrames* ff;
      uint32_t e;
    };
    std::vector<Ref> order;
    for (const FormatFrames& ff : *shards) {
      locks.emplace_back(ff.mu);
      order.reserve(order.size() + ff.entries);
      for (uint32_t e = 0; e < ff.entries; e++) {
        const Entry& en = ff.At(e);
        // Entries emptied by RemoveSource stay in the table but must not reach the snapshot.
        if (en.first.source == kNoSource) continue;
        uint64_t head;
        std::memcpy(&head, en.id.data(), 8);
        // The bytes were loaded on a little-endian machine; once swapped, comparing integers
        // orders ids as comparing their bytes would.
        order.push_back({__builtin_bswap64(head), &ff, e});
      }
    }
    std::sort(order.begin(), order.end(), [&](const Ref& a, const Ref& b) {
      if (a.head != b.head) return a.head < b.head;
      return a.ff->At(a.e).id < b.ff->At(b.e).id;
    });
    for (const Ref& r : order) {
      auto& frames = out.emplace_hint(out.end(), r.ff->At(r.e).id, std::vector<SerializedFrame>{})->second;
      r.ff->ForEach(r.e, [&](const Stored& s) {
        // Names are written, not source ids, as those are only numbers given out in the order this
        // process met the names.
        frames.push_back({SourceName(s.source), s.start.Line, s.start.Column, s.end.Line, s.end.Column});
      });
    }
  }
  return snap;
}

std::unique_ptr<Index> LoadIndex(const IndexSnapshot& snapshot) {
  auto index = std::make_unique<Index>();
  for (const auto& [format, frames] : snapshot.Frames) {
    Index::Shards& shards = *index->formatFor(format, true);
    for (const auto& [id, list] : frames) {
      if (list.empty()) continue;
      Index::FormatFrames& ff = shards[Index::shardOf(id)];
      const uint32_t e = ff.FindOrAdd(id);
      for (const SerializedFrame& s : list) {
        // Interning gives the saved name its number in this process.
        const SourceId source = InternSource(s.SourceID);
        bool listed = false;
        // Duplicates are not looked for, so the list is restored with the same frames in the same
        // order as saved.
        ff.Append(e, Index::Stored{source, {s.StartLine, s.StartCol}, {s.EndLine, s.EndCol}}, false, &listed);
        if (!listed) ff.by_source[source].push_back(e);
      }
    }
  }
  return index;
}

}  // namespace vorlan::tools::duplicate::dupengine
