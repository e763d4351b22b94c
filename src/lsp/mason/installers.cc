/*
 * Installs one package by parsing its source id, picking the first registered installer that
 * handles the id's type, and running it once a slot is free. The tool-based installers look up a
 * program on PATH, check the registry text that goes into the argument vector, and run it through
 * one shared helper that returns output and error together. The GitHub installer picks an asset
 * for the platform, downloads it to a temporary file in the package folder, checks its digest if
 * it has one, and unpacks by file suffix. Link then relies on where each tool put its commands, so
 * those folders and its prefix table must change together.
 */
#include "lsp/mason/installers.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <system_error>

#include "base/file_io.h"
#include "base/gostr.h"
#include "base/hex.h"
#include "base/look_path.h"
#include "base/subprocess.h"
#include "http/transport/transport.h"

namespace vorlan::lsp::mason {

namespace fs = std::filesystem;

namespace {

// Link replaces this with the Bin of the asset chosen for the platform.
constexpr std::string_view kAssetBinPlaceholder = "{{source.asset.bin}}";
// Counted from hop 0: the redirects answered at hops 0 to 9 are followed and the one at hop 10
// fails, so a download makes at most eleven requests. The error text in download spells out 10 and
// has to change with it.
constexpr int kMaxRedirects = 10;

// An unset error means the program ran and succeeded; output is filled in either way.
struct CommandResult {
  std::string output;  // standard output and error together
  std::optional<base::Error> error;
};

// Runs program (already resolved) with args in dir; output and errors
// captured together; a failure reads "exit status N" as Go's exec does.
CommandResult RunCombined(const base::Context& ctx, const std::string& program, std::vector<std::string> args,
                          const std::string& dir, std::vector<std::string> env_additions = {}) {
  CommandResult out;
  base::ProcessSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  spec.dir = dir;
  spec.env_additions = std::move(env_additions);
  // Both callbacks append to the same string, so it holds the two streams in the order their
  // pieces are delivered. They capture out by reference, which works because the run ends before
  // this function returns.
  spec.on_stdout = [&out](std::string_view s) { out.output.append(s); };
  spec.on_stderr = [&out](std::string_view s) { out.output.append(s); };
  auto r = base::RunProcess(ctx, spec);
  // Three kinds of failure are told apart: the program could not be run, the context ended it, or
  // it finished with a bad status.
  if (!r) {
    out.error = r.error();
  } else if (r->cancelled) {
    // Tested before the exit status, so a cancelled install reports the context's own error and
    // not the status of the killed program.
    out.error = ctx.Err().value_or(base::Error("signal: killed"));
  } else if (!r->Succeeded()) {
    out.error = base::Error(r->StatusText());
  }
  return out;
}

// Needs r.error to be set, since it is dereferenced without a test. With output "  no crate  " and
// status 3 it gives "cargo install failed: exit status 3: no crate". With blank output the last
// part is dropped, unless keepEmpty is set, which leaves the message ending in ": ".
base::Error CommandFailure(std::string_view what, const CommandResult& r, bool keepEmpty = false) {
  const std::string trimmed = base::TrimSpace(r.output);
  if (trimmed.empty() && !keepEmpty) return base::Error::Wrapped(fmt::format("{} failed: {}", what, *r.error), *r.error);
  return base::Error::Wrapped(fmt::format("{} failed: {}: {}", what, *r.error, trimmed), *r.error);
}

// An argument taken from registry text must not read as an option.
base::Result<void> CheckArgument(const std::string& arg, const std::string& id) {
  // The empty test comes first because arg[0] is read next. The message quotes the whole id, so
  // the caller sees which package was refused.
  if (arg.empty() || arg[0] == '-') return base::Fail("mason: unsafe package id {}", base::GoQuote(id));
  return base::Ok();
}

// Name "metals", version "1.6.6" and separator ":" give "metals:1.6.6"; without a version the
// separator is left out too, so the tool picks the version itself.
std::string WithVersion(const std::string& name, const ParsedPURL& p, std::string_view sep) {
  return p.Version.empty() ? name : name + std::string(sep) + p.Version;
}

// The --prefix option makes npm put its commands in node_modules/.bin under the package folder,
// which is where Link looks for "npm:" targets.
class NpmInstaller final : public Installer {
 public:
  bool Handles(std::string_view type) const override { return type == "npm"; }
  base::Result<void> Install(const base::Context& ctx, const std::string& folder, const PackageSpec& spec,
                             const ParsedPURL& p, const Platform&) override {
    const std::string npm = base::LookPath("npm").value_or("");
    if (npm.empty()) return base::Fail("npm not found in PATH: auto-install requires npm");
    std::vector<std::string> args = {"install", "--prefix", folder, WithVersion(p.FullName(), p, "@")};
    for (const auto& extra : spec.Source.ExtraPackages) args.push_back(extra);
    // Entries 0 to 2 are the fixed words and our own folder; from 3 on they come from the
    // registry: the package itself, then the extra ones. The loop must run before args is moved
    // into RunCombined.
    for (size_t i = 3; i < args.size(); ++i) {
      if (auto c = CheckArgument(args[i], spec.Source.ID); !c) return c;
    }
    auto r = RunCombined(ctx, npm, std::move(args), folder);
    if (r.error) return base::Fail(CommandFailure("npm install", r));
    return base::Ok();
  }
};

// Setting GOBIN to the package folder makes go write the binary straight into it, so Link maps
// "golang:" targets to the folder itself with no subfolder.
class GolangInstaller final : public Installer {
 public:
  bool Handles(std::string_view type) const override { return type == "golang"; }
  base::Result<void> Install(const base::Context& ctx, const std::string& folder, const PackageSpec& spec,
                             const ParsedPURL& p, const Platform&) override {
    const std::string go = base::LookPath("go").value_or("");
    if (go.empty()) return base::Fail("go not found in PATH: auto-install requires go");
    // The check below covers name and version in one go, as they form a single argument that
    // begins with the name.
    const std::string target = WithVersion(p.Name, p, "@");
    if (auto c = CheckArgument(target, spec.Source.ID); !c) return c;
    auto r = RunCombined(ctx, go, {"install", target}, folder, {"GOBIN=" + folder});
    if (r.error) return base::Fail(CommandFailure("go install", r));
    return base::Ok();
  }
};

// Works in two steps: make a virtual environment in the package folder, then install with the pip
// inside it. Link finds the commands in venv/bin.
class PipInstaller final : public Installer {
 public:
  bool Handles(std::string_view type) const override { return type == "pypi"; }
  base::Result<void> Install(const base::Context& ctx, const std::string& folder, const PackageSpec& spec,
                             const ParsedPURL& p, const Platform&) override {
    // python3 is preferred; plain python is tried only when it is missing, and the error asks for
    // python3.
    std::string python = base::LookPath("python3").value_or("");
    if (python.empty()) python = base::LookPath("python").value_or("");
    if (python.empty()) return base::Fail("python not found in PATH: auto-install requires python3");
    const std::string target = WithVersion(p.Name, p, "==");
    if (auto c = CheckArgument(target, spec.Source.ID); !c) return c;
    const std::string venv = folder + "/venv";
    auto r = RunCombined(ctx, python, {"-m", "venv", venv}, folder);
    // Passing true keeps the ": " at the end of the message even when the tool printed nothing;
    // the pip step below does the same.
    if (r.error) return base::Fail(CommandFailure("venv creation", r, true));
    // Uses the environment's own pip by full path, so the package goes into venv and not into the
    // Python found on PATH.
    r = RunCombined(ctx, venv + "/bin/pip", {"install", target}, folder);
    if (r.error) return base::Fail(CommandFailure("pip install", r, true));
    return base::Ok();
  }
};

// With --root set to the package folder, cargo places binaries in its bin subfolder.
class CargoInstaller final : public Installer {
 public:
  bool Handles(std::string_view type) const override { return type == "cargo"; }
  base::Result<void> Install(const base::Context& ctx, const std::string& folder, const PackageSpec& spec,
                             const ParsedPURL& p, const Platform&) override {
    const std::string cargo = base::LookPath("cargo").value_or("");
    if (cargo.empty()) return base::Fail("cargo not found in PATH: auto-install requires cargo");
    if (auto c = CheckArgument(p.Name, spec.Source.ID); !c) return c;
    std::vector<std::string> args = {"install", "--root", folder};
    // The version is an argument of its own here, so it needs its own check. Name taplo-cli with
    // version 0.9.3 gives install, --root, folder, --version, 0.9.3, taplo-cli; without a version
    // the --version pair is left out.
    if (!p.Version.empty()) {
      if (auto c = CheckArgument(p.Version, spec.Source.ID); !c) return c;
      args.push_back("--version");
      args.push_back(p.Version);
    }
    args.push_back(p.Name);
    auto r = RunCombined(ctx, cargo, std::move(args), folder);
    if (r.error) return base::Fail(CommandFailure("cargo install", r));
    return base::Ok();
  }
};

// Uses cs from PATH, or downloads the launcher into the package folder when there is none.
// Commands go to the bin subfolder, where Link looks for "coursier:" targets.
class CoursierInstaller final : public Installer {
 public:
  explicit CoursierInstaller(Endpoints e) : endpoints_(std::move(e)) {}
  bool Handles(std::string_view type) const override { return type == "coursier"; }
  base::Result<void> Install(const base::Context& ctx, const std::string& folder, const PackageSpec& spec,
                             const ParsedPURL& p, const Platform&) override {
    const std::string target = WithVersion(p.Name, p, ":");
    if (auto c = CheckArgument(target, spec.Source.ID); !c) return c;
    std::string cs = base::LookPath("cs").value_or("");
    if (cs.empty()) {
      auto fetched = fetchLauncher(ctx, folder);
      if (!fetched) {
        return base::Fail(base::Error::Wrapped(
            fmt::format("coursier not found and could not be installed: {}", fetched.error()), fetched.error()));
      }
      cs = *fetched;
    }
    const std::string bin = folder + "/bin";
    std::error_code ec;
    // A folder that exists already is not an error, so a repeated install gets past this step.
    fs::create_directories(bin, ec);
    if (ec) {
      base::Error cause = base::Error::FromErrno(ec.value(), "mkdir", bin);
      return base::Fail(base::Error::Wrapped(fmt::format("failed to create bin directory: {}", cause), cause));
    }
    ::chmod(bin.c_str(), 0755);
    auto r = RunCombined(ctx, cs, {"install", "--install-dir", bin, target}, folder);
    if (r.error) {
      std::string out = r.output;
      // Only the first 500 bytes are kept, with "..." marking the cut. Unlike CommandFailure, this
      // message does not trim the output.
      if (out.size() > 500) out = out.substr(0, 500) + "...";
      return base::Fail(
          base::Error::Wrapped(fmt::format("coursier install failed: {}: {}", *r.error, out), *r.error));
    }
    return base::Ok();
  }

