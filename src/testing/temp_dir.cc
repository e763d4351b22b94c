#include "testing/temp_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>

#include "base/vfs.h"

namespace vorlan::testing {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void Throw(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

[[noreturn]] void Throw(const base::Error& error, const std::string& what) {
  Throw(error.Errno() != 0 ? error.Errno() : EIO, what + ": " + error.Message());
}

// Gives the owner every right on dir and on each folder below it, so that
// removal can list and empty them. Links are left alone: chmod would follow
// one to a file outside the folder.
void MakeRemovable(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if ((st.st_mode & S_IRWXU) != S_IRWXU) ::chmod(dir.c_str(), (st.st_mode & 07777) | S_IRWXU);
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->symlink_status(ec).type() == fs::file_type::directory) MakeRemovable(it->path());
  }
}

}  // namespace

TempDir::TempDir(std::string_view tag) {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) Throw(ec.value(), "the temporary folder");
  std::string tmpl = (base / ("vorlan-" + std::string(tag) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) Throw(errno, "mkdtemp " + tmpl);
  path_ = fs::canonical(tmpl, ec);
  if (ec) {
    const int err = ec.value();
    fs::remove(tmpl, ec);
    Throw(err, "the real path of " + tmpl);
  }
  str_ = path_.string();
}

TempDir::~TempDir() { Remove(); }

TempDir::TempDir(TempDir&& other) noexcept
    : path_(std::exchange(other.path_, {})), str_(std::exchange(other.str_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    Remove();
    path_ = std::exchange(other.path_, {});
    str_ = std::exchange(other.str_, {});
  }
  return *this;
}

void TempDir::Remove() noexcept {
  if (path_.empty()) return;
  std::error_code ec;
  // A child the test left running detached (a stub browser writing its
  // notes) may still add files while the folder goes; it is tried again
  // for a while then.
  for (int attempt = 0; attempt < 200; ++attempt) {
    MakeRemovable(path_);
    ec.clear();
    fs::remove_all(path_, ec);
    if (ec != std::errc::directory_not_empty) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (ec) std::fprintf(stderr, "TempDir: removing %s: %s\n", str_.c_str(), ec.message().c_str());
  path_.clear();
  str_.clear();
}

std::string TempDir::Mkdir(std::string_view rel) const {
  const std::string dir = *this / rel;
  if (auto made = base::NewOsFs()->MkdirAll(dir, 0755); !made) Throw(made.error(), "making " + dir);
  return dir;
}

std::string TempDir::Write(std::string_view rel, std::string_view content, mode_t mode) const {
  const std::string file = *this / rel;
  auto disk = base::NewOsFs();
  const std::string parent = fs::path(file).parent_path().string();
  if (auto made = disk->MkdirAll(parent, 0755); !made) Throw(made.error(), "making " + parent);
  if (auto written = base::WriteFile(*disk, file, content, mode); !written) Throw(written.error(), "writing " + file);
  // The mode given at creation is narrowed by the umask, and a file that was
  // there keeps its own.
  if (auto changed = disk->Chmod(file, mode); !changed) Throw(changed.error(), "chmod " + file);
  return file;
}

}  // namespace vorlan::testing
