/*
 * Installs and removes packages described by a git-cloned registry under one install root, and
 * puts their commands in a shared bin directory. Setup creates the directories, puts bin first on
 * PATH and loads a registry copy already on disk; EnsureRegistry clones one if needed and loads
 * it. That has to happen before anything is installed, since every install begins with a lookup in
 * the loaded registry. installPackage then runs the installer, writes a receipt and links the
 * commands. The receipt on disk is the record of what is installed, so state survives restarts.
 * mu_ serialises clone, pull, install and uninstall.
 */
#include "lsp/mason/mason.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>

#include "agentfs/agentfs.h"
#include "base/atomic_file.h"
#include "base/file_io.h"
#include "base/gostr.h"
#include "base/json.h"
#include "base/subprocess.h"

namespace vorlan::lsp::mason {

namespace fs = std::filesystem;

namespace {

// Written into a package's directory after its installer succeeds; its presence is what marks the
// package as installed.
constexpr const char* kReceiptFile = "mason-receipt.json";

bool Exists(const std::string& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling symlink still counts as existing.
  return fs::exists(fs::symlink_status(path, ec));
}

// The "version" of a receipt; "" when the file is unreadable or has none.
std::string ReceiptVersion(const std::string& path) {
  const auto text = base::ReadWholeFile(path);
  if (!text) return "";
  // With exceptions turned off, malformed JSON yields a discarded value, which then fails the
  // is_object test below.
  auto j = base::Json::parse(*text, nullptr, false);
  if (!j.is_object() || !j.contains("version") || !j["version"].is_string()) return "";
  return j["version"].get<std::string>();
}

base::Error NotInRegistry(const std::string& name) {
  return base::Error(fmt::format("mason: package {} not in registry", base::GoQuote(name)));
}

// git with args; output and errors together, trimmed.
base::Result<void> RunGit(const base::Context& ctx, std::vector<std::string> args, std::string_view what) {
  std::string output;
  base::ProcessSpec spec;
  spec.program = "git";
  spec.args = std::move(args);
  // Makes git fail when it needs credentials instead of waiting for someone to type them at a
  // terminal.
  spec.env_additions = {"GIT_TERMINAL_PROMPT=0"};
  spec.on_stdout = [&output](std::string_view s) { output.append(s); };
  spec.on_stderr = [&output](std::string_view s) { output.append(s); };
  auto r = base::RunProcess(ctx, spec);
  std::optional<base::Error> err;
  if (!r) {
    err = r.error();
  } else if (r->cancelled) {
    // A cancelled run reports the context's own error if it has one, so callers can tell
    // cancellation from a git failure.
    err = ctx.Err().value_or(base::Error("signal: killed"));
  } else if (!r->Succeeded()) {
    err = base::Error(r->StatusText());
  }
  if (!err) return base::Ok();
  // The captured output goes into the message because the exit status alone does not say why git
  // failed. It is dropped on success.
  return base::Fail(base::Error::Wrapped(fmt::format("{}: {} ({})", what, *err, base::TrimSpace(output)), *err));
}

}  // namespace

std::string EncodeReceipt(const Receipt& r) {
  // ordered_json keeps insertion order, so the receipt's keys appear in the file in the order
  // assigned here.
  nlohmann::ordered_json j;
  j["name"] = r.Name;
  j["version"] = r.Version;
  j["source_id"] = r.SourceID;
  j["source_type"] = r.SourceType;
  j["installed_at"] = r.InstalledAt;
  j["binaries"] = r.Binaries;
  j["platform"] = r.Platform;
  return j.dump(2);
}

// Picks the first command in byte order: with binDir "/r/bin" and commands "tsc" and "eslint" the
// result is "/r/bin/eslint". A null spec or one without commands gives "".
std::string primaryBinaryPath(const std::string& binDir, const PackageSpec* spec) {
  if (!spec || spec->Bin.empty()) return "";
  return binDir + "/" + spec->Bin.begin()->first;  // the map sorts by bytes
}

// Changes PATH for this process and the children that inherit it. With PATH "/a:/b" and dir "/x",
// the first call sets "/x:/a:/b" and a second changes nothing. Only the first entry is compared,
// so a dir found further back is still added in front.
base::Result<void> PrependToPath(const std::string& dir) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  const char* env = ::getenv("PATH");
  const std::string current = env ? env : "";
  const std::string first = current.substr(0, current.find(':'));
  if (first == dir) return base::Ok();
  // An empty PATH becomes just dir, because a trailing colon would add an empty entry, which means
  // the current directory.
  const std::string next = current.empty() ? dir : dir + ":" + current;
  if (::setenv("PATH", next.c_str(), 1) != 0) {
    base::Error cause = base::Error::FromErrno(errno, "setenv");
    return base::Fail(base::Error::Wrapped(fmt::format("mason: failed to update PATH: {}", cause), cause));
  }
  return base::Ok();
}

