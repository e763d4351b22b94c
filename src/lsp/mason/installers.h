// Turning a package spec into files: the host platform, one installer per
// source type (npm, golang, github, pypi, cargo, coursier), the release
// download and unpacking of github packages, and the links of a package's
// commands in the bin folder.
//
// Package tools run by argument vector with output and errors captured
// together, under the caller's context (cancelling it kills them). Release
// downloads go over HTTPS with certificate checks, redirects stay on HTTPS
// (only a configured plain-HTTP loopback base address, as tests use, is let
// through), and an asset that carries a SHA-256 is checked before it is
// unpacked. Archives are unpacked through descriptors beneath the package
// folder that never follow a link, so no entry lands outside it.
//
// Threads: installers keep no state; a runner admits at most its width of
// installs at a time and is safe from any thread.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "lsp/mason/registry.h"

namespace vorlan::http::transport {
struct HTTPClient;
}

namespace vorlan::lsp::mason {

struct Platform {
  std::string OS;
  std::string Arch;
  std::string Libc;
  // <OS>_<Arch>, then _<Libc> when Libc is set.
  std::string Target() const;
};

// linux, x64 and the detected C library.
Platform CurrentPlatform();
// "musl" when osRelease names alpine (any case) or `ldd --version` says musl,
// else "gnu".
std::string detectLibc(const std::string& osRelease = "/etc/os-release");

// Where downloads come from; the defaults are the public services.
struct Endpoints {
  std::string CodeHostBase = "https://github.com";
  std::string CoursierLauncherURL = "https://github.com/coursier/coursier/releases/download/v2.1.24/coursier";
  // Null: a shared client without a time limit.
  std::shared_ptr<http::transport::HTTPClient> HTTPClient;
};

class Installer {
 public:
  virtual ~Installer();
  virtual bool Handles(std::string_view type) const = 0;
  virtual base::Result<void> Install(const base::Context& ctx, const std::string& folder, const PackageSpec& spec,
                                     const ParsedPURL& purl, const Platform& platform) = 0;
};

class InstallerRunner {
 public:
  // A width below 1 becomes 4.
  explicit InstallerRunner(int width);
  void Register(std::unique_ptr<Installer> installer);
  base::Result<void> Install(const base::Context& ctx, const std::string& folder, const PackageSpec& spec,
                             const Platform& platform);

 private:
  std::vector<std::unique_ptr<Installer>> installers_;
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
};

// The six installers in order: npm, golang, github, pypi, cargo, coursier.
std::unique_ptr<InstallerRunner> newRunner(int width, Endpoints endpoints = {});
std::unique_ptr<Installer> newGithubInstaller(Endpoints endpoints);

base::Result<AssetSpec> selectAsset(const std::vector<AssetSpec>& assets, const Platform& platform);

// Links <binDir>/<command> to each command's target inside packageDir. A
// regular file at a link path is never replaced; a link is. A target that
// leaves the package folder fails with "mason: unsafe path %q".
base::Result<void> Link(const std::string& binDir, const std::string& packageDir, const PackageSpec& spec,
                        const std::string& sourceType, const Platform& platform);
// Removes <binDir>/<command> for each command where it is a link.
void Unlink(const std::string& binDir, const std::map<std::string, std::string>& bin);


// Unpackers (exposed for tests). Entries that would land outside dest, links
// that point outside it and entries whose parent crosses a link are skipped.
base::Result<void> ExtractTarGz(const std::string& archive, const std::string& dest);
base::Result<void> ExtractTar(const std::string& archive, const std::string& dest);
base::Result<void> ExtractZip(const std::string& archive, const std::string& dest);
// Writes the decompressed stream to dest/rel with mode 0755.
base::Result<void> ExtractGz(const std::string& archive, const std::string& dest, const std::string& rel);
// Copies the file to dest/rel with mode 0755.
base::Result<void> CopyFileBeneath(const std::string& source, const std::string& dest, const std::string& rel);
// The lexically cleaned form of rel (leading '/' dropped) when it stays
// inside its root; nullopt when it escapes. "" names the root itself.
std::optional<std::string> CleanBeneath(std::string_view rel);

}  // namespace vorlan::lsp::mason
