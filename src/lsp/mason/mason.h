// The language-server package installer: packages installed into
// <home>/lsp/packages/<name>, their commands linked into <home>/lsp/bin
// (which Setup puts in front of PATH), the registry of what can be installed
// (the built-in table until a clone of the package registry exists at
// <home>/lsp/registry/mason-registry), and the listings the desktop's
// language-server page shows.
//
// A package is installed exactly while its folder holds mason-receipt.json.
// Several installers may work on the same folders; each serialises only its
// own operations.
//
// Threads: every member is safe from any thread. mu_ is held through the
// whole of every operation that changes the folders or the registry
// (downloads and package tools included); the listings and Setup take no
// lock. PATH is changed only when the bin folder is not already its first
// entry, so repeated Setup calls (and installers after the first) leave the
// environment alone.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "lsp/mason/installers.h"
#include "lsp/mason/registry.h"

namespace vorlan::lsp {

// The package registry as the desktop shows it.
struct MasonRegistryDescription {
  std::string Name;
  std::string CloneURL;
  std::string LocalPath;
  bool Installed = false;  // a clone is present
  int PackageCount = 0;
};

// One package of the registry.
struct MasonPackage {
  std::string Name;
  std::string Description;
  std::string Homepage;
  std::vector<std::string> Languages;
  std::vector<std::string> Categories;
  bool Installed = false;
  // The version its receipt records; "" when not installed or unrecorded.
  std::string Version;
};

}  // namespace vorlan::lsp

namespace vorlan::lsp::mason {

inline constexpr const char* kRegistryName = "mason-org/mason-registry";
inline constexpr const char* kDefaultRegistryURL = "https://github.com/mason-org/mason-registry";

struct Options {
  // Empty: <VorlanHome>/lsp.
  std::string InstallRoot;
  // Release downloads and the coursier launcher.
  mason::Endpoints Endpoints;
  // The registry's git address.
  std::string RegistryCloneURL = kDefaultRegistryURL;
};

struct Receipt {
  std::string Name;
  std::string Version;
  std::string SourceID;
  std::string SourceType;
  std::string InstalledAt;
  std::vector<std::string> Binaries;
  std::string Platform;
};
// The receipt's bytes: seven keys in order, two-space indent, no trailing
// newline.
std::string EncodeReceipt(const Receipt& r);

// The path of the command that sorts first, under binDir; "" without one.
std::string primaryBinaryPath(const std::string& binDir, const PackageSpec* spec);

// Puts dir in front of PATH unless it is its first entry already. The
// program calls it for the default bin folder at start-up, before its
// threads start, so later Setup calls find the folder first and leave the
// environment alone.
base::Result<void> PrependToPath(const std::string& dir);
// <VorlanHome>/lsp, the install root of an installer made without one.
std::string DefaultInstallRoot();

class Mason {
 public:
  explicit Mason(Options options = {});
  virtual ~Mason();
  Mason(const Mason&) = delete;
  Mason& operator=(const Mason&) = delete;

  // Creates the folders, puts the bin folder on PATH, loads a present clone.
  virtual base::Result<void> Setup();
  // Clones the registry (git clone --depth 1) unless it is, then loads it.
  virtual base::Result<void> EnsureRegistry(const base::Context& ctx);
  // git pull --ff-only, then reloads; "mason: registry is not installed".
  virtual base::Result<void> UpdateRegistry(const base::Context& ctx);
  // Reinstalls every installed package the registry knows; stops at the
  // first failure.
  virtual base::Result<void> UpdateInstalled(const base::Context& ctx);
  // Installs unless installed with every link healthy; the main command's
  // path ("" for a package without commands).
  virtual base::Result<std::string> EnsureInstalled(const base::Context& ctx, const std::string& name);
  virtual base::Result<void> Install(const base::Context& ctx, const std::string& name);
  // Removes the package's links (links only) and its folder.
  virtual base::Result<void> Uninstall(const std::string& name);
  virtual lsp::MasonRegistryDescription RegistryInfo() const;
  // Installed ones first, then by name.
  virtual std::vector<lsp::MasonPackage> Packages() const;

  std::string InstallRoot() const { return installRoot_; }
  std::string RegistryPath() const;
  std::string BinDir() const { return binDir_; }
  mason::Registry& Registry() { return registry_; }
  const mason::Registry& Registry() const { return registry_; }
  std::string PackageDir(const std::string& name) const;
  bool IsInstalled(const std::string& name) const;
  // Folders under packages holding a receipt, ascending by name.
  std::vector<std::string> InstalledPackages() const;
  // Found on first use (the libc check may run ldd): a start that installs
  // nothing never asks.
  const mason::Platform& Platform() const;

 private:
  base::Result<void> installPackage(const base::Context& ctx, const PackageSpec& spec);
  bool binariesHealthy(const PackageSpec& spec) const;
  base::Result<SpecPtr> lookup(const std::string& name) const;

  const Options options_;
  std::string installRoot_;
  std::string binDir_;
  mason::Registry registry_;
  std::unique_ptr<InstallerRunner> runner_;
  mutable std::once_flag platformOnce_;
  mutable mason::Platform platform_;
  std::mutex mu_;
};

std::shared_ptr<Mason> New(Options options = {});

}  // namespace vorlan::lsp::mason
