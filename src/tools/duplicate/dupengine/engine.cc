#include "tools/duplicate/dupengine/engine.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>
#include <utility>

#include "base/file_io.h"
#include "base/hex.h"
#include "tools/duplicate/dupengine/internal.h"

namespace vorlan::tools::duplicate::dupengine {
namespace {

// Whole seconds of the file's modification time; nothing when its status
// cannot be read.
std::optional<int64_t> modTimeSeconds(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_mtim.tv_sec);
}

std::string joinRoot(const std::string& root, const std::string& rel) {
  if (root.empty()) return rel;
  if (root.back() == '/') return root + rel;
  return root + "/" + rel;
}

const std::map<std::string, std::string>& extensionTable() {
  static const std::map<std::string, std::string> table = SupportedExtensions();
  return table;
}

// Runs read over files on up to workers threads and hands every result to
// merge. Files fall in lanes (their formats): each lane's results are
// merged on one merging thread, one lane never waits for another, and a
// lane's merges never run at once. The calling thread is one merging thread;
// with several lanes and workers, up to workers / 2 merge in all. Once ctx
// is done no further file is started; the files already started are still
// read and merged. A lane's merges come in list order. A reader starts no new file
// while room results wait to be merged, so prepared files never pile up in
// memory when merging is the slower side.
template <class R>
void readAndMerge(const base::Context& ctx, int workers, const std::vector<WalkFile>& files,
                  const std::vector<size_t>& laneOf, size_t lanes,
                  const std::function<std::optional<R>(const WalkFile&)>& read,
                  const std::function<void(size_t, R)>& merge, size_t room) {
  if (files.empty()) return;
  const int n = std::max(1, std::min<int>(workers, static_cast<int>(files.size())));
  const size_t mergers = std::max<size_t>(1, std::min<size_t>(lanes, static_cast<size_t>(std::max(1, workers / 2))));
  struct Shared {
    std::mutex mu;
    std::vector<std::deque<std::pair<size_t, std::optional<R>>>> ready;  // per merger; guarded by mu
    std::unique_ptr<std::condition_variable[]> results;  // per merger: a result or the readers' end
    std::condition_variable room;                        // room for more, for the readers
    int running = 0;                                     // guarded by mu
    size_t unmerged = 0;  // delivered, not merged yet; guarded by mu
  };
  Shared s;
  s.ready.resize(mergers);
  s.results = std::make_unique<std::condition_variable[]>(mergers);
  std::atomic<size_t> next{0};
  s.running = n;
  // Each lane's files in list order, and every file's place in its lane.
  std::vector<std::vector<size_t>> laneFiles(lanes);
  for (size_t i = 0; i < files.size(); i++) laneFiles[laneOf[i]].push_back(i);

  std::vector<std::thread> readers;
  readers.reserve(static_cast<size_t>(n));
  for (int w = 0; w < n; w++) {
    readers.emplace_back([&] {
      for (;;) {
        {
          std::unique_lock lock(s.mu);
          s.room.wait(lock, [&] { return s.unmerged < room || ctx.IsDone(); });
        }
        if (ctx.IsDone()) break;
        const size_t i = next.fetch_add(1);
        if (i >= files.size()) break;
        std::optional<R> r = read(files[i]);
        const size_t m = laneOf[i] % mergers;
        std::lock_guard lock(s.mu);
        s.ready[m].emplace_back(i, std::move(r));
        s.unmerged++;
        s.results[m].notify_one();
      }
      std::lock_guard lock(s.mu);
      if (--s.running == 0) {
        for (size_t m = 0; m < mergers; m++) s.results[m].notify_one();
      }
    });
  }

  auto mergeLoop = [&](size_t m) {
    std::vector<std::map<size_t, std::optional<R>>> waiting(lanes);  // ahead of the lane's next
    std::vector<size_t> expected(lanes, 0);                          // place in the lane
    auto merged = [&] {
      std::lock_guard lock(s.mu);
      if (s.unmerged-- == room) s.room.notify_all();
    };
    auto deliver = [&](size_t i, std::optional<R> r) {
      const size_t lane = laneOf[i];
      auto& wait = waiting[lane];
      wait.emplace(i, std::move(r));
      const std::vector<size_t>& order = laneFiles[lane];
      for (auto it = wait.begin(); it != wait.end() && expected[lane] < order.size() &&
                                   it->first == order[expected[lane]];
           it = wait.erase(it), expected[lane]++) {
        if (it->second) merge(it->first, std::move(*it->second));
        merged();
      }
    };
    for (;;) {
      std::unique_lock lock(s.mu);
      s.results[m].wait(lock, [&] { return !s.ready[m].empty() || s.running == 0; });
      if (s.ready[m].empty()) break;
      auto [i, r] = std::move(s.ready[m].front());
      s.ready[m].pop_front();
      lock.unlock();
      deliver(i, std::move(r));
    }
    // After a cancellation a lane has gaps; the rest go in list order.
    for (auto& wait : waiting) {
      for (auto& [i, r] : wait) {
        if (r) merge(i, std::move(*r));
      }
    }
  };
  std::vector<std::thread> others;
  for (size_t m = 1; m < mergers; m++) others.emplace_back(mergeLoop, m);
  mergeLoop(0);
  for (std::thread& t : others) t.join();
  for (std::thread& t : readers) t.join();
}

// Runs work(i) for every i below count on up to workers threads, the calling
// thread one of them, each taking the next i. Once ctx is done no further i
// is started.
void forEachFile(const base::Context& ctx, int workers, size_t count, const std::function<void(size_t)>& work) {
  if (count == 0) return;
  const size_t n = std::clamp<size_t>(static_cast<size_t>(std::max(workers, 1)), 1, count);
  std::atomic<size_t> next{0};
  auto loop = [&] {
    while (!ctx.IsDone()) {
      const size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count) return;
      work(i);
    }
  };
  std::vector<std::thread> others;
  others.reserve(n - 1);
  for (size_t w = 1; w < n; w++) others.emplace_back(loop);
  loop();
  for (std::thread& t : others) t.join();
}

