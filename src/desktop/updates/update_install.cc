// Downloading, staging and applying a desktop update.
//
// What is verified: the transport and the host. The download address must
// be https (every redirect too; plain http only for a loopback host in a
// build with VORLAN_UPDATE_ALLOW_LOOPBACK_HTTP), the host's certificate is
// checked against the system roots, and the address must be the one the
// newest update check offered. What is not verified: the archive itself;
// the service's answer carries no digest or signature to check it against.
//
// Unpacking never makes links or special files: every file entry, a link's
// text included, becomes a regular file with its mode masked to 0755.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/file_io.h"
#include "base/gostr.h"
#include "base/subprocess.h"
#include "base/temp_dir.h"
#include "desktop/updates/update_install.h"
#include "http/transport/transport.h"
#include "http/transport/url.h"


namespace vorlan::desktop::updates {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxRedirects = 10;

bool isLoopbackHost(const std::string& host) {
  return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

std::string lowerName(const std::string& s) { return base::ToLowerASCII(s); }

// The length test rules out a bare ".app", which has no name before its suffix.
bool endsWithApp(const std::string& name) {
  const std::string l = lowerName(name);
  return l.size() > 4 && l.ends_with(".app");
}

// Directory order is unspecified, so sorting makes the searches below give the same answer on
// every run. A folder that can't be read yields an empty list, and an error midway ends the
// listing with what was gathered so far.
std::vector<fs::path> sortedChildren(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  return out;
}

// Depth-first in lexical order, the folder itself before its contents.
template <typename Pred>
std::optional<fs::path> walkFind(const fs::path& dir, const Pred& pred) {
  for (const auto& p : sortedChildren(dir)) {
    std::error_code ec;
    // Takes the status of a link itself, not of its target, so the walk never descends through a
    // link and cannot loop.
    auto st = fs::symlink_status(p, ec);
    if (ec) continue;
    // Testing before descending makes the outer match win: A.app is returned before
    // A.app/Contents/B.app is ever looked at.
    if (pred(p, st)) return p;
    if (fs::is_directory(st)) {
      if (auto found = walkFind(p, pred)) return found;
    }
  }
  return std::nullopt;
}

// Writes content when it is given, otherwise the data of the archive's current entry, so the
// archive must be positioned on that entry's header. An existing file at dest is truncated, which
// means that a repeated entry name keeps the last one's bytes.
base::Result<void> writeEntryFile(struct archive* a, const fs::path& dest, mode_t mode, const std::string* content) {
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return base::Fail("open {}: {}", dest.string(), std::strerror(errno));
  // For failures after the open: closes the descriptor once and returns the error. Callers format
  // the message before the call, so errno is read before close can change it.
  auto fail = [&](std::string msg) -> base::Result<void> {
    ::close(fd);
    return base::Fail(base::Error(std::move(msg)));
  };
  if (content) {
    if (auto w = base::WriteAll(fd, *content); !w) {
      return fail(fmt::format("write {}: {}", dest.string(), std::strerror(w.error().Errno())));
    }
  } else {
    char buf[64 * 1024];
    for (;;) {
      la_ssize_t n = archive_read_data(a, buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) return fail(fmt::format("read {}: {}", dest.string(), archive_error_string(a)));
      if (auto w = base::WriteAll(fd, std::string_view(buf, static_cast<size_t>(n))); !w) {
        return fail(fmt::format("write {}: {}", dest.string(), std::strerror(w.error().Errno())));
      }
    }
  }
  // The mode given to open is reduced by the umask and ignored for a file that already exists;
  // this sets it exactly. With a umask of 077, a 0755 file would otherwise end up 0700.
  if (::fchmod(fd, mode) != 0) return fail(fmt::format("chmod {}: {}", dest.string(), std::strerror(errno)));
  // A delayed write error can first show up at close, so the result counts. The fail helper is not
  // used here because it would close the descriptor a second time.
  if (::close(fd) != 0) return base::Fail("close {}: {}", dest.string(), std::strerror(errno));
  return base::Ok();
}

// Nothing is special to the shell inside single quotes except the quote itself, so each one closes
// the string, adds a double-quoted quote and reopens it: it's becomes 'it'"'"'s'.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\"'\"'";
    else out += c;
  }
  return out + "'";
}

}  // namespace