 private:
  // Returns the path of the launcher, folder/cs. With -f, curl fails on an HTTP error status
  // instead of saving the error page as the launcher; -L follows redirects.
  base::Result<std::string> fetchLauncher(const base::Context& ctx, const std::string& folder) const {
    const std::string curl = base::LookPath("curl").value_or("");
    const std::string dest = folder + "/cs";
    // HTTPS only (a loopback plain address is a test's).
    std::vector<std::string> args = {"-fL", "--proto", "=https", "--proto-redir", "=https", "-o", dest,
                                     endpoints_.CoursierLauncherURL};
    if (endpoints_.CoursierLauncherURL.rfind("http://127.0.0.1", 0) == 0) {
      args = {"-fL", "--proto", "=http", "--proto-redir", "=http", "-o", dest, endpoints_.CoursierLauncherURL};
    }
    // Without curl on PATH the bare name is still tried, so the problem comes back as a failed
    // download like the others.
    auto r = RunCombined(ctx, curl.empty() ? "curl" : curl, std::move(args), folder);
    if (r.error) {
      return base::Fail(
          base::Error::Wrapped(fmt::format("failed to download coursier: {}: {}", *r.error, r.output), *r.error));
    }
    // curl creates the file without execute bits, and Install runs it next.
    if (::chmod(dest.c_str(), 0755) != 0) {
      base::Error cause = base::Error::FromErrno(errno, "chmod", dest);
      return base::Fail(base::Error::Wrapped(fmt::format("failed to make coursier executable: {}", cause), cause));
    }
    return dest;
  }