// Each file's lane: its format, lower-cased.
std::vector<size_t> lanesByFormat(const std::vector<WalkFile>& files, size_t* lanes) {
  std::map<std::string, size_t> ids;
  std::vector<size_t> out;
  out.reserve(files.size());
  for (const WalkFile& f : files) out.push_back(ids.emplace(AsciiLower(f.Format), ids.size()).first->second);
  *lanes = std::max<size_t>(1, ids.size());
  return out;
}

// A file read and keyed by a reader of ScanAll.
struct ScanResult {
  std::vector<ScanFrame> frames;
  SourceId source;
};

}  // namespace

std::string Sha256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return base::HexEncode(md, len);
}

std::string SnapshotKey(std::string_view root) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(root.data(), root.size(), md, &len, EVP_sha256(), nullptr);
  return base::HexEncode(md, std::min<unsigned int>(len, 8));
}

Engine::Engine(Options options) : opts_(WithDefaults(std::move(options))), idx_(std::make_unique<Index>()) {}

std::unique_ptr<Engine> New(Options options) { return std::make_unique<Engine>(std::move(options)); }

std::string Engine::SnapshotPath() const {
  if (root_.empty()) return "";
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return "";
  const std::string dir = std::string(home) + "/.vorlan/projects/" + SnapshotKey(root_);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!ec) {
    std::filesystem::permissions(dir,
                                 std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                     std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                     std::filesystem::perms::others_exec,
                                 ec);
  }
  return dir + "/dupindex";
}

std::optional<FileEntry> Engine::Entry(const std::string& path) const {
  std::lock_guard lock(files_mu_);
  auto it = file_entries_.find(path);
  if (it == file_entries_.end()) return std::nullopt;
  return it->second;
}

size_t Engine::FileCount() const {
  std::lock_guard lock(files_mu_);
  return file_entries_.size();
}

std::vector<WalkFile> Engine::FilterStaleFiles(const std::string& folder,
                                               const std::vector<WalkFile>& files) {
  std::lock_guard lock(files_mu_);
  std::set<std::string> listed;
  for (const WalkFile& f : files) listed.insert(f.RelPath);
  for (auto it = file_entries_.begin(); it != file_entries_.end();) {
    if (listed.count(it->first) == 0) {
      idx_->RemoveSource(InternSource(it->first));
      it = file_entries_.erase(it);
    } else {
      ++it;
    }
  }
  std::vector<WalkFile> out;
  for (const WalkFile& f : files) {
    auto it = file_entries_.find(f.RelPath);
    if (it == file_entries_.end()) {
      out.push_back(f);
      continue;
    }
    const std::string abs = joinRoot(folder, f.RelPath);
    const std::optional<int64_t> mtime = modTimeSeconds(abs);
    if (!mtime) {
      out.push_back(f);
      continue;
    }
    if (*mtime == it->second.ModTimeUnix) continue;
    files_read_.fetch_add(1);
    const auto content = base::ReadWholeFile(abs);
    if (!content) {
      out.push_back(f);
      continue;
    }
    if (Sha256Hex(*content) == it->second.ContentHash) {
      it->second.ModTimeUnix = *mtime;
      continue;
    }
    idx_->RemoveSource(InternSource(f.RelPath));
    file_entries_.erase(it);
    out.push_back(f);
  }
  return out;
}