// PerformUpdate applies this to the requested address and again to each redirect target, so a
// redirect cannot leave https for a scheme refused at the start.
base::Result<void> checkUpdateDownloadURL(const std::string& url) {
  auto u = http::transport::ParseURL(url);
  if (u && u->scheme == "https" && !u->Hostname().empty()) return base::Ok();
#ifdef VORLAN_UPDATE_ALLOW_LOOPBACK_HTTP
  if (u && u->scheme == "http" && isLoopbackHost(u->Hostname())) return base::Ok();
#else
  (void)isLoopbackHost;
#endif
  return base::Fail("download URL must use https");
}

std::string detectDownloadedAssetType(const std::string& url) {
  const std::string l = base::ToLowerASCII(base::TrimSpace(url));
  for (const char* t : {".zip", ".dmg", ".exe"}) {
    // The suffix may sit anywhere in the address, so a query such as ?file=app.zip also counts. If
    // several occur, the list order decides, not their position.
    if (l.find(t) != std::string::npos) return t;
  }
  // Otherwise the extension comes from the last path segment, with the query left out when the
  // address parses: /dl/tool.tar.gz gives ".gz" and /dl/latest gives an empty string.
  std::string path = l;
  if (auto u = http::transport::ParseURL(l)) path = u->path;
  const std::string seg = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  const size_t dot = seg.rfind('.');
  if (dot == std::string::npos) return "";
  return seg.substr(dot);
}

