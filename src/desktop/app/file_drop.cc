// Files the front end hands over: files dropped on the main window,
// content stored from a data URL in the workspace's attachment folder, a
// dropped image read back as a data URL, and the file and folder pickers
// (file_drop.h says what each may read and the lock).
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <vector>

#include "base/base64.h"
#include "base/gostr.h"
#include "desktop/app/file_drop.h"
#include "desktop/app/envelope.h"
#include "base/file_io.h"
#include "base/temp_dir.h"

namespace vorlan::desktop::app {

namespace {

namespace fs = std::filesystem;

// Goes by the last extension of the lower-cased name, not by the content: "Photo.JPG" gives
// image/jpeg, and a name without a known extension gives application/octet-stream.
std::string mediaTypeOf(const std::string& path) {
  const std::string name = base::ToLowerASCII(fs::path(path).filename().string());
  const auto dot = name.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  static const std::pair<const char*, const char*> kTypes[] = {
      {".png", "image/png"},   {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"},   {".gif", "image/gif"},
      {".webp", "image/webp"}, {".svg", "image/svg+xml"}, {".bmp", "image/bmp"},  {".tif", "image/tiff"},
      {".tiff", "image/tiff"}, {".ico", "image/x-icon"},
  };
  for (const auto& [e, t] : kTypes) {
    if (ext == e) return t;
  }
  return "application/octet-stream";
}

// Compares whole path elements, so "/a/bc" is not within "/a/b", while a folder is within itself.
// Links and ".." are not interpreted, so both sides must be resolved already. An empty folder is
// refused first; its loop would run zero times and accept every path.
bool isWithin(const fs::path& path, const fs::path& folder) {
  if (folder.empty()) return false;
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// Gives an empty path for a blank text or one that cannot be resolved, such as a missing file.
// Callers treat that as no match: isWithin refuses an empty folder.
fs::path resolvedOrEmpty(const std::string& p) {
  if (base::TrimSpace(p).empty()) return {};
  std::error_code ec;
  auto r = fs::canonical(base::TrimSpace(p), ec);
  return ec ? fs::path() : r;
}

std::string tooLarge(uint64_t size, uint64_t limit) {
  return fmt::format("file is too large ({} bytes; limit {})", size, limit);
}

// A list and a map as the drop log line prints them: [a b], map[k:v k2:v2].
std::string dropLogList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
  return out + "]";
}
std::string dropLogMap(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    out += (first ? "" : " ") + k + ":" + v;
    first = false;
  }
  return out + "]";
}

}  // namespace

FileDrops::FileDrops(FileDropHost host) : host_(std::move(host)) {}

void FileDrops::log(std::string_view level, const std::string& message) const {
  if (host_.log) host_.log(level, message);
}

// Both the store and the read check use this, so a stored file can be read back even when no
// folder is active and it lies in the temporary directory.
std::string FileDrops::attachmentDirectory() {
  const std::string base = host_.activeFolder();
  if (!base.empty()) return (fs::path(base) / ".vorlan" / "attachments").string();
  return (fs::path(base::TempDirectory()) / "vorlan-attachments").string();
}

// Remembers the resolved form, because ReadDroppedImageAsDataURL looks up the resolved path; the
// spelling as handed over could miss. Resolving happens before the lock, so mu_ is not held during
// file system work.
void FileDrops::RememberHandedPath(const std::string& path) {
  fs::path r = resolvedOrEmpty(path);
  if (r.empty()) return;
  std::lock_guard lock(mu_);
  handedPaths_.insert(r.string());
}

base::Result<std::string> FileDrops::SaveDroppedFile(const std::string& name, const std::string& data_url) {
  const std::string trimmed = base::TrimSpace(name);
  if (trimmed.empty()) return base::Fail("file name is required");
  if (data_url.empty()) return base::Fail("file data is required");
  std::string content;
  if (auto at = data_url.find(";base64,"); at != std::string::npos) {
    std::string_view encoded = std::string_view(data_url).substr(at + 8);
    // Four characters stand for at most three bytes, so the size is estimated from the length, 8
    // characters giving 6 bytes, and an oversized file is refused before it is decoded.
    if (encoded.size() / 4 * 3 > kDroppedStoreLimit) return base::Fail("{}", tooLarge(encoded.size() / 4 * 3, kDroppedStoreLimit));
    auto decoded = base::DecodeBase64(encoded);
    if (!decoded) return base::Fail("failed to decode file data: {}", decoded.error().Message());
    content = std::move(*decoded);
  } else if (auto comma = data_url.find(','); comma != std::string::npos) {
    // Refused before the copy: an oversized drop is hundreds of megabytes.
    const size_t size = data_url.size() - comma - 1;
    if (size > kDroppedStoreLimit) return base::Fail("{}", tooLarge(size, kDroppedStoreLimit));
    content = data_url.substr(comma + 1);
  } else {
    return base::Fail("invalid data URL format");
  }
  // The estimate rounds down to whole groups of four characters, so the real size is checked once
  // more.
  if (content.size() > kDroppedStoreLimit) return base::Fail("{}", tooLarge(content.size(), kDroppedStoreLimit));
  // Must come before attachmentDirectory, which asks the host for the active folder.
  if (auto r = host_.ensureStateLoaded(); !r) return std::unexpected(r.error());
  const fs::path dir = attachmentDirectory();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Fail("failed to create attachment directory: {}", ec.message());
  // The last path element only: the file always lands in the folder itself.
  std::string file = fs::path(trimmed).filename().string();
  // "../../x.png" has already become "x.png" here. A name ending in a slash leaves an empty
  // element, and "." and ".." would name folders, so these get a fixed name.
  if (file.empty() || file == "." || file == "..") file = "attachment";
  std::string stem = file, ext;
  // Split at the last dot, so that the number goes before the extension: a second "a.tar.gz"
  // becomes "a.tar_1.gz".
  if (auto dot = file.rfind('.'); dot != std::string::npos) {
    stem = file.substr(0, dot);
    ext = file.substr(dot);
  }
  // Opened through the folder it was created in, exclusively, so two stores
  // of one name never share a file.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return base::Fail("failed to create attachment directory: {}", std::strerror(errno));
  std::string chosen;
  int fd = -1;
  for (int n = 0; n < 1000000; ++n) {
    std::string candidate = n == 0 ? file : fmt::format("{}_{}{}", stem, n, ext);
    struct stat st;
    // Only a shortcut past names in use, dangling links included. The exclusive open below
    // decides: if another store takes the name in between, it fails with EEXIST and the next
    // number is tried.
    if (::fstatat(dfd, candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
    fd = ::openat(dfd, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      chosen = candidate;
      break;
    }
    // Any other error, such as a missing permission, would not be cured by another name, so the
    // search stops. errno is saved first because close may change it.
    if (errno != EEXIST) {
      int e = errno;
      ::close(dfd);
      return base::Fail("failed to write file: {}", std::strerror(e));
    }
  }
  // Reached with no descriptor only when every candidate name was taken.
  if (fd < 0) {
    ::close(dfd);
    return base::Fail("failed to write file: no free name");
  }
  // A write that fails part way (a full disk, a size limit) leaves no half
  // file behind: the front end would attach what was cut short.
  auto wrote = base::WriteAll(fd, content);
  int err = wrote ? 0 : wrote.error().Errno();
  // close can report a write error that came late, so its result counts as well, but it does not
  // replace an earlier one.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlinkat(dfd, chosen.c_str(), 0);
    ::close(dfd);
    return base::Fail("failed to write file: {}", std::strerror(err));
  }
  ::close(dfd);
  fs::path stored = dir / chosen;
  auto abs = fs::absolute(stored, ec);
  return ec ? stored.string() : abs.string();
}

base::Result<std::string> FileDrops::ReadDroppedImageAsDataURL(const std::string& path) {
  const std::string p = base::TrimSpace(path);
  if (p.empty()) return base::Fail("path is required");
  if (auto r = host_.ensureStateLoaded(); !r) return std::unexpected(r.error());
  std::error_code ec;
  // Resolves links and ".." before the check, so a link inside the workspace that points outside
  // is judged by its target. A missing file fails here.
  const fs::path resolved = fs::canonical(p, ec);
  if (ec) return base::Fail("failed to read image file: {}", ec.message());
  // Where reading is allowed.
  bool allowed = false;
  {
    std::lock_guard lock(mu_);
    // An exact match: a dropped folder allows its own path, not the files below it.
    allowed = handedPaths_.contains(resolved.string());
  }
  std::vector<std::string> folders = {attachmentDirectory(), host_.activeFolder()};
  for (auto& f : host_.activeThreadAllowedFolders()) folders.push_back(std::move(f));
  for (const auto& f : folders) {
    if (allowed) break;
    // The folders are resolved too, as a workspace reached through a link would otherwise not
    // match the resolved file. A folder that does not exist allows nothing.
    allowed = isWithin(resolved, resolvedOrEmpty(f));
  }
  if (!allowed) return base::Fail("path is outside the workspace and allowed folders");
  // Read through what was checked: the resolved path, no link followed.
  int fd = ::open(resolved.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Fail("failed to read image file: {}", std::strerror(errno));
  struct stat st;
  // Asks the open descriptor rather than the path, so type and size belong to the very file that
  // is read, even if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Fail("failed to read image file: not a regular file");
  }
  if (static_cast<uint64_t>(st.st_size) > kDroppedReadLimit) {
    ::close(fd);
    return base::Fail("{}", tooLarge(static_cast<uint64_t>(st.st_size), kDroppedReadLimit));
  }
  auto content = base::ReadAll(fd, resolved.string(), kDroppedReadLimit);
  ::close(fd);
  if (!content) return base::Fail("failed to read image file: {}", std::strerror(content.error().Errno()));
  // The file may have grown since fstat, so the bytes actually read are measured as well.
  if (content->size() > kDroppedReadLimit) return base::Fail("{}", tooLarge(content->size(), kDroppedReadLimit));
  return fmt::format("data:{};base64,{}", mediaTypeOf(resolved.string()), base::EncodeBase64(*content));
}

void FileDrops::RegisterHooks() {
  if (host_.trace) host_.trace("registerFileDropHooks");
  std::shared_ptr<shell::Window> win = host_.mainWindow();
  if (!win) return;
  // The callback holds a bare this, so the object must still be alive whenever the window reports
  // a drop.
  win->OnFilesDropped([this](const shell::FileDrop& drop) { HandleDrop(drop); });
}

void FileDrops::HandleDrop(const shell::FileDrop& drop) {
  base::OrderedJson items = base::OrderedJson::array();
  for (const auto& raw : drop.paths) {
    const std::string path = base::TrimSpace(raw);
    if (path.empty()) continue;
    struct stat st;
    // Paths that cannot be examined are left out one by one; the drop is dismissed only when no
    // item remains.
    if (::stat(path.c_str(), &st) != 0) continue;
    items.push_back(base::OrderedJson{{"name", fs::path(path).filename().string()},
                                      {"path", path},
                                      {"isDir", S_ISDIR(st.st_mode)}});
    // Done before the event goes out, so the front end can ask for the image as soon as it hears
    // of the drop.
    RememberHandedPath(path);
  }
  if (items.empty()) return;
  base::OrderedJson attrs = base::OrderedJson::object();
  if (drop.target) {
    for (const auto& [k, v] : drop.target->attributes) attrs[k] = v;
    log("info", fmt::format("[desktop-ui] file-drop: items={} target_id={} attrs={} classes={}", items.size(),
                            drop.target->id, dropLogMap(drop.target->attributes), dropLogList(drop.target->classes)));
  } else {
    log("info", fmt::format("[desktop-ui] file-drop: items={} target=<nil>", items.size()));
  }
  // A drop without a target is sent too, with empty targetAttrs. The items are moved away here, so
  // the log lines above must take their count first.
  host_.emit(events::kDesktopFileDrop, base::OrderedJson{{"items", std::move(items)}, {"targetAttrs", std::move(attrs)}});
}

base::Result<std::vector<std::string>> FileDrops::PickAttachmentFiles() {
  std::shared_ptr<shell::Shell> sh = host_.shell();
  const bool has_main = host_.mainWindow() != nullptr;
  if (!sh) return base::Fail("desktop dialog runtime unavailable");
  if (auto r = host_.ensureStateLoaded(); !r) return std::unexpected(r.error());
  shell::FilesDialogOptions o;
  o.title = "Attach Files";
  o.start_folder = host_.activeFolder();
  o.attach_to_main_window = has_main;
  auto chosen = sh->OpenFilesDialog(o);
  if (!chosen) return std::unexpected(chosen.error());
  // Choosing a file in the dialog allows it to be read later, like a drop, even outside the
  // workspace.
  for (const auto& p : *chosen) RememberHandedPath(p);
  return chosen;
}

// Needs no loaded state, since the start folder comes from the caller; a blank one leaves the
// option at its default. The chosen folder is not added to the handed paths.
base::Result<std::string> FileDrops::PickDirectory(const std::string& title, const std::string& start_folder) {
  std::shared_ptr<shell::Shell> sh = host_.shell();
  const bool has_main = host_.mainWindow() != nullptr;
  if (!sh) return base::Fail("desktop dialog runtime unavailable");
  shell::DirectoryDialogOptions o;
  o.title = title;
  if (!base::TrimSpace(start_folder).empty()) o.start_folder = start_folder;
  o.attach_to_main_window = has_main;
  return sh->OpenDirectoryDialog(o);
}

}  // namespace vorlan::desktop::app