std::string DefaultInstallRoot() { return agentfs::VorlanHome() + "/lsp"; }

// installRoot_ is computed from options_ and binDir_ from installRoot_. Members initialise in
// declaration order, so the header must keep them in this sequence.
Mason::Mason(Options options)
    : options_(std::move(options)),
      installRoot_(options_.InstallRoot.empty() ? DefaultInstallRoot() : options_.InstallRoot),
      binDir_(installRoot_ + "/bin"),
      runner_(newRunner(4, options_.Endpoints)) {}

Mason::~Mason() = default;

std::shared_ptr<Mason> New(Options options) { return std::make_shared<Mason>(std::move(options)); }

const mason::Platform& Mason::Platform() const {
  // Detection runs once, on first use, even with concurrent callers; later calls return the stored
  // value.
  std::call_once(platformOnce_, [this] { platform_ = CurrentPlatform(); });
  return platform_;
}

std::string Mason::RegistryPath() const { return installRoot_ + "/registry/mason-registry"; }

std::string Mason::PackageDir(const std::string& name) const { return installRoot_ + "/packages/" + name; }

bool Mason::IsInstalled(const std::string& name) const {
  // The name becomes part of a path, so it is checked before the path is built.
  if (!IsPlainName(name)) return false;
  struct stat st;
  const std::string receipt = PackageDir(name) + "/" + kReceiptFile;
  return ::stat(receipt.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Returns sorted names of the package directories that hold a receipt. A missing packages
// directory gives an empty list, and an error midway ends the scan with the names found so far.
std::vector<std::string> Mason::InstalledPackages() const {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(installRoot_ + "/packages", ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code dec;
    if (!it->is_directory(dec)) continue;
    if (Exists((it->path() / kReceiptFile).string())) out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

base::Result<void> Mason::Setup() {
  for (const std::string& dir : {installRoot_, installRoot_ + "/packages", binDir_}) {
    if (auto r = base::MkdirAll(dir, 0777); !r) {
      return base::Fail(
          base::Error::Wrapped(fmt::format("mason: failed to create {}: {}", dir, r.error()), r.error()));
    }
  }
  if (auto r = PrependToPath(binDir_); !r) return r;
  // The load result is ignored so that an unreadable registry copy does not block startup;
  // EnsureRegistry loads it again and reports the error.
  if (Exists(RegistryPath())) (void)registry_.LoadFromMasonRegistry(RegistryPath());
  return base::Ok();
}

base::Result<void> Mason::EnsureRegistry(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  const std::string path = RegistryPath();
  // An existing clone is reloaded but not pulled; fetching newer specs is left to UpdateRegistry.
  if (!Exists(path + "/.git")) {
    if (auto r = base::MkdirAll(installRoot_ + "/registry", 0777); !r) {
      return base::Fail(base::Error::Wrapped(fmt::format("mason: create registry dir: {}", r.error()), r.error()));
    }
    if (auto r = RunGit(ctx, {"clone", "--depth", "1", options_.RegistryCloneURL, path},
                        "mason: clone registry failed");
        !r) {
      return r;
    }
  }
  if (auto r = registry_.LoadFromMasonRegistry(path); !r) return base::Fail(r.error());
  return base::Ok();
}

base::Result<void> Mason::UpdateRegistry(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  const std::string path = RegistryPath();
  if (!Exists(path + "/.git")) return base::Fail("mason: registry is not installed");
  // With --ff-only, git refuses to merge if the local clone has diverged, so the pull fails
  // instead of creating a merge commit.
  if (auto r = RunGit(ctx, {"-C", path, "pull", "--ff-only"}, "mason: update registry failed"); !r) return r;
  if (auto r = registry_.LoadFromMasonRegistry(path); !r) return base::Fail(r.error());
  return base::Ok();
}

base::Result<SpecPtr> Mason::lookup(const std::string& name) const {
  SpecPtr spec = registry_.Get(name);
  if (!spec) return base::Fail(NotInRegistry(name));
  return spec;
}

// stat follows symlinks, so a command whose link target is gone counts as missing. Only presence
// is tested, and a spec with no commands is always healthy.
bool Mason::binariesHealthy(const PackageSpec& spec) const {
  for (const auto& [command, target] : spec.Bin) {
    struct stat st;
    if (::stat((binDir_ + "/" + command).c_str(), &st) != 0) return false;
  }
  return true;
}

// Installs from scratch, replacing any earlier copy. The caller must hold mu_, as this method does
// not lock. The order matters: the receipt comes after the installer, so a failed install is not
// taken for a finished one. If linking fails the receipt stays, and EnsureInstalled relies on
// binariesHealthy to notice a missing command.
base::Result<void> Mason::installPackage(const base::Context& ctx, const PackageSpec& spec) {
  if (!IsPlainName(spec.Name)) return base::Fail("mason: unsafe path {}", base::GoQuote(spec.Name));
  const std::string dir = PackageDir(spec.Name);
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (auto r = base::MkdirAll(dir, 0777); !r) {
    return base::Fail(
        base::Error::Wrapped(fmt::format("mason: failed to create package dir: {}", r.error()), r.error()));
  }
  ::chmod(dir.c_str(), 0755);
  if (auto r = runner_->Install(ctx, dir, spec, Platform()); !r) {
    // Clears partial output. The previous copy was already removed above, so a failed reinstall
    // leaves the package uninstalled.
    fs::remove_all(dir, ec);
    return base::Fail(base::Error::Wrapped(fmt::format("mason: install {} failed: {}", spec.Name, r.error()),
                                           r.error()));
  }
  Receipt receipt;
  receipt.Name = spec.Name;
  auto purl = ParsePURL(spec.Source.ID);
  // An ID that does not parse is not an error here: Version and SourceType keep their defaults,
  // and Link gets that default type.
  if (purl) {
    receipt.Version = purl->Version;
    receipt.SourceType = purl->Type;
  }
  receipt.SourceID = spec.Source.ID;
  receipt.InstalledAt = base::FormatRFC3339Nano(std::chrono::system_clock::now());
  for (const auto& [command, target] : spec.Bin) receipt.Binaries.push_back(command);
  receipt.Platform = Platform().Target();
  if (auto r = base::WriteFileAtomic(dir + "/" + kReceiptFile, EncodeReceipt(receipt), 0644); !r) {
    return base::Fail(
        base::Error::Wrapped(fmt::format("mason: failed to write receipt: {}", r.error()), r.error()));
  }
  if (auto r = Link(binDir_, dir, spec, receipt.SourceType, Platform()); !r) {
    return base::Fail(
        base::Error::Wrapped(fmt::format("mason: failed to link binaries: {}", r.error()), r.error()));
  }
  return base::Ok();
}

base::Result<std::string> Mason::EnsureInstalled(const base::Context& ctx, const std::string& name) {
  std::lock_guard lock(mu_);
  auto spec = lookup(name);
  if (!spec) return base::Fail(spec.error());
  // Needs both a receipt and every command in place; otherwise the package is reinstalled.
  // Versions are not compared, so a newer registry spec does not trigger an upgrade here.
  if (IsInstalled((*spec)->Name) && binariesHealthy(**spec)) return primaryBinaryPath(binDir_, spec->get());
  if (auto r = installPackage(ctx, **spec); !r) return base::Fail(r.error());
  return primaryBinaryPath(binDir_, spec->get());
}

// Reinstalls even when the package is already present, unlike EnsureInstalled.
base::Result<void> Mason::Install(const base::Context& ctx, const std::string& name) {
  std::lock_guard lock(mu_);
  auto spec = lookup(name);
  if (!spec) return base::Fail(spec.error());
  return installPackage(ctx, **spec);
}

base::Result<void> Mason::Uninstall(const std::string& name) {
  std::lock_guard lock(mu_);
  auto spec = lookup(name);
  if (!spec) return base::Fail(spec.error());
  // The command list comes from the registry spec, not the receipt, which is why the lookup above
  // must succeed first.
  Unlink(binDir_, (*spec)->Bin);
  if (!IsPlainName(name)) return base::Ok();
  std::error_code ec;
  // remove_all does not treat a missing directory as an error, so uninstalling a package that is
  // not installed succeeds.
  fs::remove_all(PackageDir(name), ec);
  if (ec) return base::Fail(base::Error::FromErrno(ec.value(), "remove", PackageDir(name)));
  return base::Ok();
}

base::Result<void> Mason::UpdateInstalled(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  // The names are collected before the loop starts, so wiping and recreating package directories
  // does not disturb the iteration.
  for (const auto& name : InstalledPackages()) {
    SpecPtr spec = registry_.Get(name);
    // A package the registry no longer lists is left as it is.
    if (!spec) continue;
    // Stops at the first failure; packages handled earlier keep their new install and later ones
    // are untouched.
    if (auto r = installPackage(ctx, *spec); !r) return r;
  }
  return base::Ok();
}

lsp::MasonRegistryDescription Mason::RegistryInfo() const {
  lsp::MasonRegistryDescription d;
  d.Name = kRegistryName;
  d.CloneURL = options_.RegistryCloneURL;
  d.LocalPath = RegistryPath();
  d.Installed = Exists(RegistryPath() + "/.git");
  // Counts the specs loaded in memory, whereas Installed looks at the disk, so the two can
  // disagree until the registry is loaded.
  d.PackageCount = static_cast<int>(registry_.Count());
  return d;
}

std::vector<lsp::MasonPackage> Mason::Packages() const {
  const auto installedList = InstalledPackages();
  const std::set<std::string> installed(installedList.begin(), installedList.end());
  std::vector<lsp::MasonPackage> out;
  for (const auto& spec : registry_.All()) {
    const bool isInstalled = installed.count(spec->Name) != 0;
    // The version shown is the one recorded at install time, which can lag behind the registry's
    // current spec.
    out.push_back({spec->Name, spec->Description, spec->Homepage, spec->Languages, spec->Categories, isInstalled,
                   isInstalled ? ReceiptVersion(PackageDir(spec->Name) + "/" + kReceiptFile) : ""});
  }
  // Installed packages come first, then byte order by name: installed "zls" sorts ahead of
  // uninstalled "clangd".
  std::sort(out.begin(), out.end(), [](const lsp::MasonPackage& a, const lsp::MasonPackage& b) {
    if (a.Installed != b.Installed) return a.Installed;
    return a.Name < b.Name;
  });
  return out;
}

}  // namespace vorlan::lsp::mason