  Endpoints endpoints_;
};

// Each prefix ends in ':' or '/', which fixes where the host name stops: a longer name that merely
// begins with localhost does not match.
bool IsLoopbackHTTP(const std::string& url) {
  for (std::string_view prefix : {"http://127.0.0.1:", "http://127.0.0.1/", "http://localhost:", "http://localhost/",
                                  "http://[::1]:", "http://[::1]/"}) {
    if (url.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

std::string Origin(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return "";
  const size_t slash = url.find('/', scheme + 3);
  return slash == std::string::npos ? url : url.substr(0, slash);
}

// Rewinds first because the download leaves the file offset at its end; without that the digest
// would cover no bytes. The offset is at the end again afterwards.
std::string HexSHA256File(int fd) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 16);
  ::lseek(fd, 0, SEEK_SET);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // A signal can interrupt the read before it delivers data; that is no error, so the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    EVP_DigestUpdate(md, buf.data(), static_cast<size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, digest, &len);
  EVP_MD_CTX_free(md);
  return base::HexEncode(digest, len);
}

// The temporary download, removed when it goes out of scope.
struct TempFile {
  std::string path;
  // -1 means there is nothing to close. Install goes back to it after closing by hand, so the
  // destructor cannot close a descriptor number that was reused meanwhile.
  int fd = -1;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    // path stays empty until the file exists, so a failed creation removes nothing.
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// Install checks everything that forms the address before it creates the temporary file, and
// checks the digest before it unpacks. The TempFile guard removes the download on each way out,
// success included.
class GithubInstaller final : public Installer {
 public:
  explicit GithubInstaller(Endpoints e) : endpoints_(std::move(e)) {}
  bool Handles(std::string_view type) const override { return type == "github"; }
  base::Result<void> Install(const base::Context& ctx, const std::string& folder, const PackageSpec& spec,
                             const ParsedPURL& p, const Platform& platform) override {
    auto asset = selectAsset(spec.Source.Assets, platform);
    if (!asset) return base::Fail(asset.error());
    // Slashes at the end are dropped so that the address built below has exactly one between base
    // and owner.
    std::string base = endpoints_.CodeHostBase;
    while (!base.empty() && base.back() == '/') base.pop_back();
    // Also decides whether download gets an origin to which plain HTTP redirects may go.
    const bool loopback = IsLoopbackHTTP(base);
    if (base.rfind("https://", 0) != 0 && !loopback) {
      return base::Fail("mason: download address must use https: {}", base::GoQuote(base));
    }
    // Each part becomes one segment of the address, so a part that is not a plain name is refused
    // before a request is made.
    for (const std::string* part : std::initializer_list<const std::string*>{&p.Namespace, &p.Name, &p.Version, &asset->File}) {
      if (!IsPlainName(*part)) return base::Fail("mason: unsafe path {}", base::GoQuote(*part));
    }
    std::string url = fmt::format("{}/{}/{}/releases/download/{}/{}", base, p.Namespace, p.Name, p.Version,
                                  asset->File);

    TempFile tmp;
    {
      // mkostemp replaces the six X characters in place, so after the call pattern holds the real
      // name. It creates the file itself, so no existing file is opened.
      std::string pattern = folder + "/mason-download-XXXXXX";
      tmp.fd = ::mkostemp(pattern.data(), O_CLOEXEC);
      if (tmp.fd < 0) {
        base::Error cause = base::Error::FromErrno(errno, "open", pattern);
        return base::Fail(base::Error::Wrapped(fmt::format("failed to create temp file: {}", cause), cause));
      }
      tmp.path = pattern;
    }
    // An empty origin means that no plain HTTP redirect is accepted.
    if (auto d = download(ctx, url, loopback ? Origin(base) : "", tmp.fd); !d) return d;
    // An asset without a digest skips the comparison. The registry's digest is lowercased first,
    // so one written in capitals matches too.
    if (!asset->SHA256.empty() && HexSHA256File(tmp.fd) != base::ToLowerASCII(asset->SHA256)) {
      return base::Fail("checksum mismatch for {}", asset->File);
    }
    ::close(tmp.fd);
    // Closed early because the unpackers below open the download again by its path.
    tmp.fd = -1;

    // Suffixes are compared in lower case, so tool.VSIX unpacks as a zip.
    const std::string lower = base::ToLowerASCII(asset->File);
    auto ends = [&lower](std::string_view s) {
      return lower.size() >= s.size() && lower.compare(lower.size() - s.size(), s.size(), s) == 0;
    };
    // The tar suffixes must be tested before plain ".gz": otherwise tool.tar.gz would be taken for
    // a single compressed file and end up as one tar at Bin.
    if (ends(".tar.gz") || ends(".tgz")) {
      if (auto r = ExtractTarGz(tmp.path, folder); !r) return Wrap("failed to extract tar.gz", r.error());
    } else if (ends(".tar.xz")) {
      // ExtractTar takes a path, so xz first writes a full tar beside the download. The guard is
      // set up before xz runs, which removes a partly written tar on failure as well.
      const std::string tar = tmp.path + ".tar";
      struct Remove {
        std::string path;
        ~Remove() { ::unlink(path.c_str()); }
      } removeTar{tar};
      if (auto r = XzToFile(ctx, tmp.path, tar); !r) return Wrap("xz decompress failed", r.error());
      if (auto r = ExtractTar(tar, folder); !r) return Wrap("failed to extract tar.xz", r.error());
    } else if (ends(".zip") || ends(".vsix")) {
      if (auto r = ExtractZip(tmp.path, folder); !r) return Wrap("failed to extract zip", r.error());
    } else if (ends(".gz")) {
      // A gz holds one stream, so Bin says where to write the result.
      if (auto r = ExtractGz(tmp.path, folder, asset->Bin); !r) return Wrap("failed to extract gz", r.error());
    } else {
      // Here the asset is itself the binary and Bin its destination. An empty result would name
      // the package folder, so it is refused like a path that leaves it.
      auto clean = CleanBeneath(asset->Bin);
      if (!clean || clean->empty()) return base::Fail("mason: unsafe path {}", base::GoQuote(asset->Bin));
      if (auto r = CopyFileBeneath(tmp.path, folder, *clean); !r) return Wrap("failed to copy binary", r.error());
    }
    // Sets the execute bits as a last step and does not fail: when the archive holds no file at
    // Bin, the install still succeeds and nothing is changed.
    if (auto clean = CleanBeneath(asset->Bin); clean && !clean->empty()) {
      const std::string bin = folder + "/" + *clean;
      struct stat st;
      // Only a file reached without a link: a link would carry the mode
      // change outside.
      if (::lstat(bin.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::chmod(bin.c_str(), 0755);
    }
    return base::Ok();
  }

 private:
  // Puts the step in front of the message and keeps the cause wrapped inside the error.
  static base::Result<void> Wrap(std::string_view what, const base::Error& cause) {
    return base::Fail(base::Error::Wrapped(fmt::format("{}: {}", what, cause), cause));
  }

  // Streams the output of the xz program into out. The errors are ranked: a failed start, then
  // cancellation, then the exit status, and last a failed write.
  static base::Result<void> XzToFile(const base::Context& ctx, const std::string& in, const std::string& out) {
    // O_NOFOLLOW makes the open fail when the name is already a link, so nothing is written
    // through one.
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", out));
    std::optional<base::Error> writeErr;
    base::ProcessSpec spec;
    spec.program = "xz";
    spec.args = {"--decompress", "--stdout", in};
    std::string err;
    spec.on_stdout = [&](std::string_view s) {
      // After the first failed write the remaining output is dropped, so the file gets no later
      // piece behind a gap and the first error is the one kept.
      if (writeErr) return;
      if (auto w = base::WriteAll(fd, s, out); !w) writeErr = w.error();
    };
    spec.on_stderr = [&](std::string_view s) { err.append(s); };
    auto r = base::RunProcess(ctx, spec);
    ::close(fd);
    if (!r) return base::Fail(r.error());
    if (r->cancelled) return base::Fail(ctx.Err().value_or(base::Error("signal: killed")));
    if (!r->Succeeded()) return base::Fail(base::Error(r->StatusText()));
    if (writeErr) return base::Fail(*writeErr);
    return base::Ok();
  }

  // GETs url into fd, following redirects that stay on HTTPS (or on the
  // loopback origin the base address names).
  base::Result<void> download(const base::Context& ctx, std::string url, const std::string& loopbackOrigin,
                              int fd) const {
    // Shared by all installers that were given no client; C++ initialises it once even when
    // several threads arrive together.
    static const http::transport::HTTPClient kDefault{};
    const http::transport::HTTPClient& client = endpoints_.HTTPClient ? *endpoints_.HTTPClient : kDefault;
    // Errors name the address first asked for, since url changes with each redirect.
    const std::string first = url;
    for (int hop = 0;; ++hop) {
      http::transport::Request req;
      req.method = "GET";
      req.url = url;
      req.ctx = ctx;
      req.headers.Set("Accept", "application/octet-stream");
      auto resp = client.Do(req);
      if (!resp) {
        return base::Fail(base::Error::Wrapped(fmt::format("failed to download {}: {}", first, resp.error()),
                                               resp.error()));
      }
      const int code = resp->status_code;
      if (code == 301 || code == 302 || code == 303 || code == 307 || code == 308) {
        resp->body->Close();
        std::string location = resp->headers.Get("Location");
        // A path on the same host gets the current origin in front. "//host/x" names another host
        // without a scheme, so it is left as it is and refused by the test below.
        if (location.rfind("/", 0) == 0 && location.rfind("//", 0) != 0) location = Origin(url) + location;
        // The test for an empty origin is needed: Origin also gives "" for text without a scheme,
        // and two empty strings would compare equal.
        const bool ok = location.rfind("https://", 0) == 0 ||
                        (!loopbackOrigin.empty() && Origin(location) == loopbackOrigin);
        // The address is judged before the count, so a refused address at the limit reports the
        // address.
        if (!ok || hop >= kMaxRedirects) {
          base::Error cause(ok ? "stopped after 10 redirects"
                               : fmt::format("redirect to a non-https address {}", base::GoQuote(location)));
          return base::Fail(base::Error::Wrapped(fmt::format("failed to download {}: {}", first, cause), cause));
        }
        url = location;
        continue;
      }
      // Any other status fails, other 2xx codes included; the body is not read.
      if (code != 200) {
        resp->body->Close();
        return base::Fail("download {} returned status {}", first, code);
      }
      std::vector<char> buf(1 << 16);
      // A read of 0 bytes marks the end of the body. Read and write errors share one prefix, with
      // the cause telling them apart.
      for (;;) {
        auto n = resp->body->Read(buf.data(), buf.size());
        if (!n) {
          resp->body->Close();
          return base::Fail(base::Error::Wrapped(fmt::format("failed to write download: {}", n.error()), n.error()));
        }
        if (*n == 0) break;
        if (auto w = base::WriteAll(fd, std::string_view(buf.data(), *n)); !w) {
          resp->body->Close();
          return base::Fail(base::Error::Wrapped(fmt::format("failed to write download: {}", w.error()), w.error()));
        }
      }
      resp->body->Close();
      return base::Ok();
    }
  }

  Endpoints endpoints_;
};

using base::IsExecutableFile;

}  // namespace

// The result is compared whole with the Target of an asset, so its spelling has to match the
// registry's, as in linux_x64_musl.
std::string Platform::Target() const {
  std::string t = OS + "_" + Arch;
  if (!Libc.empty()) t += "_" + Libc;
  return t;
}

// The file is asked first, so ldd runs only when it cannot be read or does not name alpine. Output
// of an ldd that fails is ignored, which leaves "gnu" as the answer.
std::string detectLibc(const std::string& osRelease) {
  if (auto text = base::ReadWholeFile(osRelease)) {
    if (base::ToLowerASCII(*text).find("alpine") != std::string::npos) return "musl";
  }
  auto r = RunCombined(base::Context::Background(), "ldd", {"--version"}, "");
  if (!r.error && base::ToLowerASCII(r.output).find("musl") != std::string::npos) return "musl";
  return "gnu";
}

// Detects anew on each call and may start ldd, so a caller that asks often should keep the result.
Platform CurrentPlatform() { return {"linux", "x64", detectLibc()}; }

Installer::~Installer() = default;

InstallerRunner::InstallerRunner(int width) : free_(width < 1 ? 4 : width) {}

// Takes no lock, and Install walks the list without one, so register everything before installs
// start on other threads. When two installers handle one type, the earlier one is used.
void InstallerRunner::Register(std::unique_ptr<Installer> installer) { installers_.push_back(std::move(installer)); }

// Parsing and the choice of installer come before the wait, so a bad id or an unknown type fails
// at once even when no slot is free.
base::Result<void> InstallerRunner::Install(const base::Context& ctx, const std::string& folder,
                                            const PackageSpec& spec, const Platform& platform) {
  auto p = ParsePURL(spec.Source.ID);
  if (!p) {
    return base::Fail(base::Error::Wrapped(
        fmt::format("failed to parse source ID {}: {}", base::GoQuote(spec.Source.ID), p.error()), p.error()));
  }
  Installer* installer = nullptr;
  for (const auto& i : installers_) {
    if (i->Handles(p->Type)) {
      installer = i.get();
      break;
    }
  }
  if (!installer) return base::Fail("no installer registered for source type {}", base::GoQuote(p->Type));
  {
    // Wakes the waiters when the context ends. The callback takes the mutex so that its signal
    // cannot fall between a waiter's test and its sleep and be lost. The lock below is declared
    // later and so released first, before wake is destroyed.
    auto wake = ctx.AfterDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    // A free slot wins over an ended context: the install then starts and passes the context on to
    // the installer.
    cv_.wait(lock, [&] { return free_ > 0 || ctx.IsDone(); });
    if (free_ <= 0) return base::Fail(*ctx.Err());
    --free_;
  }
  // Runs without the mutex held; otherwise only one install could run at a time, whatever the
  // width.
  auto r = installer->Install(ctx, folder, spec, *p, platform);
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  // One slot was freed, so one waiter is enough. Even if that waiter's context has ended, it sees
  // free_ above 0, takes the slot and signals again when it gives it back.
  cv_.notify_one();
  return r;
}

std::unique_ptr<InstallerRunner> newRunner(int width, Endpoints endpoints) {
  auto r = std::make_unique<InstallerRunner>(width);
  r->Register(std::make_unique<NpmInstaller>());
  r->Register(std::make_unique<GolangInstaller>());
  r->Register(std::make_unique<GithubInstaller>(endpoints));
  r->Register(std::make_unique<PipInstaller>());
  r->Register(std::make_unique<CargoInstaller>());
  r->Register(std::make_unique<CoursierInstaller>(endpoints));
  return r;
}

std::unique_ptr<Installer> newGithubInstaller(Endpoints endpoints) {
  return std::make_unique<GithubInstaller>(std::move(endpoints));
}

// Two passes, so an exact match wins wherever it stands in the list. For linux_x64_musl the second
// pass accepts linux_x64 but not linux_x64_gnu, whose binaries need another C library.
base::Result<AssetSpec> selectAsset(const std::vector<AssetSpec>& assets, const Platform& platform) {
  const std::string wanted = platform.Target();
  for (const auto& a : assets) {
    if (a.Target == wanted) return a;
  }
  // Without a Libc the first pass has already looked for the bare name.
  if (!platform.Libc.empty()) {
    const std::string bare = platform.OS + "_" + platform.Arch;
    for (const auto& a : assets) {
      if (a.Target == bare) return a;
    }
  }
  return base::Fail("no release asset available for platform {}", wanted);
}

// Handles commands one by one and stops at the first failure; links made before it stay in place.
// The source type is not used: the prefix of each target decides.
base::Result<void> Link(const std::string& binDir, const std::string& packageDir, const PackageSpec& spec,
                        const std::string&, const Platform& platform) {
  for (const auto& [command, rawTarget] : spec.Bin) {
    if (!IsPlainName(command)) return base::Fail("mason: unsafe path {}", base::GoQuote(command));
    std::string target = rawTarget;
    // The asset is chosen only when the target asks for it, so packages without assets can be
    // linked too.
    if (target.find(kAssetBinPlaceholder) != std::string::npos) {
      auto asset = selectAsset(spec.Source.Assets, platform);
      if (!asset) {
        return base::Fail(base::Error::Wrapped(
            fmt::format("failed to resolve binary target for {}: {}", command, asset.error()), asset.error()));
      }
      // pos moves past the inserted text, so a Bin that itself held the placeholder would not be
      // expanded again and the loop ends.
      for (size_t pos = 0; (pos = target.find(kAssetBinPlaceholder, pos)) != std::string::npos;
           pos += asset->Bin.size()) {
        target.replace(pos, kAssetBinPlaceholder.size(), asset->Bin);
      }
    }
    std::string rel;
    // Maps each prefix to the folder where that installer leaves its commands: "pypi:fortls"
    // becomes venv/bin/fortls.
    for (auto [prefix, sub] : {std::pair<std::string_view, std::string_view>{"npm:", "node_modules/.bin/"},
                               {"golang:", ""},
                               {"pypi:", "venv/bin/"},
                               {"coursier:", "bin/"}}) {
      if (target.rfind(prefix, 0) == 0) {
        const std::string x = target.substr(prefix.size());
        // Only a single name may follow a prefix, so "golang:a/b" is refused. The message quotes
        // the target as the registry wrote it.
        if (!IsPlainName(x)) return base::Fail("mason: unsafe path {}", base::GoQuote(rawTarget));
        rel = std::string(sub) + x;
        break;
      }
    }
    // Still empty when no prefix matched; the target is then a path in the package:
    // "bin/./x/../tool" becomes bin/tool and "/abs/tool" becomes abs/tool.
    if (rel.empty()) {
      auto clean = CleanBeneath(target);
      if (!clean || clean->empty()) return base::Fail("mason: unsafe path {}", base::GoQuote(rawTarget));
      rel = *clean;
    }
    // Nothing tests that the source exists, so a link may point at a missing file.
    const std::string source = (fs::path(packageDir) / rel).lexically_normal().string();
    const std::string linkPath = binDir + "/" + command;
    struct stat st;
    // lstat looks at the link itself, so a link whose target is gone is found and replaced too;
    // anything else at that name, a folder included, is refused.
    if (::lstat(linkPath.c_str(), &st) == 0) {
      if (!S_ISLNK(st.st_mode)) {
        return base::Fail("cannot link {}: non-symlink file exists at {}", command, linkPath);
      }
      ::unlink(linkPath.c_str());
    }
    if (::symlink(source.c_str(), linkPath.c_str()) != 0) {
      base::Error cause = base::Error::FromErrno(errno, "symlink", linkPath);
      return base::Fail(
          base::Error::Wrapped(fmt::format("failed to symlink {} → {}: {}", linkPath, source, cause), cause));
    }
  }
  return base::Ok();
}

// Uses only the command names. A name that is not plain is skipped, since joined to binDir it
// could point elsewhere, and Link refuses such names anyway.
void Unlink(const std::string& binDir, const std::map<std::string, std::string>& bin) {
  for (const auto& [command, target] : bin) {
    if (!IsPlainName(command)) continue;
    const std::string linkPath = binDir + "/" + command;
    struct stat st;
    if (::lstat(linkPath.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(linkPath.c_str());
  }
}

}  // namespace vorlan::lsp::mason