base::Result<void> Engine::IndexDirectory(const base::Context& ctx, const std::string& folder) {
  root_ = folder;
  ready_.store(false);
  const IgnoreRules rules =
      NewIgnoreRules(folder, opts_.ExtraIgnore, opts_.UseGitignore, opts_.IgnoreTests);
  auto listed = WalkFiles(folder, rules, opts_.MaxFileSize, opts_.MaxLines);
  if (!listed) return base::Fail(base::Error("walk files", listed.error()));
  std::vector<WalkFile> files = std::move(*listed);

  if (const std::string path = SnapshotPath(); !path.empty()) {
    auto snap = LoadSnapshot(path);
    if (snap && snap->MinTokens == opts_.MinTokens && snap->Mode == opts_.Mode) {
      idx_ = LoadIndex(*snap);
      {
        std::lock_guard lock(files_mu_);
        file_entries_ = std::move(snap->FileEntries);
      }
      files = FilterStaleFiles(folder, files);
    }
  }

  const std::string root = root_;
  const Options& o = opts_;
  // Each reader records its file itself: an entry is a path and a few
  // fields, not worth handing to another thread.
  auto index = [&](const WalkFile& f) {
    const std::string abs = joinRoot(root, f.RelPath);
    files_read_.fetch_add(1);
    auto content = base::ReadWholeFile(abs);
    if (!content) return;
    std::optional<TokensMap> tm = PrepareTokensMap(f.RelPath, *content, f.Format, o);
    if (!tm) return;
    // A file indexed before (a run that found no snapshot to reuse) loses
    // its old frames first, so none of them outlives its content.
    bool known = false;
    {
      std::lock_guard lock(files_mu_);
      known = file_entries_.count(f.RelPath) != 0;
    }
    if (known) idx_->RemoveSource(tm->Source());
    // Storing is all that Detect would do here (its clones are not kept);
    // the index takes files side by side, shard by shard.
    idx_->Store(AsciiLower(f.Format), drainFrames(*tm));
    FileEntry entry;
    entry.ContentHash = Sha256Hex(*content);
    entry.ModTimeUnix = modTimeSeconds(abs).value_or(0);
    entry.Format = f.Format;
    std::lock_guard lock(files_mu_);
    file_entries_[f.RelPath] = std::move(entry);
  };
  forEachFile(ctx, opts_.Workers, files.size(), [&](size_t i) { index(files[i]); });
  ready_.store(true);
  return base::Ok();
}

base::Result<void> Engine::IndexFile(const base::Context&, const std::string& path,
                                     std::string_view bytes) {
  RemoveFile(path);
  const size_t slash = path.rfind('/');
  const std::string_view base =
      slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
  const size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return base::Ok();
  auto ext = extensionTable().find(AsciiLower(base.substr(dot + 1)));
  if (ext == extensionTable().end()) return base::Ok();
  const std::string& format = ext->second;
  auto tokens = Tokenize(bytes, format);
  if (!tokens) return base::Fail(tokens.error());
  std::vector<Token> kept = FilterTokens(std::move(*tokens), opts_.Mode);
  const int window = opts_.EffectiveMinTokens();
  if (kept.size() < static_cast<size_t>(window)) return base::Ok();
  TokensMap map = NewTokensMap(path, std::move(kept), format, window);
  Detect(map, *idx_, AsciiLower(format), opts_.MinLines, true);
  std::lock_guard lock(files_mu_);
  file_entries_[path] = FileEntry{Sha256Hex(bytes), 0, format};
  return base::Ok();
}

void Engine::RemoveFile(const std::string& path) {
  idx_->RemoveSource(InternSource(path));
  std::lock_guard lock(files_mu_);
  file_entries_.erase(path);
}

std::vector<Clone> Engine::CheckSnippet(std::string_view text, std::string_view format) const {
  return DetectSnippetExcluding(text, format, SnippetID(text), *idx_, "", opts_);
}

