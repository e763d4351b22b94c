/*
 * Answers questions about a git repository by reading its files on disk, without running git. A
 * search up the parent folders yields a Repository whose top, own git folder and common folder
 * steer the other reads: HEAD and the index come from its own folder, branches and configuration
 * from the common one. Configuration text goes through one small parser, used both to find the
 * global excludes file and to learn the hash length that the index parser needs. Index paths are
 * gathered in one buffer, then sorted into views that the tracked-file lookups search by
 * bisection. What cannot be read comes back as nullopt or as an empty set of paths.
 */
#include "ignorer/repo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "base/hex.h"

namespace vorlan::ignorer {
namespace {

// Ignore files, configuration and the index are read whole; an index of
// more than this is not believed.
constexpr off_t kMaxIndexBytes = off_t{1} << 30;

// A file larger than limit gives nullopt rather than a truncated text; the default is 64 MiB.
std::optional<std::string> ReadWhole(const std::string& path, off_t limit = 64 << 20) {
  return ReadFileAt(AT_FDCWD, path.c_str(), limit);
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// The cast to unsigned char is required: std::tolower is undefined for negative values, which
// bytes above 127 are where char is signed.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// An absolute rel replaces dir altogether. Nothing is normalised: "/w" with "../r" gives
// "/w/../r", and "/" with ".git" gives "/.git" without a doubled slash.
std::string JoinPath(const std::string& dir, std::string_view rel) {
  if (!rel.empty() && rel.front() == '/') return std::string(rel);
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out.append(rel);
  return out;
}

// What a .git file or commondir file names, relative to its folder.
std::optional<std::string> PointerFile(const std::string& file, const std::string& dir,
                                       std::string_view prefix) {
  auto text = ReadWhole(file, 1 << 16);
  if (!text) return std::nullopt;
  std::string_view t = *text;
  if (!t.starts_with(prefix)) return std::nullopt;
  t.remove_prefix(prefix.size());
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  // A file with nothing but blanks after the prefix names nothing; joining it would give dir
  // itself.
  if (t.empty()) return std::nullopt;
  return JoinPath(dir, t);
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Each byte is widened before its shift, because a byte of 128 or more shifted by 24 would
// overflow a signed int.
uint32_t Be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// git's offset varint (varint.c).
bool DecodeVarint(const unsigned char*& p, const unsigned char* end, uint64_t* out) {
  if (p >= end) return false;
  unsigned char c = *p++;
  uint64_t v = c & 127;
  while (c & 128) {
    // Adding one for each continuation gives every number a single encoding: the bytes 0x80 0x00
    // decode as ((0 + 1) << 7) + 0 = 128, not as a second form of 0.
    v += 1;
    // The shift below needs the top seven bits clear, or it would lose them; a varint that stops
    // in mid-number fails here too.
    if (v == 0 || (v >> 57) != 0 || p >= end) return false;
    c = *p++;
    v = (v << 7) + (c & 127);
  }
  *out = v;
  return true;
}

// Appends the paths of one index file; the shared index it links to, if
// any, in *shared (hex). False when the file is not an index we can read.
// The paths of an index, one after another in one buffer: a 100k-entry
// index then costs two allocations rather than 100k.
struct PathSpans {
  std::string arena;
  // Offsets rather than views, because the arena may move in memory while it grows.
  std::vector<std::pair<uint32_t, uint32_t>> spans;  // offset, length
  std::string_view At(size_t i) const {
    return std::string_view(arena).substr(spans[i].first, spans[i].second);
  }
  // Drops empty names and a name equal to the one just added. Duplicates further apart stay until
  // TrackedFiles::Take removes them.
  void Add(std::string_view p) {
    if (p.empty() || (!spans.empty() && At(spans.size() - 1) == p)) return;
    spans.emplace_back(static_cast<uint32_t>(arena.size()), static_cast<uint32_t>(p.size()));
    arena.append(p);
  }
};

// Walks a 12-byte header, count entries and then the extensions. On false, out may already hold
// the entries read so far, so the caller must discard it.
bool ParseIndex(std::string_view data, size_t hash_len, PathSpans* out, std::string* shared) {
  const auto* b = reinterpret_cast<const unsigned char*>(data.data());
  const unsigned char* end = b + data.size();
  if (data.size() < 12 + hash_len || std::memcmp(b, "DIRC", 4) != 0) return false;
  const uint32_t version = Be32(b + 4);
  if (version < 2 || version > 4) return false;
  const uint32_t count = Be32(b + 8);
  // The smallest entry takes 40 + 20 + 2 = 62 bytes, so the file's size caps the reservation and a
  // huge count in a short file cannot force a huge allocation.
  out->spans.reserve(out->spans.size() + std::min<size_t>(count, data.size() / 62));
  out->arena.reserve(out->arena.size() + data.size() / 2);
  const unsigned char* p = b + 12;
  // The file ends in a hash of its own, which must not be read as an entry or an extension.
  const unsigned char* body_end = end - hash_len;
  // Lives across the loop because a version 4 entry is stored as a change to the name before it.
  std::string prev;
  for (uint32_t i = 0; i < count; i++) {
    const unsigned char* entry = p;
    if (body_end - p < static_cast<ptrdiff_t>(40 + hash_len + 2)) return false;
    const uint16_t flags = static_cast<uint16_t>((p[40 + hash_len] << 8) | p[40 + hash_len + 1]);
    const unsigned char* name = p + 40 + hash_len + 2;
    // This flag announces two more flag bytes before the name.
    if (version >= 3 && (flags & 0x4000)) name += 2;
    if (name > body_end) return false;
    if (version == 4) {
      uint64_t strip;
      if (!DecodeVarint(name, body_end, &strip) || strip > prev.size()) return false;
      const void* nul = std::memchr(name, 0, static_cast<size_t>(body_end - name));
      if (nul == nullptr) return false;
      const auto* z = static_cast<const unsigned char*>(nul);
      // Cut strip bytes off the previous name, then append the new ending: "src/a.c" with strip 3
      // and "b.h" becomes "src/b.h".
      prev.resize(prev.size() - strip);
      prev.append(reinterpret_cast<const char*>(name), static_cast<size_t>(z - name));
      p = z + 1;
    } else {
      const void* nul = std::memchr(name, 0, static_cast<size_t>(body_end - name));
      if (nul == nullptr) return false;
      const auto* z = static_cast<const unsigned char*>(nul);
      prev.assign(reinterpret_cast<const char*>(name), static_cast<size_t>(z - name));
      const size_t len = static_cast<size_t>(name - entry) + prev.size();
      // Entries before version 4 are padded with one to eight NULs to a multiple of 8: a len of 72
      // advances by 80, a len of 71 by 72.
      p = entry + ((len + 8) & ~size_t{7});
      if (p > body_end) return false;
    }
    // Stages of one path sit together; a split index's entry that replaces
    // one of the shared part has no name of its own.
    out->Add(prev);
  }
  // Extensions: the split index's link names the shared part.
  while (body_end - p >= 8) {
    const uint32_t size = Be32(p + 4);
    // An extension that claims more than is left ends the scan without failing, since the entries
    // are complete by now.
    if (static_cast<uint64_t>(body_end - p - 8) < size) break;
    if (std::memcmp(p, "link", 4) == 0 && size >= hash_len) {
      // The raw hash opens the extension's data; the size test above keeps its read in bounds.
      const unsigned char* link = reinterpret_cast<const unsigned char*>(p + 8);
      if (std::any_of(link, link + hash_len, [](unsigned char b) { return b != 0; })) {
        *shared = base::HexEncode(link, hash_len);
      }
    }
    p += 8 + size;
  }
  return true;
}

}  // namespace

// O_NONBLOCK keeps the open from waiting on a pipe that has no writer. Type and size are then
// taken from the open descriptor, so they describe the very file that is read.
std::optional<std::string> ReadFileAt(int dirfd, const char* name, off_t limit) {
  int fd = ::openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > limit) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  out.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // A file that shrank since fstat yields fewer bytes; without this the result would end in zeros.
  // One that grew is cut at the size first seen.
  out.resize(got);
  return out;
}

std::optional<Repository> RepositoryAt(const std::string& dir) {
  const std::string dot = JoinPath(dir, ".git");
  struct stat st;
  if (::lstat(dot.c_str(), &st) != 0) return std::nullopt;
  Repository r;
  r.top = dir;
  if (S_ISDIR(st.st_mode)) {
    r.git_dir = dot;
  } else if (S_ISREG(st.st_mode)) {
    // Linked worktrees and submodules have a .git file that names the real folder; a relative name
    // counts from dir.
    auto named = PointerFile(dot, dir, "gitdir:");
    if (!named || !IsDir(*named)) return std::nullopt;
    r.git_dir = *named;
  } else {
    return std::nullopt;
  }
  r.common_dir = r.git_dir;
  // In a linked worktree this leads to the main repository: "../.." in /r/.git/worktrees/w
  // resolves to /r/.git. Otherwise both folders stay the same.
  if (auto common = PointerFile(r.git_dir + "/commondir", r.git_dir, "")) {
    if (IsDir(*common)) r.common_dir = *common;
  }
  return r;
}

// Climbs by cutting the text of the path, so "/a/b" tries "/a/b", "/a" and "/". A relative path
// ends at its first element.
std::optional<Repository> FindRepository(const std::string& dir) {
  std::string d = dir;
  for (;;) {
    if (auto r = RepositoryAt(d)) return r;
    if (d == "/" || d.empty()) return std::nullopt;
    size_t slash = d.rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    // Without the special case, "/a" would be cut to an empty string and the root would not be
    // tried under its own name.
    d = slash == 0 ? "/" : d.substr(0, slash);
  }
}

// Three kinds of answer: a branch name; an empty string when HEAD is detached or its branch has no
// commit; nullopt when these files do not settle it and git itself has to be asked.
std::optional<std::string> HeadBranch(const Repository& repo) {
  // Any of these can make git look at another place or in another way than the reads below, even
  // when set to an empty value.
  for (const char* var : {"GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR", "GIT_CEILING_DIRECTORIES",
                          "GIT_DISCOVERY_ACROSS_FILESYSTEM", "GIT_REF_STORAGE"}) {
    if (std::getenv(var) != nullptr) return std::nullopt;
  }
  struct stat st;
  // Git by default refuses a repository owned by another user, so no answer is given for one here.
  for (const std::string* dir : {&repo.top, &repo.git_dir}) {
    if (::stat(dir->c_str(), &st) != 0 || st.st_uid != ::geteuid()) return std::nullopt;
  }
  // With the reftable backend, refs are not kept as the loose files and packed-refs read below.
  if (::lstat(JoinPath(repo.common_dir, "reftable").c_str(), &st) == 0) return std::nullopt;
  auto head = ReadWhole(JoinPath(repo.git_dir, "HEAD"), 1 << 16);
  if (!head) return std::nullopt;
  std::string_view h = *head;
  while (!h.empty() && std::isspace(static_cast<unsigned char>(h.back()))) h.remove_suffix(1);
  if (!h.starts_with("ref:")) return std::string();  // detached
  h.remove_prefix(4);
  while (!h.empty() && (h.front() == ' ' || h.front() == '\t')) h.remove_prefix(1);
  constexpr std::string_view kHeads = "refs/heads/";
  if (!h.starts_with(kHeads) || h.size() == kHeads.size()) return std::nullopt;
  // A name git would not take as a branch's is git's to judge.
  auto odd = [](unsigned char c) { return c < 0x21 || c == 0x7f || std::strchr("~^:?*[\\", c) != nullptr; };
  // The test covers the whole ref, so "/." also catches a branch that begins with a dot. The ref
  // becomes a path under common_dir next, where ".." would climb out of it.
  if (std::any_of(h.begin(), h.end(), odd) || h.find("..") != std::string_view::npos ||
      h.find("//") != std::string_view::npos || h.find("/.") != std::string_view::npos || h.ends_with("/") ||
      h.ends_with(".lock") || h.find("@{") != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string ref(h);
  // Branches live in the common folder; an unborn one is in neither place.
  if (auto loose = ReadWhole(JoinPath(repo.common_dir, ref), 1 << 16)) {
    // A branch file that points to another ref is a symbolic ref, which is not followed here.
    if (loose->starts_with("ref:")) return std::nullopt;
    return ref.substr(kHeads.size());
  }
  // Something is there but could not be read as a file, such as a folder; going on would mistake
  // it for a missing branch.
  if (::lstat(JoinPath(repo.common_dir, ref).c_str(), &st) == 0) return std::nullopt;
  if (auto packed = ReadWhole(JoinPath(repo.common_dir, "packed-refs"))) {
    std::string_view rest = *packed;
    while (!rest.empty()) {
      const size_t eol = rest.find('\n');
      std::string_view line = rest.substr(0, eol);
      rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      const size_t space = line.find(' ');
      // Skips the header comment and the "^" lines, which give the object behind the tag above
      // them. The other lines read "hash ref".
      if (line.empty() || line[0] == '#' || line[0] == '^' || space == std::string_view::npos) continue;
      if (line.substr(space + 1) == ref) return ref.substr(kHeads.size());
    }
  }
  return std::string();  // no commit on it yet
}

// The last assignment wins, and nullopt means there was none. section must not be empty, since an
// empty cur also marks text before any header or inside a subsection.
std::optional<std::string> ConfigValue(std::string_view config, std::string_view section,
                                       std::string_view key) {
  const std::string want_section = Lower(section);
  const std::string want_key = Lower(key);
  std::optional<std::string> found;
  std::string cur;  // the current section, lower-cased; "" with a subsection
  size_t i = 0;
  const size_t n = config.size();
  auto skip_to_eol = [&] {
    while (i < n && config[i] != '\n') i++;
  };
  while (i < n) {
    char c = config[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      i++;
      continue;
    }
    if (c == '#' || c == ';') {
      skip_to_eol();
      continue;
    }
    if (c == '[') {
      size_t close = config.find(']', i);
      if (close == std::string_view::npos) return found;
      std::string_view head = config.substr(i + 1, close - i - 1);
      // [section "sub"] and [section.sub] both name a subsection.
      const bool sub = head.find_first_of(" \t\".") != std::string_view::npos;
      cur = sub ? "" : Lower(head);
      // Scanning resumes right after the bracket, so a key on the header's own line is read too.
      i = close + 1;
      continue;
    }
    if (!std::isalpha(static_cast<unsigned char>(c))) {
      skip_to_eol();
      continue;
    }
    size_t k = i;
    while (k < n && (std::isalnum(static_cast<unsigned char>(config[k])) || config[k] == '-')) k++;
    std::string name = Lower(config.substr(i, k - i));
    i = k;
    while (i < n && (config[i] == ' ' || config[i] == '\t')) i++;
    // A key without "=" is git's short form for a true boolean.
    std::string value = "true";
    if (i < n && config[i] == '=') {
      i++;
      while (i < n && (config[i] == ' ' || config[i] == '\t')) i++;
      value.clear();
      bool quoted = false;
      size_t pending = 0;  // blanks seen outside quotes, kept only if more follows
      while (i < n) {
        char v = config[i];
        if (v == '\n' && !quoted) break;
        if (v == '\r' && i + 1 < n && config[i + 1] == '\n' && !quoted) {
          i++;
          continue;
        }
        if (!quoted && (v == '#' || v == ';')) {
          skip_to_eol();
          break;
        }
        if (!quoted && (v == ' ' || v == '\t')) {
          pending++;
          i++;
          continue;
        }
        // Blanks are written out only once more text follows: "a  b  " gives "a  b". A tab outside
        // quotes comes out as a space.
        value.append(pending, ' ');
        pending = 0;
        if (v == '"') {
          quoted = !quoted;
          i++;
          continue;
        }
        if (v == '\\' && i + 1 < n) {
          char e = config[i + 1];
          i += 2;
          // A backslash before a line end joins the next line to the value; the CRLF form follows.
          if (e == '\n') continue;
          if (e == '\r' && i < n && config[i] == '\n') {
            i++;
            continue;
          }
          value += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'b' ? '\b' : e;
          continue;
        }
        value += v;
        i++;
      }
    } else {
      skip_to_eol();
    }
    if (cur == want_section && name == want_key) found = std::move(value);
  }
  return found;
}

// Lists the files from lowest to highest precedence, so a reader must let later ones override
// earlier ones. They need not exist.
std::vector<std::string> ConfigFiles(const std::string& common_dir) {
  const std::string home = Env("HOME");
  const std::string xdg = Env("XDG_CONFIG_HOME");
  std::vector<std::string> files;
  const std::string nosystem = Lower(Env("GIT_CONFIG_NOSYSTEM"));
  if (nosystem.empty() || nosystem == "0" || nosystem == "false" || nosystem == "no" ||
      nosystem == "off") {
    std::string system = Env("GIT_CONFIG_SYSTEM");
    files.push_back(system.empty() ? "/etc/gitconfig" : system);
  }
  // When set, this replaces both per-user files rather than adding to them.
  if (std::string global = Env("GIT_CONFIG_GLOBAL"); !global.empty()) {
    files.push_back(global);
  } else {
    if (!xdg.empty()) {
      files.push_back(xdg + "/git/config");
    } else if (!home.empty()) {
      files.push_back(home + "/.config/git/config");
    }
    if (!home.empty()) files.push_back(home + "/.gitconfig");
  }
  if (!common_dir.empty()) files.push_back(common_dir + "/config");
  return files;
}

std::string GlobalExcludesFile(const std::string& common_dir) {
  const std::string home = Env("HOME");
  const std::string xdg = Env("XDG_CONFIG_HOME");
  const std::vector<std::string> files = ConfigFiles(common_dir);
  std::optional<std::string> value;
  for (const std::string& f : files) {
    if (auto text = ReadWhole(f, 1 << 20)) {
      if (auto v = ConfigValue(*text, "core", "excludesFile")) value = std::move(v);
    }
  }
  if (value) {
    // "~/ignore" with HOME=/home/u becomes /home/u/ignore. Without HOME, or in the "~name/" form,
    // the value stays as written.
    if (!home.empty() && (*value == "~" || value->starts_with("~/"))) {
      return home + value->substr(1);
    }
    return *value;
  }
  if (!xdg.empty()) return xdg + "/git/ignore";
  if (!home.empty()) return home + "/.config/git/ignore";
  return {};
}

TrackedFiles TrackedFiles::Load(const Repository& repo) {
  TrackedFiles t;
  // Bytes in a raw object hash: 20 for SHA-1, 32 for SHA-256. A wrong length would misplace every
  // field after the hash in an index entry.
  size_t hash_len = 20;
  if (auto config = ReadWhole(repo.common_dir + "/config", 1 << 20)) {
    if (auto f = ConfigValue(*config, "extensions", "objectFormat"); f && Lower(*f) == "sha256") {
      hash_len = 32;
    }
  }
  auto data = ReadWhole(repo.git_dir + "/index", kMaxIndexBytes);
  if (!data) return t;
  std::string shared;
  PathSpans spans;
  if (!ParseIndex(*data, hash_len, &spans, &shared)) return t;
  if (!shared.empty()) {
    // The shared part holds the entries the split part leaves unchanged;
    // the union errs on the side of keeping a path a removal dropped.
    if (auto base = ReadWhole(repo.git_dir + "/sharedindex." + shared, kMaxIndexBytes)) {
      std::string none;
      // Set the split part aside so that the shared one can fill spans first; Take sorts the
      // union, so the order of joining does not matter.
      PathSpans more = std::move(spans);
      spans = PathSpans();
      // A failed parse may leave half a list; drop it and keep the split part's own paths.
      if (!ParseIndex(*base, hash_len, &spans, &none)) spans = PathSpans();
      for (size_t i = 0; i < more.spans.size(); i++) spans.Add(more.At(i));
    }
  }
  t.Take(std::move(spans.arena), spans.spans);
  return t;
}

TrackedFiles TrackedFiles::FromPaths(std::vector<std::string> paths) {
  TrackedFiles t;
  std::string arena;
  std::vector<std::pair<uint32_t, uint32_t>> spans;
  for (const std::string& p : paths) {
    spans.emplace_back(static_cast<uint32_t>(arena.size()), static_cast<uint32_t>(p.size()));
    arena += p;
  }
  t.Take(std::move(arena), spans);
  return t;
}

void TrackedFiles::Take(std::string arena,
                        const std::vector<std::pair<uint32_t, uint32_t>>& spans) {
  // The string lives on the heap so that the views in paths_ stay valid when the object is moved;
  // a short string held inline would change address.
  arena_ = std::make_unique<const std::string>(std::move(arena));
  const std::string_view all(*arena_);
  paths_.clear();
  paths_.reserve(spans.size());
  for (auto [off, len] : spans) paths_.push_back(all.substr(off, len));
  // Views compare by unsigned bytes, the order in which git writes its index, so a plain index
  // usually costs one pass and no sort.
  if (!std::is_sorted(paths_.begin(), paths_.end())) std::sort(paths_.begin(), paths_.end());
  paths_.erase(std::unique(paths_.begin(), paths_.end()), paths_.end());
  // In a sparse index, an entry ending in "/" stands for a whole folder whose files are not
  // listed.
  sparse_ = std::any_of(paths_.begin(), paths_.end(),
                        [](std::string_view p) { return p.ends_with('/'); });
}

// Looks up each leading folder with its slash: "a/b/c" tries "a/" and then "a/b/".
bool TrackedFiles::InSparseFolder(std::string_view path) const {
  if (!sparse_) return false;
  for (size_t slash = path.find('/'); slash != std::string_view::npos;
       slash = path.find('/', slash + 1)) {
    if (std::binary_search(paths_.begin(), paths_.end(), path.substr(0, slash + 1),
                           [](std::string_view a, std::string_view b) { return a < b; })) {
      return true;
    }
  }
  return false;
}

bool TrackedFiles::Has(std::string_view path) const {
  return std::binary_search(paths_.begin(), paths_.end(), path,
                            [](std::string_view a, std::string_view b) { return a < b; }) ||
         InSparseFolder(path);
}

// dir carries no trailing slash; an empty one means the whole repository. The result counts index
// entries, so a sparse folder counts as one.
size_t TrackedFiles::CountBelow(std::string_view dir) const {
  if (dir.empty()) return paths_.size();
  std::string lo(dir), hi(dir);
  lo += '/';
  // The character after "/" is "0", so for "src" the range runs from "src/" up to "src0". That
  // leaves out neighbours such as "src.c", which sorts before "src/".
  hi += static_cast<char>('/' + 1);
  auto a = std::lower_bound(paths_.begin(), paths_.end(), std::string_view(lo));
  auto b = std::lower_bound(a, paths_.end(), std::string_view(hi));
  size_t n = static_cast<size_t>(b - a);
  // Below a collapsed folder no entry exists to count, so 1 just says that something is tracked:
  // with the entry "src/", asking for "src/x" gives 1.
  if (n == 0 && InSparseFolder(lo)) n = 1;
  return n;
}

bool TrackedFiles::HasBelow(std::string_view dir) const { return CountBelow(dir) != 0; }

}  // namespace vorlan::ignorer