// Unpacks entry by entry in archive order and stops at the first error, leaving the files already
// written in place. The caller should therefore pass a folder of its own that it can discard
// whole.
base::Result<void> extractZipArchive(const std::string& archive_path, const std::string& target_dir) {
  const fs::path root = fs::path(target_dir).lexically_normal();
  std::string root_s = root.string();
  while (root_s.size() > 1 && root_s.back() == '/') root_s.pop_back();
  struct archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  std::unique_ptr<struct archive, int (*)(struct archive*)> guard(a, archive_read_free);
  if (archive_read_open_filename(a, archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return base::Fail("open {}: {}", archive_path, archive_error_string(a));
  }
  for (;;) {
    struct archive_entry* e = nullptr;
    int rc = archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return base::Fail("read {}: {}", archive_path, archive_error_string(a));
    const char* raw = archive_entry_pathname(e);
    const std::string name = raw ? raw : "";
    // Normalising resolves ".." before the test below, and an absolute entry name replaces the
    // root altogether when joined.
    std::string dest = (fs::path(root_s) / name).lexically_normal().string();
    while (dest.size() > 1 && dest.back() == '/') dest.pop_back();
    // The slash in the prefix matters. With root /tmp/x, the entry ../x2/a becomes /tmp/x2/a,
    // which starts with /tmp/x but not with /tmp/x/, so it is refused.
    if (dest != root_s && !dest.starts_with(root_s + "/")) {
      return base::Fail("zip entry escapes destination: {}", name);
    }
    std::error_code ec;
    // Drops the write bits of group and others along with the setuid, setgid and sticky bits: 0775
    // becomes 0755, while 0644 stays as it is.
    const mode_t mode = archive_entry_perm(e) & 0755;
    if (archive_entry_filetype(e) == AE_IFDIR) {
      fs::create_directories(dest, ec);
      if (ec) return base::Fail("mkdir {}: {}", dest, ec.message());
      ::chmod(dest.c_str(), 0755);
      continue;
    }
    // An archive need not list a folder before the files in it, so missing parents are made here.
    fs::create_directories(fs::path(dest).parent_path(), ec);
    if (ec) return base::Fail("mkdir {}: {}", fs::path(dest).parent_path().string(), ec.message());
    std::string link_text;
    const std::string* content = nullptr;
    // A link's target comes with the entry's header, so it is passed as the content to write
    // instead of being read as data.
    if (archive_entry_filetype(e) == AE_IFLNK) {
      const char* t = archive_entry_symlink(e);
      link_text = t ? t : "";
      content = &link_text;
    }
    if (auto w = writeEntryFile(a, dest, mode, content); !w) return w;
  }
  return base::Ok();
}

// Cuts the path just after ".app": in /Applications/Foo.app/Contents/MacOS/foo the match is at 17,
// and the first 21 characters give /Applications/Foo.app. No match means a plain binary, which
// makes prepareZippedDesktopUpdate look for a file by name instead.
std::optional<std::string> currentAppBundlePath(const std::string& exe) {
  const size_t at = exe.find(".app/Contents/MacOS/");
  if (at == std::string::npos) return std::nullopt;
  return exe.substr(0, at + 4);
}

std::optional<std::string> findAppBundle(const std::string& dir) {
  auto p = walkFind(dir, [](const fs::path& p, const fs::file_status& st) {
    return fs::is_directory(st) && endsWithApp(p.filename().string());
  });
  if (!p) return std::nullopt;
  return p->string();
}

// Compares names without case and accepts regular files only, so a folder with the program's name
// is passed over but still searched. With several matches, the first in walk order wins.
std::optional<std::string> findStagedBinary(const std::string& dir, const std::string& name) {
  const std::string want = lowerName(name);
  auto p = walkFind(dir, [&](const fs::path& p, const fs::file_status& st) {
    return fs::is_regular_file(st) && lowerName(p.filename().string()) == want;
  });
  if (!p) return std::nullopt;
  return p->string();
}

// Builds a fresh staging folder with the archive's contents one level down, in "extracted". That
// keeps them apart from the helper script, which applyStagedAndRestart later writes at the top,
// and lets cleanupPath cover everything with one path. The running executable's own path decides
// whether a bundle or a single file is looked for.
base::Result<stagedUpdateInfo> prepareZippedDesktopUpdate(const std::string& archive, const std::string& exe) {
  std::string tmpl = (fs::path(base::TempDirectory()) / "vorlan-desktop-update-XXXXXX").string();
  // mkdtemp fills in the X's within the string itself, so tmpl holds the real name only after this
  // call.
  if (!::mkdtemp(tmpl.data())) {
    return base::Fail(base::Error("failed to create update staging directory", base::Error(std::strerror(errno))));
  }
  const std::string staging = tmpl;
  const std::string extracted = staging + "/extracted";
  if (::mkdir(extracted.c_str(), 0755) != 0) {
    return base::Fail(base::Error("failed to create extracted update directory", base::Error(std::strerror(errno))));
  }
  if (auto x = extractZipArchive(archive, extracted); !x) {
    return base::Fail(base::Error("failed to extract update archive", x.error()));
  }
  stagedUpdateInfo out;
  out.cleanupPath = staging;
  if (auto bundle = currentAppBundlePath(exe)) {
    auto found = findAppBundle(extracted);
    if (!found) return base::Fail("update archive does not contain an app bundle");
    out.stagedPath = *found;
    out.targetPath = *bundle;
    return out;
  }
  const std::string name = fs::path(exe).filename().string();
  auto found = findStagedBinary(extracted, name);
  if (!found) return base::Fail("update archive does not contain {}", name);
  out.stagedPath = *found;
  out.targetPath = exe;
  return out;
}

base::Result<stagedUpdateInfo> prepareStagedDesktopUpdate(const std::string& file, const std::string& url,
                                                          const std::string& exe) {
  // The type has to come from the address, because the downloaded file carries a .tmp name.
  const std::string type = detectDownloadedAssetType(url);
  if (type != ".zip") return base::Fail("unsupported desktop update package: {}", url);
  return prepareZippedDesktopUpdate(file, exe);
}

// The script waits until the process pid is gone, replaces the target, starts it and removes the
// staging folder. Because of set -e, a failed copy or chmod ends it before mv, with the old
// program still in place. The wait loop is not affected, since a failing loop condition doesn't
// trigger set -e.
std::string buildLinuxUpdateScript(const stagedUpdateInfo& s, int pid) {
  const std::string target = shellQuote(s.targetPath);
  // The suffix is added before quoting so that it falls inside the quotes. The copy is made next
  // to the target because staging may be on another file system; the mv is then a rename within
  // one folder, and the target is never seen half written.
  const std::string tmp = shellQuote(s.targetPath + ".tmp");
  return fmt::format(
      "#!/bin/sh\n"
      "set -eu\n"
      "while kill -0 {pid} 2>/dev/null; do sleep 1; done\n"
      "cp {staged} {tmp}\n"
      "chmod 755 {tmp}\n"
      "mv -f {tmp} {target}\n"
      "nohup {target} >/dev/null 2>&1 &\n"
      "rm -rf {cleanup}\n",
      fmt::arg("pid", pid), fmt::arg("staged", shellQuote(s.stagedPath)), fmt::arg("tmp", tmp),
      fmt::arg("target", target), fmt::arg("cleanup", shellQuote(s.cleanupPath)));
}

progressWriter::progressWriter(int64_t total, base::Duration interval, std::function<void(const UpdateProgress&)> emit,
                               Now now)
    : total_(total), interval_(interval), emitter_(std::move(emit)), now_(std::move(now)) {}

// Counts every chunk but reports only the first, those at least one interval after the last
// report, and any that bring the count to the total. The last rule lets a fast download still show
// 100 percent.
void progressWriter::Write(size_t n) {
  downloaded_ += static_cast<int64_t>(n);
  const auto now = now_ ? now_() : std::chrono::steady_clock::now();
  // An unknown total (-1) or zero never counts as reached, and the percentage then stays 0. With a
  // total of 200, 50 bytes give 25.
  const bool reached = total_ > 0 && downloaded_ >= total_;
  if (!first_ && now - lastEmit_ < interval_ && !reached) return;
  first_ = false;
  lastEmit_ = now;
  UpdateProgress p;
  p.Phase = "downloading";
  p.Downloaded = downloaded_;
  p.Total = total_;
  p.Percentage = total_ > 0 ? static_cast<double>(downloaded_) / static_cast<double>(total_) * 100.0 : 0;
  if (emitter_) emitter_(p);
}

void Updater::emitProgress(const UpdateProgress& p) { host_.emit(kUpdateProgress, p.ToJSON()); }

// Hands out a shared, read-only record. A later update stores a new object instead of changing
// this one, so a caller's copy stays valid without the lock.
std::shared_ptr<const stagedUpdateInfo> Updater::Staged() {
  std::lock_guard lock(stagedMu_);
  return staged_;
}

// Checks the address, finds the real executable, follows redirects, saves the body to a temporary
// file, unpacks it and records the result for RestartApp. The installed program is not touched
// here. Errors that go through the fail helper also reach the front end as an "error" event, with
// 0 percent up to the end of the download and 100 after it; an empty address or an executable path
// that can't be determined is only returned.
base::Result<UpdateInstallResult> Updater::PerformUpdate(const std::string& download_url) {
  const std::string url = base::TrimSpace(download_url);
  auto report_error = [this](const base::Error& err, double pct) {
    emitProgress(UpdateProgress{"error", 0, 0, pct, err.Message(), "error"});
  };
  auto fail = [&](base::Error err, double pct = 0) -> base::Result<UpdateInstallResult> {
    report_error(err, pct);
    return base::Fail(std::move(err));
  };
  if (url.empty()) return base::Fail("download URL is required");
  if (auto ok = checkUpdateDownloadURL(url); !ok) return fail(ok.error());
  {
    std::lock_guard lock(stagedMu_);
    // Compared as exact text after trimming, so even an equivalent spelling of the offered address
    // is refused. The lock is shared with the staged record.
    if (offeredDownloadURL_.empty() || offeredDownloadURL_ != url) {
      return fail(base::Error("download URL was not offered by the update check"));
    }
  }
  std::string exe;
  if (executablePath) {
    auto p = executablePath();
    if (!p) return base::Fail(base::Error("cannot determine executable path", p.error()));
    exe = *p;
  } else {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return base::Fail(base::Error("cannot determine executable path", base::Error(ec.message())));
    exe = p.string();
  }
  {
    std::error_code ec;
    // Links are resolved so that the temporary file, and later the replacement, land beside the
    // real binary; renaming over a link would replace only the link.
    auto resolved = fs::canonical(exe, ec);
    if (ec) return base::Fail(base::Error("cannot resolve executable symlink", base::Error(ec.message())));
    exe = resolved.string();
  }
  host_.log("info", fmt::format("update: downloading from {}", url));

  http::transport::HTTPClient client{nullptr, std::chrono::seconds(300)};
  std::string at = url;
  http::transport::Response resp;
  // Redirects are followed by hand so that each new address is checked before it is requested.
  // Hops 0 to 9 allow ten requests; a redirect in answer to the tenth ends the download.
  for (int hop = 0;; ++hop) {
    http::transport::Request req;
    req.url = at;
    req.headers.Set("User-Agent", fmt::format("Vorlan Desktop/{} ({})", host_.version, "linux"));
    auto r = client.Do(req);
    if (!r) return fail(base::Error("download failed", r.error()));
    if (r->status_code >= 300 && r->status_code < 400 && !r->headers.Get("Location").empty()) {
      std::string next = base::TrimSpace(r->headers.Get("Location"));
      r->body->Close();
      // A Location that is only a path is completed with the scheme and host of the address just
      // requested, since the check below needs a full address.
      if (!next.empty() && next.front() == '/') {
        auto u = http::transport::ParseURL(at);
        if (u) next = u->scheme + "://" + u->host + next;
      }
      if (auto ok = checkUpdateDownloadURL(next); !ok) return fail(ok.error());
      if (hop + 1 >= kMaxRedirects) return fail(base::Error("download failed: too many redirects"));
      at = next;
      continue;
    }
    resp = std::move(*r);
    break;
  }
  // Closes the final response's body on every return from here on. It is declared after resp and
  // so destroyed first, while the body still exists.
  struct BodyCloser {
    http::transport::Body* b;
    ~BodyCloser() { b->Close(); }
  } closer{resp.body.get()};
  if (resp.status_code != 200) return fail(base::Error(fmt::format("download failed with status {}", resp.status_code)));

  int64_t total = -1;
  if (auto cl = base::TrimSpace(resp.headers.Get("Content-Length")); !cl.empty()) {
    try {
      total = std::stoll(cl);
    } catch (...) {
      total = -1;
    }
  }
  emitProgress(UpdateProgress{"downloading", 0, total, 0, "Starting desktop update download.", "info"});

  // The file goes into the executable's own folder, so a folder that can't be written to fails
  // here, before any of the body is read. The 4 passed to mkstemps is the length of ".tmp", the
  // part of the name after the X's.
  std::string tmpl = (fs::path(exe).parent_path() / "vorlan-desktop-update-XXXXXX.tmp").string();
  int fd = ::mkstemps(tmpl.data(), 4);
  if (fd < 0) return fail(base::Error("failed to create temp file", base::Error(std::strerror(errno))));
  const std::string file = tmpl;
  progressWriter counter(total, progressInterval, [this](const UpdateProgress& p) { emitProgress(p); });
  std::vector<char> buf(256 * 1024);
  base::Result<void> copied = base::Ok();
  for (;;) {
    auto n = resp.body->Read(buf.data(), buf.size());
    if (!n) {
      copied = base::Fail(n.error());
      break;
    }
    if (*n == 0) break;
    if (auto w = base::WriteAll(fd, std::string_view(buf.data(), *n)); !w) {
      copied = base::Fail(base::Error(std::strerror(w.error().Errno())));
      break;
    }
    counter.Write(*n);
  }
  // The descriptor is closed on success and failure alike, but a close error is recorded only if
  // the copy had succeeded, so that it doesn't hide the first cause.
  if (::close(fd) != 0 && copied) copied = base::Fail(base::Error(std::strerror(errno)));
  if (!copied) {
    ::unlink(file.c_str());
    return fail(base::Error("failed to write update", copied.error()));
  }
  emitProgress(UpdateProgress{"installing", 0, 0, 100, "Download complete. Staging update for restart.", "info"});
  if (::chmod(file.c_str(), 0755) != 0) {
    base::Error err("failed to set permissions", base::Error(std::strerror(errno)));
    ::unlink(file.c_str());
    return fail(err, 100);
  }
  auto staged = prepareStagedDesktopUpdate(file, url, exe);
  // The archive is not needed once it is unpacked.
  ::unlink(file.c_str());
  if (!staged) return fail(staged.error(), 100);
  {
    std::lock_guard lock(stagedMu_);
    // Set only after every step has succeeded, so RestartApp never finds a half-prepared update. A
    // failed later attempt leaves an earlier staged one in place.
    staged_ = std::make_shared<stagedUpdateInfo>(*staged);
  }
  host_.log("info", fmt::format("update: staged for restart at {}", staged->targetPath));
  emitProgress(
      UpdateProgress{"complete", 0, 0, 100, "Update staged successfully. Restart the app to apply it.", "info"});
  return UpdateInstallResult{true, "Update staged. Please restart the application to apply it."};
}

// The helper is started before quitting because it waits for this process to end, and nothing
// would be left to start it afterwards. If writing or launching it fails, the program keeps
// running and the staged record remains for another try.
base::Result<void> Updater::applyStagedAndRestart(const stagedUpdateInfo& staged) {
  const std::string script = staged.cleanupPath + "/apply-update.sh";
  {
    int fd = ::open(script.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
    if (fd < 0) return base::Fail(base::Error("failed to write update helper script", base::Error(std::strerror(errno))));
    const std::string text = buildLinuxUpdateScript(staged, static_cast<int>(::getpid()));
    auto wrote = base::WriteAll(fd, text);
    ::close(fd);
    if (!wrote) {
      return base::Fail(
          base::Error("failed to write update helper script", base::Error(std::strerror(wrote.error().Errno()))));
    }
  }
  if (auto started = base::StartDetached({.program = "/bin/sh", .args = {script}}); !started) {
    return base::Fail(base::Error("failed to launch update helper", started.error()));
  }
  host_.quit();
  return base::Ok();
}

base::Result<void> Updater::RestartApp() {
  std::shared_ptr<stagedUpdateInfo> staged;
  {
    std::lock_guard lock(stagedMu_);
    // Only the pointer is copied under the lock, so the file work, the launch and the quit below
    // run without holding it.
    staged = staged_;
  }
  if (staged) return applyStagedAndRestart(*staged);
  // With nothing staged, this is a plain restart: the same executable is started directly, and
  // this process quits only once that has worked.
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Fail(base::Error("cannot determine executable path", base::Error(ec.message())));
  auto resolved = fs::canonical(exe, ec);
  if (ec) return base::Fail(base::Error("cannot resolve executable", base::Error(ec.message())));
  if (auto started = base::StartDetached({.program = resolved.string()}); !started) {
    return base::Fail(base::Error("failed to start new instance", started.error()));
  }
  host_.quit();
  return base::Ok();
}

}  // namespace vorlan::desktop::updates