std::vector<Clone> Engine::CheckFile(const std::string& path, std::string_view text,
                                     std::string_view format) {
  const std::string trimmed = [&] {
    size_t b = 0, e = path.size();
    while (b < e && std::isspace(static_cast<unsigned char>(path[b]))) b++;
    while (e > b && std::isspace(static_cast<unsigned char>(path[e - 1]))) e--;
    return path.substr(b, e - b);
  }();
  if (trimmed.empty()) return CheckSnippet(text, format);
  const std::string snippet = SnippetID(text);
  std::vector<Clone> cross;
  for (const Clone& c : DetectSnippetExcluding(text, format, snippet, *idx_, path, opts_)) {
    std::optional<Clone> mapped = mapSnippetCloneToFile(root_, snippet, path, c);
    if (!mapped) continue;
    if (sameClonePath(root_, mapped->First.Name, mapped->Second.Name) &&
        sameClonePath(root_, mapped->First.Name, path)) {
      continue;
    }
    cross.push_back(std::move(*mapped));
  }
  if (auto indexed = IndexFile(base::Context::Background(), path, text); !indexed) return cross;
  std::vector<Clone> out = detectSelfClones(path, text, format, opts_);
  out.insert(out.end(), std::make_move_iterator(cross.begin()), std::make_move_iterator(cross.end()));
  return out;
}

base::Result<std::vector<Clone>> Engine::ScanAll(const base::Context& ctx, const std::string& folder) {
  root_ = folder;
  const IgnoreRules rules =
      NewIgnoreRules(folder, opts_.ExtraIgnore, opts_.UseGitignore, opts_.IgnoreTests);
  auto listed = WalkFiles(folder, rules, opts_.MaxFileSize, opts_.MaxLines);
  if (!listed) return base::Fail(base::Error("walk files", listed.error()));
  const Options& o = opts_;
  const ScanKeys keys;
  const int window = o.EffectiveMinTokens();
  std::function<std::optional<ScanResult>(const WalkFile&)> read =
      [&](const WalkFile& f) -> std::optional<ScanResult> {
    files_read_.fetch_add(1);
    auto content = base::ReadWholeFile(joinRoot(folder, f.RelPath));
    if (!content) return std::nullopt;
    std::optional<std::vector<Token>> tokens = prepareTokens(*content, f.Format, o);
    if (!tokens) return std::nullopt;
    return ScanResult{keys.Frames(*tokens, window), InternSource(f.RelPath)};
  };
  // This is DetectInFiles over the list's token maps against a fresh index,
  // without holding every file's tokens at once: each file's frames are
  // looked up as soon as its turn in the list comes, then dropped. A file's
  // clones depend only on the files before it of its own format, so formats
  // go side by side, each with its own tables of first frames, and the
  // clones are put back in list order.
  size_t lanes = 1;
  const std::vector<size_t> laneOf = lanesByFormat(*listed, &lanes);
  std::vector<std::vector<Clone>> byFile(listed->size());
  std::vector<std::string> laneFormat(lanes);
  for (size_t i = 0; i < listed->size(); i++) laneFormat[laneOf[i]] = AsciiLower((*listed)[i].Format);
  // Each format's look-ups run on threads of their own, split by key, when
  // the workers allow two or more a format (at most eight, and no more than
  // the workers in all); else on the merging threads.
  size_t shards = std::min<size_t>(static_cast<size_t>(opts_.Workers) / lanes, 8);
  if (shards < 2) shards = 0;
  std::vector<std::unique_ptr<ScanLane>> byLane;
  for (size_t l = 0; l < lanes; l++) {
    byLane.push_back(std::make_unique<ScanLane>(shards, laneFormat[l], o.MinLines,
                                                [&](size_t i, std::vector<Clone> c) { byFile[i] = std::move(c); }));
  }
  std::function<void(size_t, ScanResult)> merge = [&](size_t i, ScanResult r) {
    byLane[laneOf[i]]->Add(i, std::move(r.frames), r.source);
  };
  // A result is a file's frames, some kilobytes: a hundred or so may wait, so
  // that a file slow to read holds up its lane without stopping the readers.
  readAndMerge<ScanResult>(ctx, opts_.Workers, *listed, laneOf, lanes, read, merge, 128);
  for (auto& lane : byLane) lane->Finish();
  std::vector<Clone> out;
  for (std::vector<Clone>& clones : byFile) {
    out.insert(out.end(), std::make_move_iterator(clones.begin()), std::make_move_iterator(clones.end()));
  }
  return out;
}

base::Result<void> Engine::SaveSnapshot() {
  if (root_.empty()) return base::Ok();
  const std::string path = SnapshotPath();
  if (path.empty()) return base::Ok();
  std::map<std::string, FileEntry> files;
  {
    std::lock_guard lock(files_mu_);
    files = file_entries_;
  }
  return dupengine::SaveSnapshot(path, idx_->Snapshot(opts_.MinTokens, opts_.Mode, std::move(files)));
}

base::Result<void> Engine::Close() { return SaveSnapshot(); }

}  // namespace vorlan::tools::duplicate::dupengine
